/*
 * Parses and prints USB locators, picks a device's protocol interface from its descriptors, and
 * scans the bus for matching devices. A scan filters by ids, then by interface, then by product
 * string, taking the strings from sysfs first and opening a device only when sysfs does not give
 * them. The listing builds on that scan: it sorts the candidates by port, tries to claim each
 * readable one, and gives each a locator that the parser reads back. Candidates point into the
 * device list they came from, so list and context must outlive their use.
 */
#include "UsbDevice.h"

#include "Locators.h"

#include <algorithm>
#include <fstream>

namespace qlio {

namespace {

// A decimal number of 1 to 3 digits in [1, 255].
bool parsePortNumber(std::string_view s, uint8_t &out) {
  // Three digits at most keep v at 999 or below, so the sum cannot overflow before the range
  // check. Leading zeros pass: "007" gives 7.
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 255) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

// Digits, dashes and dots alone, with a dash: text a port path is meant to
// be, well formed or not.
bool looksLikePortPath(std::string_view s) {
  // Without a dash, digits alone such as "12345" are a serial number. Malformed paths such as "1-"
  // or "1-2-3" still count as port paths, so the parser rejects them instead of looking for a
  // device with that serial.
  if (s.find('-') == std::string_view::npos) return false;
  for (char c : s)
    if ((c < '0' || c > '9') && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

bool parseUsbLocator(std::string_view text, UsbLocator &out) {
  // Filled locally and moved out only on success, so a rejected text leaves the caller's locator
  // unchanged.
  UsbLocator l;
  if (looksLikePortPath(text)) {
    // BUS-PORT[.PORT...]: every number 1 to 255, at most 7 ports.
    l.byPort = true;
    const size_t dash = text.find('-');
    if (!parsePortNumber(text.substr(0, dash), l.bus)) return false;
    std::string_view rest = text.substr(dash + 1);
    for (;;) {
      const size_t dot = rest.find('.');
      uint8_t port = 0;
      // Without a dot, substr(0, npos) takes the whole rest. A trailing dot leaves an empty rest
      // and a second dash a non-digit, and both fail here. The size is tested before the push, so
      // an eighth port is refused. "1-4.2" gives bus 1 and ports 4, 2.
      if (!parsePortNumber(rest.substr(0, dot), port) || l.ports.size() == 7) return false;
      l.ports.push_back(port);
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
  } else {
    if (text.empty() || text.size() > 126) return false;
    for (char c : text)
      if (c < 0x21 || c > 0x7E) return false;
    l.serial = std::string(text);
  }
  out = std::move(l);
  return true;
}

namespace {
std::string portPathText(uint8_t bus, const uint8_t *ports, size_t n) {
  std::string path = std::to_string(bus);
  for (size_t i = 0; i < n; ++i) {
    // Bus 3 with ports 1 and 4 gives "3-1.4". Without ports only the bus number remains, which
    // equals no parsed port path, since those have at least one port.
    path += i == 0 ? '-' : '.';
    path += std::to_string(ports[i]);
  }
  return path;
}
}  // namespace

std::string usbPortPath(libusb_device *dev) {
  uint8_t ports[8];
  // A negative result is an error code; it counts as no ports rather than being converted to a
  // huge size.
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  return portPathText(libusb_get_bus_number(dev), ports, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string usbPortPath(const UsbLocator &locator) {
  return portPathText(locator.bus, locator.ports.data(), locator.ports.size());
}

bool usbProductMatches(const std::string &product, const std::string &wanted) {
  if (product.compare(0, wanted.size(), wanted) != 0) return false;
  // The prefix matched, so a product of another length is longer than wanted and the index is in
  // range. With "Sensor" wanted, "Sensor 2" matches and "Sensors" does not.
  return product.size() == wanted.size() || product[wanted.size()] == ' ';
}

bool findUsbInterface(libusb_device *dev, UsbInterface &out) {
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_active_config_descriptor(dev, &config) != 0 || !config) return false;
  // The loops end through this flag instead of returning, so that the descriptor is freed on the
  // one way out.
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface &iface = config->interface[i];
    if (iface.num_altsetting < 1) continue;
    const libusb_interface_descriptor &alt = iface.altsetting[0];
    if (alt.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) continue;
    // Fresh for each interface, so that an OUT endpoint of one is never paired with an IN endpoint
    // of another.
    UsbInterface u;
    u.number = alt.bInterfaceNumber;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor &ep = alt.endpoint[e];
      if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
        // Zero means not found yet: address 0 belongs to the control endpoint, so no bulk endpoint
        // has it. The first endpoint of each direction wins.
        if (!u.inEndpoint) u.inEndpoint = ep.bEndpointAddress;
      } else if (!u.outEndpoint) {
        u.outEndpoint = ep.bEndpointAddress;
      }
    }
    if (u.inEndpoint && u.outEndpoint) {
      out = u;
      found = true;
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

std::string usbString(libusb_device_handle *handle, uint8_t index) {
  // Index 0 in a descriptor means that the device has no such string.
  if (index == 0) return {};
  // A string descriptor holds at most 126 UTF-16 characters. libusb bounds
  // each of its two control requests (language, then string) by one second.
  unsigned char text[128] = {};
  const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
  return n > 0 ? std::string(reinterpret_cast<char *>(text), static_cast<size_t>(n)) : std::string();
}

namespace {

// The kernel keeps every USB device's strings in sysfs, under the device's
// port path. Reading them there spares opening (and waking) each device
// while scanning; false when sysfs has no entry for this very device (its
// bus and address are compared).
bool sysfsStrings(libusb_device *dev, const std::string &portPath, std::string &product, std::string &serial) {
  const std::string dir = "/sys/bus/usb/devices/" + portPath + "/";
  auto read = [&](const char *name, std::string &out) {
    std::ifstream in(dir + name);
    if (!in) return false;
    std::getline(in, out);
    if (out.size() > 126) out.resize(126);
    return true;
  };
  std::string bus, address;
  if (!read("busnum", bus) || !read("devnum", address) || bus != std::to_string(libusb_get_bus_number(dev)) ||
      address != std::to_string(libusb_get_device_address(dev)))
    return false;
  // Without a product string the caller falls back to opening the device, while a missing serial
  // is accepted as a device that has none.
  if (!read("product", product)) return false;
  if (!read("serial", serial)) serial.clear();
  return true;
}

}  // namespace

std::vector<UsbCandidate> findUsbCandidates(const UsbDeviceList &list, const UsbMatch &match) {
  std::vector<UsbCandidate> found;
  for (libusb_device *dev : list) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0) continue;
    if (d.idVendor != match.vendorId || d.idProduct != match.productId) continue;
    UsbInterface iface;
    if (!findUsbInterface(dev, iface)) continue;
    UsbCandidate c;
    c.dev = dev;
    c.portPath = usbPortPath(dev);
    c.stringsKnown = sysfsStrings(dev, c.portPath, c.product, c.serial);
    libusb_device_handle *h = nullptr;
    if (!c.stringsKnown && libusb_open(dev, &h) == 0) {
      c.product = usbString(h, d.iProduct);
      c.serial = usbString(h, d.iSerialNumber);
      c.stringsKnown = true;
      libusb_close(h);
    }
    // Strings read as empty still count as known, so a device that was opened but gave no product
    // string is dropped here unless an empty name is wanted.
    if (c.stringsKnown && !usbProductMatches(c.product, match.productName)) continue;
    found.push_back(std::move(c));
  }
  return found;
}

namespace {
// Whether the device's interface can be claimed now: claimed and released
// again at once.
bool claimable(libusb_device *dev) {
  UsbInterface iface;
  libusb_device_handle *h = nullptr;
  if (!findUsbInterface(dev, iface) || libusb_open(dev, &h) != 0) return false;
  const bool ok = libusb_claim_interface(h, iface.number) == 0;
  if (ok) libusb_release_interface(h, iface.number);
  libusb_close(h);
  return ok;
}
}  // namespace

std::vector<UsbListing> listUsbDevices(const UsbMatch &match, bool onlyAvailable) {
  std::vector<UsbListing> out;
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) return out;
  {
    // The inner scope destroys the list, and with it the device references, before libusb_exit
    // ends the context.
    UsbDeviceList list(ctx);
    auto found = findUsbCandidates(list, match);
    // In the order of the ports, not of discovery, so that the list stays
    // the same from one call to the next.
    auto portKey = [](libusb_device *dev) {
      // The bus, then the ports, compared as numbers: 1-2 sorts before 1-10, which text order
      // would reverse, and a hub sorts before the devices behind it.
      std::vector<uint8_t> key(8);
      key[0] = libusb_get_bus_number(dev);
      const int n = libusb_get_port_numbers(dev, key.data() + 1, 7);
      key.resize(1 + static_cast<size_t>(n > 0 ? n : 0));
      return key;
    };
    std::sort(found.begin(), found.end(),
              [&](const UsbCandidate &a, const UsbCandidate &b) { return portKey(a.dev) < portKey(b.dev); });
    for (const UsbCandidate &c : found) {
      const bool available = c.stringsKnown && claimable(c.dev);
      if (onlyAvailable && !available) continue;
      UsbLocator asSerial;
      // A serial such as "12-3" would be read back as a port path, so such a device is listed by
      // its port.
      bool unique = !c.serial.empty() && parseUsbLocator(c.serial, asSerial) && !asSerial.byPort;
      // Compared with every candidate, including those onlyAvailable leaves out, so a serial
      // shared with a busy device is not offered as a locator.
      for (const UsbCandidate &other : found)
        if (&other != &c && other.serial == c.serial) unique = false;
      UsbListing l;
      l.locator = makeLocator(QL_IO_IFACE_USB, unique ? c.serial : c.portPath);
      if (!c.stringsKnown) {
        l.description = "no access (port " + c.portPath + ")";
      } else {
        l.description = c.product + " (serial " + (c.serial.empty() ? "none" : c.serial) + ", port " + c.portPath + ")";
        if (!available) l.description += ", in use";
      }
      out.push_back(std::move(l));
    }
  }
  libusb_exit(ctx);
  return out;
}

}  // namespace qlio
