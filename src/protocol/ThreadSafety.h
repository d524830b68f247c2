// clang's thread-safety attributes, and the plain mutex, scoped lock and
// condition variable that carry them. With -Wthread-safety the compiler
// checks that every member marked GUARDED_BY is touched only with its mutex
// held, that functions marked REQUIRES are called with it held and those
// marked EXCLUDES without; other compilers see nothing. Kept here, on the
// floor that the library, the simulator and the transport all build on, so
// that all of them use the same attributes and the same checked mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QLSN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QLSN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QLSN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QLSN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QLSN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QLSN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QLSN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QLSN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QLSN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QLSN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QLSN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) QLSN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QLSN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QLSN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qlsn::protocol {

// libstdc++'s own mutex carries no thread-safety attributes, so these wrap
// it: a member marked GUARDED_BY(m) of such a Mutex is touched only while
// `m` is held.
//
// Waits take the lock they hold and test their condition themselves, in a
// loop around wait() or waitUntil(): the analysis then sees every read of
// the condition's state under the lock, which a predicate handed to the
// standard library would hide from it.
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

}  // namespace qlsn::protocol
