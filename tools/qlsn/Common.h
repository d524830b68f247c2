// Shared pieces of the qlsn subcommands: failures and their one-line
// messages, the common options, an open device that closes itself, the
// description of a data source, property keys and data type names, and value
// formatting.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ExitStatus.h"
#include "Output.h"
#include "QuelvorSN.h"

namespace qlsn::tool {

// A failure that ends the command. main() prints "qlsn: <what()>" as one line
// on stderr and exits with `exitStatus`.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string &message, int exitStatus = kExitFailure)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

// A command-line argument that cannot be used (exit status 2).
class UsageError : public Failure {
 public:
  explicit UsageError(const std::string &message) : Failure(message, kExitUsage) {}
};

// Standard output was closed by its reader (qlsn ... | head): the command
// ends quietly with status 0.
class OutputClosed : public Failure {
 public:
  OutputClosed() : Failure("standard output closed", kExitOk) {}
};

// A result code as a failure line shows it:
//   "QL_SN_ERROR_TIMEOUT (0x0004)"                      a library code
//   "QL_SN_ERROR_INVALID_VALUE (0x0013): value out of range, or the property
//    is read-only"                                      with the device's meaning
//   "QL_SN_STATUS_NO_OBJECT (device status 0x0030): no data object of that name"
//   "device status 0x1234"                              a status of no known name
// Without `withMeaning`, the name and value alone.
std::string resultText(uint32_t rc, bool withMeaning = true);

// Throws Failure("<what>: <resultText(rc)>") unless rc is 0.
void check(uint32_t rc, const std::string &what);

// qlsn never cancels a wait itself: QL_SN_ERROR_CANCELED from
// QL_SN_WaitForEvent means the library is closing a lost connection. The
// wait is then repeated, so that records queued before the loss are still
// taken and a later wait names the cause (the error event
// QL_SN_ERROR_COMMUNICATION, or QL_SN_ERROR_NOT_OPEN once the device is
// closed). `retry` answers whether to wait again; a run of cancelled waits
// with nothing else in between ends after a few repeats.
class CancelledWaits {
 public:
  bool retry(uint32_t rc) {
    if (rc != QL_SN_ERROR_CANCELED) {
      inARow_ = 0;
      return false;
    }
    return ++inARow_ <= kRepeats;
  }

 private:
  static constexpr int kRepeats = 3;
  int inARow_ = 0;
};

// Options every subcommand takes.
struct CommonOptions {
  std::vector<std::string> options;  // --options, one line of option text each
  bool crc = false;                  // --crc
  uint32_t timeoutMs = 5000;         // --timeout: longest wait for the device
  bool quiet = false;                // -q: no summary, progress or result lines
  bool verbose = false;              // -v: say what is done, on stderr
  bool json = false;                 // --json: machine-readable output
  std::string commandLine;           // the command line, as a shell would take it

  // The option text for QL_SN_Open and the enumeration: the --options lines,
  // "enable-crc-check" when --crc is given, and "log-errors", which makes the
  // transport name the reason of a failed open on stderr.
  std::string openOptions() const;
};

// One line on stderr, "qlsn: <text>", when -v is given.
void note(const CommonOptions &common, const std::string &text);

// A device opened by QL_SN_Open and closed when this object goes. While it
// is open, SIGINT and SIGTERM are left to the command (Signals::Stoppable).
class OpenDevice {
 public:
  OpenDevice(const std::string &locator, const CommonOptions &common);
  ~OpenDevice();
  OpenDevice(const OpenDevice &) = delete;
  OpenDevice &operator=(const OpenDevice &) = delete;

  uint32_t handle() const { return handle_; }
  const std::string &locator() const { return locator_; }

  // Closes now and reports a failing close (the destructor ignores it).
  void close();

  // One signed 32-bit property value; throws Failure naming `what`.
  int32_t readI32(uint32_t key, const std::string &what) const;

  // The device model: number of channels, sources of one channel.
  uint32_t channelCount() const;
  uint32_t sourceCount(uint32_t channel) const;

  // "1.2.0.0": the protocol version, most significant part first.
  std::string protocolVersion() const;
  // The frame rate the device reports, if it reports one.
  std::optional<double> frameRate() const;

 private:
  std::string locator_;
  uint32_t handle_ = 0;
  bool open_ = false;
  std::optional<Signals::Stoppable> stoppable_;
};

// One data source as the device and the library describe it.
struct SourceInfo {
  uint32_t channel = 0;
  uint32_t source = 0;
  int32_t identity[3] = {};
  int32_t type = 0;      // data type on the wire
  int32_t delivery = 0;  // data type in frame buffers (library key 0xF000)
  int32_t decimalExponent = 0;
  int32_t binaryExponent = 0;
  int32_t encoding = 0;
  double scale = 1;  // to the unit: 2^binary exponent x 10^decimal exponent

  std::string name() const;  // "CH:SRC"
};
SourceInfo describeSource(const OpenDevice &dev, uint32_t channel, uint32_t source);
std::string encodingText(int32_t encoding);  // "0 full", "2 low16"

// Property value types of the get and set subcommands.
enum class ValueType { I32, I64, F32, F64, String };
ValueType parseValueType(const std::string &name);  // "i32" .. "s"

// A property key: a hexadecimal key ("0x0011FFFF", "2005FFFF") or
// "code:index:subindex" with a hexadecimal code and decimal (or 0x-prefixed)
// index and sub-index, each 0..255. Throws UsageError.
uint32_t parseKey(const std::string &text);
std::string keyText(uint32_t key);  // "0x0011FFFF"
// The key with the name of its code when it has one:
// "0x0011FFFF (QL_SN_PROP_CHANNEL_COUNT)".
std::string keyWithName(uint32_t key);
// Access of a property code as devices of the family serve it ("r", "w",
// "rw"), or nullptr for a code of no known name.
const char *propertyAccess(uint32_t code);

// "CH:SRC" with two decimal numbers 0..255. Throws UsageError naming `what`.
std::pair<uint32_t, uint32_t> parseSourcePair(const std::string &text, const std::string &what);

// Data type codes: the names of QuelvorSNProperties.h ("int32"), sizes,
// the code from a name or a number.
std::string typeText(int32_t code);  // the name, or "type N"
uint32_t typeSize(int32_t code);     // 0 for strings and unknown codes
std::optional<int32_t> parseTypeName(const std::string &text);

// Strict number parsing for command-line values: the whole text must be the
// number. Integers in decimal or 0x-prefixed hexadecimal.
std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max);
std::optional<float> parseFloat32(std::string_view text);
std::optional<double> parseFloat64(std::string_view text);

// Shortest decimal text that reads back to the same value.
void appendFloat32(std::string &out, float v);
void appendFloat64(std::string &out, double v);
void appendInt64(std::string &out, int64_t v);
void appendUInt64(std::string &out, uint64_t v);

// Appends one value of data type `code` stored little-endian at `p`
// (typeSize(code) bytes) as text.
void appendValue(std::string &out, const uint8_t *p, int32_t code);

// The text with control characters shown as \xNN, so that device strings
// cannot drive the terminal.
std::string printable(std::string_view text);

// The words of a command line joined as a POSIX shell would read them back
// (words with special characters in single quotes).
std::string shellJoin(const std::vector<std::string> &words);

// Now as UTC in ISO 8601 with milliseconds: "2024-05-01T12:34:56.789Z".
std::string utcNow();

}  // namespace qlsn::tool
