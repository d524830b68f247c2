// Cuts the device's byte stream into frames, checks them and hands each to
// the handler of its packet type.
#include <algorithm>
#include <cstring>

#include "api/Device.h"
#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

#if defined(__SANITIZE_ADDRESS__)
#define QLSN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QLSN_ASAN 1
#endif
#endif
#ifdef QLSN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qlsn {
namespace {

// Under AddressSanitizer the spare bytes behind a frame are poisoned while
// the frame is handled: a handler reading past its frame is then caught,
// although such a read would stay inside rxBuffer.
class FrameFence {
 public:
#ifdef QLSN_ASAN
  FrameFence(std::vector<uint8_t> &buffer, std::size_t frameSize)
      : tail_(buffer.data() + frameSize), size_(buffer.size() - frameSize) {
    ASAN_POISON_MEMORY_REGION(tail_, size_);
  }
  ~FrameFence() { ASAN_UNPOISON_MEMORY_REGION(tail_, size_); }

 private:
  uint8_t *tail_;
  std::size_t size_;
#else
  FrameFence(std::vector<uint8_t> &, std::size_t) {}
#endif
  FrameFence(const FrameFence &) = delete;
  FrameFence &operator=(const FrameFence &) = delete;
};

}  // namespace

void Device::onReceive(void *context, const uint8_t *bytes, uint64_t count) {
  static_cast<Device *>(context)->receiveBytes(bytes, count);
}

void Device::onLink(void *context, int32_t state) {
  if (state == 0) return;
  static_cast<Device *>(context)->linkFailed(state);
}

void Device::linkFailed(int32_t) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    ++callbacksInProgress;
    // The error event and the mark that the link was lost go in together, so
    // that a caller waiting for events gets this error rather than the
    // cancellation that closing the link issues right after.
    linkLost = true;
    postError(QL_SN_ERROR_COMMUNICATION);
  }
  closeLink(0);
  // The broadcast under the mutex is the last touch of this object: a
  // destructor waiting for the count may run as soon as the mutex is free.
  std::lock_guard<std::mutex> guard(mutex);
  --callbacksInProgress;
  cond.notify_all();
}

void Device::setProtocolVersion(std::vector<int32_t> version) {
  const bool isNew = protocol::usesNewStreamNumbering(version);
  protocolVersion = std::move(version);
  newStreamNumbering.store(isNew, std::memory_order_release);
}

void Device::receiveBytes(const uint8_t *bytes, uint64_t count) {
  if (!bytes) return;
  while (count > 0) {
    const bool lengthKnown = rxCount >= protocol::kHeaderSize;
    const uint64_t wanted =
        lengthKnown ? protocol::frameLength(rxBuffer.data()) + protocol::kHeaderSize : protocol::kHeaderSize;
    const uint64_t need = wanted - rxCount;
    const uint64_t take = std::min(need, count);
    // Room for the whole frame plus 8 spare bytes is made once, as soon as
    // its length is known, so a long frame arriving in small pieces is not
    // regrown piece by piece.
    if (rxBuffer.size() < wanted + 8) rxBuffer.resize(wanted + 8);
    std::memcpy(rxBuffer.data() + rxCount, bytes, static_cast<std::size_t>(take));
    rxCount += take;
    bytes += take;
    count -= take;
    if (lengthKnown && take == need) {
      rxCount = 0;
      FrameFence fence(rxBuffer, static_cast<std::size_t>(wanted));
      dispatch(rxBuffer.data(), static_cast<std::size_t>(wanted));
    }
  }
}

void Device::dispatch(const uint8_t *frame, std::size_t n) {
  if (frame[0] == protocol::kHandshakeStartByte) {
    if (!protocol::lengthOk(n) || !protocol::crcOk(frame, n)) {
      reportError(QL_SN_ERROR_PROTOCOL);
      return;
    }
    if (frame[3] == protocol::kHandshakeReply) handleHandshakeReply(frame, n - protocol::kCrcSize);
    return;
  }
  if (frame[0] != protocol::kStartByte) return;

  if (!protocol::lengthOk(n)) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  if (crcEnabled.load(std::memory_order_relaxed)) {
    if (!protocol::crcOk(frame, n)) {
      reportError(QL_SN_ERROR_PROTOCOL);
      return;
    }
    n -= protocol::kCrcSize;
  }

  using protocol::Incoming;
  // A code without a meaning in the device's class is ignored.
  switch (protocol::classify(frame[3], newNumbering())) {
    case Incoming::StreamStart: handleStreamStart(); break;
    case Incoming::FullFrame: handleFullFrame(frame, n); break;
    case Incoming::PackedFrames: handlePackedFrames(frame, n, false); break;
    case Incoming::PackedFramesWithCount: handlePackedFrames(frame, n, true); break;
    case Incoming::SegmentEnd: handleSegmentEnd(); break;
    case Incoming::StreamEndWithStatus: handleStreamEnd(frame, n, true); break;
    case Incoming::StreamEnd: handleStreamEnd(frame, n, false); break;
    case Incoming::StatusReply: handleStatusReply(frame, n); break;
    case Incoming::PropertyReply: handlePropertyReply(frame, n); break;
    case Incoming::ValueReply: handleValueReply(frame, n); break;
    case Incoming::DeviceEvent: handleDeviceEvent(frame, n); break;
    case Incoming::TransferReply: handleTransferReply(frame, n); break;
    case Incoming::ChunkReply: handleChunkReply(frame, n); break;
    default: break;
  }
}

}  // namespace qlsn
