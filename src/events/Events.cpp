// The device's event queue: producers on every thread, consumers in
// QL_SN_WaitForEvent.
#include <chrono>

#include "api/Device.h"
#include "protocol/EventPackets.h"

namespace qlsn {

void Device::pushEvent(uint32_t type, int32_t parameter) {
  QL_SN_Event event{};
  event.type = type;
  event.parameter = parameter;
  events.push_back(event);
  cond.notify_all();
}

void Device::postError(uint32_t code) { pushEvent(QL_SN_EVENT_ERROR, static_cast<int32_t>(code)); }

void Device::reportError(uint32_t code) {
  std::lock_guard<std::mutex> guard(mutex);
  postError(code);
}

void Device::handleDeviceEvent(const uint8_t *frame, std::size_t n) {
  const auto event = protocol::decodeDeviceEvent(frame, n);
  if (!event) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex);
  // This event type reports that the device stopped streaming on its own.
  if (event->type == protocol::kStreamStoppedEvent) {
    streamingEnabled = false;
    streamActive = false;
  }
  pushEvent(event->type, event->parameter);
}

uint32_t Device::waitForEvent(QL_SN_Event *event, uint32_t timeout) {
  if (!event) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  Lock lock(mutex);
  // After a lost connection the records queued until then, its error event
  // last, are still handed out; only then does the device answer "not open".
  if (!isOpen && !(linkLost && !events.empty())) return QL_SN_ERROR_NOT_OPEN;
  cancelRequested = false;
  const bool unbounded = timeout == 0xFFFFFFFFu;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (!events.empty()) {
      const QL_SN_Event head = events.front();
      events.pop_front();
      if (head.type == QL_SN_EVENT_ERROR) return static_cast<uint32_t>(head.parameter);
      *event = head;
      return QL_SN_OK;
    }
    if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
    if (unbounded) {
      cond.wait(lock);
    } else if (cond.wait_until(lock, deadline) == std::cv_status::timeout) {
      return QL_SN_ERROR_TIMEOUT;
    }
    // A lost connection cancels waits too, but records queued by then (its
    // error event among them) are still delivered first.
    if (cancelRequested && !(linkLost && !events.empty())) return QL_SN_ERROR_CANCELED;
  }
}

}  // namespace qlsn
