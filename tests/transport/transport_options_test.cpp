// The transport's option words: one vocabulary for the option text of
// QL_IO_Open and the search texts of the enumeration, the device library's
// own words and the USB words included; anything else is refused with
// status 4.
#include <gtest/gtest.h>

#include <string>

#include "QuelvorIO.h"

namespace {

void onReceive(void *, const uint8_t *, uint64_t) {}
void onLink(void *, int32_t) {}

int32_t openStatus(const std::string &options) {
  uint32_t h = 0;
  const int32_t status = QL_IO_Open(&h, "sim://demo", options.c_str(), nullptr, onReceive, onLink);
  if (status == QL_IO_OK) QL_IO_Close(h, 1);
  return status;
}

int32_t searchStatus(const std::string &options) {
  char buf[4096];
  uint32_t size = sizeof buf;
  return QL_IO_EnumerateDevices(9999, ("no-network-devices\n" + options).c_str(), buf, &size);
}

int32_t interfacesStatus(const std::string &options) {
  char buf[256];
  uint32_t size = sizeof buf;
  return QL_IO_EnumerateInterfaces(options.c_str(), buf, &size);
}

TEST(TransportOptions, OneVocabularyForOpeningAndSearching) {
  const std::string everyWord =
      "no-crc-check\nenable-crc-check\nno-network-devices\nextended-format\nproduct-name Quelvor Sensor\n"
      "iface network:all\niface network:none\nfind-protocol-id 180\nfind-only-available\niface-type usb\n"
      "iface-type network\nonly-locator\ninclude-locator\nconnect-timeout 100\nsend-timeout 100\n"
      "sim-fault drop-reply 99\nno-sim-devices\ndiscover-host 127.0.0.1:9\ndiscover-port 9\n"
      "discover-timeout 0\ndiscover-broadcast\nlog-errors\nusb-vendor-id 0x1209\nusb-product-id 7180\n"
      "no-usb-devices\nopen-timeout 4294967295\n";
  struct Case {
    std::string text;
    int32_t status;  // the same for opening and for both enumerations
  } cases[] = {
      {"", QL_IO_OK},
      {" \n\t\n\r\n", QL_IO_OK},  // blank lines
      {everyWord, QL_IO_OK},
      {"  connect-timeout   250  \r\n", QL_IO_OK},  // blanks around words
      {"connect-timeout 1\nsend-timeout 600000\n", QL_IO_OK},  // the ends of the range
      {"usb-vendor-id ABCD\nusb-product-id 0x42\nproduct-name " + std::string(126, 'P'), QL_IO_OK},
      {"discover-prot 47999", QL_IO_ERROR_BAD_OPTIONS},  // a typo
      {"Enable-CRC-Check", QL_IO_ERROR_BAD_OPTIONS},     // words are case-sensitive
      {"connect-timeout abc", QL_IO_ERROR_BAD_OPTIONS},
      {"connect-timeout 0", QL_IO_ERROR_BAD_OPTIONS},
      {"connect-timeout 600001", QL_IO_ERROR_BAD_OPTIONS},
      {"connect-timeout", QL_IO_ERROR_BAD_OPTIONS},
      {"open-timeout 0", QL_IO_ERROR_BAD_OPTIONS},
      {"open-timeout 4294967296", QL_IO_ERROR_BAD_OPTIONS},
      {"open-timeout", QL_IO_ERROR_BAD_OPTIONS},
      {"send-timeout -5", QL_IO_ERROR_BAD_OPTIONS},
      {"send-timeout 1e3", QL_IO_ERROR_BAD_OPTIONS},
      {"send-timeout 600001", QL_IO_ERROR_BAD_OPTIONS},
      {"discover-port 0", QL_IO_ERROR_BAD_OPTIONS},
      {"discover-port 65536", QL_IO_ERROR_BAD_OPTIONS},
      {"discover-timeout 10001", QL_IO_ERROR_BAD_OPTIONS},
      {"discover-host", QL_IO_ERROR_BAD_OPTIONS},
      {"discover-host a:b:c", QL_IO_ERROR_BAD_OPTIONS},
      {"find-protocol-id x", QL_IO_ERROR_BAD_OPTIONS},
      {"iface network:bogus", QL_IO_ERROR_BAD_OPTIONS},
      {"iface-type serial", QL_IO_ERROR_BAD_OPTIONS},
      {"no-crc-check yes", QL_IO_ERROR_BAD_OPTIONS},  // a word without argument given one
      {"sim-objects", QL_IO_ERROR_BAD_OPTIONS},       // a word without its argument
      {"sim-fault explode 3", QL_IO_ERROR_BAD_OPTIONS},
      {"product-name", QL_IO_ERROR_BAD_OPTIONS},
      {"product-name " + std::string(127, 'P'), QL_IO_ERROR_BAD_OPTIONS},  // longer than a USB string
      {"usb-vendor-id 12345", QL_IO_ERROR_BAD_OPTIONS},
      {"usb-vendor-id", QL_IO_ERROR_BAD_OPTIONS},
      {"usb-product-id 0x", QL_IO_ERROR_BAD_OPTIONS},
      {"log-errors\nbogus", QL_IO_ERROR_BAD_OPTIONS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status, openStatus(c.text));
    EXPECT_EQ(c.status, searchStatus(c.text));
    EXPECT_EQ(c.status, interfacesStatus(c.text));
  }
}

// A directory of data objects matters when opening only.
TEST(TransportOptions, AMissingObjectDirectoryRefusesTheOpenOnly) {
  const std::string text = "sim-objects /nonexistent/qlsn-objects\n";
  EXPECT_EQ(QL_IO_ERROR_BAD_OPTIONS, openStatus(text));
  EXPECT_EQ(QL_IO_OK, searchStatus(text));
}

}  // namespace
