// The 64 KiB buffer one request is built in. A request builder of the
// protocol writes the frame through writer(); the request engine stamps the
// request id, pads the frame and appends the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/Frame.h"

namespace qlsn {

class RequestFrame {
 public:
  // The largest L whose frame still fits the 64 KiB buffer once padded; with
  // the CRC the request engine also checks that the final L fits 16 bits.
  static constexpr std::size_t kMaxLength = protocol::kRequestBufferSize - protocol::kHeaderSize;

  RequestFrame() : writer_(claim(), protocol::kRequestBufferSize) {}
  ~RequestFrame() { releaseBuffer(); }
  RequestFrame(const RequestFrame &) = delete;
  RequestFrame &operator=(const RequestFrame &) = delete;

  protocol::FrameWriter &writer() { return writer_; }
  const protocol::FrameWriter &writer() const { return writer_; }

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
    uint8_t bytes[protocol::kRequestBufferSize];
    bool busy;
  };
  // One reusable buffer per thread serves every request without zeroing
  // 64 KiB each time; only the bytes written are ever sent.
  static ThreadBuffer &threadBuffer() {
    thread_local ThreadBuffer buffer;
    return buffer;
  }
  uint8_t *claim() {
    ThreadBuffer &shared = threadBuffer();
    if (!shared.busy) {
      shared.busy = true;
      claimed_ = &shared;
      return shared.bytes;
    }
    // A second frame built on this thread while the first is still being
    // sent (for instance by a link callback the transport runs inside
    // QL_IO_Send) must not overwrite the bytes in flight.
    own_.reset(new uint8_t[protocol::kRequestBufferSize]);
    return own_.get();
  }
  void releaseBuffer() {
    if (claimed_) {
      claimed_->busy = false;
      claimed_ = nullptr;
    }
  }

  ThreadBuffer *claimed_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;
  protocol::FrameWriter writer_;
  bool sent_ = false;
};

}  // namespace qlsn
