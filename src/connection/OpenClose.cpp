#include "api/Device.h"

namespace qlsn {

uint32_t Device::openDevice(const char *, const char *, Lock &) { return QL_SN_ERROR_OPEN_FAILED; }
void Device::closeLink(uint32_t) {}
uint32_t Device::cancel() {
  std::lock_guard<std::mutex> guard(mutex);
  if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
  cancelRequested = true;
  cond.notify_all();
  return QL_SN_OK;
}
uint32_t Device::handshake(Lock &) { return QL_SN_ERROR_OTHER; }
void Device::handleHandshakeReply(const uint8_t *, std::size_t) {}

}  // namespace qlsn
