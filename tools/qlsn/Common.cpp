#include "Common.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "QuelvorSN.h"
#include "QuelvorSNResult.h"

namespace qlsn::tool {

static_assert(std::endian::native == std::endian::little,
              "frame buffers hold little-endian values, read here in place");

std::string resultText(uint32_t rc) {
  char text[96];
  if (const char *name = QL_SN_ResultName(rc))
    std::snprintf(text, sizeof text, "%s (0x%04X)", name, static_cast<unsigned>(rc));
  else
    std::snprintf(text, sizeof text, "device status 0x%04X", static_cast<unsigned>(rc));
  return text;
}

void check(uint32_t rc, const std::string &what) {
  if (rc != QL_SN_OK) throw Failure(what + ": " + resultText(rc));
}

std::string CommonOptions::openOptions() const {
  std::string text;
  for (const auto &line : options) {
    text += line;
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  if (crc) text += "enable-crc-check\n";
  return text;
}

OpenDevice::OpenDevice(const std::string &locator, const CommonOptions &common) : locator_(locator) {
  const std::string options = common.openOptions();
  check(QL_SN_Open(&handle_, locator.c_str(), options.empty() ? nullptr : options.c_str()),
        "cannot open " + locator);
  open_ = true;
}

OpenDevice::~OpenDevice() {
  if (open_) QL_SN_Close(handle_);
}

void OpenDevice::close() {
  if (!open_) return;
  open_ = false;
  check(QL_SN_Close(handle_), "cannot close " + locator_);
}

int32_t OpenDevice::readI32(uint32_t key, const std::string &what) const {
  int32_t value = 0;
  uint32_t count = 1;
  check(QL_SN_GetProperty_i32(handle_, key, &value, &count), what);
  if (count != 1) throw Failure(what + ": " + resultText(QL_SN_ERROR_PROTOCOL));
  return value;
}

uint32_t OpenDevice::channelCount() const {
  const int32_t n = readI32(QL_SN_EPK(0x0011, 0xFF, 0xFF), "cannot read the channel count");
  if (n < 1 || n > 255) throw Failure("the device reports " + std::to_string(n) + " channels");
  return static_cast<uint32_t>(n);
}

uint32_t OpenDevice::sourceCount(uint32_t channel) const {
  const int32_t n = readI32(QL_SN_EPK(0x1001, channel, 0xFF),
                            "cannot read the source count of channel " + std::to_string(channel));
  if (n < 1 || n > 255)
    throw Failure("the device reports " + std::to_string(n) + " sources on channel " + std::to_string(channel));
  return static_cast<uint32_t>(n);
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

std::optional<uint64_t> parseHex(std::string_view text, size_t maxDigits) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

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
  if (text.find(':') == std::string::npos) {
    const auto key = parseHex(text, 8);
    if (!key) throw bad("expected a hexadecimal key such as 0x0011FFFF, or code:index:subindex");
    return static_cast<uint32_t>(*key);
  }
  const auto parts = split(text, ':');
  if (parts.size() != 3) throw bad("expected code:index:subindex, for example 0x2002:0:1");
  const auto code = parseHex(parts[0], 4);
  if (!code) throw bad("the code is one to four hexadecimal digits");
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

std::pair<uint32_t, uint32_t> parseSourcePair(const std::string &text, const std::string &what) {
  const auto parts = split(text, ':');
  std::optional<int64_t> ch, src;
  if (parts.size() == 2) {
    ch = parseInteger(parts[0], 0, 255);
    src = parseInteger(parts[1], 0, 255);
  }
  if (!ch || !src)
    throw UsageError(what + " '" + printable(text) + "': expected CHANNEL:SOURCE, two numbers 0..255");
  return {static_cast<uint32_t>(*ch), static_cast<uint32_t>(*src)};
}

namespace {
struct TypeEntry {
  int32_t code;
  const char *name;
  uint32_t size;
};
constexpr TypeEntry kTypes[] = {
    {QL_SN_DTYPE_INT8, "int8", 1},       {QL_SN_DTYPE_UINT8, "uint8", 1},     {QL_SN_DTYPE_INT16, "int16", 2},
    {QL_SN_DTYPE_UINT16, "uint16", 2},   {QL_SN_DTYPE_INT32, "int32", 4},     {QL_SN_DTYPE_UINT32, "uint32", 4},
    {QL_SN_DTYPE_INT48, "int48", 6},     {QL_SN_DTYPE_UINT48, "uint48", 6},   {QL_SN_DTYPE_INT64, "int64", 8},
    {QL_SN_DTYPE_UINT64, "uint64", 8},   {QL_SN_DTYPE_FLOAT32, "float32", 4}, {QL_SN_DTYPE_FLOAT64, "float64", 8},
    {QL_SN_DTYPE_STRING, "string", 0},
};
const TypeEntry *findType(int32_t code) {
  for (const auto &t : kTypes)
    if (t.code == code) return &t;
  return nullptr;
}
}  // namespace

const char *typeName(int32_t code) {
  const TypeEntry *t = findType(code);
  return t ? t->name : nullptr;
}

std::string typeText(int32_t code) {
  const char *name = typeName(code);
  return name ? std::string(name) : "type " + std::to_string(code);
}

uint32_t typeSize(int32_t code) {
  const TypeEntry *t = findType(code);
  return t ? t->size : 0;
}

std::optional<int32_t> parseTypeName(const std::string &text) {
  for (const auto &t : kTypes)
    if (text == t.name) return t.code;
  if (const auto n = parseInteger(text, 0, 255)) return static_cast<int32_t>(*n);
  return std::nullopt;
}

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
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  int64_t value = 0;
  if (negative) {
    if (magnitude > kMinMagnitude) return std::nullopt;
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
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

template <typename T>
void appendNumber(std::string &out, T v) {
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
      uint64_t v = 0;
      std::memcpy(&v, p, 6);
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
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qlsn::tool
