// The device's event queue: records of device events, stream notices and
// errors found where no caller could be told (the receive path, a buffer
// wait), first in first out, each handed to exactly one QL_SN_WaitForEvent.
//
// Producers run on any thread: push and postError with the device mutex
// held, reportError without. The wait is the one consumer operation; cancel
// ends the waits that run when it is issued.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "QuelvorSN.h"
#include "base/Mutex.h"
#include "base/Spin.h"

namespace qlsn {

// Besides records and cancels, event waits end when the device closes, and a
// lost link changes what a cancel does; the link's state answers both.
class LinkStatus {
 public:
  virtual bool isOpen() const REQUIRES(deviceMutex) = 0;
  virtual bool lost() const REQUIRES(deviceMutex) = 0;

 protected:
  ~LinkStatus() = default;
};

class EventQueue {
 public:
  EventQueue(DeviceSync &sync, const LinkStatus &link) : sync_(sync), link_(link) { sync_.enrol(ready_); }
  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  // Appends the record {type, parameter, zero reserved bytes} and wakes the
  // waiters. Never fails for want of room.
  void push(uint32_t type, int32_t parameter) REQUIRES(deviceMutex);
  // An error event (type 0xF0FF) carrying a result code.
  void postError(uint32_t code) REQUIRES(deviceMutex);
  // The same for callers without the mutex (the receive path's handlers).
  void reportError(uint32_t code) EXCLUDES(deviceMutex);

  // QL_SN_WaitForEvent: the head record into `event` (0), the code of an
  // error event at the head, 0x0004 once `timeoutMs` has passed (0xFFFFFFFF:
  // no limit), 0xF010 when cancelled, 0xF003 when the device is not open.
  uint32_t wait(QL_SN_Event *event, uint32_t timeoutMs) EXCLUDES(deviceMutex);

  // Cancels the waits: each running one returns 0xF010 when it wakes.
  void cancelWaits() REQUIRES(deviceMutex);

  // A new connection's queue: empty, no cancel pending.
  void clear() REQUIRES(deviceMutex);

  // The queued records, oldest first, without taking them.
  std::vector<QL_SN_Event> queued() const REQUIRES(deviceMutex);

  // The waits running now (blocked, or about to look at the queue).
  uint32_t waiters() const REQUIRES(deviceMutex) { return waiters_; }

 private:
  DeviceSync &sync_;
  const LinkStatus &link_;
  std::deque<QL_SN_Event> records_ GUARDED_BY(deviceMutex);
  // Set by a cancel, cleared when a wait starts.
  bool cancelRequested_ GUARDED_BY(deviceMutex) = false;
  uint32_t waiters_ GUARDED_BY(deviceMutex) = 0;
  // Event waits wait here: a record or a cancel wakes them, nothing else of
  // the device does (but a closing link, which wakes every waiter).
  DeviceCondition ready_;
  // Before blocking, a wait spins on this count of records and cancels.
  std::atomic<uint64_t> changes_{0};
  SpinPolicy spin_;
};

}  // namespace qlsn
