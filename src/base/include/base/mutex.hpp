#pragma once
// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the annotations of base/thread_annotations.hpp, so that clang checks who
// holds what. Mutex also knows its holder, for assert_held(): the one place
// where a lock held by a caller the analysis cannot see (a C callback) is
// stated, and checked in builds with assertions.
// Safe from any thread, as their std counterparts.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_annotations.hpp"

namespace quillmere::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  // Tells the analysis that the calling thread holds the mutex; with
  // assertions on, checks it.
  void assert_held() const ASSERT_CAPABILITY(this) {
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
  }

 private:
  friend class CondVar;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex for its scope; unlock() and lock() let it go and take it
// again within that scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable waited on with a MutexLock; the mutex is held again
// when a wait returns.
class CondVar {
 public:
  void wait(MutexLock& lock) {
    auto native = adopt(lock);
    cv_.wait(native);
    readopt(lock, native);
  }
  std::cv_status wait_until(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
    auto native = adopt(lock);
    const std::cv_status status = cv_.wait_until(native, deadline);
    readopt(lock, native);
    return status;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  static std::unique_lock<std::mutex> adopt(MutexLock& lock) {
    assert(lock.held_);
    lock.mu_.owner_.store(std::thread::id(), std::memory_order_relaxed);
    return std::unique_lock<std::mutex>(lock.mu_.mu_, std::adopt_lock);
  }
  static void readopt(MutexLock& lock, std::unique_lock<std::mutex>& native) {
    native.release();
    lock.mu_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  std::condition_variable cv_;
};

}  // namespace quillmere::base
