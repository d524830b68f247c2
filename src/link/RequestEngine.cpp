// Pairs requests with replies through the 32 request slots of a device.
#include <chrono>
#include <cstring>

#include "QuelvorIO.h"
#include "api/Device.h"
#include "properties/ValueTypes.h"

namespace qlsn {

using Clock = std::chrono::steady_clock;

uint32_t Device::transact(RequestFrame &frame, uint8_t &requestId, uint32_t timeoutMs, Lock &lock) {
  requestId = kNoRequestId;
  const bool withCrc = crcEnabled.load(std::memory_order_relaxed);
  // A frame's bytes are only guaranteed until it has been sent once.
  if (frame.sent()) return QL_SN_ERROR_OTHER;
  // A request that cannot be framed within the 16-bit length is never sent.
  if (frame.overflow() || wire::finishedLength(frame.length(), withCrc) > 0xFFFFu)
    return QL_SN_ERROR_INVALID_VALUE;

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

  uint8_t *bytes = frame.bytes();
  bytes[4] = id;
  const std::size_t total = wire::finishFrame(crcTable, bytes, withCrc);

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
  slot.replyType = wire::kStatusReply;
  slot.dataType = QL_SN_DTYPE_UINT16;
  slot.scalar = QL_SN_ERROR_PROTOCOL;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

void Device::handleStatusReply(const uint8_t *frame, std::size_t n) {
  if (n < 8 || frame[4] >= kRequestSlotCount) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex);
  RequestSlot &slot = requestSlots[frame[4]];
  if (slot.state != RequestSlot::Pending) return;
  slot.replyType = wire::kStatusReply;
  slot.scalar = wire::getU16(frame + 5);
  slot.dataType = QL_SN_DTYPE_UINT16;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

void Device::handlePropertyReply(const uint8_t *frame, std::size_t n) {
  if (n < 10 || frame[4] >= kRequestSlotCount) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  const uint8_t id = frame[4];
  const uint8_t type = frame[5];
  const uint32_t key = wire::getU32(frame + 6);
  const uint32_t size = dataTypeSize(type);
  if (size == 0 && type != QL_SN_DTYPE_STRING) {
    failSlot(id);
    return;
  }

  const bool isArray = frame[3] == wire::kPropertyArrayReply;
  if (isArray && n < 12) {
    failSlot(id);
    return;
  }
  const std::size_t start = isArray ? 12 : 10;
  const std::size_t count = isArray ? wire::getU16(frame + 10) : 1;

  const uint8_t *valueBegin = frame + start;
  std::size_t valueBytes = 0;
  static const uint8_t kEmptyString = 0;
  if (type == QL_SN_DTYPE_STRING) {
    // Several strings stay separated by their single NULs; the NUL ending the
    // last expected string is not kept.
    std::size_t nuls = 0, lastNul = start;
    const uint8_t *p = frame + start;
    const uint8_t *const end = frame + n;
    while (nuls < count && p < end) {
      const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (!nul) break;
      ++nuls;
      lastNul = static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - frame);
      p = static_cast<const uint8_t *>(nul) + 1;
    }
    if (nuls < count) {
      failSlot(id);
      return;
    }
    valueBytes = lastNul - start;
    if (valueBytes == 0) {
      valueBegin = &kEmptyString;
      valueBytes = 1;
    }
  } else {
    valueBytes = static_cast<std::size_t>(size) * count;
    if (valueBytes == 0 || valueBytes > n - start) {
      failSlot(id);
      return;
    }
  }

  std::lock_guard<std::mutex> guard(mutex);
  RequestSlot &slot = requestSlots[id];
  if (slot.state != RequestSlot::Pending) return;
  slot.data.assign(valueBegin, valueBegin + valueBytes);
  slot.replyType = wire::kPropertyReply;
  slot.dataType = type;
  slot.key = key;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

}  // namespace qlsn
