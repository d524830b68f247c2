#include "api/Device.h"

namespace qlsn {

uint32_t Device::getDataSource(int32_t, int32_t, int32_t, uint32_t *, uint32_t *) { return QL_SN_ERROR_OTHER; }
uint32_t Device::getValueI64(uint32_t, uint32_t, int64_t *) { return QL_SN_ERROR_OTHER; }
uint32_t Device::getValueF64(uint32_t, uint32_t, double *) { return QL_SN_ERROR_OTHER; }
void Device::handleValueReply(const uint8_t *, std::size_t) {}

}  // namespace qlsn
