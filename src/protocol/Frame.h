// The frame: start byte, 16-bit length L, packet type, then the packet's own
// bytes, zero fill to a multiple of four bytes and, when CRC mode is on (or
// always for the handshake frames), the CRC-32 of everything before it.
//
//   offset 0   start byte: 0xB4 ordinary frames, 0xA4 handshake frames
//   offset 1   L, little-endian: bytes after this 3-byte header
//   offset 3   packet type
//   offset 4   request id (requests and the replies to them), else payload
//
// FrameWriter builds one frame in a caller's buffer; the checks below are
// what a receiver applies to a frame it has cut out of the byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/ByteOrder.h"
#include "protocol/Crc.h"

namespace qlsn::protocol {

inline constexpr uint8_t kStartByte = 0xB4;
inline constexpr uint8_t kHandshakeStartByte = 0xA4;
inline constexpr std::size_t kHeaderSize = 3;
inline constexpr std::size_t kCrcSize = 4;
// Bytes 0..3 of every frame: start byte, length, packet type.
inline constexpr std::size_t kTypeEnd = 4;
// A frame is at most the 3-byte header and a 16-bit length.
inline constexpr std::size_t kMaxFrameSize = kHeaderSize + 0xFFFF;
// Requests are built in buffers of this size, so a request never exceeds it.
inline constexpr std::size_t kRequestBufferSize = 65536;
// The request id a request carries until the request engine writes its own.
inline constexpr uint8_t kRequestIdPlaceholder = 0xFF;
// Requests outstanding on one connection at most; request ids are 0..31.
inline constexpr uint32_t kMaxRequests = 32;

// L of a frame whose header says so.
inline std::size_t frameLength(const uint8_t *frame) { return getU16(frame + 1); }

// Received-frame checks: a frame of n bytes must be at least 4 bytes and
// whole words long; one carrying a CRC must leave the CRC residue.
inline bool lengthOk(std::size_t n) { return n >= 4 && n % 4 == 0; }

// L of a frame of length `len` once padded and, with `withCrc`, given its
// CRC. A frame may only be finished when this fits 16 bits.
inline std::size_t finishedLength(std::size_t len, bool withCrc) {
  const std::size_t pad = 4 - ((len + kHeaderSize) % 4);
  if (pad < 4) len += pad;
  return withCrc ? len + kCrcSize : len;
}

// Completes a frame whose header carries L and whose bytes 0..L+2 are
// written: zero fill to a multiple of four and, with `withCrc`, the CRC over
// the padded frame with the final L already in the header. Returns the frame
// size. `frame` must have room for the fill and the CRC.
inline std::size_t finishFrame(uint8_t *frame, bool withCrc) {
  std::size_t len = frameLength(frame);
  const std::size_t pad = 4 - ((len + kHeaderSize) % 4);
  if (pad < 4) {
    std::memset(frame + kHeaderSize + len, 0, pad);
    len += pad;
  }
  if (withCrc) {
    len += kCrcSize;
    putU16(frame + 1, static_cast<uint16_t>(len));
    putU32(frame + kHeaderSize + len - kCrcSize, frameCrc(frame, kHeaderSize + len - kCrcSize));
  } else {
    putU16(frame + 1, static_cast<uint16_t>(len));
  }
  return kHeaderSize + len;
}

// Writes one frame into a buffer of `capacity` bytes. Fields are appended in
// wire order; an append beyond the buffer is dropped and marks the writer
// overflowed. finish() writes L, the fill and the CRC.
class FrameWriter {
 public:
  FrameWriter(uint8_t *buffer, std::size_t capacity) : p_(buffer), capacity_(capacity) {}

  // Start byte and packet type: L counts the type byte from here on.
  FrameWriter &begin(uint8_t start, uint8_t type) {
    p_[0] = start;
    p_[3] = type;
    len_ = 1;
    overflow_ = false;
    return *this;
  }

  FrameWriter &u8(uint8_t v) {
    if (uint8_t *at = reserve(1)) *at = v;
    return *this;
  }
  FrameWriter &u16(uint16_t v) {
    if (uint8_t *at = reserve(2)) putU16(at, v);
    return *this;
  }
  FrameWriter &u32(uint32_t v) {
    if (uint8_t *at = reserve(4)) putU32(at, v);
    return *this;
  }
  FrameWriter &u64(uint64_t v) {
    if (uint8_t *at = reserve(8)) putU64(at, v);
    return *this;
  }
  FrameWriter &bytes(const void *src, std::size_t n) {
    if (uint8_t *at = reserve(n)) {
      if (n) std::memcpy(at, src, n);
    }
    return *this;
  }

  // Room for `n` more bytes that the caller writes itself (values stored
  // word by word, say); nullptr when they do not fit.
  uint8_t *reserve(std::size_t n) {
    if (n > room()) {
      overflow_ = true;
      return nullptr;
    }
    uint8_t *at = p_ + kHeaderSize + len_;
    len_ += n;
    return at;
  }

  // Bytes that can still be appended.
  std::size_t room() const {
    const std::size_t used = kHeaderSize + len_;
    return capacity_ > used ? capacity_ - used : 0;
  }

  // Whether the frame can be finished: L once padded (and given its CRC)
  // fits 16 bits and the buffer holds the fill and the CRC.
  bool fits(bool withCrc) const {
    const std::size_t finished = finishedLength(len_, withCrc);
    return !overflow_ && finished <= 0xFFFF && kHeaderSize + finished <= capacity_;
  }

  std::size_t length() const { return len_; }  // L before fill and CRC
  bool overflow() const { return overflow_; }
  uint8_t *data() { return p_; }
  const uint8_t *data() const { return p_; }

  // Writes the current L into the header without finishing the frame.
  void writeLength() { putU16(p_ + 1, static_cast<uint16_t>(len_)); }

  // Finishes the frame: its size, or 0 when it does not fit (nothing may
  // then be sent).
  std::size_t finish(bool withCrc) {
    if (!fits(withCrc)) return 0;
    writeLength();
    return finishFrame(p_, withCrc);
  }

 private:
  uint8_t *p_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace qlsn::protocol
