// The exported QL_IO_ functions: locator classification, the table of open
// connections and the dispatch to the backend chosen by the locator scheme.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Backends.h"
#include "Enumerate.h"
#include "Locators.h"
#include "Sync.h"
#include "UsbDevice.h"
#include "QuelvorIO.h"

// C linkage keeps the names unmangled for callers, and default visibility exports them even when
// the library is built with hidden symbols.
#define QLIO_API extern "C" __attribute__((visibility("default")))

namespace qlio {

namespace {

// Open connections by handle. Created on first use and never destroyed:
// QL_IO_Close may run from another library's static destructors at process
// exit, after this library's own static objects would be gone.
struct Registry {
  // Guards the table only. Calls into a connection are made after it is released, so a slow send
  // does not hold up other handles.
  Mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<Connection>> connections GUARDED_BY(mutex);
  uint32_t nextHandle GUARDED_BY(mutex) = 1;
};

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

// Returns its own reference, so a connection found here stays alive while the caller uses it, even
// if another thread closes the handle meanwhile. Null for an unknown or closed handle.
std::shared_ptr<Connection> lookup(uint32_t handle) {
  Registry &r = registry();
  MutexLock lock(r.mutex);
  auto it = r.connections.find(handle);
  return it == r.connections.end() ? nullptr : it->second;
}

// Per thread, so that opens running at the same time on different threads do not mix up their
// reasons.
thread_local std::string tOpenFailure;

}  // namespace

void explainOpenFailure(std::string reason) { tOpenFailure = std::move(reason); }

// 0 stands for an unknown scheme as well as for a known one with a malformed address.
uint32_t classifyLocator(const std::string &locator) {
  const LocatorScheme *scheme = locatorScheme(locator);
  if (!scheme) return 0;
  const std::string address = locator.substr(scheme->prefix.size());
  bool wellFormed = false;
  switch (scheme->interfaceType) {
    case QL_IO_IFACE_USB: {
      UsbLocator usb;
      wellFormed = parseUsbLocator(address, usb);
      break;
    }
    case QL_IO_IFACE_NETWORK: {
      std::string host;
      uint16_t port = 0;
      // The port is mandatory: "[::1]:80" gives host "::1" and port 80, while "::1:80" fails
      // because the host left of the last colon still contains one.
      wellFormed = splitHostPort(address, host, port, true);
      break;
    }
    // Only emptiness is checked: an unknown profile name passes here and fails in openSim().
    case QL_IO_IFACE_SIMULATED: wellFormed = !address.empty(); break;
    default: break;
  }
  return wellFormed ? scheme->interfaceType : 0;
}

}  // namespace qlio

using namespace qlio;

QLIO_API int32_t QL_IO_GetLocatorInterfaceType(uint32_t *interfaceType, const char *locator) {
  if (!interfaceType || !locator) return QL_IO_ERROR_BAD_LOCATOR;
  const uint32_t type = classifyLocator(locator);
  if (type == 0) return QL_IO_ERROR_BAD_LOCATOR;
  *interfaceType = type;
  return QL_IO_OK;
}

QLIO_API int32_t QL_IO_Open(uint32_t *handle, const char *locator, const char *options, void *context,
                            QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink) {
  if (!handle || !locator) return QL_IO_ERROR_BAD_LOCATOR;
  OpenRequest request;
  request.context = context;
  request.onReceive = onReceive;
  request.onLink = onLink;
  // A reason left by an earlier open on this thread must not show up in this one's message.
  tOpenFailure.clear();
  int32_t status = QL_IO_ERROR_BAD_LOCATOR;
  std::shared_ptr<Connection> conn;
  try {
    request.locator = locator;
    const LocatorScheme *scheme = locatorScheme(request.locator);
    if (scheme) request.address = request.locator.substr(scheme->prefix.size());
    std::string error;
    // Options are parsed before the locator is classified, so when both are bad the caller gets
    // the options error.
    status = parseOpenOptions(options, request.options, error);
    if (status != QL_IO_OK) {
      explainOpenFailure(error);
    } else {
      switch (classifyLocator(request.locator)) {
        case QL_IO_IFACE_SIMULATED: status = openSim(request, conn); break;
        case QL_IO_IFACE_NETWORK: status = openTcp(request, conn); break;
        case QL_IO_IFACE_USB: status = openUsb(request, conn); break;
        default:
          status = QL_IO_ERROR_BAD_LOCATOR;
          explainOpenFailure(scheme && scheme->interfaceType == QL_IO_IFACE_USB
                                 ? std::string(kUsbLocatorForms)
                                 : "not a locator (" + locatorForms() + ")");
          break;
      }
    }
  } catch (const std::exception &) {
    status = QL_IO_ERROR_NOT_FOUND;  // out of memory or threads while setting up
    explainOpenFailure("out of memory or threads");
  }
  if (status != QL_IO_OK) {
    // Takes the raw option text, as parsing it may be the very step that failed.
    if (loggingWanted(options)) {
      std::string message = "cannot open ";
      // At most 200 bytes are shown, with control characters such as a newline turned into '?'.
      // The unsigned cast keeps bytes from 0x80 up, which would be negative where char is signed.
      for (const char c : std::string_view(locator).substr(0, 200))
        message += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
      message += ": " + (tOpenFailure.empty() ? std::string("failed") : tOpenFailure);
      logFailure(message);
    }
    return status;
  }

  Registry &r = registry();
  uint32_t h = 0;
  {
    MutexLock lock(r.mutex);
    // Handles are never 0 and not reused while open.
    do {
      // After 4294967295 the counter wraps to 0 and is set to 1. If 1 and 2 are still open then,
      // the loop passes over them and hands out 3.
      h = r.nextHandle++;
      if (r.nextHandle == 0) r.nextHandle = 1;
    } while (h == 0 || r.connections.count(h));
    // Entered before start(), so that a callback using the handle at once finds it. The local
    // reference keeps the connection alive through start() even if that callback closes it.
    r.connections.emplace(h, conn);
  }
  // The handle is the caller's before the first callback can run, so a
  // callback may already close it.
  *handle = h;
  try {
    conn->start();
  } catch (const std::exception &) {
    MutexLock lock(r.mutex);
    r.connections.erase(h);
    *handle = 0;
    if (request.options.logErrors) logFailure("cannot open " + request.locator + ": out of threads");
    return QL_IO_ERROR_NOT_FOUND;
  }
  return QL_IO_OK;
}

QLIO_API int32_t QL_IO_Send(uint32_t handle, const void *bytes, uint64_t count) {
  auto conn = lookup(handle);
  if (!conn || (!bytes && count > 0)) return QL_IO_ERROR_NOT_OPEN;
  // An empty send on an open handle succeeds without reaching the backend.
  if (count == 0) return QL_IO_OK;
  return conn->send(static_cast<const uint8_t *>(bytes), count);
}

QLIO_API int32_t QL_IO_Close(uint32_t handle, uint32_t closeFlag) {
  std::shared_ptr<Connection> conn;
  {
    Registry &r = registry();
    MutexLock lock(r.mutex);
    auto it = r.connections.find(handle);
    if (it == r.connections.end()) return QL_IO_ERROR_NOT_OPEN;
    // Taken out under the lock, so of two closes racing on one handle only one gets the connection
    // and the other returns not open.
    conn = std::move(it->second);
    r.connections.erase(it);
  }
  // Called with the table unlocked: a backend's stop() may join its worker, whose callback may
  // itself be waiting for the table in QL_IO_Send.
  conn->close(closeFlag != 0);
  return QL_IO_OK;
}

QLIO_API int32_t QL_IO_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  // Each pointer may be null when the caller does not want that part.
  if (major) *major = QLIO_VERSION_MAJOR;
  if (minor) *minor = QLIO_VERSION_MINOR;
  if (patch) *patch = QLIO_VERSION_PATCH;
  return QL_IO_OK;
}

QLIO_API int32_t QL_IO_EnumerateDevices(uint32_t, const char *options, char *buffer, uint32_t *ioSize) {
  try {
    // Exceptions must not cross the C interface, so a standard one becomes a status here.
    return enumerateDevices(options, buffer, ioSize);
  } catch (const std::exception &) {
    return QL_IO_ERROR_NOT_SUPPORTED;
  }
}

QLIO_API int32_t QL_IO_EnumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize) {
  try {
    return enumerateInterfaces(options, buffer, ioSize);
  } catch (const std::exception &) {
    return QL_IO_ERROR_NOT_SUPPORTED;
  }
}
