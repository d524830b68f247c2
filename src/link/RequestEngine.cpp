// Pairs requests with replies through the 32 request slots of a device.
#include <chrono>

#include "QuelvorIO.h"
#include "api/Device.h"
#include "protocol/PropertyPackets.h"
#include "protocol/Status.h"

namespace qlsn {

using Clock = std::chrono::steady_clock;

uint32_t Device::transact(RequestFrame &frame, uint8_t &requestId, uint32_t timeoutMs, Lock &lock) {
  requestId = kNoRequestId;
  const bool withCrc = crcEnabled.load(std::memory_order_relaxed);
  // A frame's bytes are only guaranteed until it has been sent once.
  if (frame.sent()) return QL_SN_ERROR_OTHER;
  // A request that cannot be framed within the 16-bit length is never sent.
  protocol::FrameWriter &writer = frame.writer();
  if (!writer.fits(withCrc)) return QL_SN_ERROR_INVALID_VALUE;

  // Take the lowest free slot, waiting for one with a deadline fixed once.
  const auto slotDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t id = kNoRequestId;
  for (;;) {
    for (uint32_t i = 0; i < kRequestSlotCount; ++i) {
      if (requestSlots[i].state == RequestSlot::Free) {
        id = static_cast<uint8_t>(i);
        break;
      }
    }
    if (id != kNoRequestId) break;
    const bool woken = cond.wait_until(lock, slotDeadline,
                                       [this] { return activeRequests < kRequestSlotCount || linkClosed; });
    if (!woken) return QL_SN_ERROR_TIMEOUT;
    if (linkClosed) return QL_SN_ERROR_CANCELED;
  }
  RequestSlot &slot = requestSlots[id];
  slot.state = RequestSlot::Pending;
  ++activeRequests;

  uint8_t *bytes = writer.data();
  bytes[4] = id;
  const std::size_t total = writer.finish(withCrc);

  // The transport may deliver the reply before the mutex is taken again; the
  // wait below tests the slot before it first blocks.
  const uint32_t connection = ioHandle;
  lock.unlock();
  const int32_t status = QL_IO_Send(connection, bytes, total);
  frame.markSent();
  lock.lock();
  if (status != 0) {
    releaseSlot(id);
    return QL_SN_ERROR_COMMUNICATION;
  }

  const auto replyDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!cond.wait_until(lock, replyDeadline, [&slot] { return slot.state == RequestSlot::Answered; })) {
    releaseSlot(id);
    return QL_SN_ERROR_TIMEOUT;
  }
  requestId = id;
  return QL_SN_OK;
}

void Device::releaseSlot(uint8_t requestId) {
  if (requestId >= kRequestSlotCount) return;
  RequestSlot &slot = requestSlots[requestId];
  if (slot.state == RequestSlot::Free) return;
  slot.state = RequestSlot::Free;
  slot.replyType = 0;
  slot.data.clear();
  slot.scalar = 0;
  slot.key = 0;
  slot.dataType = 0;
  --activeRequests;
  // A caller waiting for a free slot gets it now rather than at its deadline.
  cond.notify_all();
}

void Device::failSlot(uint8_t requestId) {
  if (requestId >= kRequestSlotCount) return;
  std::lock_guard<std::mutex> guard(mutex);
  RequestSlot &slot = requestSlots[requestId];
  if (slot.state != RequestSlot::Pending) return;
  slot.replyType = protocol::kStatusReply;
  slot.dataType = QL_SN_DTYPE_UINT16;
  slot.scalar = QL_SN_ERROR_PROTOCOL;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

void Device::handleStatusReply(const uint8_t *frame, std::size_t n) {
  const auto reply = protocol::decodeStatusReply(frame, n);
  if (!reply || reply->requestId >= kRequestSlotCount) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex);
  RequestSlot &slot = requestSlots[reply->requestId];
  if (slot.state != RequestSlot::Pending) return;
  slot.replyType = protocol::kStatusReply;
  slot.scalar = reply->status;
  slot.dataType = QL_SN_DTYPE_UINT16;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

void Device::handlePropertyReply(const uint8_t *frame, std::size_t n) {
  const protocol::PropertyReply reply = protocol::decodePropertyReply(frame, n);
  if (reply.kind == protocol::PropertyReply::Malformed || reply.requestId >= kRequestSlotCount) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  if (reply.kind == protocol::PropertyReply::Unstorable) {
    failSlot(reply.requestId);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex);
  RequestSlot &slot = requestSlots[reply.requestId];
  if (slot.state != RequestSlot::Pending) return;
  slot.data.assign(reply.bytes, reply.bytes + reply.size);
  slot.replyType = protocol::kPropertyReply;
  slot.dataType = reply.dataType;
  slot.key = reply.key;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

}  // namespace qlsn
