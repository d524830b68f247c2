// The state of a device's transport connection: its handle, whether the
// device is open, whether the link has been closed or lost, and the two
// settings the receive path reads on every frame (CRC mode and the stream
// packet numbering class of the device's protocol version).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Mutex.h"
#include "events/EventQueue.h"
#include "io/Transport.h"

namespace qlsn {

class LinkState final : public LinkStatus {
 public:
  LinkState(DeviceSync &sync, const Transport &transport) : sync_(sync), transport_(transport) {}
  LinkState(const LinkState &) = delete;
  LinkState &operator=(const LinkState &) = delete;

  // The transport functions the device calls.
  const Transport &transport() const { return transport_; }

  // Back to the state of a new connection (the first step of an open).
  void reset() REQUIRES(deviceMutex);

  // The transport handle of the connection, 0 while there is none.
  uint32_t handle() const REQUIRES(deviceMutex) { return ioHandle_; }
  void attach(uint32_t ioHandle) REQUIRES(deviceMutex) { ioHandle_ = ioHandle; }

  // Set as the last step of a successful open; cleared by close().
  bool isOpen() const override REQUIRES(deviceMutex) { return isOpen_; }
  void markOpen() REQUIRES(deviceMutex) { isOpen_ = true; }

  // Set by close() and by a lost link: requests waiting for a free slot and
  // the receive path's wait for a free buffer end.
  bool closed() const REQUIRES(deviceMutex) { return linkClosed_ || linkLost_; }

  // The transport reported the connection failed. From that moment the
  // device is no longer open (every operation that needs it answers 0xF003),
  // requests waiting for their reply end with 0xF004, and every waiter is
  // woken; the transport connection itself is closed by close().
  bool lost() const override REQUIRES(deviceMutex) { return linkLost_; }
  void markLost() REQUIRES(deviceMutex);

  struct Closed {
    bool wasOpen = false;
    uint32_t handle = 0;
  };
  // Marks the link closed and the device not open, forgets the handle and
  // wakes every waiter; returns what the connection was.
  Closed close() REQUIRES(deviceMutex);

  // Forgets the handle of a connection that an open gives up again.
  void detach() REQUIRES(deviceMutex) {
    isOpen_ = false;
    lostWhileOpen_ = false;
    ioHandle_ = 0;
  }

  // Hands bytes to the transport, with the device mutex released for the
  // call so that the callbacks can deliver meanwhile; its status.
  int32_t send(const uint8_t *bytes, std::size_t count) REQUIRES(deviceMutex);
  // The same, returning with the device mutex released: for a caller that
  // has nothing to do under it before its next wait.
  int32_t sendAndRelease(const uint8_t *bytes, std::size_t count) RELEASE(deviceMutex);

  // CRC mode of 0xB4 frames. Chosen by the open sequence before any reply
  // can depend on it; the receive path reads it without the lock.
  bool crcEnabled() const { return crcEnabled_.load(std::memory_order_relaxed); }
  void setCrcEnabled(bool on) { crcEnabled_.store(on, std::memory_order_relaxed); }

  // The protocol version (most significant part first) and its numbering
  // class, stored during the open sequence. The receive path reads the
  // class without the lock.
  const std::vector<int32_t> &protocolVersion() const REQUIRES(deviceMutex) { return protocolVersion_; }
  void setProtocolVersion(std::vector<int32_t> version) REQUIRES(deviceMutex);
  bool newNumbering() const { return newNumbering_.load(std::memory_order_acquire); }

  // Link callbacks running on a transport thread: destruction waits until
  // none is left (awaitCallbacks), since a callback still touches the device.
  void enterCallback() REQUIRES(deviceMutex) { ++callbacksInProgress_; }
  void leaveCallback() REQUIRES(deviceMutex);
  void awaitCallbacks() REQUIRES(deviceMutex);
  bool callbackRunning() const REQUIRES(deviceMutex) { return callbacksInProgress_ != 0; }
  // A destruction is waiting in awaitCallbacks.
  bool awaitingCallbacks() const REQUIRES(deviceMutex) { return awaitingCallbacks_; }

 private:
  DeviceSync &sync_;
  const Transport &transport_;
  uint32_t ioHandle_ GUARDED_BY(deviceMutex) = 0;
  bool isOpen_ GUARDED_BY(deviceMutex) = false;
  bool linkClosed_ GUARDED_BY(deviceMutex) = false;
  bool linkLost_ GUARDED_BY(deviceMutex) = false;
  // The link was lost while the device was open: close() still closes the
  // transport connection.
  bool lostWhileOpen_ GUARDED_BY(deviceMutex) = false;
  std::vector<int32_t> protocolVersion_ GUARDED_BY(deviceMutex);
  uint32_t callbacksInProgress_ GUARDED_BY(deviceMutex) = 0;
  bool awaitingCallbacks_ GUARDED_BY(deviceMutex) = false;
  // Written by the open sequence (with the mutex held), read by the receive
  // path without it.
  std::atomic<bool> crcEnabled_{false};
  std::atomic<bool> newNumbering_{false};
};

}  // namespace qlsn
