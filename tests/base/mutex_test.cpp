// The annotated mutex and condition variable behave as their std
// counterparts: waits give the mutex up and hold it again on return, a
// notification reaches the waiter, assert_held() knows the holder.

#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere::base {
namespace {

TEST(CondVar, AWaitGivesTheMutexUpUntilNotified) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  bool seen_locked_by_waiter = false;
  std::thread other;
  {
    MutexLock lock(mu);
    other = std::thread([&] {
      MutexLock inner(mu);  // only possible while the waiter waits
      ready = true;
      cv.notify_one();
    });
    while (!ready) cv.wait(lock);
    mu.assert_held();
    seen_locked_by_waiter = true;
  }
  other.join();
  EXPECT_TRUE(seen_locked_by_waiter);
}

TEST(CondVar, APassedDeadlineTimesOutWithTheMutexHeld) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_EQ(cv.wait_until(lock, std::chrono::steady_clock::now() - std::chrono::seconds(1)),
            std::cv_status::timeout);
  mu.assert_held();
  // Still held: another thread cannot take it.
  bool taken = true;
  std::thread([&] {
    std::unique_lock<Mutex> probe(mu, std::try_to_lock);
    taken = probe.owns_lock();
  }).join();
  EXPECT_FALSE(taken);
}

// Another thread can take the mutex between unlock() and lock(), and not
// after lock() or before unlock(); once the scope ends it is free again,
// whether the lock was taken again in it or not.
TEST(MutexLock, UnlockAndLockAgainWithinTheScope) {
  Mutex mu;
  const auto free_for_another_thread = [&] {
    bool taken = false;
    std::thread([&] {
      std::unique_lock<Mutex> probe(mu, std::try_to_lock);
      taken = probe.owns_lock();
    }).join();
    return taken;
  };
  for (const bool lock_again : {true, false}) {
    SCOPED_TRACE(lock_again ? "locked again" : "left unlocked");
    {
      MutexLock lock(mu);
      EXPECT_FALSE(free_for_another_thread());
      lock.unlock();
      EXPECT_TRUE(free_for_another_thread());
      if (lock_again) {
        lock.lock();
        EXPECT_FALSE(free_for_another_thread());
        mu.assert_held();
      }
    }
    // Not free: the next round's lock would wait on itself.
    ASSERT_TRUE(free_for_another_thread());
  }
}

#ifndef NDEBUG
TEST(MutexDeathTest, AssertHeldFailsWhenNotHeld) {
  Mutex mu;
  EXPECT_DEATH(mu.assert_held(), "owner_");
}
#endif

}  // namespace
}  // namespace quillmere::base
