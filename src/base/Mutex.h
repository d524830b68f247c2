// Mutexes the compiler can check.
//
// Mutex/MutexLock: a plain mutex and its scoped lock, for state of one
// object (the handle table).
//
// The device mutex. Every component of a device holds a reference to its
// device's one DeviceMutex, and clang names a capability by the expression
// that reaches it: it cannot see that `events_.sync_.mutex` and
// `requests_.sync_.mutex` are one object. So the device mutex is checked as
// one capability, `deviceMutex`, whatever device it belongs to: a member
// GUARDED_BY(deviceMutex) may only be touched, and a function that
// REQUIRES(deviceMutex) only be called, while a device mutex is held, and a
// function that EXCLUDES(deviceMutex) never then. The library never holds
// two device mutexes at once, so the mutex held is always the device's own.
//
// Functions that release the device mutex for a while (around a send, while
// waiting) REQUIRE it, unlock and lock the DeviceMutex themselves and return
// with it held, as their callers expect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadSafety.h"

namespace qlsn {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex &m_;
};

// The capability that stands for "a device mutex is held" (see above). It
// is never locked itself; it only names what DeviceMutex acquires.
class CAPABILITY("mutex") DeviceMutexCapability {};
extern DeviceMutexCapability deviceMutex;

class DeviceMutex {
 public:
  void lock() ACQUIRE(deviceMutex) NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
  void unlock() RELEASE(deviceMutex) NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }

 private:
  friend class DeviceCondition;
  std::mutex m_;
};

// The scoped lock of a device mutex: held from construction to destruction,
// except between unlock() and lock().
class SCOPED_CAPABILITY DeviceLock {
 public:
  explicit DeviceLock(DeviceMutex &m) ACQUIRE(deviceMutex) NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock(); }
  ~DeviceLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) m_.unlock();
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    m_.lock();
    held_ = true;
  }
  DeviceLock(const DeviceLock &) = delete;
  DeviceLock &operator=(const DeviceLock &) = delete;

 private:
  DeviceMutex &m_;
  bool held_ = true;
};

// A condition variable waited on with a device mutex held; the wait
// releases it and holds it again when it returns.
class DeviceCondition {
 public:
  using Clock = std::chrono::steady_clock;

  void wait(DeviceMutex &m) REQUIRES(deviceMutex) {
    std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline has passed.
  bool waitUntil(DeviceMutex &m, Clock::time_point deadline) REQUIRES(deviceMutex) {
    std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A device's one mutex and one condition variable, shared by its components.
struct DeviceSync {
  DeviceMutex mutex;
  DeviceCondition cond;
};

}  // namespace qlsn
