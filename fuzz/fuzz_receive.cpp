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
#include <limits>
#include <memory>
#include <vector>

#include "../tests/unit/streaming/stream_test_support.h"
#include "protocol/PacketTypes.h"
#include "protocol/StreamPackets.h"
#include "values/ValueTypes.h"

namespace {

using namespace qlsn;
using namespace qlsn::streamtest;

constexpr int32_t kWireTypes[] = {QL_SN_DTYPE_INT8,   QL_SN_DTYPE_UINT8,   QL_SN_DTYPE_INT16,   QL_SN_DTYPE_UINT16,
                                  QL_SN_DTYPE_INT32,  QL_SN_DTYPE_UINT32,  QL_SN_DTYPE_INT48,   QL_SN_DTYPE_UINT48,
                                  QL_SN_DTYPE_INT64,  QL_SN_DTYPE_UINT64,  QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_FLOAT64};
constexpr std::size_t kWireTypeCount = sizeof kWireTypes / sizeof kWireTypes[0];

constexpr std::size_t kObjectCapacity = 300;

void loadModel(Device &d, uint8_t layout) REQUIRES(deviceMutex) {
  DeviceModel::Channels channels(2, DeviceModel::Channel(2));
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t s = 0; s < 2; ++s) {
      DataSourceInfo &info = channels[c][s];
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
  Inside::model(d).install(std::move(channels));
}

void prepareStream(Device &d, uint8_t flags, uint8_t layout, uint8_t counts) REQUIRES(deviceMutex) {
  StreamConfig &st = Inside::streamConfig(d);
  st.settings().interleaved = (flags & 0x10u) != 0;
  st.settings().framesPerBufferOverride = 1u + ((counts >> 3) & 7u);
  st.settings().bufferCount = 1u + ((counts >> 6) & 3u);
  const uint32_t elementCount = 1u + (layout & 3u);
  for (uint32_t i = 0; i < elementCount; ++i) st.selectSource(i / 2, i % 2, true);
  // The prepare's own layout and pool; an infinite packet rate means no wait
  // for a free buffer: a fuzz input must not block.
  if (Inside::streamControl(d).installLayout({1u + (counts & 7u), std::numeric_limits<float>::infinity()}) != QL_SN_OK)
    __builtin_trap();
  st.modeAccepted(1);
}

// Brings the stream into the state bits 2-3 of byte 0 ask for, with the
// packets that lead there: started by a stream start (new numbering), and
// running after a full frame of zeros.
void enterState(Device &d, uint8_t flags) {
  const uint32_t state = (flags >> 2) & 3u;
  if (state == 0) return;
  start(d);
  if (state >= 2) send(d, StreamPacket::FullFrame, Bytes(layoutOf(d).fullFrameSize, 0));
}

void startRequests(Device &d) REQUIRES(deviceMutex) {
  RequestEngine &r = Inside::requests(d);
  uint8_t id = 0;
  // Chunk replies are taken only by read-chunk requests; the others wait for
  // other replies.
  for (uint32_t i = 0; i < 9; ++i)
    r.allocate(RequestEngine::Clock::now(), id, i % 3 == 0 ? protocol::kReadChunk : protocol::kGetProperty);
  r.answer(8, protocol::kStatusReply, QL_SN_DTYPE_UINT16, 0);
}

void recycleBuffers(Device &d) {
  for (uint32_t id : under(d, [&] { return Inside::framePool(d).readyIds(); })) {
    QL_SN_DataBuffer *b = nullptr;
    if (d.acquireBuffer(id, &b) == QL_SN_OK) d.releaseBuffer(id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0], layout = data[1], cut = data[2], counts = data[3];
  data += 4;
  size -= 4;

  std::vector<uint8_t> objectBuffer(kObjectCapacity);
  {
    auto d = makeDevice();
    Inside::link(*d).setCrcEnabled((flags & 1u) != 0);
    under(*d, [&] {
      Inside::link(*d).setProtocolVersion((flags & 2u) ? std::vector<int32_t>{1, 2, 0, 0} : std::vector<int32_t>{1, 1, 9, 9});
      Inside::link(*d).markOpen();
      loadModel(*d, layout);
      prepareStream(*d, flags, layout, counts);
      startRequests(*d);
      Inside::objects(*d).beginRead(objectBuffer.data(), kObjectCapacity);
    });
    enterState(*d, flags);
    takeEvents(*d);

    // The same input bytes always give the same cut.
    uint32_t rng = 0x9E3779B9u ^ (uint32_t{cut} << 8) ^ counts;
    std::size_t at = 0;
    while (at < size) {
      std::size_t piece = size - at;
      if (cut != 0) {
        rng = rng * 1103515245u + 12345u;
        piece = std::min<std::size_t>(piece, 1u + (rng >> 16) % cut);
      }
      Inside::receivePath(*d).receive(data + at, piece);
      at += piece;
      if (flags & 0x20u) recycleBuffers(*d);
    }

    // What a reader of the events and slots would see must be consistent.
    under(*d, [&] {
      uint32_t active = 0;
      for (uint8_t id = 0; id < kRequestSlotCount; ++id) active += Inside::requests(*d).slot(id).state != RequestSlot::Free;
      if (active != Inside::requests(*d).activeRequests()) __builtin_trap();
      const ObjectTransfer::ReadState &t = Inside::objects(*d).readState();
      if (t.received > t.capacity) __builtin_trap();
      const FramePool &pool = Inside::framePool(*d);
      for (uint32_t id = 0; id < pool.size(); ++id)
        if (pool.buffer(id)->numFrames > Inside::streamConfig(*d).layout().framesPerBuffer) __builtin_trap();
      // The device goes while its transfer buffer is still alive.
      Inside::objects(*d).endRead();
    });
  }
  return 0;
}
