// Placeholder transport: classifies locators and refuses to open anything.
#include "QuelvorIO.h"

#include <cstring>

#define QLIO_API extern "C" __attribute__((visibility("default")))

QLIO_API int32_t QL_IO_GetLocatorInterfaceType(uint32_t *interfaceType, const char *locator) {
  if (!interfaceType || !locator) return QL_IO_ERROR_BAD_LOCATOR;
  if (std::strncmp(locator, "usb:", 4) == 0) { *interfaceType = QL_IO_IFACE_USB; return 0; }
  if (std::strncmp(locator, "tcp://", 6) == 0) { *interfaceType = QL_IO_IFACE_NETWORK; return 0; }
  if (std::strncmp(locator, "sim://", 6) == 0) { *interfaceType = QL_IO_IFACE_SIMULATED; return 0; }
  return QL_IO_ERROR_BAD_LOCATOR;
}
QLIO_API int32_t QL_IO_Open(uint32_t *, const char *, const char *, void *, QL_IO_ReceiveCallback,
                            QL_IO_LinkCallback) {
  return QL_IO_ERROR_BAD_LOCATOR;
}
QLIO_API int32_t QL_IO_Send(uint32_t, const void *, uint64_t) { return QL_IO_ERROR_NOT_OPEN; }
QLIO_API int32_t QL_IO_Close(uint32_t, uint32_t) { return QL_IO_ERROR_NOT_OPEN; }
QLIO_API int32_t QL_IO_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  if (major) *major = 2;
  if (minor) *minor = 0;
  if (patch) *patch = 0;
  return 0;
}
QLIO_API int32_t QL_IO_EnumerateDevices(uint32_t, const char *, char *buffer, uint32_t *ioSize) {
  if (!ioSize) return QL_IO_ERROR_BUFFER_TOO_SMALL;
  if (*ioSize < 1 || !buffer) { *ioSize = 1; return QL_IO_ERROR_BUFFER_TOO_SMALL; }
  buffer[0] = 0; *ioSize = 1;
  return 0;
}
QLIO_API int32_t QL_IO_EnumerateInterfaces(const char *, char *buffer, uint32_t *ioSize) {
  static const char text[] = "usb\nnetwork\nsim\n";
  if (!ioSize) return QL_IO_ERROR_BUFFER_TOO_SMALL;
  if (*ioSize < sizeof text || !buffer) { *ioSize = sizeof text; return QL_IO_ERROR_BUFFER_TOO_SMALL; }
  std::memcpy(buffer, text, sizeof text); *ioSize = sizeof text;
  return 0;
}
