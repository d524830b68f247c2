#include "api/Device.h"

namespace qlsn {

bool Device::localRead(uint32_t, int32_t &, uint32_t &) { return false; }
uint32_t Device::localWrite(uint32_t, int32_t) { return QL_SN_ERROR_INVALID_KEY; }
void Device::modelUpdate(uint32_t, uint32_t, uint32_t, int32_t) {}
bool Device::validSource(uint32_t channel, uint32_t source) const {
  return channel < channels.size() && source < channels[channel].size();
}

}  // namespace qlsn
