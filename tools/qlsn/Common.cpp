/*
 * Implements what the subcommands share: opening a device and reading its properties, turning
 * result codes into messages, and converting between text and keys, types and values. Library
 * calls that must succeed go through check(), which throws a Failure, while optional information
 * and the number parsers return an empty optional. Parsers of whole arguments, such as parseKey,
 * build on parseInteger and parseHex and throw UsageError with the offending text. The append
 * functions add to a caller's string, so a long row can be built without a temporary string per
 * value.
 */
#include "Common.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "QuelvorSNResult.h"

namespace qlsn::tool {

// appendValue copies buffer bytes straight into native variables. The int16 bytes 01 00 give 1 on
// a little-endian machine but would give 256 on a big-endian one.
static_assert(std::endian::native == std::endian::little,
              "frame buffers hold little-endian values, read here in place");

// The library's names are tried before the device's, so a code known to both appears under the
// library's name. The 32-byte buffer has room for the longest wording even when the code needs all
// eight hexadecimal digits.
std::string resultText(uint32_t rc, bool withMeaning) {
  char code[32];
  std::string text;
  const char *name = QL_SN_ResultName(rc);
  const char *statusName = QL_SN_DeviceStatusName(rc);
  const char *statusMeaning = QL_SN_DeviceStatusMeaning(rc);
  if (name) {
    std::snprintf(code, sizeof code, " (0x%04X)", static_cast<unsigned>(rc));
    text = name + std::string(code);
    // The two library codes that also carry a device's answer to a request:
    // the device's meaning says more than the library's.
    if (withMeaning && (rc == QL_SN_STATUS_UNKNOWN_PROPERTY || rc == QL_SN_STATUS_BAD_VALUE) && statusMeaning)
      text += std::string(": ") + statusMeaning;
  } else if (statusName) {
    std::snprintf(code, sizeof code, " (device status 0x%04X)", static_cast<unsigned>(rc));
    text = statusName + std::string(code) + ": " + statusMeaning;
  } else {
    std::snprintf(code, sizeof code, "device status 0x%04X", static_cast<unsigned>(rc));
    text = code;
  }
  return text;
}

void check(uint32_t rc, const std::string &what) {
  if (rc != QL_SN_OK) throw Failure(what + ": " + resultText(rc));
}

// Ends each option with a newline without doubling one that is already there: "a" and "b\n" become
// "a\nb\n". The fixed lines come after the user's.
std::string CommonOptions::openOptions() const {
  std::string text;
  for (const auto &line : options) {
    text += line;
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  if (crc) text += "enable-crc-check\n";
  text += "log-errors\n";
  return text;
}

// The text is printed as it is, so callers pass names from outside through printable() first.
void note(const CommonOptions &common, const std::string &text) {
  if (common.verbose) std::fprintf(stderr, "qlsn: %s\n", text.c_str());
}

namespace {

// What the failure of QL_SN_Open means where the fix is known.
std::string openHint(uint32_t rc) {
  // Codes without a hint give an empty string, so the caller can append the result
  // unconditionally.
  switch (rc) {
    case QL_SN_ERROR_CRC_REFUSED: return " (the device talks only with CRC-protected frames: add --crc)";
    case QL_SN_ERROR_INVALID_LOCATOR: return " (locators are sim://PROFILE, tcp://HOST:PORT or usb:...)";
    case QL_SN_ERROR_INVALID_VALUE: return " (the option text was refused; the transport's reason is above)";
    case QL_SN_ERROR_TIMEOUT: return " (the device did not answer in time: the handshake, or the whole open within its open-timeout)";
    case QL_SN_ERROR_PROTOCOL_VERSION: return " (the device speaks a newer protocol than this library)";
    default: return "";
  }
}

}  // namespace

OpenDevice::OpenDevice(const std::string &locator, const CommonOptions &common) : locator_(locator) {
  const std::string options = common.openOptions();
  note(common, "opening " + printable(locator));
  const uint32_t rc = QL_SN_Open(&handle_, locator.c_str(), options.c_str());
  // The device's meaning is left out because openHint supplies the explanation. When a constructor
  // throws, the destructor does not run, so a failed open is not followed by a close.
  if (rc != QL_SN_OK)
    throw Failure("cannot open " + printable(locator) + ": " + resultText(rc, false) + openHint(rc));
  // From here on the destructor owns the close. Signals are handed to the command only once the
  // open has succeeded.
  open_ = true;
  stoppable_.emplace();
}

OpenDevice::~OpenDevice() {
  // This body runs before the members are destroyed, so stoppable_ is still held while the device
  // closes.
  if (open_) QL_SN_Close(handle_);
}

void OpenDevice::close() {
  if (!open_) return;
  // Cleared before the call, so that when a failing close throws, the destructor does not close
  // the same handle again.
  open_ = false;
  check(QL_SN_Close(handle_), "cannot close " + printable(locator_));
}

int32_t OpenDevice::readI32(uint32_t key, const std::string &what) const {
  int32_t value = 0;
  // Goes in as the room available, one value, and comes back as the number delivered; any other
  // number than one is reported as a protocol error.
  uint32_t count = 1;
  check(QL_SN_GetProperty_i32(handle_, key, &value, &count), what);
  if (count != 1) throw Failure(what + ": " + resultText(QL_SN_ERROR_PROTOCOL));
  return value;
}

uint32_t OpenDevice::channelCount() const {
  const int32_t n = readI32(QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF), "cannot read the channel count");
  // Checked while still signed: a reported -1 would otherwise turn into 4294967295 channels in the
  // cast below.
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

// Unlike the other readers this does not throw: an error, a wrong count, NaN, infinity, zero or a
// negative rate all count as no rate reported.
std::optional<double> OpenDevice::frameRate() const {
  double rate = 0;
  uint32_t count = 1;
  if (QL_SN_GetProperty_f64(handle_, QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 0xFF, 0xFF), &rate, &count) == QL_SN_OK &&
      count == 1 && std::isfinite(rate) && rate > 0)
    return rate;
  return std::nullopt;
}

std::string SourceInfo::name() const { return std::to_string(channel) + ":" + std::to_string(source); }

// Reads the properties one by one and throws at the first that fails, naming it and the source, as
// in "cannot read the data type of source 0:1". A binary exponent of 0 and a decimal exponent of
// -3 give a scale of 0.001.
SourceInfo describeSource(const OpenDevice &dev, uint32_t channel, uint32_t source) {
  SourceInfo s;
  s.channel = channel;
  s.source = source;
  // name() is built from channel and source, so both are set before this.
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
  // The unit scale as the library derives it: 2^binary * 10^decimal.
  s.scale = std::pow(2.0, s.binaryExponent) * std::pow(10.0, s.decimalExponent);
  return s;
}

std::string encodingText(int32_t encoding) {
  if (encoding == 0) return "0 full";
  if (encoding == 2) return "2 low16";
  return std::to_string(encoding);
}

ValueType parseValueType(const std::string &name) {
  if (name == "i32") return ValueType::I32;
  if (name == "i64") return ValueType::I64;
  if (name == "f32") return ValueType::F32;
  if (name == "f64") return ValueType::F64;
  if (name == "s") return ValueType::String;
  throw UsageError("unknown value type '" + name + "' (i32, i64, f32, f64 or s)");
}

namespace {

// Takes hexadecimal digits with or without a 0x prefix. The limit counts digits after the prefix,
// leading zeros included, so eight digits fit 32 bits. A bare "0x" keeps its prefix and then fails
// at the 'x'.
std::optional<uint64_t> parseHex(std::string_view text, size_t maxDigits) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Keeps empty parts, so that callers can reject them: "0:" gives "0" and "", and an empty text
// gives one empty part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

uint32_t parseKey(const std::string &text) {
  const auto bad = [&](const char *why) {
    return UsageError("bad key '" + printable(text) + "': " + why);
  };
  // Without a colon the whole text is hexadecimal even without 0x, so "11" means 0x11; in the
  // three-part form an index of "11" is decimal eleven.
  if (text.find(':') == std::string::npos) {
    const auto key = parseHex(text, 8);
    if (!key) throw bad("expected a hexadecimal key such as 0x0011FFFF, or code:index:subindex");
    return static_cast<uint32_t>(*key);
  }
  const auto parts = split(text, ':');
  if (parts.size() != 3) throw bad("expected code:index:subindex, for example 0x2002:0:1");
  const auto code = parseHex(parts[0], 4);
  if (!code) throw bad("the code is one to four hexadecimal digits");
  // parseInteger also takes 0x here, so "0x10" is index 16.
  const auto index = parseInteger(parts[1], 0, 255);
  const auto subIndex = parseInteger(parts[2], 0, 255);
  if (!index || !subIndex) throw bad("index and sub-index are numbers 0..255 (255 for none)");
  return QL_SN_EPK(static_cast<uint32_t>(*code), static_cast<uint32_t>(*index), static_cast<uint32_t>(*subIndex));
}

std::string keyText(uint32_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(key));
  return text;
}

std::string keyWithName(uint32_t key) {
  // The property code is the upper 16 bits of the key: 0x0011FFFF gives 0x0011.
  const char *name = QL_SN_PropertyName(key >> 16);
  return name ? keyText(key) + " (" + name + ")" : keyText(key);
}

const char *propertyAccess(uint32_t code) {
  switch (code) {
// The library's property lists apply this macro to each of their entries, making one case per
// code. New entries are picked up on the next build, and a code listed twice fails to compile.
#define QLSN_ACCESS_CASE(name, c, scope, type, access, meaning) \
  case c:                                                     \
    return access;
    QL_SN_DEVICE_PROPERTIES(QLSN_ACCESS_CASE)
    QL_SN_LIBRARY_KEYS(QLSN_ACCESS_CASE)
#undef QLSN_ACCESS_CASE
    default:
      return nullptr;
  }
}

std::pair<uint32_t, uint32_t> parseSourcePair(const std::string &text, const std::string &what) {
  const auto parts = split(text, ':');
  // Both stay empty when the number of parts is wrong, so one test and one message cover a bad
  // shape and a bad number alike.
  std::optional<int64_t> ch, src;
  if (parts.size() == 2) {
    ch = parseInteger(parts[0], 0, 255);
    src = parseInteger(parts[1], 0, 255);
  }
  if (!ch || !src)
    throw UsageError(what + " '" + printable(text) + "': expected CHANNEL:SOURCE, two numbers 0..255");
  return {static_cast<uint32_t>(*ch), static_cast<uint32_t>(*src)};
}

std::string typeText(int32_t code) {
  const char *name = QL_SN_DataTypeName(code);
  return name ? std::string(name) : "type " + std::to_string(code);
}

uint32_t typeSize(int32_t code) { return QL_SN_DataTypeSize(code); }

// Names are tried before numbers. A number from 0 to 255 is accepted even if no type has that
// code, so the result is not proof of a known type.
std::optional<int32_t> parseTypeName(const std::string &text) {
  for (int32_t code = 0; code <= QL_SN_DTYPE_STRING; ++code)
    if (const char *name = QL_SN_DataTypeName(code); name && text == name) return code;
  if (const auto n = parseInteger(text, 0, 255)) return static_cast<int32_t>(*n);
  return std::nullopt;
}

// Takes off the sign first and parses the rest as an unsigned magnitude, which lets hexadecimal
// carry a sign too: "-0x10" gives -16. A second sign, a space or trailing text makes the result
// empty. Both limits are inclusive.
std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const auto v = parseHex(text, 16);
    if (!v) return std::nullopt;
    magnitude = *v;
  } else {
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  // 2^63 is the magnitude of INT64_MIN, one more than INT64_MAX can hold.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  int64_t value = 0;
  if (negative) {
    if (magnitude > kMinMagnitude) return std::nullopt;
    // The smallest value is written out because its magnitude does not fit int64_t and so cannot
    // be negated there.
    value = magnitude == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    value = static_cast<int64_t>(magnitude);
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

namespace {
template <typename T>
std::optional<T> parseFloat(std::string_view text) {
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value beyond the type's range, such as "1e999", is refused here as well. "inf" and "nan" do
  // parse, so a caller that needs a finite number has to test for it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

template <typename T>
void appendNumber(std::string &out, T v) {
  // Enough for the 20 characters of the longest 64-bit integer and the 24 of the longest
  // shortest-form double.
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  if (ec == std::errc()) out.append(text, end);
}
}  // namespace

std::optional<float> parseFloat32(std::string_view text) { return parseFloat<float>(text); }
std::optional<double> parseFloat64(std::string_view text) { return parseFloat<double>(text); }

void appendFloat32(std::string &out, float v) { appendNumber(out, v); }
void appendFloat64(std::string &out, double v) { appendNumber(out, v); }
void appendInt64(std::string &out, int64_t v) { appendNumber(out, v); }
void appendUInt64(std::string &out, uint64_t v) { appendNumber(out, v); }

// Values are copied out with memcpy because `p` may point at any byte of a frame, where a direct
// wider read could be misaligned. Strings and unknown codes append nothing.
void appendValue(std::string &out, const uint8_t *p, int32_t code) {
  switch (code) {
    case QL_SN_DTYPE_INT8: appendInt64(out, static_cast<int8_t>(p[0])); return;
    case QL_SN_DTYPE_UINT8: appendUInt64(out, p[0]); return;
    case QL_SN_DTYPE_INT16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      appendInt64(out, v);
      return;
    }
    case QL_SN_DTYPE_UINT16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      appendUInt64(out, v);
      return;
    }
    case QL_SN_DTYPE_INT32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      appendInt64(out, v);
      return;
    }
    case QL_SN_DTYPE_UINT32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      appendUInt64(out, v);
      return;
    }
    case QL_SN_DTYPE_INT48:
    case QL_SN_DTYPE_UINT48: {
      // Only six bytes are copied, so the upper two must be zero beforehand.
      uint64_t v = 0;
      std::memcpy(&v, p, 6);
      // Extends the sign from bit 47 to the upper 16 bits: six bytes of FF read as
      // 0x0000FFFFFFFFFFFF, become all ones and print as -1. The unsigned type keeps them as
      // 281474976710655.
      if (code == QL_SN_DTYPE_INT48 && (v & (uint64_t{1} << 47)) != 0) v |= ~((uint64_t{1} << 48) - 1);
      if (code == QL_SN_DTYPE_INT48)
        appendInt64(out, static_cast<int64_t>(v));
      else
        appendUInt64(out, v);
      return;
    }
    case QL_SN_DTYPE_INT64: {
      int64_t v;
      std::memcpy(&v, p, 8);
      appendInt64(out, v);
      return;
    }
    case QL_SN_DTYPE_UINT64: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      appendUInt64(out, v);
      return;
    }
    case QL_SN_DTYPE_FLOAT32: {
      float v;
      std::memcpy(&v, p, 4);
      appendFloat32(out, v);
      return;
    }
    case QL_SN_DTYPE_FLOAT64: {
      double v;
      std::memcpy(&v, p, 8);
      appendFloat64(out, v);
      return;
    }
    default: return;
  }
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
    // compare as negative. Those bytes pass unchanged, so UTF-8 text stays readable.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char esc[8];
      // A newline becomes \x0A. A backslash already in the text is not escaped, so the result is
      // for reading and not for converting back.
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string shellJoin(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    if (!out.empty()) out += ' ';
    // Only words made wholly of these characters go unquoted. An empty word is quoted as ''
    // because it would otherwise vanish from the line.
    const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                          "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (const char c : w) {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds both come from this one reading, so they cannot disagree:
  // 1714566896789 splits into 1714566896 and 789.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[96];
  // tm counts years from 1900 and months from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

}  // namespace qlsn::tool
