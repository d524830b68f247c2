// Mutexes the compiler can check.
//
// Mutex/MutexLock: a plain mutex and its scoped lock, for state of one
// object (the handle table), the checked ones the transport uses too
// (protocol/ThreadSafety.h).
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
//
// Every wait fixes its deadline when it starts and re-tests its own condition
// after each wake-up, so a wake-up meant for another waiter (or none) changes
// nothing but the time it costs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "protocol/ThreadSafety.h"

namespace qlsn {

using protocol::Mutex;
using protocol::MutexLock;

// The capability that stands for "a device mutex is held" (see above). It
// is never locked itself; it only names what DeviceMutex acquires.
class CAPABILITY("mutex") DeviceMutexCapability {};
extern DeviceMutexCapability deviceMutex;

class DeviceCondition;

// The device mutex. Wake-ups of waiters that a holder asks for with
// wakeOnUnlock() are issued right after the mutex is released: a waiter woken
// while the waker still holds the mutex would only block on it again and
// need a second wake-up.
class DeviceMutex {
 public:
  // The device mutex is held for short bookkeeping only, by the receive
  // thread once per packet and by application threads for their calls: a
  // thread that finds it taken tries again for a moment before it sleeps,
  // which spares both the sleep and the holder's wake-up system call.
  void lock() ACQUIRE(deviceMutex) NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < kLockTries; ++i) {
      if (m_.try_lock()) return;
      relax();
    }
    m_.lock();
  }
  inline void unlock() RELEASE(deviceMutex) NO_THREAD_SAFETY_ANALYSIS;

  // Wakes every waiter of `c` once the mutex is released (at once, still
  // holding it, when too many wake-ups are pending already).
  inline void wakeOnUnlock(DeviceCondition &c) REQUIRES(deviceMutex);

 private:
  friend class DeviceCondition;
  // The pending wake-ups issued now, with the mutex held: before a wait
  // releases it by other means than unlock().
  inline void wakePending() REQUIRES(deviceMutex);

  static constexpr int kLockTries = 64;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr int kMaxPending = 4;
  std::mutex m_;
  DeviceCondition *pending_[kMaxPending] = {};  // guarded by m_
  int pendingCount_ = 0;                        // guarded by m_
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
    m.wakePending();
    std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline has passed.
  bool waitUntil(DeviceMutex &m, Clock::time_point deadline) REQUIRES(deviceMutex) {
    m.wakePending();
    std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

void DeviceMutex::unlock() {
  if (pendingCount_ == 0) {
    m_.unlock();
    return;
  }
  DeviceCondition *wake[kMaxPending];
  const int n = pendingCount_;
  for (int i = 0; i < n; ++i) wake[i] = pending_[i];
  pendingCount_ = 0;
  m_.unlock();
  // The conditions belong to the device, which outlives every holder of its
  // mutex (a call holds a reference, a callback delays its destruction).
  for (int i = 0; i < n; ++i) wake[i]->notifyAll();
}

void DeviceMutex::wakeOnUnlock(DeviceCondition &c) {
  for (int i = 0; i < pendingCount_; ++i)
    if (pending_[i] == &c) return;
  if (pendingCount_ == kMaxPending) {
    c.notifyAll();
    return;
  }
  pending_[pendingCount_++] = &c;
}

void DeviceMutex::wakePending() {
  for (int i = 0; i < pendingCount_; ++i) pending_[i]->notifyAll();
  pendingCount_ = 0;
}

// A device's one mutex, shared by its components, and the condition variables
// its waits use. Each kind of wait has a condition variable of its own,
// owned by the component whose state it waits for (the request engine's one
// per request slot, the event queue's, the buffer pool's), so that a change
// wakes only those who wait for it; `cond` serves the remaining waits (the
// handshake, link callbacks leaving). wakeAll() wakes every waiter of the
// device, whatever it waits for: a closing link ends waits of many kinds.
class DeviceSync {
 public:
  DeviceMutex mutex;
  DeviceCondition cond;

  // Makes wakeAll() reach `c` too. Called while the device is composed,
  // before any wait can start; `c` must outlive this object's use.
  void enrol(DeviceCondition &c) { enrolled_.push_back(&c); }
  void wakeAll() {
    cond.notifyAll();
    for (DeviceCondition *c : enrolled_) c->notifyAll();
  }

 private:
  std::vector<DeviceCondition *> enrolled_;  // fixed once the device is composed
};

}  // namespace qlsn
