// Option and search texts: sequences of lines, each "word" or "word argument".
// Words this transport does not know are skipped, because the texts also
// carry words meant for the device library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlio {

struct OptionLine {
  std::string word;
  std::string argument;  // the rest of the line, surrounding blanks removed
};

std::vector<OptionLine> splitOptionLines(const char *text);

// A decimal number in [min, max]; false for anything else.
bool parseNumber(const std::string &text, uint64_t min, uint64_t max, uint64_t &out);

// Which USB devices are Quelvor sensors; in the open options and in the
// search text of the enumeration alike.
struct UsbMatch {
  uint16_t vendorId = 0x1209;                // usb-vendor-id HEX
  uint16_t productId = 0x7180;               // usb-product-id HEX
  std::string productName = "Quelvor Sensor";  // product-name TEXT
};

// Reads `l` into `m` if it is one of UsbMatch's words: 1 when it was, 0 when
// it is another word, -1 when its argument is bad.
int parseUsbMatchWord(const OptionLine &l, UsbMatch &m);

// Options QL_IO_Open understands.
struct OpenOptions {
  uint32_t connectTimeoutMs = 3000;   // connect-timeout MS (tcp)
  uint32_t sendTimeoutMs = 5000;      // send-timeout MS (tcp, usb)
  UsbMatch usb;                        // the device words above (usb)
  std::vector<std::string> simFaults;  // sim-fault SPEC (sim), repeatable
  std::string simObjects;              // sim-objects DIR (sim)
};

// QL_IO_OK, or QL_IO_ERROR_BAD_OPTIONS for a known word with a bad argument.
int32_t parseOpenOptions(const char *text, OpenOptions &out);

}  // namespace qlio
