// Data type codes, the raw value holder and the pure value conversions used by
// property replies, single-value reads and stream decoding. Nothing here
// touches a Device or takes a lock.
#pragma once

#include <cstdint>

#include "QuelvorSN.h"
#include "protocol/DataTypes.h"

namespace qlsn {

// One received value; its data type code travels beside it. 8/16/32-bit
// integers and FLOAT32 bits sit in the low bytes, INT48 is sign-extended,
// UINT48 zero-extended, 64-bit types fill all 64 bits.
using RawValue = uint64_t;

// Size in bytes of one value of the code: 1, 2, 4, 6 or 8; 0 for the string
// type and for codes that are no data type.
using protocol::dataTypeSize;

// Reads one little-endian value of the code from `p` (dataTypeSize(code)
// bytes); 0 and nothing read for string and non-type codes.
RawValue readRaw(const uint8_t *p, int32_t code);

// Whether values of the native code may be delivered as the requested code.
bool isConvertible(int32_t nativeCode, int32_t requestedCode);

// Writes one value of the target code (its full width) at `destination`:
// 0 on success, 0x7FFF (nothing written) for a pairing without a rule.
uint32_t convertValue(void *destination, int32_t targetCode, RawValue value, int32_t sourceCode, float factor32,
                      double factor64);

// value converted to double times factor64; false (nothing written) for
// sources that have no exact double conversion rule.
bool scaleToFloat64(double *destination, RawValue value, int32_t sourceCode, double factor64);

// Rebuilds a full value from its received low 16 bits, choosing the value
// nearest to the previous one.
RawValue extendCounter16(uint16_t low16, RawValue previous, int32_t code);

// Plain conversions for single-value reads (no scale factor applied).
int64_t toInt64(RawValue value, int32_t code);
double toFloat64(RawValue value, int32_t code);

// One conversion of convertValue, chosen once for a (target, source) pair so
// the stream decoder does not switch on both codes for every value. Calling
// it has exactly the effect convertValue has for that pair on success: one
// value of the target type written at `destination`, which need not be
// aligned and must not be null.
using Converter = void (*)(void *destination, RawValue value, float factor32, double factor64);

// Whether convertValue has a rule for delivering `sourceCode` as `targetCode`.
bool hasConversionRule(int32_t targetCode, int32_t sourceCode);

// The converter for the pair; never null. For a pair without a rule it is a
// converter that writes nothing, just as convertValue then leaves the
// destination untouched.
Converter converterFor(int32_t targetCode, int32_t sourceCode);

}  // namespace qlsn
