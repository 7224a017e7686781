// Compiled (not linked) by scripts/check: clang with -Wthread-safety -Werror
// must accept it as it is and refuse it with QM_BREAK_LOCKING defined, which
// shows the thread-safety build catches a member touched without its mutex.

#include "base/mutex.hpp"

namespace quillmere::base {

class Counter {
 public:
  void add() {
    MutexLock lock(mu_);
    ++count_;
  }
  int wait_for(int n) {
    MutexLock lock(mu_);
    while (count_ < n) changed_.wait(lock);
    return count_;
  }
#ifdef QM_BREAK_LOCKING
  int peek() const { return count_; }
#endif

 private:
  Mutex mu_;
  CondVar changed_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace quillmere::base
