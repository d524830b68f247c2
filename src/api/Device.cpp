#include "api/Device.h"

namespace qlsn {

Device::Device() : rxBuffer(128, 0), requestSlots(kRequestSlotCount) {}

Device::~Device() {
  // A device still open is switched off and closed here; one already closed
  // by a lost connection calls nothing in the transport.
  closeLink(1);
  // The link callback that closed the connection may still be returning on a
  // transport thread; no member may go before it has left.
  Lock lock(mutex);
  cond.wait(lock, [this] { return callbacksInProgress == 0; });
}

}  // namespace qlsn
