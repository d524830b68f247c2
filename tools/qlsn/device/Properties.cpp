/*
 * Converts property keys and values between command-line text and the library's typed calls. A key
 * is parsed into one 32-bit number and a type name into a ValueType, which then selects the
 * library call in readProperty() and writeProperty(). Values to write are parsed and range-checked
 * by parsePropertyValue() beforehand, so bad text is a usage error before the device is touched.
 * Both device calls return the library's result code and leave reporting to the caller.
 */
#include "device/Properties.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Failure.h"
#include "base/Parse.h"
#include "base/Text.h"

namespace qlsn::tool {

ValueType parseValueType(const std::string &name) {
  if (name == "i32") return ValueType::I32;
  if (name == "i64") return ValueType::I64;
  if (name == "f32") return ValueType::F32;
  if (name == "f64") return ValueType::F64;
  if (name == "s") return ValueType::String;
  throw UsageError("unknown value type '" + name + "' (i32, i64, f32, f64 or s)");
}

// Without a colon the text is the entire key, so "0x2002" means key 0x00002002, whose code is 0;
// to name code 0x2002 takes the three-part form, as in "0x2002:0:1".
uint32_t parseKey(const std::string &text) {
  const auto bad = [&](const char *why) {
    return UsageError("bad key '" + printable(text) + "': " + why);
  };
  // The code is always read as hexadecimal, with or without parts; index and sub-index must fit
  // one byte each.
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

std::string keyWithName(uint32_t key) {
  // The library names properties by code alone, which is the upper half of the key, so index and
  // sub-index do not affect the name.
  const char *name = QL_SN_PropertyName(key >> 16);
  return name ? keyText(key) + " (" + name + ")" : keyText(key);
}

// The library's two property lists expand into one case per entry, so a new entry there is covered
// without a change here. A code found in both lists would not compile, as case labels must differ.
// Unknown codes give a null pointer, which the caller has to test for.
const char *propertyAccess(uint32_t code) {
  switch (code) {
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

const char *valueTypeName(ValueType type) {
  switch (type) {
    case ValueType::I32: return "i32";
    case ValueType::I64: return "i64";
    case ValueType::F32: return "f32";
    case ValueType::F64: return "f64";
    case ValueType::String: return "s";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

namespace {

// The largest number of values one property read may return: the value
// count travels as an unsigned 16-bit number.
constexpr uint32_t kMaxValues = 65535;

// A string array arrives as one block of strings separated by NUL bytes;
// the device's empty string comes as one NUL byte alone.
std::vector<std::string> stringValues(const char *value, uint32_t length) {
  std::vector<std::string> out;
  // Without this, the lone NUL would split into two empty strings; with length 0 the loop yields a
  // single empty one.
  if (length == 1 && value[0] == '\0') length = 0;
  std::string_view rest(value, length);
  for (;;) {
    // "a", NUL, "b" gives "a" and "b". With no NUL left, substr() takes the rest and the loop
    // ends, so the result always holds at least one string.
    const size_t nul = rest.find('\0');
    out.push_back(printable(rest.substr(0, nul)));
    if (nul == std::string_view::npos) return out;
    rest.remove_prefix(nul + 1);
  }
}

}  // namespace

// Numbers are appended to `values`, whereas a string read replaces its contents. On an error the
// code is returned and `values` is left as it was.
uint32_t readProperty(uint32_t handle, uint32_t key, ValueType type, std::vector<std::string> &values) {
  // Tells the library how much room there is and comes back as the number of values delivered.
  // Each numeric buffer has this full size, up to 524280 bytes for the 64-bit types, and so lives
  // on the heap.
  uint32_t count = kMaxValues;
  uint32_t rc = QL_SN_OK;
  switch (type) {
    case ValueType::I32: {
      std::vector<int32_t> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_i32(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) values.push_back(std::to_string(v[i]));
      return rc;
    }
    case ValueType::I64: {
      std::vector<int64_t> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_i64(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) values.push_back(std::to_string(v[i]));
      return rc;
    }
    case ValueType::F32: {
      std::vector<float> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_f32(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) {
        std::string s;
        appendFloat32(s, v[i]);
        values.push_back(s);
      }
      return rc;
    }
    case ValueType::F64: {
      std::vector<double> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_f64(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) {
        std::string s;
        appendFloat64(s, v[i]);
        values.push_back(s);
      }
      return rc;
    }
    case ValueType::String: {
      char value[64] = {};
      uint32_t size = sizeof value;
      if ((rc = QL_SN_GetProperty_s(handle, key, value, &size)) != QL_SN_OK) return rc;
      // The reported size is capped at 63, which keeps the view inside the buffer whatever the
      // library reports.
      values = stringValues(value, std::min<uint32_t>(size, sizeof value - 1));
      return rc;
    }
  }
  return rc;
}

// Fills only the field that belongs to the type; both integer types share `integer`. Thus
// "2147483648" is refused as i32 but accepted as i64. A string is taken as it is.
PropertyValue parsePropertyValue(ValueType type, const std::string &text) {
  const auto bad = [&](const char *expected) {
    return UsageError("bad value '" + printable(text) + "' for --type " + valueTypeName(type) + ": expected " +
                      expected);
  };
  PropertyValue v;
  v.type = type;
  switch (type) {
    case ValueType::I32: {
      const auto n = parseInteger(text, INT32_MIN, INT32_MAX);
      if (!n) throw bad("a signed 32-bit integer");
      v.integer = *n;
      break;
    }
    case ValueType::I64: {
      const auto n = parseInteger(text, INT64_MIN, INT64_MAX);
      if (!n) throw bad("a signed 64-bit integer");
      v.integer = *n;
      break;
    }
    case ValueType::F32: {
      const auto f = parseFloat32(text);
      if (!f) throw bad("a 32-bit floating-point number");
      v.f32 = *f;
      break;
    }
    case ValueType::F64: {
      const auto f = parseFloat64(text);
      if (!f) throw bad("a 64-bit floating-point number");
      v.f64 = *f;
      break;
    }
    case ValueType::String: v.text = text; break;
  }
  return v;
}

uint32_t writeProperty(uint32_t handle, uint32_t key, const PropertyValue &value) {
  switch (value.type) {
    // The narrowing loses nothing for a value from parsePropertyValue(), which has checked the
    // 32-bit range.
    case ValueType::I32: return QL_SN_SetProperty_i32(handle, key, static_cast<int32_t>(value.integer));
    case ValueType::I64: return QL_SN_SetProperty_i64(handle, key, value.integer);
    case ValueType::F32: return QL_SN_SetProperty_f32(handle, key, value.f32);
    case ValueType::F64: return QL_SN_SetProperty_f64(handle, key, value.f64);
    case ValueType::String: return QL_SN_SetProperty_s(handle, key, value.text.c_str());
  }
  // A type outside the enumeration is answered like a refused value, with nothing sent.
  return QL_SN_ERROR_INVALID_VALUE;
}

}  // namespace qlsn::tool
