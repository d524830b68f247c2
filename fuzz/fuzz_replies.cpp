// Fuzzes the value, transfer and chunk reply handlers with requests in
// flight and a data-object read waiting for chunks.
//
// Input layout (every field optional; missing bytes read as zero):
//   byte 0      flags: bits 0-1 which slots are pending (all, none, even,
//               odd), bit 2 CRC mode for dispatched frames, bit 3 no
//               destination buffer, bit 4 odd slots carry get-value
//               requests (else every pending slot a read-chunk request)
//   bytes 1-2   capacity of the read's destination buffer (little-endian)
//   then frames: kind (0x85 value, 0xA0 transfer or 0xA2 chunk reply, by
//               value modulo 3; bit 7 sends it through the dispatcher
//               instead of calling the handler directly), a 16-bit length n,
//               then n frame bytes.
// Direct calls hand the handler exactly n bytes in a buffer of that size, so
// any read past the frame is caught. After each frame the answered slots are
// taken back as a waiting caller would, and pending again for the next one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/Device.h"
#include "../tests/unit/DeviceTestAccess.h"
#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"
#include "values/ValueTypes.h"

namespace {

using qlsn::Device;
using qlsn::DeviceLock;
using qlsn::RequestSlot;
namespace protocol = qlsn::protocol;

constexpr uint8_t kCanary = 0xC3;
constexpr std::size_t kCanaryBytes = 32;

class Input {
 public:
  Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  // Up to n bytes, zero-filled when the input runs out.
  std::vector<uint8_t> bytes(std::size_t n) {
    std::vector<uint8_t> out(n, 0);
    const std::size_t take = pos_ < size_ ? std::min(n, size_ - pos_) : 0;
    if (take) std::memcpy(out.data(), data_ + pos_, take);
    pos_ += take;
    return out;
  }

 private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

Device &device() {
  // One device for the whole run: it has no transport and is never closed.
  static Device *d = [] {
    auto *dev = new Device();
    DeviceLock lock(Inside::sync(*dev).mutex);
    Inside::link(*dev).markOpen();
    Inside::model(*dev).install({qlsn::DeviceModel::Channel(3), qlsn::DeviceModel::Channel(1), qlsn::DeviceModel::Channel(0),
                          qlsn::DeviceModel::Channel(2)});
    return dev;
  }();
  return *d;
}

bool slotWanted(uint8_t mode, uint32_t id) {
  switch (mode & 3u) {
    case 0: return true;
    case 1: return false;
    case 2: return id % 2 == 0;
    default: return id % 2 == 1;
  }
}

// Every slot free, then the wanted ones pending (allocation takes the lowest
// free slot, so the unwanted ones are released again), each with the request
// the flags give it: only a read-chunk request takes a chunk.
void armSlots(Device &d, uint8_t mode) REQUIRES(qlsn::deviceMutex) {
  qlsn::RequestEngine &r = Inside::requests(d);
  r.reset();
  uint8_t id = 0;
  for (uint32_t i = 0; i < qlsn::kRequestSlotCount; ++i)
    r.allocate(qlsn::RequestEngine::Clock::now(), id,
               (mode & 0x10u) && i % 2 == 1 ? protocol::kGetValue : protocol::kReadChunk);
  for (uint32_t i = 0; i < qlsn::kRequestSlotCount; ++i)
    if (!slotWanted(mode, i)) r.releaseSlot(static_cast<uint8_t>(i));
}

void checkSlots(Device &d) REQUIRES(qlsn::deviceMutex) {
  for (uint8_t id = 0; id < qlsn::kRequestSlotCount; ++id) {
    const RequestSlot &slot = Inside::requests(d).slot(id);
    if (slot.state != RequestSlot::Answered) continue;
    switch (slot.replyType) {
      case protocol::kValueReply:
        if (qlsn::dataTypeSize(slot.dataType) == 0) std::abort();
        break;
      case protocol::kTransferReply:
        if (slot.dataType != 1 || slot.scalar > 0xFF) std::abort();
        break;
      case protocol::kChunkReply:
        if (slot.dataType != 1 || slot.scalar > 1) std::abort();
        break;
      case protocol::kStatusReply:
        if (slot.status() != QL_SN_ERROR_PROTOCOL) std::abort();  // only failSlot answers so here
        break;
      default: std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Device &d = device();
  Input in(data, size);
  const uint8_t flags = in.u8();
  const uint16_t capacity = in.u16();
  const bool withDestination = (flags & 8u) == 0;

  // The read's destination with a guard zone behind it.
  std::vector<uint8_t> buffer(capacity + kCanaryBytes, kCanary);
  {
    DeviceLock lock(Inside::sync(d).mutex);
    armSlots(d, flags);
    Inside::events(d).clear();
    Inside::objects(d).beginRead(withDestination ? buffer.data() : nullptr, withDestination ? capacity : 0);
  }
  Inside::link(d).setCrcEnabled((flags & 4u) != 0);

  static const uint8_t kTypes[3] = {protocol::kValueReply, protocol::kTransferReply, protocol::kChunkReply};
  while (!in.empty()) {
    const uint8_t kind = in.u8();
    const uint8_t type = kTypes[(kind & 0x7Fu) % 3];
    const uint16_t n = in.u16();
    if (kind & 0x80u) {
      // Through the dispatcher: a well-formed header and padding, the CRC
      // when the mode asks for it, the body from the input.
      const std::size_t body = std::min<std::size_t>(n, 0xFFFF - 8);
      std::vector<uint8_t> frame(protocol::kHeaderSize + 1 + body + 8, 0);
      protocol::FrameWriter w(frame.data(), frame.size());
      const std::vector<uint8_t> bytes = in.bytes(body);
      w.begin(protocol::kStartByte, type).bytes(bytes.data(), body);
      const std::size_t total = w.finish(Inside::link(d).crcEnabled());
      Inside::receivePath(d).dispatch(frame.data(), total);
    } else {
      std::vector<uint8_t> frame = in.bytes(n);
      if (n > 3) frame[3] = type;
      const uint8_t *p = frame.empty() ? nullptr : frame.data();
      switch (type) {
        case protocol::kValueReply: Inside::values(d).onValueReply(p, n); break;
        case protocol::kTransferReply: Inside::objects(d).onTransferReply(p, n); break;
        default: Inside::objects(d).onChunkReply(p, n); break;
      }
    }
    DeviceLock lock(Inside::sync(d).mutex);
    checkSlots(d);
    const qlsn::ObjectTransfer::ReadState &t = Inside::objects(d).readState();
    if (t.received > t.capacity || t.received > t.total) std::abort();
    if (!t.overflow && t.received != t.total) std::abort();
    armSlots(d, flags);
    Inside::events(d).clear();
  }

  for (std::size_t i = capacity; i < buffer.size(); ++i)
    if (buffer[i] != kCanary) std::abort();
  DeviceLock lock(Inside::sync(d).mutex);
  // Nothing may reach the buffer once this input is done with it.
  Inside::objects(d).endRead();
  return 0;
}
