// Data type sizes, wire reads, the delivery-type rule and the value
// conversions. Expected results are written out as data so that a wrong
// width, signedness or byte order shows up as a mismatching row.
#include "values/ValueTypes.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qlsn {
namespace {

// Short names for the type codes so that the tables below read as rows of data. Their numeric
// values are not contiguous: the tests use 4, 5, 8, 9, 12 and 13 as codes that name no type. STR
// is a known code too, yet it has no fixed size, so it sits among the codes for which reads give 0
// and conversions are refused.
constexpr int32_t I8 = QL_SN_DTYPE_INT8;
constexpr int32_t U8 = QL_SN_DTYPE_UINT8;
constexpr int32_t I16 = QL_SN_DTYPE_INT16;
constexpr int32_t U16 = QL_SN_DTYPE_UINT16;
constexpr int32_t I32 = QL_SN_DTYPE_INT32;
constexpr int32_t U32 = QL_SN_DTYPE_UINT32;
constexpr int32_t I48 = QL_SN_DTYPE_INT48;
constexpr int32_t U48 = QL_SN_DTYPE_UINT48;
constexpr int32_t I64 = QL_SN_DTYPE_INT64;
constexpr int32_t U64 = QL_SN_DTYPE_UINT64;
constexpr int32_t F32 = QL_SN_DTYPE_FLOAT32;
constexpr int32_t F64 = QL_SN_DTYPE_FLOAT64;
constexpr int32_t STR = QL_SN_DTYPE_STRING;

// The return code expected from convertValue when a pair has no rule or the destination is null.
// Success is 0.
constexpr uint32_t kNoRule = 0x7FFF;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// The same bit pattern as kInt64Min, in unsigned form for the raw-byte columns. Float sources that
// are NaN or beyond the int64 range must produce it, for U64 targets as well as I64 ones.
constexpr uint64_t kInt64MinBits = 0x8000000000000000ull;

// Passes through uint32_t, so the upper half of the RawValue is zero: bitsOf(2.5f) is 0x40200000.
// The literal's suffix picks the overload, so dropping the f from a float row would silently store
// a double's bit pattern instead.
RawValue bitsOf(float f) { return std::bit_cast<uint32_t>(f); }
RawValue bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

std::string codeText(int32_t code) { return "code " + std::to_string(code); }

// Codes just outside 0..18 and a few far away, for the "not a type" paths.
const std::vector<int32_t> kCodesToSweep = [] {
  std::vector<int32_t> codes;
  // Both ends are included, which gives 22 codes and therefore 484 pairs in the tests that nest
  // two sweeps.
  for (int32_t c = -1; c <= 20; ++c) codes.push_back(c);
  return codes;
}();

TEST(ValueTypesTest, DataTypeSizeOfEveryCode) {
  // Only codes with a fixed size are listed. A code missing here, STR included, is expected to
  // report 0, so a new sized type must be added or the sweep below fails.
  const std::map<int32_t, uint32_t> sized = {{I8, 1},  {U8, 1},  {I16, 2}, {U16, 2}, {I32, 4}, {U32, 4},
                                             {I48, 6}, {U48, 6}, {I64, 8}, {U64, 8}, {F32, 4}, {F64, 8}};
  for (int32_t code = 0; code <= 255; ++code) {
    const auto it = sized.find(code);
    EXPECT_EQ(dataTypeSize(code), it == sized.end() ? 0u : it->second) << codeText(code);
  }
  // Values outside one byte, which would pass for small codes if the argument were narrowed: 256
  // would become 0 and -255 would become 1.
  for (const int32_t code : {-1, -255, std::numeric_limits<int32_t>::min(), 256, 0x10000,
                             std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(dataTypeSize(code), 0u) << codeText(code);
  }
}

struct ReadRawRow {
  int32_t code;
  std::vector<uint8_t> bytes;  // exactly dataTypeSize(code) bytes
  // Types narrower than 48 bits are expected zero-extended even when signed, so the I8 byte 0x80
  // reads as 0x80 and not as -128. Their sign is applied later, by the conversions.
  RawValue expected;
};

// The I48 and U48 rows share the same bytes to separate the two extensions. Bytes 00 00 00 00 00
// 80 must give 0xFFFF800000000000 for I48 and 0x0000800000000000 for U48; I48 with a clear top
// bit, as in 0x7FFFFFFFFFFF, stays as it is.
TEST(ValueTypesTest, ReadRawIsLittleEndianAndExtends48BitBySignedness) {
  const std::vector<ReadRawRow> rows = {
      {I8, {0x80}, 0x80},
      {U8, {0xFF}, 0xFF},
      {I16, {0x34, 0x12}, 0x1234},
      {U16, {0x00, 0x80}, 0x8000},
      {I32, {0x01, 0x02, 0x03, 0x04}, 0x04030201},
      {U32, {0xFE, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFE},
      {F32, {0x00, 0x00, 0x20, 0x40}, bitsOf(2.5f)},
      {I48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, static_cast<RawValue>(int64_t{-1})},
      {U48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (RawValue{1} << 48) - 1},
      {I48, {0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, static_cast<RawValue>(-(int64_t{1} << 47))},
      {U48, {0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, RawValue{1} << 47},
      {I48, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x060504030201},
      {U48, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x060504030201},
      {I48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0x7FFFFFFFFFFF},
      {I64, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88}, 0x8807060504030201},
      {U64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ~RawValue{0}},
      {F64, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}, bitsOf(1.5)},
  };
  for (const ReadRawRow &row : rows) {
    // Guards the table itself: with a row of the wrong length the exactly sized block below would
    // no longer mark where the read has to stop. ASSERT ends the test before such a read takes
    // place.
    ASSERT_EQ(row.bytes.size(), dataTypeSize(row.code)) << codeText(row.code);
    // A heap block of exactly the value's size: reading one byte more is an
    // overflow the address sanitizer reports.
    const std::vector<uint8_t> exact(row.bytes);
    EXPECT_EQ(readRaw(exact.data(), row.code), row.expected) << codeText(row.code);
  }
}

TEST(ValueTypesTest, ReadRawReadsNothingForCodesWithoutSize) {
  const std::vector<uint8_t> one(1, 0xAB);
  // One past the end may be formed but not dereferenced. It is also non-null, so the expected 0
  // has to come from the code having no size and not from the null check.
  const uint8_t *pastTheEnd = one.data() + one.size();
  for (const int32_t code : {4, 5, 8, 9, 12, 13, STR, 19, 255, -1}) {
    EXPECT_EQ(readRaw(pastTheEnd, code), 0u) << codeText(code);
  }
}

TEST(ValueTypesTest, ReadRawOfNullPointerIsZero) {
  // The sweep includes the sized codes, so the null check has to come before the first byte is
  // fetched.
  for (const int32_t code : kCodesToSweep) EXPECT_EQ(readRaw(nullptr, code), 0u) << codeText(code);
}

// Delivery codes allowed besides the native code itself.
const std::map<int32_t, std::set<int32_t>> kDeliverable = {
    {I8, {I16, U16, I32, U32, I64, U64, F32, F64}},
    {U8, {I16, U16, I32, U32, I64, U64, F32, F64}},
    {I16, {I32, U32, I64, U64, F32, F64}},
    {U16, {I32, U32, I64, U64, F32, F64}},
    {I32, {I64, U64, F32, F64}},
    {U32, {I64, U64, F32, F64}},
    {I48, {I64, U64, F64}},
    {U48, {I64, U64, F64}},
    {F32, {I64, U64, F64}},
};

// The expected answer, worked out from the table alone. Identity is tested first, so a code that
// names no type still matches itself. I64, U64 and F64 have no entry in kDeliverable and therefore
// can be delivered only as themselves.
bool expectedConvertible(int32_t native, int32_t requested) {
  if (native == requested) return true;
  const auto it = kDeliverable.find(native);
  return it != kDeliverable.end() && it->second.count(requested) != 0;
}

TEST(ValueTypesTest, IsConvertibleMatchesTheRuleTableForEveryPair) {
  for (const int32_t native : kCodesToSweep) {
    for (const int32_t requested : kCodesToSweep) {
      EXPECT_EQ(isConvertible(native, requested), expectedConvertible(native, requested))
          << "native " << native << " requested " << requested;
    }
  }
  // A few pairs written out by hand, so that a slip made both in the table and in the library
  // still has a chance to show. They also reach codes outside the sweep, such as 255.
  EXPECT_FALSE(isConvertible(U8, I8));
  EXPECT_FALSE(isConvertible(I16, U16));
  EXPECT_FALSE(isConvertible(U32, I32));
  EXPECT_TRUE(isConvertible(F32, F64));
  EXPECT_FALSE(isConvertible(I64, F64));
  EXPECT_TRUE(isConvertible(STR, STR));
  EXPECT_TRUE(isConvertible(255, 255));
  // Differs from STR only above the low byte, so a comparison made on narrowed codes would wrongly
  // call the two equal.
  EXPECT_FALSE(isConvertible(STR + 256, STR));
}

// Sources convertValue accepts for each target. The entries marked * go
// beyond the plain conversion rules: they are the pairings a caller may
// choose as delivery type, which the library converts rather than leaving the
// frame bytes stale.
const std::map<int32_t, std::set<int32_t>> kConvertRules = {
    {I8, {I8}},
    {U8, {U8}},
    {I16, {I8, U8, I16}},
    {U16, {I8, U8, U16}},
    {I32, {I8, U8, I16, U16, I32}},
    {U32, {I8, U8, I16, U16, U32}},
    {I48, {I48 /* * */}},
    {U48, {U48 /* * */}},
    {I64, {I8, U8, I16, U16, I32, U32, I48, U48, I64, U64, F32 /* * */}},
    {U64, {I8, U8, I16, U16, I32, U32, I48, U48, I64, U64, F32 /* * */}},
    {F32, {I8, U8, I16, U16, I32 /* * */, U32 /* * */, F32}},
    {F64, {I8, U8, I16, U16, I32, U32, I48, U48, F32, F64}},
};

// Takes the target first, the reverse of expectedConvertible, and has no identity shortcut: STR
// may be requested as STR, but there is no conversion from STR to STR.
bool expectedRule(int32_t target, int32_t source) {
  const auto it = kConvertRules.find(target);
  return it != kConvertRules.end() && it->second.count(source) != 0;
}

// A destination one byte into a canary-filled buffer: unaligned for every
// type wider than a byte, with bytes on both sides that must stay untouched.
struct Destination {
  // Bytes still holding this value count as not written. The value used in the refusal checks,
  // 0x0102030405060708, contains no 0xA5 byte, so copying any part of it would be noticed.
  static constexpr uint8_t kCanary = 0xA5;
  std::array<uint8_t, 16> bytes{};
  Destination() { bytes.fill(kCanary); }
  // Starting at offset 1 leaves one guard byte in front. The widest type ends at offset 8, which
  // leaves seven guard bytes behind it.
  void *at() { return bytes.data() + 1; }
  // The n bytes written, as a little-endian number.
  uint64_t written(uint32_t n) const {
    uint64_t v = 0;
    // Puts the number together byte by byte, so the result doesn't depend on the host's byte
    // order. Each byte is widened before the shift because shifting a promoted int by 32 or more
    // would be undefined; for the same reason n must not exceed 8.
    for (uint32_t i = 0; i < n; ++i) v |= uint64_t{bytes[1 + i]} << (8 * i);
    return v;
  }
  bool untouchedOutside(uint32_t n) const {
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Skips offsets 1 to n and compares the rest. With n = 4 that checks offset 0 and offsets 5
      // to 15.
      if ((i < 1 || i >= 1 + n) && bytes[i] != kCanary) return false;
    }
    return true;
  }
  // With n = 0 the skipped range is empty, so all 16 bytes are compared.
  bool untouched() const { return untouchedOutside(0); }
};

// Checks both directions of the table: a listed pair must succeed and stay inside the target's
// size, an unlisted one must return kNoRule and write nothing. The written values themselves are
// checked in ConvertValueRows.
TEST(ValueTypesTest, ConvertValueAcceptsExactlyTheRuleTable) {
  for (const int32_t target : kCodesToSweep) {
    for (const int32_t source : kCodesToSweep) {
      Destination d;
      const uint32_t rc = convertValue(d.at(), target, 0x0102030405060708, source, 1.0f, 1.0);
      const std::string pair = "target " + std::to_string(target) + " source " + std::to_string(source);
      if (expectedRule(target, source)) {
        EXPECT_EQ(rc, 0u) << pair;
        EXPECT_TRUE(d.untouchedOutside(dataTypeSize(target))) << pair;
      } else {
        EXPECT_EQ(rc, kNoRule) << pair;
        EXPECT_TRUE(d.untouched()) << pair;
      }
      // hasConversionRule has to agree with what convertValue just did, since a caller may ask the
      // one before relying on the other.
      EXPECT_EQ(hasConversionRule(target, source), expectedRule(target, source)) << pair;
    }
  }
}

// Ties the delivery rule to the conversions: a delivery type accepted by isConvertible without a
// matching conversion would leave frames that cannot be filled. I32 to F32 is such a pairing,
// allowed in kDeliverable and therefore needed in kConvertRules.
TEST(ValueTypesTest, EveryAllowedDeliveryOfAFixedSizeTypeHasAConversion) {
  for (const int32_t native : kCodesToSweep) {
    // Codes without a size are convertible to themselves by identity but have no conversion, so
    // they would fail the check below.
    if (dataTypeSize(native) == 0) continue;
    for (const int32_t requested : kCodesToSweep) {
      if (isConvertible(native, requested)) {
        // The arguments swap places here: isConvertible takes native then requested,
        // hasConversionRule takes target then source.
        EXPECT_TRUE(hasConversionRule(requested, native)) << "native " << native << " requested " << requested;
      }
    }
  }
}

struct ConvertRow {
  const char *what;
  int32_t target;
  int32_t source;
  RawValue value;
  // Used for F32 targets. Rows with an F64 target hold 9 here, so picking the wrong factor changes
  // the result.
  float factor32;
  // Used for F64 targets. Rows with an F32 target hold 9 here: int16 1000 times 0.5f must give
  // 500, where this factor would give 9000.
  double factor64;
  // Only the target's own bytes count and the bits above them are zero, so -1 as an int16 is
  // written 0xFFFF.
  uint64_t expected;  // the target's bytes, little-endian
};

// Integer rows carry factors other than 1 to show that integer targets ignore them.
const std::vector<ConvertRow> kConvertRows = {
    {"int8 low byte only", I8, I8, 0xABCD80, 7.0f, 7.0, 0x80},
    {"uint8 low byte only", U8, U8, 0x12FF, 7.0f, 7.0, 0xFF},
    {"int8 -1 to int16 sign-extended", I16, I8, 0xFF, 7.0f, 7.0, 0xFFFF},
    {"uint8 0xFF to int16 zero-extended", I16, U8, 0xFF, 7.0f, 7.0, 0x00FF},
    {"int16 copied", I16, I16, 0x77778001, 7.0f, 7.0, 0x8001},
    {"int8 -1 to uint16", U16, I8, 0xFF, 7.0f, 7.0, 0xFFFF},
    {"uint8 0x80 to uint16", U16, U8, 0x80, 7.0f, 7.0, 0x0080},
    {"uint16 copied", U16, U16, 0x1111FFFE, 7.0f, 7.0, 0xFFFE},
    {"int8 -128 to int32", I32, I8, 0x80, 7.0f, 7.0, 0xFFFFFF80},
    {"uint8 to int32", I32, U8, 0x80, 7.0f, 7.0, 0x00000080},
    {"int16 -32768 to int32", I32, I16, 0x8000, 7.0f, 7.0, 0xFFFF8000},
    {"uint16 0x8000 to int32", I32, U16, 0x8000, 7.0f, 7.0, 0x00008000},
    {"int32 copied", I32, I32, 0xDEADBEEF80000001, 7.0f, 7.0, 0x80000001},
    {"int16 -2 to uint32", U32, I16, 0xFFFE, 7.0f, 7.0, 0xFFFFFFFE},
    {"int8 -1 to uint32", U32, I8, 0xFF, 7.0f, 7.0, 0xFFFFFFFF},
    {"uint16 0xFFFF to uint32", U32, U16, 0xFFFF, 7.0f, 7.0, 0x0000FFFF},
    {"uint32 copied", U32, U32, 0xDEADBEEFFFFFFFFE, 7.0f, 7.0, 0xFFFFFFFE},
    {"int8 -1 to int64", I64, I8, 0xFF, 7.0f, 7.0, 0xFFFFFFFFFFFFFFFF},
    {"int32 to uint64 sign-extended", U64, I32, 0x80000000, 7.0f, 7.0, 0xFFFFFFFF80000000},
    {"uint32 to int64 zero-extended", I64, U32, 0xFFFFFFFF, 7.0f, 7.0, 0x00000000FFFFFFFF},
    {"uint16 high raw bytes ignored", I64, U16, 0xDEAD0000FFFF, 7.0f, 7.0, 0xFFFF},
    {"uint48 to int64 zero-extended", I64, U48, 0x0000FFFFFFFFFFFF, 7.0f, 7.0, 0x0000FFFFFFFFFFFF},
    {"int48 to int64 sign-extended", I64, I48, 0xFFFF800000000000, 7.0f, 7.0, 0xFFFF800000000000},
    {"int48 to uint64 sign-extended", U64, I48, 0xFFFFFFFFFFFFFFFF, 7.0f, 7.0, 0xFFFFFFFFFFFFFFFF},
    {"uint64 copied", U64, U64, 0x8000000000000001, 7.0f, 7.0, 0x8000000000000001},
    {"int64 copied", I64, I64, 0x0102030405060708, 7.0f, 7.0, 0x0102030405060708},
    {"int16 1000 times 0.5", F32, I16, 1000, 0.5f, 9.0, bitsOf(500.0f)},
    {"int8 -3 times 1.5", F32, I8, 0xFD, 1.5f, 9.0, bitsOf(-4.5f)},
    {"uint8 0xFF", F32, U8, 0xFF, 1.0f, 9.0, bitsOf(255.0f)},
    {"uint16 0xFFFF times 2", F32, U16, 0xFFFF, 2.0f, 9.0, bitsOf(131070.0f)},
    {"int16 -1 not taken as unsigned", F32, I16, 0xFFFF, 1.0f, 9.0, bitsOf(-1.0f)},
    {"float32 2.5 times 2", F32, F32, bitsOf(2.5f), 2.0f, 9.0, bitsOf(5.0f)},
    {"float32 high raw bytes ignored", F32, F32, 0xFFFFFFFF00000000 | bitsOf(-0.25f), 4.0f, 9.0, bitsOf(-1.0f)},
    {"int8 -1 to float64", F64, I8, 0xFF, 9.0f, 2.0, bitsOf(-2.0)},
    {"uint32 max exact", F64, U32, 0xFFFFFFFF, 9.0f, 1.0, bitsOf(4294967295.0)},
    {"int32 min exact", F64, I32, 0x80000000, 9.0f, 1.0, bitsOf(-2147483648.0)},
    {"int32 3 times 0.1 in float64", F64, I32, 3, 9.0f, 0.1, bitsOf(3 * 0.1)},
    {"int48 -2^47", F64, I48, 0xFFFF800000000000, 9.0f, 0.5, bitsOf(-70368744177664.0)},
    {"uint48 2^48-1", F64, U48, 0x0000FFFFFFFFFFFF, 9.0f, 1.0, bitsOf(281474976710655.0)},
    {"float32 0.1 widened exactly", F64, F32, bitsOf(0.1f), 9.0f, 1.0, bitsOf(static_cast<double>(0.1f))},
    {"float64 1.5 times 4", F64, F64, bitsOf(1.5), 9.0f, 4.0, bitsOf(6.0)},
    // The library's own conversions for the four delivery pairings.
    {"int32 to float32 rounds before the float32 product", F32, I32, 16777219, 3.0f, 9.0, bitsOf(50331660.0f)},
    {"int32 -16777217 to float32", F32, I32, static_cast<uint32_t>(-16777217), 1.0f, 9.0, bitsOf(-16777216.0f)},
    {"uint32 max to float32 times 0.5", F32, U32, 0xFFFFFFFF, 0.5f, 9.0, bitsOf(2147483648.0f)},
    {"float32 -2.7 to int64 truncated", I64, F32, bitsOf(-2.7f), 9.0f, 9.0, static_cast<uint64_t>(int64_t{-2})},
    {"float32 3.9 to uint64 truncated", U64, F32, bitsOf(3.9f), 9.0f, 9.0, 3},
    {"float32 -2^63 in range", I64, F32, bitsOf(-0x1p63f), 9.0f, 9.0, kInt64MinBits},
    {"float32 2^40 to int64", I64, F32, bitsOf(0x1p40f), 9.0f, 9.0, uint64_t{1} << 40},
    {"float32 2^63 out of range", I64, F32, bitsOf(0x1p63f), 9.0f, 9.0, kInt64MinBits},
    {"float32 NaN to int64", I64, F32, bitsOf(std::numeric_limits<float>::quiet_NaN()), 9.0f, 9.0, kInt64MinBits},
    {"float32 1e30 to uint64", U64, F32, bitsOf(1e30f), 9.0f, 9.0, kInt64MinBits},
    {"float32 -inf to uint64", U64, F32, bitsOf(-std::numeric_limits<float>::infinity()), 9.0f, 9.0, kInt64MinBits},
    {"int48 -1 writes 6 bytes", I48, I48, 0xFFFFFFFFFFFFFFFF, 9.0f, 9.0, 0xFFFFFFFFFFFF},
    {"uint48 low 6 bytes in order", U48, U48, 0x0000060504030201, 9.0f, 9.0, 0x060504030201},
};

// The float rows also fix the order of rounding. The int32 16777219 lies halfway between two
// floats and becomes 16777220 first; times 3 that is 50331660. Multiplying before rounding would
// give 50331657, whose nearest float is 50331656, and the row would fail.
TEST(ValueTypesTest, ConvertValueRows) {
  for (const ConvertRow &row : kConvertRows) {
    Destination d;
    const uint32_t size = dataTypeSize(row.target);
    // Stops at the first refused row, because a destination without a result would only add canary
    // bytes to the report.
    ASSERT_EQ(convertValue(d.at(), row.target, row.value, row.source, row.factor32, row.factor64), 0u) << row.what;
    EXPECT_EQ(d.written(size), row.expected) << row.what << std::hex << " wrote 0x" << d.written(size);
    EXPECT_TRUE(d.untouchedOutside(size)) << row.what;
  }
}

// Spells out refusals worth naming: signed and unsigned partners of one width, narrowing, 64-bit
// integers to F64, 48-bit integers to F32, and codes that name no type, even when source and
// target are equal.
TEST(ValueTypesTest, ConvertValueRefusesWithoutWriting) {
  struct Refused {
    int32_t target;
    int32_t source;
  };
  const std::vector<Refused> refused = {
      {I8, U8},   {U8, I8},   {I16, U16}, {U16, I16},  {I32, U32}, {U32, I32}, {I16, I32}, {I32, I64},
      {F64, I64}, {F64, U64}, {F32, I48}, {F32, F64},  {I64, F64}, {I48, U48}, {I48, I32}, {STR, STR},
      {4, 4},     {-1, -1},   {19, I8},   {I8, 19},    {I64, STR},
  };
  for (const Refused &r : refused) {
    Destination d;
    EXPECT_EQ(convertValue(d.at(), r.target, 0x0102030405060708, r.source, 1.0f, 1.0), kNoRule)
        << "target " << r.target << " source " << r.source;
    EXPECT_TRUE(d.untouched()) << "target " << r.target << " source " << r.source;
  }
  // I32 to I32 has a rule, so the refusal here can come only from the null destination.
  EXPECT_EQ(convertValue(nullptr, I32, 5, I32, 1.0f, 1.0), kNoRule);
}

TEST(ValueTypesTest, ConverterForGivesConvertValuesResultForEveryPair) {
  // Patterns that matter at several widths: 0xFF is -1 as an int8, 0x8000 is the smallest int16,
  // and the last is -2^47 as an int48. Every source code reads every pattern, so most combinations
  // are not meaningful values, only inputs on which both paths must agree.
  const std::vector<RawValue> values = {0, 0xFF, 0x8000, 0xFFFFFFFF80000001, bitsOf(-2.7f), bitsOf(1e300),
                                        0xFFFF800000000000};
  for (const int32_t target : kCodesToSweep) {
    for (const int32_t source : kCodesToSweep) {
      const Converter convert = converterFor(target, source);
      // A converter is required even for a pair without a rule, so callers can invoke the result
      // without a null check.
      ASSERT_NE(convert, nullptr) << "target " << target << " source " << source;
      for (const RawValue v : values) {
        Destination viaFunction;
        Destination viaConverter;
        // The two factors differ in size and sign, so a converter that swapped them would be
        // caught.
        const uint32_t rc = convertValue(viaFunction.at(), target, v, source, 0.75f, -3.5);
        convert(viaConverter.at(), v, 0.75f, -3.5);
        // Compares the whole buffers, guard bytes included. For a pair without a rule convertValue
        // leaves only canaries, so the converter must write nothing either. Comparing bytes and
        // not numbers also keeps a NaN result comparable.
        EXPECT_EQ(viaConverter.bytes, viaFunction.bytes)
            << "target " << target << " source " << source << " rc " << rc << " value " << v;
      }
    }
  }
}

struct ScaleRow {
  int32_t source;
  RawValue value;
  double factor64;
  double expected;
};

// Covers the same sources as the F64 row of kConvertRules, but with the result in a double and
// success reported as a bool. Products are compared exactly: 3 * 0.1 in the table is the same
// double operation that the function is expected to perform.
TEST(ValueTypesTest, ScaleToFloat64) {
  const std::vector<ScaleRow> rows = {
      {I8, 0x80, 1.0, -128.0},
      {U8, 0x80, 1.0, 128.0},
      {I16, 0xFFFE, 0.5, -1.0},
      {U16, 0xFFFE, 0.5, 32767.0},
      {I32, 0xFFFFFFFF, 10.0, -10.0},
      {U32, 0xFFFFFFFF, 1.0, 4294967295.0},
      {I32, 3, 0.1, 3 * 0.1},
      {I48, 0xFFFFFFFFFFFFFFFF, 3.0, -3.0},
      {U48, 0x0000800000000000, 1.0, 140737488355328.0},
      {F32, bitsOf(0.1f), 1.0, static_cast<double>(0.1f)},
      {F64, bitsOf(-1.25), -2.0, 2.5},
  };
  for (const ScaleRow &row : rows) {
    // A value that no row expects, so a call that returns true without storing a result fails the
    // comparison.
    double out = -999.0;
    ASSERT_TRUE(scaleToFloat64(&out, row.value, row.source, row.factor64)) << codeText(row.source);
    EXPECT_EQ(out, row.expected) << codeText(row.source);
  }
  // I64 and U64 are refused here although toFloat64 accepts them. A refusal must also leave the
  // output as it was.
  for (const int32_t source : {I64, U64, STR, 4, 19, -1}) {
    double out = -999.0;
    EXPECT_FALSE(scaleToFloat64(&out, 7, source, 1.0)) << codeText(source);
    EXPECT_EQ(out, -999.0) << codeText(source);
  }
  // The source is an acceptable one, so only the null output can cause the refusal.
  EXPECT_FALSE(scaleToFloat64(nullptr, 7, I32, 1.0));
}

struct ExtendRow {
  const char *what;
  int32_t code;
  // The full counter so far, in the raw form of its type. Bits above the type's width may hold
  // anything and must come back unchanged.
  RawValue previous;
  uint16_t low16;
  RawValue expected;
};

constexpr RawValue kP = 3 * 0x10000;  // a non-zero multiple of 2^16

// Goes through uint32_t so that a negative value keeps a zero upper half, the raw form of an
// int32: -3 becomes 0xFFFFFFFD and not 0xFFFFFFFFFFFFFFFD.
RawValue int32Raw(int64_t v) { return static_cast<uint32_t>(v); }

// The new value is the previous one plus the shortest step d to the new low 16 bits, with d in
// -32768..32767. From kP - 16 the low bits are 0xFFF0; with 5 arriving, 5 - 0xFFF0 is -65515,
// which wraps to 21 and gives kP + 5. A distance of exactly half the range counts as a step back.
// The sum then wraps at the type's width, while float counters are truncated to an integer first
// and rounded again at the end.
TEST(ValueTypesTest, ExtendCounter16) {
  const std::vector<ExtendRow> rows = {
      {"step forward across 2^16", I32, kP - 16, 5, kP + 5},
      {"step back below", I32, kP - 16, 0xFFE0, kP - 32},
      {"step back across 2^16", I32, kP + 5, 0xFFF0, kP - 16},
      {"carry into bit 16", I32, 0x0001FFFF, 0x0004, 0x00020004},
      {"lower bound d = -32768", I32, 0, 0x8000, int32Raw(-32768)},
      {"upper bound d = 32767", I32, 0, 0x7FFF, 32767},
      {"d = 32769 wraps to -32767", I32, 0, 0x8001, int32Raw(-32767)},
      {"d = -32768 is kept", I32, 0x8000, 0x0000, 0},
      {"d = -32769 wraps to 32767", I32, 0x8001, 0x0000, 0x10000},
      {"negative int32 crossing zero", I32, int32Raw(-3), 0x0002, 2},
      {"int32 keeps the upper raw bytes", I32, 0xABCD12340002FFF0, 5, 0xABCD123400030005},
      {"uint32 wraps at 32 bits", U32, 0xFFFFFFF0, 0x0005, 0x00000005},
      {"uint16 worked value", U16, 0xFFF0, 5, 5},
      {"uint16 keeps the upper raw bytes", U16, 0x123400000000FFF0, 5, 0x1234000000000005},
      {"int16 past 32767", I16, 0x7FFF, 0x8000, 0x8000},
      {"int16 -1 to 1", I16, 0xFFFF, 0x0001, 0x0001},
      {"int8 replaces the low byte only", I8, 0xFFFFFF7F, 0x0085, 0xFFFFFF85},
      {"uint8 wraps at 8 bits", U8, 0xAA00FF, 0x0100, 0xAA0000},
      {"int48 -1 to 3", I48, 0xFFFFFFFFFFFFFFFF, 0x0003, 3},
      {"int48 below -2^47 wraps at 48 bits", I48, 0xFFFF800000000000, 0xFFFF, 0x00007FFFFFFFFFFF},
      {"int48 past 2^47-1 wraps at 48 bits", I48, 0x00007FFFFFFFFFFF, 0x0000, 0xFFFF800000000000},
      {"uint48 carry into bit 32", U48, 0x000012345678FFFE, 0x0001, 0x0000123456790001},
      {"uint48 wraps at 48 bits", U48, 0x0000FFFFFFFFFFFF, 0x0002, 2},
      {"uint48 below zero wraps at 48 bits", U48, 1, 0xFFFF, 0x0000FFFFFFFFFFFF},
      {"int64 wraps at 64 bits", I64, 0x7FFFFFFFFFFFFFFF, 0x0000, 0x8000000000000000},
      {"int64 min back", I64, 0x8000000000000000, 0xFFFF, 0x7FFFFFFFFFFFFFFF},
      {"uint64 max forward", U64, 0xFFFFFFFFFFFFFFFF, 0x0000, 0},
      {"uint64 large", U64, 0x123456789ABC0010, 0x0008, 0x123456789ABC0008},
      {"float32 counter", F32, 0xDDDDDDDD00000000 | bitsOf(65535.0f), 0x0001, 0xDDDDDDDD00000000 | bitsOf(65537.0f)},
      {"float32 truncated toward zero", F32, bitsOf(-2.7f), 0x0001, bitsOf(1.0f)},
      {"float32 result rounded to nearest", F32, bitsOf(16777216.0f), 0x0003, bitsOf(16777220.0f)},
      {"float64 counter", F64, bitsOf(100000.9), 0x86A5, bitsOf(100005.0)},
      {"float64 negative", F64, bitsOf(-70000.5), 0xEE8E, bitsOf(-70002.0)},
      {"float64 NaN counts from int64 min", F64, bitsOf(std::nan("")), 0x0001,
       bitsOf(static_cast<double>(kInt64Min + 1))},
  };
  for (const ExtendRow &row : rows) {
    EXPECT_EQ(extendCounter16(row.low16, row.previous, row.code), row.expected)
        << row.what << std::hex << " got 0x" << extendCounter16(row.low16, row.previous, row.code);
  }
  // Without a size there is no counter to extend, so the previous value must come back whole, not
  // 0 as readRaw gives for such codes.
  for (const int32_t code : {4, 5, 8, 9, 12, 13, STR, 19, 255, -1}) {
    EXPECT_EQ(extendCounter16(0x1234, 0xFEDCBA9876543210, code), 0xFEDCBA9876543210u) << codeText(code);
  }
}

struct ToInt64Row {
  const char *what;
  int32_t code;
  RawValue value;
  // kInt64Min stands both for the true value -2^63 and for NaN or out-of-range floats, so the
  // result alone cannot tell them apart.
  int64_t expected;
};

// Only the bits of the type's width count: 0xDEADBEEF000000FF is -1 as an int8 and 255 as a uint8.
// Floats truncate toward zero, so -2.7 gives -2. The range limit is approached from both sides:
// 2^63 itself is out, while 9223372036854774784, the largest double below it, converts exactly.
// Codes without a size give 0.
TEST(ValueTypesTest, ToInt64) {
  const std::vector<ToInt64Row> rows = {
      {"int8", I8, 0xDEADBEEF000000FF, -1},
      {"uint8", U8, 0xDEADBEEF000000FF, 255},
      {"int16", I16, 0x8000, -32768},
      {"uint16", U16, 0x8000, 32768},
      {"int32", I32, 0xFFFFFFFF80000000, std::numeric_limits<int32_t>::min()},
      {"uint32", U32, 0xFFFFFFFFFFFFFFFF, 4294967295},
      {"int48", I48, 0xFFFFFFFFFFFFFFFF, -1},
      {"uint48", U48, 0x0000FFFFFFFFFFFF, 281474976710655},
      {"int64", I64, 0x8000000000000001, kInt64Min + 1},
      {"uint64 bits as they are", U64, 0xFFFFFFFFFFFFFFFF, -1},
      {"float32 -2.7", F32, bitsOf(-2.7f), -2},
      {"float32 2.9", F32, 0xFFFFFFFF00000000 | bitsOf(2.9f), 2},
      {"float32 NaN", F32, bitsOf(std::numeric_limits<float>::quiet_NaN()), kInt64Min},
      {"float32 1e30", F32, bitsOf(1e30f), kInt64Min},
      {"float32 -1e30", F32, bitsOf(-1e30f), kInt64Min},
      {"float64 -2.7", F64, bitsOf(-2.7), -2},
      {"float64 0.99", F64, bitsOf(0.99), 0},
      {"float64 1e300", F64, bitsOf(1e300), kInt64Min},
      {"float64 -1e300", F64, bitsOf(-1e300), kInt64Min},
      {"float64 2^63", F64, bitsOf(0x1p63), kInt64Min},
      {"float64 -2^63 in range", F64, bitsOf(-0x1p63), kInt64Min},
      {"float64 largest below 2^63", F64, bitsOf(9223372036854774784.0), 9223372036854774784},
      {"float64 infinity", F64, bitsOf(std::numeric_limits<double>::infinity()), kInt64Min},
      {"float64 NaN", F64, bitsOf(std::nan("")), kInt64Min},
      {"string", STR, 1234, 0},
      {"gap code", 4, 1234, 0},
      {"negative code", -1, 1234, 0},
  };
  for (const ToInt64Row &row : rows) EXPECT_EQ(toInt64(row.value, row.code), row.expected) << row.what;
}

struct ToFloat64Row {
  const char *what;
  int32_t code;
  RawValue value;
  double expected;
};

// 64-bit integers may not fit a double and round to nearest: 2^53 + 1 is a tie that goes to 2^53,
// and the largest uint64 goes up to 2^64. Narrower integers and float32 values are exact.
TEST(ValueTypesTest, ToFloat64) {
  const std::vector<ToFloat64Row> rows = {
      {"int8", I8, 0x80, -128.0},
      {"uint8", U8, 0x80, 128.0},
      {"int16", I16, 0xABCDFFFF, -1.0},
      {"uint16", U16, 0xABCDFFFF, 65535.0},
      {"int32", I32, 0x12345678FFFFFFFF, -1.0},
      {"uint32", U32, 0x12345678FFFFFFFF, 4294967295.0},
      {"int48", I48, 0xFFFF800000000000, -140737488355328.0},
      {"uint48", U48, 0x0000FFFFFFFFFFFF, 281474976710655.0},
      {"int64", I64, 0xFFFFFFFFFFFFFFFF, -1.0},
      {"int64 rounded to nearest", I64, (uint64_t{1} << 53) + 1, 9007199254740992.0},
      {"uint64", U64, 0xFFFFFFFFFFFFFFFF, 18446744073709551616.0},
      {"float32 widened", F32, bitsOf(0.1f), static_cast<double>(0.1f)},
      {"float64 unchanged", F64, bitsOf(-1e-300), -1e-300},
      {"string", STR, 1234, 0.0},
      {"gap code", 13, 1234, 0.0},
      {"code 255", 255, 1234, 0.0},
  };
  // Exact equality works because each expected value is itself a double and none is NaN, which
  // would compare unequal even to itself.
  for (const ToFloat64Row &row : rows) EXPECT_EQ(toFloat64(row.value, row.code), row.expected) << row.what;
}

}  // namespace
}  // namespace qlsn
