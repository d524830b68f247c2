#include "api/Device.h"

namespace qlsn {

uint32_t Device::readDataObject(const char *, void *, uint64_t *) { return QL_SN_ERROR_OTHER; }
uint32_t Device::writeDataObject(const char *, const void *, uint64_t) { return QL_SN_ERROR_OTHER; }
uint32_t Device::endTransfer(uint8_t, Lock &) { return QL_SN_ERROR_OTHER; }
void Device::handleTransferReply(const uint8_t *, std::size_t) {}
void Device::handleChunkReply(const uint8_t *, std::size_t) {}

}  // namespace qlsn
