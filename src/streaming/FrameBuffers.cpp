#include "api/Device.h"

namespace qlsn {

uint32_t Device::acquireBuffer(uint32_t, QL_SN_DataBuffer **) { return QL_SN_ERROR_OTHER; }
uint32_t Device::releaseBuffer(uint32_t) { return QL_SN_ERROR_OTHER; }
uint32_t Device::getBufferInfo(uint32_t, uint32_t *, uint32_t *, uint32_t *, uint32_t *) { return QL_SN_ERROR_OTHER; }
uint32_t Device::getFrameElementIndex(uint32_t, uint32_t, uint32_t *) { return QL_SN_ERROR_OTHER; }
uint32_t Device::getFrameElementDataSource(uint32_t, uint32_t *, uint32_t *) { return QL_SN_ERROR_OTHER; }
uint32_t Device::copyBuffer(uint32_t, uint32_t, void *, uint32_t) { return QL_SN_ERROR_OTHER; }

}  // namespace qlsn
