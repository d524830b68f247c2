// Listing devices and interfaces through the transport library.
#pragma once

#include <cstdint>

#include "io/Transport.h"

namespace qlsn {

// Through `transport`, and through the linked transport.
uint32_t enumerateDevices(const char *options, char *buffer, uint32_t *ioSize, const Transport &transport);
uint32_t enumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize, const Transport &transport);
uint32_t enumerateDevices(const char *options, char *buffer, uint32_t *ioSize);
uint32_t enumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize);

}  // namespace qlsn
