// Decimal text of frame values written straight into a character buffer:
// the same text as appendValue (integers in plain decimal, floats as the
// shortest text that reads back to the same value), without a string or a
// switch per value. The caller provides room for maxTextSize(code) bytes.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

#include "QuelvorSN.h"

namespace qlsn::tool::text {

// "00" "01" ... "99": two digits at a time.
inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of v (1 for 0).
inline int digitCount(uint32_t v) {
  static constexpr uint32_t kBelow[10] = {0,      10,      100,      1000,      10000,
                                          100000, 1000000, 10000000, 100000000, 1000000000};
  // floor(log10(2) * bit length) is the digit count or one less.
  const int bits = 32 - __builtin_clz(v | 1);
  const int t = (bits * 1233) >> 12;
  return t + (v >= kBelow[t] ? 1 : 0);
}

// The digits of v end at `end`, written backwards two at a time.
inline void writeDigitsBackwards(char *end, uint32_t v) {
  while (v >= 100) {
    const uint32_t r = v % 100;
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    std::memcpy(end - 2, kDigitPairs + 2 * v, 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

inline char *writeUInt32(char *p, uint32_t v) {
  char *end = p + digitCount(v);
  writeDigitsBackwards(end, v);
  return end;
}

inline char *writeInt32(char *p, int32_t v) {
  // The magnitude of INT32_MIN fits an unsigned 32-bit value.
  uint32_t u = static_cast<uint32_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0u - u;
  }
  return writeUInt32(p, u);
}

inline char *writeUInt64(char *p, uint64_t v) {
  if (v <= UINT32_MAX) return writeUInt32(p, static_cast<uint32_t>(v));
  // Eight digits at a time below the top part, which has at most twelve.
  constexpr uint64_t kEight = 100000000;
  const uint64_t top = v / kEight;
  const auto low = static_cast<uint32_t>(v % kEight);
  if (top <= UINT32_MAX) {
    p = writeUInt32(p, static_cast<uint32_t>(top));
  } else {
    // v >= 2^32 * 10^8: the top part is itself split once more.
    p = writeUInt32(p, static_cast<uint32_t>(top / kEight));
    const auto mid = static_cast<uint32_t>(top % kEight);
    std::memset(p, '0', 8);
    writeDigitsBackwards(p + 8, mid);
    p += 8;
  }
  std::memset(p, '0', 8);
  writeDigitsBackwards(p + 8, low);
  return p + 8;
}

inline char *writeInt64(char *p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  return writeUInt64(p, u);
}

// The value of data type T stored little-endian at `value`, as text at p.
template <int32_t Code>
char *writeValue(char *p, const uint8_t *value);

template <typename T>
inline T load(const uint8_t *value) {
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

template <>
inline char *writeValue<QL_SN_DTYPE_INT8>(char *p, const uint8_t *value) {
  return writeInt32(p, static_cast<int8_t>(value[0]));
}
template <>
inline char *writeValue<QL_SN_DTYPE_UINT8>(char *p, const uint8_t *value) {
  return writeUInt32(p, value[0]);
}
template <>
inline char *writeValue<QL_SN_DTYPE_INT16>(char *p, const uint8_t *value) {
  return writeInt32(p, load<int16_t>(value));
}
template <>
inline char *writeValue<QL_SN_DTYPE_UINT16>(char *p, const uint8_t *value) {
  return writeUInt32(p, load<uint16_t>(value));
}
template <>
inline char *writeValue<QL_SN_DTYPE_INT32>(char *p, const uint8_t *value) {
  return writeInt32(p, load<int32_t>(value));
}
template <>
inline char *writeValue<QL_SN_DTYPE_UINT32>(char *p, const uint8_t *value) {
  return writeUInt32(p, load<uint32_t>(value));
}
template <>
inline char *writeValue<QL_SN_DTYPE_INT48>(char *p, const uint8_t *value) {
  uint64_t v = 0;
  std::memcpy(&v, value, 6);
  // Sign extension from bit 47.
  return writeInt64(p, static_cast<int64_t>(v << 16) >> 16);
}
template <>
inline char *writeValue<QL_SN_DTYPE_UINT48>(char *p, const uint8_t *value) {
  uint64_t v = 0;
  std::memcpy(&v, value, 6);
  return writeUInt64(p, v);
}
template <>
inline char *writeValue<QL_SN_DTYPE_INT64>(char *p, const uint8_t *value) {
  return writeInt64(p, load<int64_t>(value));
}
template <>
inline char *writeValue<QL_SN_DTYPE_UINT64>(char *p, const uint8_t *value) {
  return writeUInt64(p, load<uint64_t>(value));
}
// Floats: the standard library's shortest round-trip text.
template <>
inline char *writeValue<QL_SN_DTYPE_FLOAT32>(char *p, const uint8_t *value) {
  return std::to_chars(p, p + 32, load<float>(value)).ptr;
}
template <>
inline char *writeValue<QL_SN_DTYPE_FLOAT64>(char *p, const uint8_t *value) {
  return std::to_chars(p, p + 32, load<double>(value)).ptr;
}

// Room one value's text may take: "-9223372036854775808" is 20 bytes, the
// longest shortest float text ("-2.2250738585072014e-308") 24.
inline constexpr size_t kMaxValueText = 32;

}  // namespace qlsn::tool::text
