// Listing devices and interfaces: build or pass on the option text, ask the
// transport library, map its status. No state, no lock.
#include "discovery/Enumeration.h"

#include <new>
#include <string>
#include <string_view>

#include "QuelvorIO.h"
#include "QuelvorSN.h"

namespace qlsn {

namespace {

// The protocol family the device search is restricted to.
constexpr int kProtocolId = 180;
// Selector the transport's device enumeration expects from this library.
constexpr uint32_t kEnumerationSelector = 9999;
// Transports before this major version cannot enumerate for us.
constexpr uint32_t kMinTransportMajor = 2;

uint32_t mapEnumerationStatus(int32_t status) {
  switch (status) {
    case QL_IO_OK: return QL_SN_OK;
    case QL_IO_ERROR_NOT_SUPPORTED: return QL_SN_ERROR_NOT_SUPPORTED;
    case QL_IO_ERROR_BUFFER_TOO_SMALL: return QL_SN_ERROR_BUFFER_TOO_SMALL;
    default: return QL_SN_ERROR_OTHER;
  }
}

// The transport's search text: fixed lines, the network lines unless the
// caller left network devices out, the locator format, then the caller's own
// text unchanged (the transport may read further words from it).
std::string searchText(std::string_view options) {
  const bool withNetwork = options.find("no-network-devices") == std::string_view::npos;
  const bool extended = options.find("extended-format") != std::string_view::npos;
  std::string text = "find-protocol-id " + std::to_string(kProtocolId);
  text += "\nfind-only-available\niface-type usb\n";
  if (withNetwork) text += "iface-type network\niface network:all\n";
  text += extended ? "include-locator\n" : "only-locator\n";
  text += options;
  return text;
}

}  // namespace

uint32_t enumerateDevices(const char *options, char *buffer, uint32_t *ioSize, const Transport &transport) {
  if (!ioSize) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  std::string text;
  try {
    text = searchText(options ? options : "");
  } catch (const std::bad_alloc &) {
    return QL_SN_ERROR_OTHER;
  }

  uint32_t major = 0, minor = 0, patch = 0;
  const int32_t versionStatus = transport.getVersion(&major, &minor, &patch);
  if (versionStatus == QL_IO_ERROR_NOT_SUPPORTED) return QL_SN_ERROR_NOT_SUPPORTED;
  if (versionStatus != QL_IO_OK) return QL_SN_ERROR_OTHER;
  if (major < kMinTransportMajor) return QL_SN_ERROR_NOT_SUPPORTED;

  return mapEnumerationStatus(transport.enumerateDevices(kEnumerationSelector, text.c_str(), buffer, ioSize));
}

uint32_t enumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize, const Transport &transport) {
  // The transport writes the size back through ioSize; without it there is
  // nothing it could report, so the call is refused here rather than handing
  // a null pointer to another library.
  if (!ioSize) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  return mapEnumerationStatus(transport.enumerateInterfaces(options ? options : "", buffer, ioSize));
}

uint32_t enumerateDevices(const char *options, char *buffer, uint32_t *ioSize) {
  return enumerateDevices(options, buffer, ioSize, linkedTransport());
}

uint32_t enumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize) {
  return enumerateInterfaces(options, buffer, ioSize, linkedTransport());
}

}  // namespace qlsn
