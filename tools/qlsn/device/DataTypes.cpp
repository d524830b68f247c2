/*
 * Translates between the library's data type codes, their names and sizes, and turns a stored
 * value into text. Names and sizes come from the library's own lookups, while appendValue()
 * decodes the bytes itself, copying them into a variable of the matching type before formatting.
 * The copies make no demand on the alignment of the source bytes.
 */
#include "device/DataTypes.h"

#include <bit>
#include <cstring>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Parse.h"
#include "base/Text.h"

namespace qlsn::tool {

static_assert(std::endian::native == std::endian::little,
              "frame buffers hold little-endian values, read here in place");

std::string typeText(int32_t code) {
  const char *name = QL_SN_DataTypeName(code);
  return name ? std::string(name) : "type " + std::to_string(code);
}

uint32_t typeSize(int32_t code) { return QL_SN_DataTypeSize(code); }

// Names are tried first, then a plain number 0..255. A number is accepted even if the library has
// no name for it; typeText() then shows it as "type N".
std::optional<int32_t> parseTypeName(const std::string &text) {
  for (int32_t code = 0; code <= QL_SN_DTYPE_STRING; ++code)
    if (const char *name = QL_SN_DataTypeName(code); name && text == name) return code;
  if (const auto n = parseInteger(text, 0, 255)) return static_cast<int32_t>(*n);
  return std::nullopt;
}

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
      // Six bytes fill the low 48 bits, so a negative value needs its sign carried upward:
      // 0xFFFFFFFFFFFE has bit 47 set, becomes 0xFFFFFFFFFFFFFFFE and prints as -2.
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
    // Strings and unknown codes append nothing.
    default: return;
  }
}

}  // namespace qlsn::tool
