// Cuts the device's byte stream into frames, checks them and hands each to
// the handler of its packet type.
#include <algorithm>

#include "api/Device.h"

namespace qlsn {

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
  }
  reportError(QL_SN_ERROR_COMMUNICATION);
  closeLink(0);
  // The broadcast under the mutex is the last touch of this object: a
  // destructor waiting for the count may run as soon as the mutex is free.
  std::lock_guard<std::mutex> guard(mutex);
  --callbacksInProgress;
  cond.notify_all();
}

void Device::setProtocolVersion(std::vector<int32_t> version) {
  static const std::vector<int32_t> kNewNumbering{1, 2, 0, 0};
  const bool isNew = !std::lexicographical_compare(version.begin(), version.end(), kNewNumbering.begin(),
                                                   kNewNumbering.end());
  protocolVersion = std::move(version);
  newStreamNumbering.store(isNew, std::memory_order_release);
}

void Device::receiveBytes(const uint8_t *bytes, uint64_t count) {
  while (count > 0) {
    const bool lengthKnown = rxCount >= wire::kHeaderSize;
    const uint64_t length = lengthKnown ? wire::getU16(rxBuffer.data() + 1) : 0;
    const uint64_t wanted = lengthKnown ? length + wire::kHeaderSize : wire::kHeaderSize;
    const uint64_t need = wanted - rxCount;
    const uint64_t take = std::min(need, count);
    if (rxBuffer.size() < rxCount + take + 8) rxBuffer.resize(rxCount + take + 8);
    std::copy(bytes, bytes + take, rxBuffer.begin() + static_cast<std::ptrdiff_t>(rxCount));
    rxCount += take;
    bytes += take;
    count -= take;
    if (lengthKnown && take == need) {
      rxCount = 0;
      dispatch(rxBuffer.data(), static_cast<std::size_t>(wanted));
    }
  }
}

void Device::dispatch(const uint8_t *frame, std::size_t n) {
  if (frame[0] == wire::kHandshakeStartByte) {
    if (!wire::lengthOk(n) || !wire::crcOk(crcTable, frame, n)) {
      reportError(QL_SN_ERROR_PROTOCOL);
      return;
    }
    if (frame[3] == wire::kHandshakeReply) handleHandshakeReply(frame, n - 4);
    return;
  }
  if (frame[0] != wire::kStartByte) return;

  if (!wire::lengthOk(n)) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  if (crcEnabled.load(std::memory_order_relaxed)) {
    if (!wire::crcOk(crcTable, frame, n)) {
      reportError(QL_SN_ERROR_PROTOCOL);
      return;
    }
    n -= 4;
  }

  const uint8_t type = frame[3];
  if (type >= 0x90 && type <= 0x95) {
    if (newNumbering()) {
      switch (type) {
        case 0x90: handleStreamStart(); break;
        case 0x91: handleFullFrame(frame, n); break;
        case 0x92: handlePackedFrames(frame, n, false); break;
        case 0x93: handlePackedFrames(frame, n, true); break;
        case 0x94: handleSegmentEnd(); break;
        case 0x95: handleStreamEnd(frame, n, true); break;
      }
    } else {
      switch (type) {
        case 0x90: handleFullFrame(frame, n); break;
        case 0x91: handlePackedFrames(frame, n, false); break;
        case 0x92: handlePackedFrames(frame, n, true); break;
        case 0x93: handleStreamEnd(frame, n, false); break;
        default: break;  // 0x94 and 0x95 mean nothing in the old numbering
      }
    }
    return;
  }

  switch (type) {
    case wire::kStatusReply: handleStatusReply(frame, n); break;
    case wire::kPropertyReply:
    case wire::kPropertyArrayReply: handlePropertyReply(frame, n); break;
    case wire::kValueReply: handleValueReply(frame, n); break;
    case wire::kDeviceEvent: handleDeviceEvent(frame, n); break;
    case wire::kTransferReply: handleTransferReply(frame, n); break;
    case wire::kChunkReply: handleChunkReply(frame, n); break;
    default: break;
  }
}

}  // namespace qlsn
