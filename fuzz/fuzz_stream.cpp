// Fuzzes stream reception together with the application's side of the frame
// buffers. Unlike a raw byte stream, the input is read as commands, so that
// most packets are well-formed frames that pass the receive path's checks and
// reach the stream handlers with arbitrary types, lengths and contents, mixed
// with acquiring, copying and releasing buffers, and with the changes of
// configuration an application may make while no stream runs (selecting
// sources, switching the buffer layout, resetting, preparing anew). Nothing
// may read or write out of bounds, block, or leave a buffer holding more
// frames than it has room for.
//
// Input: six configuration bytes, then commands.
//   byte 0: bit 0 CRC mode, bit 1 new numbering, bit 2 interleaved, bits 3-4
//           element count - 1, bits 5-7 frames per packet - 1
//   byte 1: frames per buffer (1..16), bits 4-5 buffer count - 2
//   bytes 2-5: per element: bits 0-3 wire type, bit 4 low-16 encoding,
//           bits 5-7 frame type choice
//   commands (missing bytes read as zero):
//     0..2  stream packet: type byte (0x90 + value % 6), payload length byte,
//           then that many payload bytes (a frame count is part of them)
//     3     packed frames with an exact count: count byte, frames of
//           pseudo-random bytes
//     4     acquire a buffer (id byte), copy it (element byte, size byte) and
//           release it unless bit 7 of the id byte is set
//     5     release a buffer (id byte)
//     6     configuration change while idle: byte selects what
//     7     device event "streaming stopped"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/unit/streaming/stream_test_support.h"
#include "QuelvorSNProperties.h"
#include "protocol/Keys.h"

namespace {

using namespace qlsn;
using namespace qlsn::streamtest;

constexpr int32_t kTypes[] = {QL_SN_DTYPE_INT8,  QL_SN_DTYPE_UINT8,  QL_SN_DTYPE_INT16,  QL_SN_DTYPE_UINT16,
                              QL_SN_DTYPE_INT32, QL_SN_DTYPE_UINT32, QL_SN_DTYPE_INT48,  QL_SN_DTYPE_UINT48,
                              QL_SN_DTYPE_INT64, QL_SN_DTYPE_UINT64, QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_FLOAT64};
constexpr std::size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

class Input {
 public:
  Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes bytes(std::size_t n) {
    Bytes out(n, 0);
    for (auto &b : out) b = byte();
    return out;
  }

 private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

StreamSetup setupFrom(Input &in) {
  const uint8_t flags = in.byte();
  const uint8_t counts = in.byte();
  StreamSetup setup;
  setup.interleaved = (flags & 0x04u) != 0;
  setup.newNumbering = (flags & 0x02u) != 0;
  setup.framesPerPacket = 1u + (flags >> 5);
  setup.framesPerBuffer = 1u + (counts & 0x0Fu);
  setup.bufferCount = 2u + ((counts >> 4) & 3u);
  setup.bufferWaitTimeoutUs = 0;  // a fuzz input must never wait
  const uint32_t elements = 1u + ((flags >> 3) & 3u);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t b = in.byte();
    if (i >= elements) continue;
    ElementSetup e;
    e.channel = i / 2;
    e.source = i % 2;
    e.wireType = kTypes[(b & 0x0Fu) % kTypeCount];
    // A delivery type the source may be delivered as, or its own.
    const int32_t wanted = kTypes[((b >> 5) * 5u + i) % kTypeCount];
    e.frameType = isConvertible(e.wireType, wanted) ? wanted : e.wireType;
    e.encoding = (b & 0x10u) ? 2 : 0;
    e.scale32 = 0.5f;
    e.scale64 = 0.25;
    setup.elements.push_back(e);
  }
  return setup;
}

bool idle(Device &d) {
  return under(d, [&] { return !Inside::streamConfig(d).busy(); });
}

void applicationCopy(Device &d, Input &in) {
  const uint8_t id = in.byte();
  const uint8_t element = in.byte();
  const uint8_t size = in.byte();
  QL_SN_DataBuffer *b = nullptr;
  Device &s = d;
  if (s.acquireBuffer(id & 7u, &b) != 0) return;
  std::vector<uint8_t> out(std::size_t{size} * 8u);
  const uint32_t index = element == 0xFF ? 0xFFFFFFFFu : element % 5u;
  s.copyBuffer(id & 7u, index, out.data(), static_cast<uint32_t>(out.size()));
  uint32_t r, n, f, fl;
  s.getBufferInfo(id & 7u, &r, &n, &f, &fl);
  if ((id & 0x80u) == 0) s.releaseBuffer(id & 7u);
}

void changeConfiguration(Device &d, Input &in, StreamSetup &setup) {
  const uint8_t what = in.byte();
  if (!idle(d)) return;
  switch (what % 4) {
    case 0:
      under(d, [&] { Inside::streamConfig(d).selectSource((what >> 2) & 1u, (what >> 3) & 3u, (what & 0x20u) != 0); });
      break;
    case 1:
      // The buffer layout, as the application switches it (library key 0xF002).
      under(d, [&] { Inside::properties(d).writeI32(protocol::deviceKey(QL_SN_KEY_INTERLEAVED), (what >> 2) & 1); });
      break;
    case 2:
      // A reset: the elements go, though no device answers the command.
      under(d, [&] { Inside::streamControl(d).resetConfiguration(); });
      break;
    default:
      // A new prepare and mode, with a changed layout.
      setup.interleaved = !setup.interleaved;
      if (setup.elements.size() > 1 && (what & 0x10u)) setup.elements.pop_back();
      setUpStream(d, setup);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 6) return 0;
  Input in(data, size);
  const bool crc = (data[0] & 1u) != 0;
  StreamSetup setup = setupFrom(in);

  auto d = makeDevice();
  setUpStream(*d, setup);
  Inside::link(*d).setCrcEnabled(crc);

  uint32_t rng = 0x2545F491u;
  for (int commands = 0; !in.done() && commands < 4096; ++commands) {
    const uint8_t op = in.byte() % 8;
    switch (op) {
      case 0:
      case 1:
      case 2: {
        const uint8_t type = static_cast<uint8_t>(0x90 + in.byte() % 6);
        const uint8_t length = in.byte();
        receive(*d, streamFrame(type, in.bytes(length), crc));
        break;
      }
      case 3: {
        const uint8_t count = in.byte();
        Bytes payload(4 + std::size_t{count} * layoutOf(*d).packedFrameSize);
        protocol::putU32(payload.data(), count);
        for (std::size_t i = 4; i < payload.size(); ++i) {
          rng = rng * 1103515245u + 12345u;
          payload[i] = static_cast<uint8_t>(rng >> 16);
        }
        if (payload.size() < 60000) receive(*d, streamFrame(typeOf(*d, StreamPacket::PackedFramesWithCount), payload, crc));
        break;
      }
      case 4:
        applicationCopy(*d, in);
        break;
      case 5:
        d->releaseBuffer(in.byte() & 7u);
        break;
      case 6:
        changeConfiguration(*d, in, setup);
        break;
      default: {
        Bytes event(6, 0);
        protocol::putU16(event.data(), 1);
        receive(*d, streamFrame(0x86, event, crc));
        break;
      }
    }
  }

  under(*d, [&] {
    const FramePool &pool = Inside::framePool(*d);
    for (uint32_t id = 0; id < pool.size(); ++id)
      if (pool.buffer(id)->numFrames > Inside::streamConfig(*d).layout().framesPerBuffer) __builtin_trap();
  });
  return 0;
}
