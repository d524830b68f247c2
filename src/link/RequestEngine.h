// The request engine: 32 request slots per device, each pairing one request
// with its one reply. A caller's request takes the lowest free slot, gets
// the slot's index as its request id, is padded, given its CRC and sent,
// and the caller waits until a reply handler has answered the slot or the
// timeout has passed; it gets a Reply, which holds the answered slot and
// frees it when it goes. The handler of the status reply, which every
// family may get, is the engine's; the other components decode the replies
// of their own packet family and answer the pending slot through answer().
//
// Invariants, under the device mutex: activeRequests counts the slots that
// are not free; only the Reply of a request (or the caller of allocate)
// releases its slot; a reply answers a slot only while it is pending.
//
// Wake-ups: a reply wakes only the caller of its slot, a released slot only
// the callers waiting for a free one; a closing link wakes them all. A
// caller waiting for its reply spins for a while first, as long as replies
// have lately come that fast. When many replies come at once, the wake-ups
// of their blocked callers fan out: the receive thread wakes one, and each
// caller woken so wakes up to two more before it goes on, so the system
// calls are spread over the woken threads instead of lining up on the
// receive thread, which would otherwise spend most of its time in them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"
#include "base/Spin.h"
#include "base/Timeouts.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/RequestFrame.h"
#include "link/RequestSlot.h"
#include "protocol/PacketTypes.h"

namespace qlsn {

class RequestEngine;

// The outcome of one request. Answered (result() 0), it holds the request's
// slot with the reply in it and frees the slot when it goes, on every path
// of its caller; the device mutex must be held then, as the caller's lock
// outlives it. Otherwise it holds no slot and result() says why (see
// RequestEngine::request).
class Reply {
 public:
  ~Reply() REQUIRES(deviceMutex);
  // A moved-from Reply holds no slot.
  Reply(Reply &&other) noexcept : engine_(other.engine_), id_(other.id_), result_(other.result_) {
    other.id_ = kNoRequestId;
  }
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;

  uint32_t result() const { return result_; }
  bool answered() const { return result_ == 0; }
  // The request id the request went out with (0xFF when not answered).
  uint8_t requestId() const { return id_; }

  // The answered slot (only while answered()).
  const RequestSlot &slot() const REQUIRES(deviceMutex);
  // A status reply (0x81), also the one a reply that could not be stored
  // turns into, and its status.
  bool isStatus() const REQUIRES(deviceMutex) { return slot().replyType == protocol::kStatusReply; }
  uint16_t status() const REQUIRES(deviceMutex) { return slot().status(); }

 private:
  friend class RequestEngine;
  Reply(RequestEngine &engine, uint8_t requestId, uint32_t result)
      : engine_(engine), id_(requestId), result_(result) {}

  RequestEngine &engine_;
  uint8_t id_;
  const uint32_t result_;
};

class RequestEngine {
 public:
  using Clock = DeviceCondition::Clock;

  RequestEngine(DeviceSync &sync, LinkState &link, EventQueue &events, const Timeouts &timeouts)
      : sync_(sync), link_(link), events_(events), timeouts_(timeouts) {
    sync_.enrol(slotFree_);
    for (DeviceCondition &c : replied_) sync_.enrol(c);
  }
  RequestEngine(const RequestEngine &) = delete;
  RequestEngine &operator=(const RequestEngine &) = delete;

  // Sends the request built in `frame` and waits up to `timeout` for a free
  // slot and then as long again for its reply. The Reply holds the answered
  // slot; without an answer its result is 4 (no slot or no reply in time),
  // 0xF010 (the link closed while waiting for a slot), 0xF004 (the send
  // failed or the link was lost; a request waiting for its reply ends at
  // once then), 0x13 (a frame beyond the 16-bit length) or 0x7FFF (a frame
  // sent before). The device mutex is released while sending and waiting.
  Reply request(RequestFrame &frame, std::chrono::milliseconds timeout) REQUIRES(deviceMutex) {
    uint8_t id = kNoRequestId;
    const uint32_t rc = transact(frame, id, timeout);
    return Reply(*this, id, rc);
  }
  // The same with the request timeout of the device.
  Reply request(RequestFrame &frame) REQUIRES(deviceMutex) { return request(frame, timeouts_.request); }

  // Until lifted again (Clock::time_point::max()), no request waits past
  // `limit` for a slot or a reply, and none is sent once it has passed (4):
  // the bound of an open over every request it makes.
  void limitWaits(Clock::time_point limit) REQUIRES(deviceMutex) { waitLimit_ = limit; }

  // The first step of a request: takes the lowest free slot (pending, not
  // sent) for a request of packet type `requestType`, waiting for one until
  // `deadline`. 0 with its id, or 4 / 0xF010.
  uint32_t allocate(Clock::time_point deadline, uint8_t &requestId, uint8_t requestType = 0) REQUIRES(deviceMutex);

  // The slot of a request id.
  const RequestSlot &slot(uint8_t requestId) const REQUIRES(deviceMutex) { return slots_[requestId]; }
  // Frees the slot: fields cleared, activeRequests one less. A free slot or
  // an id out of range is left alone.
  void releaseSlot(uint8_t requestId) REQUIRES(deviceMutex);
  uint32_t activeRequests() const REQUIRES(deviceMutex) { return activeRequests_; }
  // Callers blocked in allocate until a slot is free.
  uint32_t slotWaiters() const REQUIRES(deviceMutex) { return slotWaiters_; }

  // Whether the slot is pending with a request of packet type `requestType`.
  bool awaits(uint8_t requestId, uint8_t requestType) const REQUIRES(deviceMutex) {
    return requestId < kRequestSlotCount && slots_[requestId].state == RequestSlot::Pending &&
           slots_[requestId].requestType == requestType;
  }
  // Answers a pending slot with a reply (type, data type, scalar) and wakes
  // its caller; false (nothing changes) when the slot is not pending.
  bool answer(uint8_t requestId, uint32_t replyType, uint8_t dataType, uint64_t scalar) REQUIRES(deviceMutex);
  // The same for a reply that carries value bytes and the key they are of
  // (a property value reply): they are copied into the slot.
  bool answer(uint8_t requestId, uint32_t replyType, uint8_t dataType, uint32_t key, const uint8_t *bytes,
              std::size_t size) REQUIRES(deviceMutex);
  // Answers a pending slot as a status reply with status 0x10: a reply that
  // names the request but cannot be stored.
  void failSlot(uint8_t requestId) EXCLUDES(deviceMutex);

  // Every slot free (the first step of an open).
  void reset() REQUIRES(deviceMutex);

  // The handler of the status reply (0x81), called by the receive path
  // without the mutex.
  void onStatusReply(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);

 private:
  // The steps of request(): on 0 the slot `requestId` is answered.
  uint32_t transact(RequestFrame &frame, uint8_t &requestId, std::chrono::milliseconds timeout)
      REQUIRES(deviceMutex);

  DeviceSync &sync_;
  LinkState &link_;
  EventQueue &events_;
  const Timeouts &timeouts_;
  std::array<RequestSlot, kRequestSlotCount> slots_ GUARDED_BY(deviceMutex);
  uint32_t activeRequests_ GUARDED_BY(deviceMutex) = 0;
  uint32_t slotWaiters_ GUARDED_BY(deviceMutex) = 0;
  Clock::time_point waitLimit_ GUARDED_BY(deviceMutex) = Clock::time_point::max();
  // A reply wakes the one caller waiting on its slot's condition variable; a
  // released slot wakes the callers waiting for a free one.
  std::array<DeviceCondition, kRequestSlotCount> replied_;
  // The fan-out of reply wake-ups, one bit per slot. blocked_: its caller
  // waits on replied_ (set before each wait, cleared after it by
  // settleWake); wakeDue_: answered while its caller was blocked, and not
  // yet woken; woken_: woken by wakeNext and not yet settled, which
  // wakesHandedOn_ counts. Whenever wakeDue_ is not empty, wakesHandedOn_ is
  // not 0: a woken caller returns from its wait and settles within its
  // deadline, handing the wake-ups still due on, so no reply is left without
  // the wake-up of its blocked caller.
  static_assert(kRequestSlotCount <= 32, "one bit per slot");
  uint32_t blocked_ GUARDED_BY(deviceMutex) = 0;
  uint32_t wakeDue_ GUARDED_BY(deviceMutex) = 0;
  uint32_t woken_ GUARDED_BY(deviceMutex) = 0;
  uint32_t wakesHandedOn_ GUARDED_BY(deviceMutex) = 0;
  // Wakes the callers of up to `count` slots of wakeDue_, lowest first.
  void wakeNext(uint32_t count) REQUIRES(deviceMutex);
  // A caller's wait on its slot has ended: its bits are cleared and, if it
  // was woken by wakeNext, up to two further due wake-ups go out.
  void settleWake(uint8_t requestId) REQUIRES(deviceMutex);
  DeviceCondition slotFree_;
  // A caller spins a while on its slot's flag before it blocks (SpinPolicy):
  // over a fast link the reply then needs no wake-up. Up to 200 us, which
  // covers a round trip over loopback or a local network: the caller is
  // blocked until its reply anyway, and a woken caller would pay the
  // scheduler's wake-up on top of the round trip.
  std::array<std::atomic<bool>, kRequestSlotCount> answered_{};
  SpinPolicy replySpin_{std::chrono::microseconds(200)};
};

inline Reply::~Reply() {
  if (id_ != kNoRequestId) engine_.releaseSlot(id_);
}

inline const RequestSlot &Reply::slot() const { return engine_.slot(id_); }

}  // namespace qlsn
