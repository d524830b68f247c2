// The device's USB side as this transport sees it, shared by the usb:
// backend and the enumeration: locators, which devices match, and how a
// device's protocol interface is found.
//
// A Quelvor sensor on USB has a vendor-specific interface (class 0xFF) with
// one bulk OUT and one bulk IN endpoint; the protocol's byte stream runs
// host to device on the OUT endpoint and device to host on the IN endpoint,
// without any framing of USB's own. A device matches when its vendor and
// product ids are the wanted ones (UsbMatch, Options.h) and its product
// string is the wanted product name, alone or followed by a space and more
// text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <libusb.h>

#include "Options.h"

namespace qlio {

// "usb:SERIAL" or "usb:BUS-PORT[.PORT...]". Text of digits, dashes and dots
// alone, with a dash, is always a port path (BUS and each PORT 1 to 255, at
// most 7 ports); anything else is a serial number of 1 to 126 printable
// ASCII characters without blanks.
struct UsbLocator {
  bool byPort = false;
  std::string serial;
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
};

// The part after the scheme's prefix; false when it is neither form.
bool parseUsbLocator(std::string_view text, UsbLocator &out);
// The reason given for a usb: locator of neither form.
inline constexpr const char *kUsbLocatorForms = "not a USB locator (usb:SERIAL or usb:BUS-PORT[.PORT...])";

// "BUS-PORT.PORT..." of a device, or of a port-path locator (numbers
// without leading zeros, so that the two compare as text).
std::string usbPortPath(libusb_device *dev);
std::string usbPortPath(const UsbLocator &locator);

bool usbProductMatches(const std::string &product, const std::string &wanted);

// The protocol interface of a device: the first vendor-specific interface
// (alternate setting 0 of the active configuration) with a bulk OUT and a
// bulk IN endpoint.
struct UsbInterface {
  int number = -1;
  uint8_t outEndpoint = 0;
  uint8_t inEndpoint = 0;
};
bool findUsbInterface(libusb_device *dev, UsbInterface &out);

// A device string descriptor as ASCII; empty when the device has none or
// does not answer.
std::string usbString(libusb_device_handle *handle, uint8_t index);

// One matching device found by scanning a context's device list.
struct UsbCandidate {
  libusb_device *dev = nullptr;  // referenced by the list it came from
  std::string product, serial, portPath;
  bool stringsKnown = false;  // read from sysfs, or from the device itself
};

// libusb's device list, released on destruction.
class UsbDeviceList {
 public:
  explicit UsbDeviceList(libusb_context *ctx) {
    const ssize_t n = libusb_get_device_list(ctx, &list_);
    count_ = n > 0 ? static_cast<size_t>(n) : 0;
  }
  ~UsbDeviceList() {
    if (list_) libusb_free_device_list(list_, 1);
  }
  UsbDeviceList(const UsbDeviceList &) = delete;
  UsbDeviceList &operator=(const UsbDeviceList &) = delete;
  libusb_device *const *begin() const { return list_; }
  libusb_device *const *end() const { return list_ + count_; }

 private:
  libusb_device **list_ = nullptr;
  size_t count_ = 0;
};

// The devices of `list` with the wanted ids and a protocol interface, with
// their strings; those whose product string does not match are left out,
// those whose strings cannot be read are kept with stringsKnown false.
std::vector<UsbCandidate> findUsbCandidates(const UsbDeviceList &list, const UsbMatch &match);

// One line of the enumeration: the locator (usb:SERIAL when the serial
// number is one of the locator's form and no other listed device has it,
// else usb:BUS-PORT...) and a description.
struct UsbListing {
  std::string locator, description;
};

// The matching devices present; with onlyAvailable only those whose
// interface can be claimed now (not held by another program or connection).
std::vector<UsbListing> listUsbDevices(const UsbMatch &match, bool onlyAvailable);

}  // namespace qlio
