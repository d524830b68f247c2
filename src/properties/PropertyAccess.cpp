#include "api/Device.h"

namespace qlsn {

uint32_t Device::readPropertyI32(uint32_t, std::vector<int32_t> &, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::readPropertyI32Single(uint32_t, int32_t &, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::readPropertyI64(uint32_t, std::vector<int64_t> &, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::readPropertyF32(uint32_t, std::vector<float> &, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::readPropertyF64(uint32_t, std::vector<double> &, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::readPropertyF64Single(uint32_t, double &, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::readPropertyString(uint32_t, std::string &, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::writePropertyI32(uint32_t, int32_t, bool, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::writePropertyI64(uint32_t, int64_t, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::writePropertyF32(uint32_t, float, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::writePropertyF64(uint32_t, double, Lock &) { return QL_SN_ERROR_OTHER; }
uint32_t Device::writePropertyString(uint32_t, const std::string &, Lock &) { return QL_SN_ERROR_OTHER; }

}  // namespace qlsn
