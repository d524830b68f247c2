// Factories of the transport's backends, one per locator scheme.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Connection.h"
#include "Options.h"

namespace qlio {

// Interface type of a locator (QL_IO_IFACE_*), or 0 when it has no known form.
uint32_t classifyLocator(const std::string &locator);

struct OpenRequest {
  std::string locator;
  std::string address;  // the locator after its scheme's prefix (Locators.h)
  OpenOptions options;
  void *context = nullptr;
  QL_IO_ReceiveCallback onReceive = nullptr;
  QL_IO_LinkCallback onLink = nullptr;
};

// Each factory reads the request's address and returns QL_IO_OK with a
// connection that is not started yet,
// or a QL_IO_ status: QL_IO_ERROR_BAD_LOCATOR for a malformed locator,
// QL_IO_ERROR_NOT_FOUND when there is no such device or it refuses the
// connection. A factory that fails says why with explainOpenFailure.

// The reason an open fails, in a few words ("connection refused"); QL_IO_Open
// logs it with the locator when the option text asks for it (log-errors).
// Only for the thread running QL_IO_Open.
void explainOpenFailure(std::string reason);

// sim://PROFILE: a simulated device served in this process, by a device
// thread that produces its output ahead of the worker that delivers it.
// PROFILE is a built-in profile name or the path of a JSON profile file.
int32_t openSim(const OpenRequest &request, std::shared_ptr<Connection> &out);

// tcp://HOST:PORT (HOST a name, an IPv4 address or [IPv6]): a device
// reachable over TCP, read by one thread per connection.
int32_t openTcp(const OpenRequest &request, std::shared_ptr<Connection> &out);

// usb:SERIAL or usb:BUS-PORT[.PORT...] (UsbDevice.h): the protocol
// interface of a USB device, claimed for the connection.
int32_t openUsb(const OpenRequest &request, std::shared_ptr<Connection> &out);

// Splits "HOST:PORT" / "[V6]:PORT"; false when malformed.
bool splitHostPort(const std::string &text, std::string &host, uint16_t &port, bool portRequired);

}  // namespace qlio
