// Option and search texts: sequences of lines, each "word" or "word argument".
//
// One table of words (Options.cpp) reads both: the option text of QL_IO_Open
// and the search text of the enumeration. Every word is known to both, so
// that one text can be given to either (a word of the other kind is checked
// and then has no effect). The table also holds the words the device library
// reads itself ("enable-crc-check", "no-network-devices", ...) and the lines
// it appends ("product-name Quelvor Sensor" for USB locators). A word that is not in the table, or a known word with an
// argument it cannot use, refuses the whole text with a one-line reason that
// names the line ("unknown option word 'discover-prot' (did you mean
// 'discover-port'?)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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
  uint16_t vendorId = 0x1209;                  // usb-vendor-id HEX
  uint16_t productId = 0x7180;                 // usb-product-id HEX
  std::string productName = "Quelvor Sensor";  // product-name TEXT
};

// What an option text says to QL_IO_Open.
struct OpenOptions {
  uint32_t connectTimeoutMs = 3000;    // connect-timeout MS (tcp)
  uint32_t sendTimeoutMs = 5000;       // send-timeout MS (tcp, usb)
  UsbMatch usb;                        // the device words above (usb)
  std::vector<std::string> simFaults;  // sim-fault SPEC (sim), repeatable
  std::string simObjects;              // sim-objects DIR (sim)
  std::string replayFile;              // replay-file PATH (sim://replay)
  struct {
    double speed = 1.0;                // replay-speed X
    bool paced = true;                 // false for replay-speed max
    bool loop = false;                 // replay-loop
  } replay;
  bool logErrors = false;              // log-errors, or QL_IO_LOG_ERRORS set
};

// What a search text says to the enumeration.
struct SearchOptions {
  bool anyIfaceType = false;  // some iface-type line was given
  bool usb = false, network = false;
  bool noSim = false, noNetwork = false, noUsb = false;
  bool onlyAvailable = false;  // find-only-available: USB devices not in use
  UsbMatch usbMatch;
  bool extended = false;
  bool protocolOk = true;  // no find-protocol-id, or the Quelvor one
  bool loopback = true;
  bool broadcast = false;
  uint16_t discoverPort = 47180;
  uint32_t discoverTimeoutMs = 250;
  std::vector<std::pair<std::string, uint16_t>> discoverHosts;  // port 0: the discovery port
  bool logErrors = false;
};

// QL_IO_OK, or QL_IO_ERROR_BAD_OPTIONS with the reason in `error`. A null
// text is the empty text.
int32_t parseOpenOptions(const char *text, OpenOptions &out, std::string &error);
int32_t parseSearchOptions(const char *text, SearchOptions &out, std::string &error);

// Whether failures are to be logged for this text: it has a "log-errors"
// line, or the environment variable QL_IO_LOG_ERRORS is set to anything but
// "" or "0". Looked at before the text is parsed, so that a text refused for
// another line still has its refusal logged.
bool loggingWanted(const char *text);

// Writes "QuelvorIO: <message>" as one line to standard error.
void logFailure(std::string_view message);

}  // namespace qlio
