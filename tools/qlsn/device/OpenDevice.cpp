/*
 * Opens a device through the library, closes it again, and reads from its handle what the device
 * says about itself. Required numbers go through readI32(), which throws a Failure naming what was
 * being read; optional ones such as the frame rate, and texts, come back empty when the read
 * fails. Texts pass through cleanText() before anyone sees them. describeSource() combines both
 * kinds into one record for a data source.
 */
#include "device/OpenDevice.h"

#include <cmath>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

// What the failure of QL_SN_Open means where the fix is known.
std::string openHint(uint32_t rc) {
  // Each hint starts with a space because the constructor appends it directly to the result text;
  // other codes add nothing.
  switch (rc) {
    case QL_SN_ERROR_CRC_REFUSED: return " (the device talks only with CRC-protected frames: add --crc)";
    case QL_SN_ERROR_INVALID_LOCATOR: return " (locators are sim://PROFILE, tcp://HOST:PORT or usb:...)";
    case QL_SN_ERROR_INVALID_VALUE: return " (the option text was refused; the transport's reason is above)";
    case QL_SN_ERROR_TIMEOUT: return " (the device did not answer in time: the handshake, or the whole open within its open-timeout)";
    case QL_SN_ERROR_PROTOCOL_VERSION: return " (the device speaks a newer protocol than this library)";
    default: return "";
  }
}

// The device's name and serial number, which the family's devices serve
// beside the properties of QuelvorSNProperties.h.
constexpr uint32_t kDeviceNameKey = 0x0001FFFF;
// In both keys the upper 16 bits are the property code, and the two 0xFF bytes below stand for no
// index and no sub-index.
constexpr uint32_t kSerialKey = 0x0002FFFF;

// A device's text as qlsn passes it on: valid UTF-8 (a byte that is not
// part of a well-formed sequence becomes U+FFFD), control characters
// escaped, so that it goes into a table, a CSV line, JSON or HDF5 as it is.
std::string cleanText(std::string_view raw) {
  std::string utf8;
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length: 0xC3 gives 2, 0xE2 gives 3. A stray continuation
    // byte such as 0xA1 gives 0 and is replaced.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test keeps the loop below from reading past the end. 0xC0 and 0xC1 could only
    // start overlong forms, and lead bytes above 0xF4 lie beyond U+10FFFF.
    bool ok = n > 0 && i + n <= raw.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(raw[i + 1]);
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one from 0x90 up exceeds
      // U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      utf8.append(raw.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so that good text after a broken lead survives: E2 28 A1 becomes
      // U+FFFD, "(", U+FFFD.
      utf8 += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return printable(utf8);
}

}  // namespace

// If the open fails, the exception leaves the constructor and the destructor does not run, so no
// close is attempted. Signals are taken over only once the device is open.
OpenDevice::OpenDevice(const std::string &locator, const CommonOptions &common) : locator_(locator) {
  const std::string options = common.openOptions();
  note(common, "opening " + printable(locator));
  const uint32_t rc = QL_SN_Open(&handle_, locator.c_str(), options.c_str());
  if (rc != QL_SN_OK)
    throw Failure("cannot open " + printable(locator) + ": " + resultText(rc, false) + openHint(rc));
  open_ = true;
  stoppable_.emplace();
}

OpenDevice::~OpenDevice() {
  if (open_) QL_SN_Close(handle_);
}

void OpenDevice::close() {
  if (!open_) return;
  // Cleared before the call, so that a failing close, which throws, is not repeated by the
  // destructor.
  open_ = false;
  check(QL_SN_Close(handle_), "cannot close " + printable(locator_));
}

int32_t OpenDevice::readI32(uint32_t key, const std::string &what) const {
  int32_t value = 0;
  // Goes in as the room for values and comes back as the number delivered; anything but exactly
  // one is reported as a protocol error.
  uint32_t count = 1;
  check(QL_SN_GetProperty_i32(handle_, key, &value, &count), what);
  if (count != 1) throw Failure(what + ": " + resultText(QL_SN_ERROR_PROTOCOL));
  return value;
}

uint32_t OpenDevice::channelCount() const {
  const int32_t n = readI32(QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF), "cannot read the channel count");
  // Tested while still signed, so that a negative count is refused instead of turning into a huge
  // unsigned one.
  if (n < 1 || n > 255) throw Failure("the device reports " + std::to_string(n) + " channels");
  return static_cast<uint32_t>(n);
}

uint32_t OpenDevice::sourceCount(uint32_t channel) const {
  const int32_t n = readI32(QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, channel, 0xFF),
                            "cannot read the source count of channel " + std::to_string(channel));
  if (n < 1 || n > 255)
    throw Failure("the device reports " + std::to_string(n) + " sources on channel " + std::to_string(channel));
  return static_cast<uint32_t>(n);
}

std::string OpenDevice::protocolVersion() const {
  // The protocol version travels least significant part first.
  int32_t version[8] = {};
  uint32_t parts = 8;
  check(QL_SN_GetProperty_i32(handle_, QL_SN_EPK(QL_SN_PROP_PROTOCOL_VERSION, 0xFF, 0xFF), version, &parts),
        "cannot read the protocol version");
  std::string text;
  for (uint32_t i = parts; i-- > 0;) text += std::to_string(version[i]) + (i ? "." : "");
  return text;
}

// A failed read, a wrong count, and a rate that is zero, negative or not finite all count as no
// rate.
std::optional<double> OpenDevice::frameRate() const {
  double rate = 0;
  uint32_t count = 1;
  if (QL_SN_GetProperty_f64(handle_, QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 0xFF, 0xFF), &rate, &count) == QL_SN_OK &&
      count == 1 && std::isfinite(rate) && rate > 0)
    return rate;
  return std::nullopt;
}

// A failing numeric read throws and names the property and the source; a name the device does not
// serve is left empty. The scale multiplies both exponents' powers: binary 1 and decimal -3 give 2
// * 0.001 = 0.002.
SourceInfo describeSource(const OpenDevice &dev, uint32_t channel, uint32_t source) {
  SourceInfo s;
  s.channel = channel;
  s.source = source;
  const std::string where = " of source " + s.name();
  const auto prop = [&](uint32_t code, const char *what) {
    return dev.readI32(QL_SN_EPK(code, channel, source), std::string("cannot read the ") + what + where);
  };
  s.identity[0] = prop(QL_SN_PROP_IDENTITY1, "identity");
  s.identity[1] = prop(QL_SN_PROP_IDENTITY2, "identity");
  s.identity[2] = prop(QL_SN_PROP_IDENTITY3, "identity");
  s.type = prop(QL_SN_PROP_DATA_TYPE, "data type");
  s.delivery = prop(QL_SN_KEY_OUTPUT_DATA_TYPE, "delivery type");
  s.decimalExponent = prop(QL_SN_PROP_DECIMAL_EXPONENT, "decimal exponent");
  s.binaryExponent = prop(QL_SN_PROP_BINARY_EXPONENT, "binary exponent");
  s.encoding = prop(QL_SN_PROP_ENCODING, "stream encoding");
  s.channelName = dev.text(QL_SN_EPK(QL_SN_PROP_CHANNEL_NAME, channel, 0xFF)).value_or("");
  s.sourceName = dev.text(QL_SN_EPK(QL_SN_PROP_SOURCE_NAME, channel, source)).value_or("");
  // The unit scale as the library derives it: 2^binary * 10^decimal.
  s.scale = std::pow(2.0, s.binaryExponent) * std::pow(10.0, s.decimalExponent);
  return s;
}

std::string encodingText(int32_t encoding) {
  if (encoding == 0) return "0 full";
  if (encoding == 2) return "2 low16";
  return std::to_string(encoding);
}

}  // namespace qlsn::tool

namespace qlsn::tool {

// Like frameRate(), gives nothing instead of throwing when the read fails or the number is not
// positive.
std::optional<uint32_t> OpenDevice::framesPerPacket() const {
  int32_t n = 0;
  uint32_t count = 1;
  if (QL_SN_GetProperty_i32(handle_, QL_SN_EPK(QL_SN_PROP_FRAMES_PER_PACKET, 0xFF, 0xFF), &n, &count) == QL_SN_OK &&
      count == 1 && n > 0)
    return static_cast<uint32_t>(n);
  return std::nullopt;
}

std::optional<std::string> OpenDevice::text(uint32_t key) const {
  // Strings of the protocol hold at most 63 characters.
  char value[64] = {};
  uint32_t size = sizeof value;
  if (QL_SN_GetProperty_s(handle_, key, value, &size) != QL_SN_OK) return std::nullopt;
  // Ensures a terminator, since cleanText() takes the text up to the first NUL.
  value[sizeof value - 1] = 0;
  return cleanText(value);
}

std::string OpenDevice::deviceName() const { return text(kDeviceNameKey).value_or(""); }

std::string OpenDevice::serial() const {
  // The device's own answer comes first; the locator is used only if that is absent or empty.
  // "usb:QS0001" then gives "QS0001", while a '-' or '.' marks a port and gives an empty serial.
  if (auto s = text(kSerialKey); s && !s->empty()) return *s;
  // "usb:QS0001" names a sensor by its serial, "usb:1-4.2" by its port.
  if (locator_.rfind("usb:", 0) == 0 && locator_.find_first_of("-.") == std::string::npos) return locator_.substr(4);
  return "";
}

}  // namespace qlsn::tool
