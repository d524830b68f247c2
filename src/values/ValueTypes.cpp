#include "values/ValueTypes.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace qlsn {
namespace {

// Codes 0..18 are the only ones that can name a data type; everything outside
// that range is treated like the gaps inside it (4, 5, 8, 9, 12, 13).
constexpr int32_t kCodeCount = QL_SN_DTYPE_STRING + 1;

constexpr bool inCodeRange(int32_t code) { return code >= 0 && code < kCodeCount; }

constexpr uint32_t bit(int32_t code) { return uint32_t{1} << code; }

// For each native code, the delivery codes a caller may choose besides the
// native code itself.
constexpr std::array<uint32_t, kCodeCount> kDeliverableAs = [] {
  std::array<uint32_t, kCodeCount> masks{};
  const uint32_t to64 = bit(QL_SN_DTYPE_INT64) | bit(QL_SN_DTYPE_UINT64) | bit(QL_SN_DTYPE_FLOAT64);
  const uint32_t to32 = bit(QL_SN_DTYPE_INT32) | bit(QL_SN_DTYPE_UINT32) | bit(QL_SN_DTYPE_FLOAT32) | to64;
  const uint32_t to16 = bit(QL_SN_DTYPE_INT16) | bit(QL_SN_DTYPE_UINT16) | to32;
  masks[QL_SN_DTYPE_INT8] = to16;
  masks[QL_SN_DTYPE_UINT8] = to16;
  masks[QL_SN_DTYPE_INT16] = to32;
  masks[QL_SN_DTYPE_UINT16] = to32;
  masks[QL_SN_DTYPE_INT32] = bit(QL_SN_DTYPE_FLOAT32) | to64;
  masks[QL_SN_DTYPE_UINT32] = bit(QL_SN_DTYPE_FLOAT32) | to64;
  masks[QL_SN_DTYPE_INT48] = to64;
  masks[QL_SN_DTYPE_UINT48] = to64;
  masks[QL_SN_DTYPE_FLOAT32] = to64;
  return masks;
}();

template <typename T>
T loadLittleEndian(const uint8_t *p) {
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof value);
  } else {
    std::make_unsigned_t<T> bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
    value = static_cast<T>(bits);
  }
  return value;
}

// Frame buffers pack values of different sizes next to each other, so a
// destination is generally not aligned for its type.
template <typename T>
void store(void *destination, T value) {
  std::memcpy(destination, &value, sizeof value);
}

float float32Bits(RawValue value) { return std::bit_cast<float>(static_cast<uint32_t>(value)); }
double float64Bits(RawValue value) { return std::bit_cast<double>(value); }

// Truncation toward zero. A plain cast of NaN or of a value beyond the signed
// 64-bit range is undefined behaviour, so those give the smallest value.
int64_t truncateToInt64(double x) {
  if (x >= -0x1p63 && x < 0x1p63) return static_cast<int64_t>(x);
  return std::numeric_limits<int64_t>::min();
}

// The value as a signed 64-bit integer: integers widened by the signedness of
// their own code, 48- and 64-bit types as held, floats truncated; 0 for codes
// that carry no number.
int64_t asInt64(RawValue value, int32_t code) {
  switch (code) {
    case QL_SN_DTYPE_INT8:
      return static_cast<int8_t>(value);
    case QL_SN_DTYPE_UINT8:
      return static_cast<uint8_t>(value);
    case QL_SN_DTYPE_INT16:
      return static_cast<int16_t>(value);
    case QL_SN_DTYPE_UINT16:
      return static_cast<uint16_t>(value);
    case QL_SN_DTYPE_INT32:
      return static_cast<int32_t>(value);
    case QL_SN_DTYPE_UINT32:
      return static_cast<uint32_t>(value);
    case QL_SN_DTYPE_INT48:
    case QL_SN_DTYPE_UINT48:
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
      return static_cast<int64_t>(value);
    case QL_SN_DTYPE_FLOAT32:
      return truncateToInt64(float32Bits(value));
    case QL_SN_DTYPE_FLOAT64:
      return truncateToInt64(float64Bits(value));
    default:
      return 0;
  }
}

// The unscaled float64 of a source code accepted for float64 delivery. One
// definition serves the converters, scaleToFloat64 and toFloat64, so the
// three cannot disagree.
template <int32_t Code>
double plainFloat64(RawValue value) {
  if constexpr (Code == QL_SN_DTYPE_INT8) {
    return static_cast<int8_t>(value);
  } else if constexpr (Code == QL_SN_DTYPE_UINT8) {
    return static_cast<uint8_t>(value);
  } else if constexpr (Code == QL_SN_DTYPE_INT16) {
    return static_cast<int16_t>(value);
  } else if constexpr (Code == QL_SN_DTYPE_UINT16) {
    return static_cast<uint16_t>(value);
  } else if constexpr (Code == QL_SN_DTYPE_INT32) {
    return static_cast<int32_t>(value);
  } else if constexpr (Code == QL_SN_DTYPE_UINT32) {
    return static_cast<uint32_t>(value);
  } else if constexpr (Code == QL_SN_DTYPE_INT48 || Code == QL_SN_DTYPE_INT64) {
    return static_cast<double>(static_cast<int64_t>(value));
  } else if constexpr (Code == QL_SN_DTYPE_UINT48 || Code == QL_SN_DTYPE_UINT64) {
    return static_cast<double>(value);
  } else if constexpr (Code == QL_SN_DTYPE_FLOAT32) {
    return float32Bits(value);
  } else {
    static_assert(Code == QL_SN_DTYPE_FLOAT64, "no float64 rule for this code");
    return float64Bits(value);
  }
}

// --- Converters: one per rule, all with the Converter signature. ---

void convertNothing(void *, RawValue, float, double) {}

// Integer to integer: the source's low bits are widened by the source's own
// signedness, whatever the target's, then cut to the target's width.
template <typename Source, typename Target>
void integerToInteger(void *destination, RawValue value, float, double) {
  store(destination, static_cast<Target>(static_cast<Source>(value)));
}

void copy64(void *destination, RawValue value, float, double) { store(destination, value); }

// A 48-bit frame value is its low 6 bytes, in the same byte order as on the
// wire; there is no native type to hold it.
void copyLow48(void *destination, RawValue value, float, double) {
  auto *out = static_cast<uint8_t *>(destination);
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The multiplication is done in float32 on purpose: the float32 factor of a
// data source is meant for float32 delivery.
template <typename Source>
void integerToFloat32(void *destination, RawValue value, float factor32, double) {
  const float converted = static_cast<float>(static_cast<Source>(value));
  store(destination, converted * factor32);
}

void float32ToFloat32(void *destination, RawValue value, float factor32, double) {
  store(destination, float32Bits(value) * factor32);
}

// Both 64-bit integer targets receive the same bit pattern, so a NaN or an
// out-of-range value arrives as 0x8000000000000000 in either.
void float32ToInt64(void *destination, RawValue value, float, double) {
  store(destination, truncateToInt64(float32Bits(value)));
}

template <int32_t Source>
void toScaledFloat64(void *destination, RawValue value, float, double factor64) {
  store(destination, plainFloat64<Source>(value) * factor64);
}

using ConverterTable = std::array<std::array<Converter, kCodeCount>, kCodeCount>;

// kConverters[target][source]. Beyond the plain rules this fills four pairs
// that delivery-type selection allows: INT32 and UINT32 as FLOAT32 (converted
// to float32, times factor32 in float32), FLOAT32 as INT64 or UINT64
// (truncated toward zero like toInt64) and INT48 and UINT48 as themselves
// (the low 6 bytes). Without them a data source configured that way would
// stream nothing but stale buffer bytes.
constexpr ConverterTable kConverters = [] {
  ConverterTable table{};
  for (auto &row : table) row.fill(&convertNothing);

  table[QL_SN_DTYPE_INT8][QL_SN_DTYPE_INT8] = &integerToInteger<int8_t, int8_t>;
  table[QL_SN_DTYPE_UINT8][QL_SN_DTYPE_UINT8] = &integerToInteger<uint8_t, uint8_t>;

  table[QL_SN_DTYPE_INT16][QL_SN_DTYPE_INT8] = &integerToInteger<int8_t, int16_t>;
  table[QL_SN_DTYPE_INT16][QL_SN_DTYPE_UINT8] = &integerToInteger<uint8_t, int16_t>;
  table[QL_SN_DTYPE_INT16][QL_SN_DTYPE_INT16] = &integerToInteger<int16_t, int16_t>;

  table[QL_SN_DTYPE_UINT16][QL_SN_DTYPE_INT8] = &integerToInteger<int8_t, uint16_t>;
  table[QL_SN_DTYPE_UINT16][QL_SN_DTYPE_UINT8] = &integerToInteger<uint8_t, uint16_t>;
  table[QL_SN_DTYPE_UINT16][QL_SN_DTYPE_UINT16] = &integerToInteger<uint16_t, uint16_t>;

  table[QL_SN_DTYPE_INT32][QL_SN_DTYPE_INT8] = &integerToInteger<int8_t, int32_t>;
  table[QL_SN_DTYPE_INT32][QL_SN_DTYPE_UINT8] = &integerToInteger<uint8_t, int32_t>;
  table[QL_SN_DTYPE_INT32][QL_SN_DTYPE_INT16] = &integerToInteger<int16_t, int32_t>;
  table[QL_SN_DTYPE_INT32][QL_SN_DTYPE_UINT16] = &integerToInteger<uint16_t, int32_t>;
  table[QL_SN_DTYPE_INT32][QL_SN_DTYPE_INT32] = &integerToInteger<int32_t, int32_t>;

  table[QL_SN_DTYPE_UINT32][QL_SN_DTYPE_INT8] = &integerToInteger<int8_t, uint32_t>;
  table[QL_SN_DTYPE_UINT32][QL_SN_DTYPE_UINT8] = &integerToInteger<uint8_t, uint32_t>;
  table[QL_SN_DTYPE_UINT32][QL_SN_DTYPE_INT16] = &integerToInteger<int16_t, uint32_t>;
  table[QL_SN_DTYPE_UINT32][QL_SN_DTYPE_UINT16] = &integerToInteger<uint16_t, uint32_t>;
  table[QL_SN_DTYPE_UINT32][QL_SN_DTYPE_UINT32] = &integerToInteger<uint32_t, uint32_t>;

  for (const int32_t target : {int32_t{QL_SN_DTYPE_INT64}, int32_t{QL_SN_DTYPE_UINT64}}) {
    table[target][QL_SN_DTYPE_INT8] = &integerToInteger<int8_t, uint64_t>;
    table[target][QL_SN_DTYPE_UINT8] = &integerToInteger<uint8_t, uint64_t>;
    table[target][QL_SN_DTYPE_INT16] = &integerToInteger<int16_t, uint64_t>;
    table[target][QL_SN_DTYPE_UINT16] = &integerToInteger<uint16_t, uint64_t>;
    table[target][QL_SN_DTYPE_INT32] = &integerToInteger<int32_t, uint64_t>;
    table[target][QL_SN_DTYPE_UINT32] = &integerToInteger<uint32_t, uint64_t>;
    table[target][QL_SN_DTYPE_INT48] = &copy64;
    table[target][QL_SN_DTYPE_UINT48] = &copy64;
    table[target][QL_SN_DTYPE_INT64] = &copy64;
    table[target][QL_SN_DTYPE_UINT64] = &copy64;
    table[target][QL_SN_DTYPE_FLOAT32] = &float32ToInt64;
  }

  table[QL_SN_DTYPE_INT48][QL_SN_DTYPE_INT48] = &copyLow48;
  table[QL_SN_DTYPE_UINT48][QL_SN_DTYPE_UINT48] = &copyLow48;

  table[QL_SN_DTYPE_FLOAT32][QL_SN_DTYPE_INT8] = &integerToFloat32<int8_t>;
  table[QL_SN_DTYPE_FLOAT32][QL_SN_DTYPE_UINT8] = &integerToFloat32<uint8_t>;
  table[QL_SN_DTYPE_FLOAT32][QL_SN_DTYPE_INT16] = &integerToFloat32<int16_t>;
  table[QL_SN_DTYPE_FLOAT32][QL_SN_DTYPE_UINT16] = &integerToFloat32<uint16_t>;
  table[QL_SN_DTYPE_FLOAT32][QL_SN_DTYPE_INT32] = &integerToFloat32<int32_t>;
  table[QL_SN_DTYPE_FLOAT32][QL_SN_DTYPE_UINT32] = &integerToFloat32<uint32_t>;
  table[QL_SN_DTYPE_FLOAT32][QL_SN_DTYPE_FLOAT32] = &float32ToFloat32;

  // Exactly the sources scaleToFloat64 accepts.
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_INT8] = &toScaledFloat64<QL_SN_DTYPE_INT8>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_UINT8] = &toScaledFloat64<QL_SN_DTYPE_UINT8>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_INT16] = &toScaledFloat64<QL_SN_DTYPE_INT16>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_UINT16] = &toScaledFloat64<QL_SN_DTYPE_UINT16>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_INT32] = &toScaledFloat64<QL_SN_DTYPE_INT32>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_UINT32] = &toScaledFloat64<QL_SN_DTYPE_UINT32>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_INT48] = &toScaledFloat64<QL_SN_DTYPE_INT48>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_UINT48] = &toScaledFloat64<QL_SN_DTYPE_UINT48>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_FLOAT32] = &toScaledFloat64<QL_SN_DTYPE_FLOAT32>;
  table[QL_SN_DTYPE_FLOAT64][QL_SN_DTYPE_FLOAT64] = &toScaledFloat64<QL_SN_DTYPE_FLOAT64>;
  return table;
}();

}  // namespace

RawValue readRaw(const uint8_t *p, int32_t code) {
  if (p == nullptr) return 0;
  switch (code) {
    case QL_SN_DTYPE_INT8:
    case QL_SN_DTYPE_UINT8:
      return p[0];
    case QL_SN_DTYPE_INT16:
    case QL_SN_DTYPE_UINT16:
      return loadLittleEndian<uint16_t>(p);
    case QL_SN_DTYPE_INT32:
    case QL_SN_DTYPE_UINT32:
    case QL_SN_DTYPE_FLOAT32:
      return loadLittleEndian<uint32_t>(p);
    case QL_SN_DTYPE_INT48: {
      const RawValue low48 = loadLittleEndian<uint32_t>(p) | RawValue{loadLittleEndian<uint16_t>(p + 4)} << 32;
      // Shift bit 47 up to bit 63, then back with an arithmetic shift.
      return static_cast<RawValue>(static_cast<int64_t>(low48 << 16) >> 16);
    }
    case QL_SN_DTYPE_UINT48:
      return loadLittleEndian<uint32_t>(p) | RawValue{loadLittleEndian<uint16_t>(p + 4)} << 32;
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
    case QL_SN_DTYPE_FLOAT64:
      return loadLittleEndian<uint64_t>(p);
    default:
      return 0;
  }
}

bool isConvertible(int32_t nativeCode, int32_t requestedCode) {
  if (nativeCode == requestedCode) return true;
  if (!inCodeRange(nativeCode) || !inCodeRange(requestedCode)) return false;
  return (kDeliverableAs[nativeCode] & bit(requestedCode)) != 0;
}

Converter converterFor(int32_t targetCode, int32_t sourceCode) {
  if (!inCodeRange(targetCode) || !inCodeRange(sourceCode)) return &convertNothing;
  return kConverters[targetCode][sourceCode];
}

bool hasConversionRule(int32_t targetCode, int32_t sourceCode) {
  return converterFor(targetCode, sourceCode) != &convertNothing;
}

uint32_t convertValue(void *destination, int32_t targetCode, RawValue value, int32_t sourceCode, float factor32,
                      double factor64) {
  const Converter convert = converterFor(targetCode, sourceCode);
  if (destination == nullptr || convert == &convertNothing) return QL_SN_ERROR_OTHER;
  convert(destination, value, factor32, factor64);
  return QL_SN_OK;
}

bool scaleToFloat64(double *destination, RawValue value, int32_t sourceCode, double factor64) {
  const Converter convert = converterFor(QL_SN_DTYPE_FLOAT64, sourceCode);
  if (destination == nullptr || convert == &convertNothing) return false;
  convert(destination, value, 0.0f, factor64);
  return true;
}

RawValue extendCounter16(uint16_t low16, RawValue previous, int32_t code) {
  if (dataTypeSize(code) == 0) return previous;

  const int64_t p = asInt64(previous, code);
  int32_t d = int32_t{low16} - int32_t{static_cast<uint16_t>(p)};
  if (d > 32767) {
    d -= 65536;
  } else if (d < -32768) {
    d += 65536;
  }
  // Unsigned arithmetic: the sum wraps instead of overflowing.
  const uint64_t r = static_cast<uint64_t>(p) + static_cast<uint64_t>(int64_t{d});

  switch (code) {
    case QL_SN_DTYPE_INT8:
    case QL_SN_DTYPE_UINT8:
      return (previous & ~RawValue{0xFF}) | (r & 0xFF);
    case QL_SN_DTYPE_INT16:
    case QL_SN_DTYPE_UINT16:
      return (previous & ~RawValue{0xFFFF}) | (r & 0xFFFF);
    case QL_SN_DTYPE_INT32:
    case QL_SN_DTYPE_UINT32:
      return (previous & ~RawValue{0xFFFFFFFF}) | (r & 0xFFFFFFFF);
    // A 48-bit counter that runs past its range wraps at 48 bits as the
    // device's own does; the result is held sign- or zero-extended like every
    // other 48-bit value, so later widening conversions stay correct.
    case QL_SN_DTYPE_INT48:
      return static_cast<RawValue>(static_cast<int64_t>(r << 16) >> 16);
    case QL_SN_DTYPE_UINT48:
      return r & 0xFFFFFFFFFFFF;
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
      return r;
    case QL_SN_DTYPE_FLOAT32: {
      const float f = static_cast<float>(static_cast<int64_t>(r));
      return (previous & ~RawValue{0xFFFFFFFF}) | std::bit_cast<uint32_t>(f);
    }
    case QL_SN_DTYPE_FLOAT64:
      return std::bit_cast<uint64_t>(static_cast<double>(static_cast<int64_t>(r)));
    default:
      return previous;
  }
}

int64_t toInt64(RawValue value, int32_t code) { return asInt64(value, code); }

double toFloat64(RawValue value, int32_t code) {
  switch (code) {
    case QL_SN_DTYPE_INT8:
      return plainFloat64<QL_SN_DTYPE_INT8>(value);
    case QL_SN_DTYPE_UINT8:
      return plainFloat64<QL_SN_DTYPE_UINT8>(value);
    case QL_SN_DTYPE_INT16:
      return plainFloat64<QL_SN_DTYPE_INT16>(value);
    case QL_SN_DTYPE_UINT16:
      return plainFloat64<QL_SN_DTYPE_UINT16>(value);
    case QL_SN_DTYPE_INT32:
      return plainFloat64<QL_SN_DTYPE_INT32>(value);
    case QL_SN_DTYPE_UINT32:
      return plainFloat64<QL_SN_DTYPE_UINT32>(value);
    case QL_SN_DTYPE_INT48:
      return plainFloat64<QL_SN_DTYPE_INT48>(value);
    case QL_SN_DTYPE_UINT48:
      return plainFloat64<QL_SN_DTYPE_UINT48>(value);
    case QL_SN_DTYPE_INT64:
      return plainFloat64<QL_SN_DTYPE_INT64>(value);
    case QL_SN_DTYPE_UINT64:
      return plainFloat64<QL_SN_DTYPE_UINT64>(value);
    case QL_SN_DTYPE_FLOAT32:
      return plainFloat64<QL_SN_DTYPE_FLOAT32>(value);
    case QL_SN_DTYPE_FLOAT64:
      return plainFloat64<QL_SN_DTYPE_FLOAT64>(value);
    default:
      return 0.0;
  }
}

}  // namespace qlsn
