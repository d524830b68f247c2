// The receive path: cuts the device's byte stream, delivered in pieces of
// any size by the transport's receive callback, into frames, checks each
// (length, and CRC for handshake frames and in CRC mode) and hands it to the
// handler that its start byte, packet type and the device's numbering class
// select in the dispatch table. Malformed frames become error event 0x10.
//
// A frame that a piece holds whole is handled where it lies in the piece;
// only frames cut across pieces are assembled in the reassembly buffer.
//
// The reassembly state belongs to the receive callback alone: the transport
// calls it for one connection from one thread at a time, so it has no lock;
// receive() holds the receive thread's role (base/ThreadRole.h) for as long
// as it runs, and so do the handlers it calls, which may use what only that
// role may touch. Handlers are called without the device mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadRole.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "protocol/PacketTypes.h"

namespace qlsn {

class ReceivePath {
 public:
  // A handler: an object and the function that takes a frame for it (the
  // frame from its start byte, and its length with the CRC dropped).
  struct Handler {
    void *target = nullptr;
    void (*handle)(void *target, const uint8_t *frame, std::size_t n) = nullptr;
  };

  ReceivePath(const LinkState &link, EventQueue &events);
  ReceivePath(const ReceivePath &) = delete;
  ReceivePath &operator=(const ReceivePath &) = delete;

  // Routes one kind of frame to a member function of `target`.
  template <auto Member, typename T>
  void route(protocol::Incoming kind, T &target) {
    handlers_[static_cast<std::size_t>(kind)] = {
        &target, [](void *t, const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) {
          (static_cast<T *>(t)->*Member)(frame, n);
        }};
  }

  // The receive callback's work: reassembly, then dispatch of every frame
  // completed by these bytes. Holds the receive thread's role.
  void receive(const uint8_t *bytes, uint64_t count);

  // Checks one complete frame of n bytes and calls its handler.
  void dispatch(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread);

  // Bytes of an incomplete frame held, and the reassembly buffer (receive
  // callback only).
  uint64_t heldBytes() const { return rxCount_; }
  const std::vector<uint8_t> &buffer() const { return rxBuffer_; }

 private:
  const LinkState &link_;
  EventQueue &events_;
  // The frame being assembled and the bytes of it held so far (receive
  // callback only). The buffer only grows: to a frame's size plus 8 bytes.
  std::vector<uint8_t> rxBuffer_;
  uint64_t rxCount_ = 0;
  // Filled when the device is composed, read-only afterwards.
  std::array<Handler, static_cast<std::size_t>(protocol::Incoming::Count)> handlers_{};
};

}  // namespace qlsn
