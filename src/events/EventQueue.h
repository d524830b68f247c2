// The device's event queue: records of device events, stream notices and
// errors found where no caller could be told (the receive path, a buffer
// wait), first in first out, each handed to exactly one QL_SN_WaitForEvent.
//
// Producers run on any thread: push and postError with the device mutex
// held, reportError without. The wait is the one consumer operation; cancel
// ends the waits that run when it is issued. The queue is bounded (below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "QuelvorSN.h"
#include "QuelvorSNResult.h"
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
  // The queue's bound. Records accumulate while nobody waits, and a device
  // can produce them without end (every malformed frame is an error event),
  // so at most kCapacity records wait at once (about 115 KB). Records other
  // than buffer-ready ones are queued while fewer than kCapacity -
  // kReadyReserve wait; the rest is kept for buffer-ready records. A pool
  // holds at most 255 buffers and a buffer is handed over again only after
  // the application has acquired and released it, so an application that
  // takes each buffer's record before acquiring it never loses one, however
  // long a flood of other records lasts. A record that finds no room is
  // dropped, and an error event QL_SN_ERROR_EVENTS_LOST takes its place, once
  // for a run of dropped records. A buffer whose ready record was dropped is
  // still Ready: QL_SN_AcquireBuffer finds it by id.
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kReadyReserve = 256;

  EventQueue(DeviceSync &sync, const LinkStatus &link) : sync_(sync), link_(link) { sync_.enrol(ready_); }
  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  // Appends the record {type, parameter, zero reserved bytes} and wakes the
  // waiters, within the bound above.
  void push(uint32_t type, int32_t parameter) REQUIRES(deviceMutex);
  // An error event (type 0xF0FF) carrying a result code.
  void postError(uint32_t code) REQUIRES(deviceMutex);
  // The same for callers without the mutex (the receive path's handlers).
  void reportError(uint32_t code) EXCLUDES(deviceMutex);
  // The error that ends a connection (its lost link): queued even when the
  // queue is full, so the application learns why the device closed. Once
  // per connection, so the bound grows by one record at most.
  void postFinalError(uint32_t code) REQUIRES(deviceMutex);

  // QL_SN_WaitForEvent: the head record into `event` (0), the code of an
  // error event at the head, 0x0004 once `timeoutMs` has passed (0xFFFFFFFF:
  // no limit), 0xF010 when cancelled, 0xF003 when the device is not open.
  // The mutex is released while the wait spins or blocks.
  uint32_t wait(QL_SN_Event *event, uint32_t timeoutMs) REQUIRES(deviceMutex);

  // Cancels what runs now: every wait blocked or running when it is called
  // returns 0xF010 when it wakes, and every operation that took its
  // generation before (a data-object transfer) sees it changed. Waits that
  // start later are not affected.
  void cancelWaits() REQUIRES(deviceMutex);
  // The number of cancels so far; an operation compares the value it took
  // when it started with the present one.
  uint64_t cancelGeneration() const REQUIRES(deviceMutex) { return cancelGeneration_; }

  // A new connection's queue: empty.
  void clear() REQUIRES(deviceMutex);

  // The queued records, oldest first, without taking them.
  std::vector<QL_SN_Event> queued() const REQUIRES(deviceMutex);
  std::size_t size() const REQUIRES(deviceMutex) { return records_.size(); }
  // Records dropped for want of room since the device was created.
  uint64_t dropped() const REQUIRES(deviceMutex) { return dropped_; }

  // The waits running now (blocked, or about to look at the queue).
  uint32_t waiters() const REQUIRES(deviceMutex) { return waiters_; }

 private:
  void append(uint32_t type, int32_t parameter) REQUIRES(deviceMutex);

  DeviceSync &sync_;
  const LinkStatus &link_;
  std::deque<QL_SN_Event> records_ GUARDED_BY(deviceMutex);
  // Counts cancels; a wait takes it when it starts.
  uint64_t cancelGeneration_ GUARDED_BY(deviceMutex) = 0;
  uint64_t dropped_ GUARDED_BY(deviceMutex) = 0;
  uint32_t waiters_ GUARDED_BY(deviceMutex) = 0;
  // Event waits wait here: a record or a cancel wakes them, nothing else of
  // the device does (but a closing link, which wakes every waiter).
  DeviceCondition ready_;
  // Before blocking, a wait spins on this count of records and cancels.
  std::atomic<uint64_t> changes_{0};
  SpinPolicy spin_;
};

}  // namespace qlsn
