/*
 * Tracks a connection through reset, loss and close under the device mutex, which is dropped only
 * around the transport's send and while waiting for callbacks. Loss and close both wake every
 * waiter to look at the flags again.
 */
#include "link/LinkState.h"

#include "protocol/PacketTypes.h"

namespace qlsn {

void LinkState::reset() {
  linkClosed_ = false;
  linkLost_ = false;
  lostWhileOpen_ = false;
}

void LinkState::markLost() {
  linkLost_ = true;
  // Must precede clearing isOpen_; a later close() then still reports wasOpen.
  if (isOpen_) lostWhileOpen_ = true;
  isOpen_ = false;
  sync_.wakeAll();
}

LinkState::Closed LinkState::close() {
  // Taken before the fields are cleared, so a repeated close() yields {false, 0}.
  const Closed was{isOpen_ || lostWhileOpen_, ioHandle_};
  ioHandle_ = 0;
  isOpen_ = false;
  lostWhileOpen_ = false;
  linkClosed_ = true;
  sync_.wakeAll();
  return was;
}

int32_t LinkState::send(const uint8_t *bytes, std::size_t count) {
  const int32_t status = sendAndRelease(bytes, count);
  sync_.mutex.lock();
  return status;
}

int32_t LinkState::sendAndRelease(const uint8_t *bytes, std::size_t count) {
  // Copied under the mutex, because close() may zero ioHandle_ once it is released.
  const uint32_t connection = ioHandle_;
  sync_.mutex.unlock();
  return transport_.send(connection, bytes, count);
}

void LinkState::setProtocolVersion(std::vector<int32_t> version) {
  const bool isNew = protocol::usesNewStreamNumbering(version);
  protocolVersion_ = std::move(version);
  newNumbering_.store(isNew, std::memory_order_release);
}

void LinkState::leaveCallback() {
  --callbacksInProgress_;
  sync_.cond.notifyAll();
}

void LinkState::awaitCallbacks() {
  awaitingCallbacks_ = callbacksInProgress_ != 0;
  while (callbacksInProgress_ != 0) sync_.cond.wait(sync_.mutex);
  awaitingCallbacks_ = false;
}

}  // namespace qlsn
