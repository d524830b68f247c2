#include "link/RequestEngine.h"

#include <algorithm>
#include <bit>

#include "QuelvorSN.h"
#include "protocol/PacketTypes.h"
#include "protocol/Status.h"

namespace qlsn {

uint32_t RequestEngine::allocate(Clock::time_point deadline, uint8_t &requestId, uint8_t requestType) {
  requestId = kNoRequestId;
  for (;;) {
    for (uint32_t i = 0; i < kRequestSlotCount; ++i) {
      if (slots_[i].state == RequestSlot::Free) {
        slots_[i].state = RequestSlot::Pending;
        slots_[i].requestType = requestType;
        answered_[i].store(false, std::memory_order_relaxed);
        ++activeRequests_;
        requestId = static_cast<uint8_t>(i);
        return QL_SN_OK;
      }
    }
    // The deadline is fixed once; wake-ups for other waiters do not extend it.
    bool woken = true;
    ++slotWaiters_;
    while (woken && activeRequests_ >= kRequestSlotCount && !link_.closed())
      woken = slotFree_.waitUntil(sync_.mutex, deadline);
    --slotWaiters_;
    if (link_.lost()) return QL_SN_ERROR_COMMUNICATION;
    if (link_.closed()) return QL_SN_ERROR_CANCELED;
    if (activeRequests_ >= kRequestSlotCount) return QL_SN_ERROR_TIMEOUT;
  }
}

uint32_t RequestEngine::transact(RequestFrame &frame, uint8_t &requestId, std::chrono::milliseconds timeout) {
  requestId = kNoRequestId;
  const bool withCrc = link_.crcEnabled();
  // A frame's bytes are only guaranteed until it has been sent once.
  if (frame.sent()) return QL_SN_ERROR_OTHER;
  // A request that cannot be framed within the 16-bit length is never sent.
  protocol::FrameWriter &writer = frame.writer();
  if (!writer.fits(withCrc)) return QL_SN_ERROR_INVALID_VALUE;

  // Both deadlines of the request are fixed here, within the limit.
  const Clock::time_point limit = waitLimit_;
  if (Clock::now() >= limit) return QL_SN_ERROR_TIMEOUT;
  uint8_t id = kNoRequestId;
  const uint32_t allocated = allocate(std::min(Clock::now() + timeout, limit), id, writer.data()[3]);
  if (allocated != QL_SN_OK) return allocated;
  RequestSlot &slot = slots_[id];
  // Nothing goes out on a connection the transport reported failed.
  if (link_.lost()) {
    releaseSlot(id);
    return QL_SN_ERROR_COMMUNICATION;
  }

  uint8_t *bytes = writer.data();
  bytes[4] = id;
  const std::size_t total = writer.finish(withCrc);

  // The mutex stays released from the send to the end of the spin (the
  // reply may come in meanwhile); the wait below tests the slot before it
  // first blocks.
  const int32_t status = link_.sendAndRelease(bytes, total);
  const auto sent = Clock::now();
  const auto replyDeadline = std::min(sent + timeout, limit);
  if (status == 0) replySpin_.spin([&] { return answered_[id].load(std::memory_order_acquire); }, replyDeadline);
  sync_.mutex.lock();
  frame.markSent();
  if (status != 0) {
    releaseSlot(id);
    return QL_SN_ERROR_COMMUNICATION;
  }

  // The reply or the deadline ends the wait, and so does a lost link: no
  // reply can come any more, and the failure is reported as it is.
  const uint32_t bit = uint32_t{1} << id;
  while (slot.state != RequestSlot::Answered && !link_.lost()) {
    blocked_ |= bit;
    const bool woken = replied_[id].waitUntil(sync_.mutex, replyDeadline);
    settleWake(id);
    if (!woken) break;
  }
  replySpin_.record(Clock::now() - sent);
  // A slot answered at the very moment of its deadline, or of the loss,
  // counts as answered.
  if (slot.state != RequestSlot::Answered) {
    releaseSlot(id);
    return link_.lost() ? QL_SN_ERROR_COMMUNICATION : QL_SN_ERROR_TIMEOUT;
  }
  requestId = id;
  return QL_SN_OK;
}

void RequestEngine::releaseSlot(uint8_t requestId) {
  if (requestId >= kRequestSlotCount) return;
  RequestSlot &slot = slots_[requestId];
  if (slot.state == RequestSlot::Free) return;
  slot.state = RequestSlot::Free;
  slot.requestType = 0;
  slot.replyType = 0;
  slot.data.clear();  // keeps its room for the next reply
  slot.scalar = 0;
  slot.key = 0;
  slot.dataType = 0;
  --activeRequests_;
  // A caller waiting for a free slot gets it now rather than at its deadline.
  sync_.mutex.wakeOnUnlock(slotFree_);
}

bool RequestEngine::answer(uint8_t requestId, uint32_t replyType, uint8_t dataType, uint64_t scalar) {
  if (requestId >= kRequestSlotCount) return false;
  RequestSlot &slot = slots_[requestId];
  if (slot.state != RequestSlot::Pending) return false;
  slot.replyType = replyType;
  slot.dataType = dataType;
  slot.scalar = scalar;
  slot.state = RequestSlot::Answered;
  answered_[requestId].store(true, std::memory_order_release);
  // A caller that is not blocked sees the answer when it next looks.
  const uint32_t bit = uint32_t{1} << requestId;
  if (blocked_ & bit) {
    wakeDue_ |= bit;
    if (wakesHandedOn_ == 0) wakeNext(1);
  }
  return true;
}

bool RequestEngine::answer(uint8_t requestId, uint32_t replyType, uint8_t dataType, uint32_t key,
                           const uint8_t *bytes, std::size_t size) {
  if (requestId >= kRequestSlotCount) return false;
  RequestSlot &slot = slots_[requestId];
  if (slot.state != RequestSlot::Pending) return false;
  slot.data.assign(bytes, bytes + size);
  slot.key = key;
  return answer(requestId, replyType, dataType, 0);
}

void RequestEngine::wakeNext(uint32_t count) {
  for (; count > 0 && wakeDue_ != 0; --count) {
    const int i = std::countr_zero(wakeDue_);
    const uint32_t bit = uint32_t{1} << i;
    wakeDue_ &= ~bit;
    woken_ |= bit;
    ++wakesHandedOn_;
    sync_.mutex.wakeOnUnlock(replied_[static_cast<std::size_t>(i)]);
  }
}

void RequestEngine::settleWake(uint8_t requestId) {
  const uint32_t bit = uint32_t{1} << requestId;
  blocked_ &= ~bit;
  wakeDue_ &= ~bit;  // woken otherwise (its deadline, a closing link) before its turn
  if (woken_ & bit) {
    woken_ &= ~bit;
    --wakesHandedOn_;
    wakeNext(2);
  }
}

void RequestEngine::failSlot(uint8_t requestId) {
  DeviceLock lock(sync_.mutex);
  answer(requestId, protocol::kStatusReply, QL_SN_DTYPE_UINT16, QL_SN_ERROR_PROTOCOL);
}

void RequestEngine::reset() {
  for (RequestSlot &slot : slots_) slot = RequestSlot{};
  activeRequests_ = 0;
  blocked_ = wakeDue_ = woken_ = 0;
  wakesHandedOn_ = 0;
}

void RequestEngine::onStatusReply(const uint8_t *frame, std::size_t n) {
  const auto reply = protocol::decodeStatusReply(frame, n);
  if (!reply || reply->requestId >= kRequestSlotCount) {
    events_.reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  DeviceLock lock(sync_.mutex);
  answer(reply->requestId, protocol::kStatusReply, QL_SN_DTYPE_UINT16, reply->status);
}

}  // namespace qlsn
