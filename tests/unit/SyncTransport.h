// A transport that answers on the caller's thread, for component tests. A
// Device made with its table (qlsn::Transport) sends into it, and the test's
// responder answers each frame before the send returns, through the device's
// receive callback, on the same thread: a request's reply is there when the
// request returns, so a test of what one request leads to needs neither a
// thread of the fake's nor a wait. What the threaded fake transport
// (tests/support/FakeIo.h) is for, replies that come late or concurrently,
// a lost link, is not this one's.
//
// The table's entries are plain functions, so they reach the one
// SyncTransport that exists at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "FakeIo.h"
#include "io/Transport.h"
#include "protocol/Frame.h"

namespace fakeio {

class SyncTransport {
 public:
  // The replies to one frame the device sent, delivered in order.
  using Responder = std::function<std::vector<Packet>(const Frame &frame)>;

  SyncTransport() {
    if (current()) throw std::logic_error("one SyncTransport at a time");
    current() = this;
  }
  ~SyncTransport() { current() = nullptr; }
  SyncTransport(const SyncTransport &) = delete;
  SyncTransport &operator=(const SyncTransport &) = delete;

  const qlsn::Transport &table() const {
    static const qlsn::Transport t{locatorType, open, send, close, version, enumerateDevices, enumerateInterfaces};
    return t;
  }

  // Without a responder every frame goes unanswered.
  void setResponder(Responder responder) { responder_ = std::move(responder); }
  // Makes the scripted device (device()) the responder, as the threaded
  // fake's default one: its answers, and the CRC mode its handshake replies
  // agree on.
  void answerAsScriptedDevice() {
    setResponder([this](const Frame &frame) {
      ScriptedDevice::Answer a = device_.answer(frame);
      std::vector<Packet> replies;
      if (a.handshake) {
        crcMode_ = *a.handshake == 0 && frame.crcRequested();
        replies.push_back(handshakeReply(*a.handshake));
      }
      if (a.reply) replies.push_back(std::move(*a.reply));
      return replies;
    });
  }
  ScriptedDevice &device() { return device_; }

  // Connects a device without the open sequence: the callbacks the device's
  // own open would pass (Device::onReceive, Device::onLink with the device as
  // the context); the handle to attach the device's link to.
  uint32_t connect(void *context, QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink) {
    uint32_t h = 0;
    open(&h, "sync:", "", context, onReceive, onLink);
    return h;
  }

  // The frames the device sent, in order.
  const std::vector<Frame> &sent() const { return sent_; }
  void clearSent() { sent_.clear(); }
  bool closed() const { return closed_; }

  // Hands a packet to the device's receive callback now, on this thread.
  void deliver(const Packet &packet) {
    const Bytes bytes = finish(packet, crcMode_);
    onReceive_(context_, bytes.data(), bytes.size());
  }
  void setCrcMode(bool on) { crcMode_ = on; }
  // Runs `hook` first in every close, on the closing thread.
  void onClose(std::function<void()> hook) { onClose_ = std::move(hook); }
  // Calls the device's link callback now, on this thread, as a transport
  // does when the connection fails (`state` not 0).
  void fail(int32_t state = 1) { onLink_(context_, state); }

 private:
  static SyncTransport *&current() {
    static SyncTransport *instance = nullptr;
    return instance;
  }
  static SyncTransport &self() {
    if (!current()) throw std::logic_error("no SyncTransport");
    return *current();
  }

  static int32_t locatorType(uint32_t *type, const char *) {
    *type = QL_IO_IFACE_SIMULATED;
    return QL_IO_OK;
  }
  static int32_t open(uint32_t *handle, const char *, const char *, void *context, QL_IO_ReceiveCallback onReceive,
                      QL_IO_LinkCallback onLink) {
    SyncTransport &t = self();
    t.context_ = context;
    t.onReceive_ = onReceive;
    t.onLink_ = onLink;
    t.closed_ = false;
    *handle = kHandle;
    return QL_IO_OK;
  }
  // Every send carries whole frames; each is recorded and answered before
  // the next is looked at.
  static int32_t send(uint32_t handle, const void *bytes, uint64_t count) {
    SyncTransport &t = self();
    if (handle != kHandle || t.closed_) return QL_IO_ERROR_NOT_OPEN;
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (count >= qlsn::protocol::kHeaderSize) {
      const std::size_t n = qlsn::protocol::frameLength(p) + qlsn::protocol::kHeaderSize;
      if (n > count) break;
      const bool withCrc = t.crcMode_ || p[0] == qlsn::protocol::kHandshakeStartByte;
      t.sent_.emplace_back(Bytes(p, p + n), withCrc, t.sent_.size());
      if (t.responder_) {
        for (const Packet &reply : t.responder_(t.sent_.back())) t.deliver(reply);
      }
      p += n;
      count -= n;
    }
    return QL_IO_OK;
  }
  static int32_t close(uint32_t handle, uint32_t) {
    SyncTransport &t = self();
    if (t.onClose_) t.onClose_();
    if (handle != kHandle || t.closed_) return QL_IO_ERROR_NOT_OPEN;
    t.closed_ = true;
    return QL_IO_OK;
  }
  static int32_t version(uint32_t *major, uint32_t *minor, uint32_t *patch) {
    *major = 2;
    *minor = 0;
    *patch = 0;
    return QL_IO_OK;
  }
  static int32_t enumerateDevices(uint32_t, const char *, char *, uint32_t *) { return QL_IO_ERROR_NOT_SUPPORTED; }
  static int32_t enumerateInterfaces(const char *, char *, uint32_t *) { return QL_IO_ERROR_NOT_SUPPORTED; }

  static constexpr uint32_t kHandle = 1;
  Responder responder_;
  ScriptedDevice device_;
  std::function<void()> onClose_;
  std::vector<Frame> sent_;
  void *context_ = nullptr;
  QL_IO_ReceiveCallback onReceive_ = nullptr;
  QL_IO_LinkCallback onLink_ = nullptr;
  bool crcMode_ = false;
  bool closed_ = true;
};

}  // namespace fakeio
