// Builder of one request frame in a 64 KiB buffer: start byte, length, packet
// type, placeholder request id, then the parameters. The request engine writes
// the id, pads the frame and appends the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "link/Wire.h"

namespace qlsn {

class RequestFrame {
 public:
  // The largest L whose frame still fits the 64 KiB buffer once padded; with
  // the CRC the request engine also checks that the final L fits 16 bits.
  static constexpr std::size_t kMaxLength = wire::kRequestBufferSize - wire::kHeaderSize;

  explicit RequestFrame(uint8_t packetType) {
    ThreadBuffer &shared = threadBuffer();
    if (!shared.busy) {
      shared.busy = true;
      claimed_ = &shared;
      bytes_ = shared.bytes;
    } else {
      // A second frame built on this thread while the first is still being
      // sent (for instance by a link callback the transport runs inside
      // QL_IO_Send) must not overwrite the bytes in flight.
      own_.reset(new uint8_t[wire::kRequestBufferSize]);
      bytes_ = own_.get();
    }
    bytes_[0] = wire::kStartByte;
    bytes_[3] = packetType;
    bytes_[4] = 0xFF;
    length_ = 2;
  }
  ~RequestFrame() { releaseBuffer(); }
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

  // Called by the request engine once the frame has been handed to the
  // transport: the thread's buffer is free for the next request even while
  // this object lives on (callers often keep a start request in scope while
  // they send follow-up requests). A frame is sent at most once.
  void markSent() {
    sent_ = true;
    releaseBuffer();
  }
  bool sent() const { return sent_; }

 private:
  struct ThreadBuffer {
    uint8_t bytes[wire::kRequestBufferSize];
    bool busy;
  };
  // One reusable buffer per thread serves every request without zeroing
  // 64 KiB each time; only the bytes written are ever sent.
  static ThreadBuffer &threadBuffer() {
    thread_local ThreadBuffer buffer;
    return buffer;
  }
  void releaseBuffer() {
    if (claimed_) {
      claimed_->busy = false;
      claimed_ = nullptr;
    }
  }

  uint8_t *bytes_ = nullptr;
  ThreadBuffer *claimed_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;
  std::size_t length_ = 0;
  bool overflow_ = false;
  bool sent_ = false;
};

}  // namespace qlsn
