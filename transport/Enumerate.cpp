// Device and interface enumeration: the built-in simulated devices, the
// matching USB devices present and the network devices that answer a UDP
// discovery probe. Probes go to loopback and to the hosts the search text
// names; a broadcast only when asked for.
#include "Enumerate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Backends.h"
#include "Discovery.h"
#include "Locators.h"
#include "Options.h"
#include "Profile.h"
#include "UsbDevice.h"

namespace qlio {

namespace {

using qlsn::devsim::DiscoveredDevice;

// Sends the probes and gathers the answers on one non-blocking IPv4 socket. Failures stay silent:
// without a socket `found` is left as it was, and a probe that cannot be sent just brings no
// answer. A device may be appended more than once; enumerateDevices drops the repeats.
void probeNetwork(const SearchOptions &s, std::vector<DiscoveredDevice> &found) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  auto sendProbe = [&](const sockaddr_in &to) {
    ::sendto(fd, qlsn::devsim::kDiscoveryProbe.data(), qlsn::devsim::kDiscoveryProbe.size(), 0,
             reinterpret_cast<const sockaddr *>(&to), sizeof to);
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (s.loopback) {
    to.sin_port = htons(s.discoverPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendProbe(to);
  }
  for (const auto &[host, port] : s.discoverHosts) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    // A host that does not resolve to an IPv4 address is skipped and the search goes on.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) continue;
    to.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    to.sin_port = htons(port ? port : s.discoverPort);
    ::freeaddrinfo(res);
    sendProbe(to);
  }
  if (s.broadcast) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    to.sin_port = htons(s.discoverPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sendProbe(to);
  }
  // The clock starts after the last probe, so slow name lookups above do not eat into the time for
  // answers, though they add to the length of the call. With a timeout of 0 the loop ends before
  // its first receive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.discoverTimeoutMs);
  char buf[2048];
  for (;;) {
    // Recomputed in each round, so that a steady flow of datagrams cannot push the end back.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    // Malformed answers and those of another protocol are dropped. Past 1024 entries the socket is
    // still drained, but the list no longer grows.
    DiscoveredDevice d;
    if (qlsn::devsim::parseDiscoveryAnswer(std::string_view(buf, static_cast<size_t>(n)), d) &&
        d.protocolId == qlsn::devsim::kProtocolId && found.size() < 1024)
      found.push_back(std::move(d));
  }
  ::close(fd);
}

// Copies the text with its terminating zero and sets `*ioSize` to the bytes needed. A null or
// short buffer gets that size and no text: the 16 characters of "usb\nnetwork\nsim\n" need 17.
int32_t writeText(const std::string &text, char *buffer, uint32_t *ioSize) {
  if (!ioSize) return QL_IO_ERROR_BUFFER_TOO_SMALL;
  const uint64_t need = text.size() + 1;
  if (need > 0xFFFFFFFFu) return QL_IO_ERROR_BUFFER_TOO_SMALL;
  if (!buffer || *ioSize < need) {
    *ioSize = static_cast<uint32_t>(need);
    return QL_IO_ERROR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.c_str(), need);
  *ioSize = static_cast<uint32_t>(need);
  return QL_IO_OK;
}

}  // namespace

int32_t enumerateDevices(const char *options, char *buffer, uint32_t *ioSize) {
  if (!ioSize) return QL_IO_ERROR_BUFFER_TOO_SMALL;
  SearchOptions s;
  std::string error;
  if (parseSearchOptions(options, s, error) != QL_IO_OK) {
    if (s.logErrors) logFailure("cannot list devices: " + error);
    return QL_IO_ERROR_BAD_OPTIONS;
  }
  std::string text;
  auto line = [&](const std::string &locator, std::string_view iface, const std::string &description) {
    text += locator;
    if (s.extended) text += "\t" + std::string(iface) + "\t" + description;
    text += "\n";
  };
  if (s.protocolOk) {
    if (!s.noSim) {
      for (const auto &b : qlsn::devsim::kBuiltinProfiles) {
        qlsn::devsim::Profile p;
        std::string err;
        const std::string description =
            qlsn::devsim::builtinProfile(b.name, p, err) ? p.description : std::string("simulated device");
        line(makeLocator(QL_IO_IFACE_SIMULATED, b.name), schemeOf(QL_IO_IFACE_SIMULATED).interfaceName, description);
      }
    }
    if (!s.noUsb && (!s.anyIfaceType || s.usb)) {
      for (const auto &d : listUsbDevices(s.usbMatch, s.onlyAvailable))
        line(d.locator, schemeOf(QL_IO_IFACE_USB).interfaceName, d.description);
    }
    if (!s.noNetwork && (!s.anyIfaceType || s.network)) {
      std::vector<DiscoveredDevice> found;
      probeNetwork(s, found);
      std::set<std::string> seen;
      for (const auto &d : found)
        if (seen.insert(d.locator).second)
          line(d.locator, schemeOf(QL_IO_IFACE_NETWORK).interfaceName, d.description + " (serial " + d.serial + ")");
    }
  }
  return writeText(text, buffer, ioSize);
}

int32_t enumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize) {
  SearchOptions s;
  std::string error;
  if (parseSearchOptions(options, s, error) != QL_IO_OK) {
    if (s.logErrors) logFailure("cannot list interfaces: " + error);
    return QL_IO_ERROR_BAD_OPTIONS;
  }
  // One line per scheme, by interface type.
  std::vector<const LocatorScheme *> schemes;
  for (const LocatorScheme &scheme : kLocatorSchemes) schemes.push_back(&scheme);
  std::sort(schemes.begin(), schemes.end(),
            [](const LocatorScheme *a, const LocatorScheme *b) { return a->interfaceType < b->interfaceType; });
  std::string text;
  for (const LocatorScheme *scheme : schemes) text += std::string(scheme->interfaceName) + "\n";
  return writeText(text, buffer, ioSize);
}

}  // namespace qlio
