#include "api/Device.h"

namespace qlsn {

uint32_t Device::loadModel(Lock &) { return QL_SN_ERROR_OTHER; }

}  // namespace qlsn
