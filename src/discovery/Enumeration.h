// Listing devices and interfaces through the transport library.
#pragma once

#include <cstdint>

namespace qlsn {

uint32_t enumerateDevices(const char *options, char *buffer, uint32_t *ioSize);
uint32_t enumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize);

}  // namespace qlsn
