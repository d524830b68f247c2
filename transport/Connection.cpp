#include "Connection.h"

namespace qlio {

bool Connection::enter() {
  MutexLock lock(gateMutex_);
  if (closed_) return false;
  inCallback_ = true;
  return true;
}

void Connection::leave() {
  {
    MutexLock lock(gateMutex_);
    inCallback_ = false;
  }
  gateIdle_.notifyAll();
}

bool Connection::deliver(const uint8_t *bytes, uint64_t count) {
  if (!enter()) return false;
  if (onReceive_) onReceive_(context_, bytes, count);
  leave();
  return true;
}

void Connection::fail(int32_t state) {
  {
    MutexLock lock(gateMutex_);
    if (closed_ || linkFired_) return;
    linkFired_ = true;
    inCallback_ = true;
  }
  if (onLink_) onLink_(context_, state != 0 ? state : 1);
  leave();
}

void Connection::close(bool orderly) {
  bool onWorker = false;
  {
    MutexLock lock(gateMutex_);
    onWorker = std::this_thread::get_id() == worker_;
    closed_ = true;
    // A callback on another thread may still use the context: wait for it.
    // From inside the callback itself there is nothing to wait for.
    while (!onWorker && inCallback_) gateIdle_.wait(lock);
  }
  stop(orderly, onWorker);
}

}  // namespace qlio
