// The transport's mutexes and condition variables, in types clang's
// thread-safety analysis checks (protocol/ThreadSafety.h): a member marked
// GUARDED_BY(m) is touched only while `m` is held, a function marked
// REQUIRES(m) is called only with it held. libstdc++'s own mutex carries no
// such attributes, so these wrap it.
//
// Waits take the lock they hold and test their condition themselves, in a
// loop around wait() or waitUntil(): the analysis then sees every read of
// the condition's state under the lock, which a predicate handed to the
// standard library would hide from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "protocol/ThreadSafety.h"

namespace qlio {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }

 private:
  friend class Condition;
  std::mutex m_;
};

// Holds a Mutex from construction to destruction, except between unlock()
// and lock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    m_.lock();
    held_ = true;
  }

 private:
  friend class Condition;
  Mutex &m_;
  bool held_ = true;
};

// A condition variable waited on with a MutexLock held: the wait releases the
// mutex and holds it again when it returns, so to the caller (and to the
// analysis) the mutex stays held throughout.
class Condition {
 public:
  using Clock = std::chrono::steady_clock;

  void wait(MutexLock &lock) {
    std::unique_lock<std::mutex> l(lock.m_.m_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False once `deadline` has passed.
  bool waitUntil(MutexLock &lock, Clock::time_point deadline) {
    std::unique_lock<std::mutex> l(lock.m_.m_, std::adopt_lock);
    const bool woken = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qlio
