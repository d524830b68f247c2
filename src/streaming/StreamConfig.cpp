#include "api/Device.h"

namespace qlsn {

uint32_t Device::streamKeyRead(uint32_t, int32_t &) { return QL_SN_ERROR_INVALID_KEY; }
uint32_t Device::streamKeyWrite(uint32_t, int32_t) { return QL_SN_ERROR_INVALID_KEY; }
uint32_t Device::streamingCheck(uint32_t, int32_t, Lock &) { return QL_SN_OK; }
uint32_t Device::streamingUpdate(uint32_t, uint32_t, uint32_t, int32_t) { return QL_SN_OK; }
void Device::selectStreamSource(uint32_t, uint32_t, bool) {}
uint32_t Device::resetStreamingConfiguration(Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::prepareStreaming(bool, Lock &) { return QL_SN_ERROR_OTHER; }
void Device::allocateBuffer() {}
uint32_t Device::setStreamingMode(uint32_t, Lock &) { return QL_SN_ERROR_OTHER; }
void Device::resetStreamState() {}

}  // namespace qlsn
