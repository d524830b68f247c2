// Feeds arbitrary bytes, cut into arbitrary pieces, to the receive path of a
// device that has a small model, requests in flight, a data-object read
// running and a prepared stream. Every handler is reachable; none may read
// or write out of bounds, overflow, leak or block.
//
// Input layout: four configuration bytes, then the byte stream.
//   byte 0: bit 0 CRC mode, bit 1 new numbering, bits 2-3 stream state
//           (prepared, started, running, started-and-running-packed),
//           bit 4 interleaved layout, bit 5 hand ready buffers back
//   byte 1: stream layout (element count, types, encodings)
//   byte 2: piece sizes (0: the whole stream in one callback, otherwise a
//           pseudo-random size from 1 to byte 2)
//   byte 3: frames per packet and per buffer, buffer count
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/Device.h"
#include "properties/ValueTypes.h"

namespace {

using namespace qlsn;

constexpr int32_t kWireTypes[] = {QL_SN_DTYPE_INT8,   QL_SN_DTYPE_UINT8,   QL_SN_DTYPE_INT16,   QL_SN_DTYPE_UINT16,
                                  QL_SN_DTYPE_INT32,  QL_SN_DTYPE_UINT32,  QL_SN_DTYPE_INT48,   QL_SN_DTYPE_UINT48,
                                  QL_SN_DTYPE_INT64,  QL_SN_DTYPE_UINT64,  QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_FLOAT64};
constexpr std::size_t kWireTypeCount = sizeof kWireTypes / sizeof kWireTypes[0];

// Room a data-object read has for its chunks.
constexpr std::size_t kObjectCapacity = 300;

// Two channels of two sources; the layout byte picks their types.
void loadModel(Device &d, uint8_t layout) {
  d.channels.assign(2, ChannelInfo(2));
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t s = 0; s < 2; ++s) {
      DataSourceInfo &info = d.channels[c][s];
      const uint32_t pick = (layout >> (2 * (2 * c + s))) & 3u;
      info.dataType = kWireTypes[(pick * 3 + c * 5 + s * 7) % kWireTypeCount];
      info.identity1 = static_cast<int32_t>(c);
      info.identity2 = static_cast<int32_t>(s);
      info.identity3 = 1;
      // The library key 0xF000 only accepts deliverable types; FLOAT64 where
      // that is allowed, else the device's own type.
      info.outputDataType = ((pick & 1u) && isConvertible(info.dataType, QL_SN_DTYPE_FLOAT64)) ? QL_SN_DTYPE_FLOAT64
                                                                                               : info.dataType;
      // Low-16 packing only makes sense for integers.
      const bool integer = info.dataType != QL_SN_DTYPE_FLOAT32 && info.dataType != QL_SN_DTYPE_FLOAT64;
      info.streamEncoding = (integer && (pick & 2u)) ? 2 : 0;
      info.scale32 = 0.5f;
      info.scale64 = 0.25;
    }
  }
}

// What a successful stream prepare leaves behind, for the selected sources
// (device mutex held).
void prepareStream(Device &d, uint8_t flags, uint8_t layout, uint8_t counts) {
  StreamState &st = d.stream;
  st.interleaved = (flags & 0x10u) != 0;
  st.framesPerPacket = 1u + (counts & 7u);
  st.framesPerBufferOverride = 1u + ((counts >> 3) & 7u);
  st.bufferCount = 1u + ((counts >> 6) & 3u);

  const uint32_t elementCount = 1u + (layout & 3u);
  for (uint32_t i = 0; i < elementCount; ++i) d.selectStreamSource(i / 2, i % 2, true);
  // The prepare's own layout and pool, from the parameters set above.
  if (d.installStreamLayout() != QL_SN_OK) __builtin_trap();
  // Never wait for a buffer: a fuzz input must not block.
  st.bufferWaitTimeout = 0;

  const uint32_t state = (flags >> 2) & 3u;
  st.streamStarted = state != 0;
  st.awaitingFullFrame = state == 0 || state == 1;
  d.streamingEnabled = true;
  d.streamActive = true;
  d.streamingMode = 1;
}

// Requests in flight: slots 0..7 pending, 8 answered and waiting for its
// caller, the rest free.
void startRequests(Device &d) {
  for (uint32_t i = 0; i < 9; ++i) {
    d.requestSlots[i].state = i < 8 ? RequestSlot::Pending : RequestSlot::Answered;
    ++d.activeRequests;
  }
  d.requestSlots[8].replyType = protocol::kStatusReply;
  d.requestSlots[8].dataType = QL_SN_DTYPE_UINT16;
}

// The application's side of the stream: take every ready buffer and give it
// back, so reception goes on past the first buffers.
void recycleBuffers(Device &d) {
  std::lock_guard<std::mutex> g(d.mutex);
  for (const BufferRef &b : d.stream.readyBuffers) {
    b->state = DataBufferStruct::Free;
    d.stream.freeBuffers.push_back(b);
  }
  d.stream.readyBuffers.clear();
  d.cond.notify_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0], layout = data[1], cut = data[2], counts = data[3];
  data += 4;
  size -= 4;

  std::vector<uint8_t> objectBuffer(kObjectCapacity);
  {
    auto d = std::make_shared<Device>();
    d->crcEnabled = (flags & 1u) != 0;
    {
      Lock lock(d->mutex);
      d->setProtocolVersion((flags & 2u) ? std::vector<int32_t>{1, 2, 0, 0} : std::vector<int32_t>{1, 1, 9, 9});
      loadModel(*d, layout);
      prepareStream(*d, flags, layout, counts);
      startRequests(*d);
      d->objectTransfer.busy = true;
      d->objectTransfer.objectHandle = 1;
      d->objectTransfer.destination = objectBuffer.data();
      d->objectTransfer.capacity = kObjectCapacity;
    }

    // The same input bytes always give the same cut.
    uint32_t rng = 0x9E3779B9u ^ (uint32_t{cut} << 8) ^ counts;
    std::size_t at = 0;
    while (at < size) {
      std::size_t piece = size - at;
      if (cut != 0) {
        rng = rng * 1103515245u + 12345u;
        piece = std::min<std::size_t>(piece, 1u + (rng >> 16) % cut);
      }
      d->receiveBytes(data + at, piece);
      at += piece;
      if (flags & 0x20u) recycleBuffers(*d);
    }

    // What a reader of the events and slots would see must be consistent.
    Lock lock(d->mutex);
    uint32_t active = 0;
    for (const RequestSlot &s : d->requestSlots) active += s.state != RequestSlot::Free;
    if (active != d->activeRequests) __builtin_trap();
    if (d->objectTransfer.received > d->objectTransfer.capacity) __builtin_trap();
    for (const BufferRef &b : d->stream.allBuffers)
      if (b->numFrames > d->stream.framesPerBuffer) __builtin_trap();
    // The device goes while its transfer buffer is still alive.
    d->objectTransfer = ObjectTransfer{};
  }
  return 0;
}
