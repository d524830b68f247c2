// Builder of one request frame in a 64 KiB buffer: start byte, length, packet
// type, placeholder request id, then the parameters. The request engine writes
// the id, pads the frame and appends the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/Wire.h"

namespace qlsn {

class RequestFrame {
 public:
  // The largest L whose frame still fits the 64 KiB buffer once padded; with
  // the CRC the request engine also checks that the final L fits 16 bits.
  static constexpr std::size_t kMaxLength = wire::kRequestBufferSize - wire::kHeaderSize;

  explicit RequestFrame(uint8_t packetType) : bytes_(threadBuffer()) {
    bytes_[0] = wire::kStartByte;
    bytes_[3] = packetType;
    bytes_[4] = 0xFF;
    length_ = 2;
  }
  RequestFrame(const RequestFrame &) = delete;
  RequestFrame &operator=(const RequestFrame &) = delete;

  RequestFrame &u8(uint8_t v) { return append(&v, 1); }
  RequestFrame &u16(uint16_t v) {
    uint8_t b[2];
    wire::putU16(b, v);
    return append(b, 2);
  }
  RequestFrame &u32(uint32_t v) {
    uint8_t b[4];
    wire::putU32(b, v);
    return append(b, 4);
  }
  RequestFrame &u64(uint64_t v) {
    uint8_t b[8];
    wire::putU64(b, v);
    return append(b, 8);
  }
  RequestFrame &append(const void *p, std::size_t n) {
    if (n > kMaxLength - length_) {
      overflow_ = true;
      return *this;
    }
    if (n) std::memcpy(bytes_ + wire::kHeaderSize + length_, p, n);
    length_ += n;
    return *this;
  }

  // Writes the current length into the header; returns the frame's first byte.
  uint8_t *bytes() {
    wire::putU16(bytes_ + 1, static_cast<uint16_t>(length_));
    return bytes_;
  }
  std::size_t length() const { return length_; }  // L before padding and CRC
  bool overflow() const { return overflow_; }

 private:
  // Each thread builds at most one request at a time (it blocks in the request
  // engine until the request is done), so one reusable buffer per thread
  // serves every request without zeroing 64 KiB each time.
  static uint8_t *threadBuffer() {
    thread_local uint8_t buffer[wire::kRequestBufferSize];
    return buffer;
  }

  uint8_t *bytes_;
  std::size_t length_ = 0;
  bool overflow_ = false;
};

}  // namespace qlsn
