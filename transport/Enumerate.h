// QL_IO_EnumerateDevices and QL_IO_EnumerateInterfaces behind the exports.
#pragma once

#include <cstdint>

namespace qlio {

int32_t enumerateDevices(const char *options, char *buffer, uint32_t *ioSize);
int32_t enumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize);

}  // namespace qlio
