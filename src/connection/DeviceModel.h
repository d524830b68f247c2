// Pure helpers of the device model shared by the model's own updates and by
// model loading. No Device, no lock.
#pragma once

#include <cstdint>

#include "connection/DataSourceInfo.h"

namespace qlsn {

// Library key codes: never sent to the device.
inline constexpr uint32_t kFirstLibraryCode = 0xF000;
inline constexpr uint32_t kOutputTypeCode = 0xF000;  // a source's delivery type
inline constexpr uint32_t kLastStreamKeyCode = 0xF003;

// Device property codes the model is built from.
inline constexpr uint32_t kChannelCountCode = 0x0011;
inline constexpr uint32_t kSourceCountCode = 0x1001;
inline constexpr uint32_t kIdentity3Code = 0x2001;
inline constexpr uint32_t kDataTypeCode = 0x2002;
inline constexpr uint32_t kStreamEncodingCode = 0x2004;
inline constexpr uint32_t kDecimalExponentCode = 0x2007;
inline constexpr uint32_t kBinaryExponentCode = 0x2008;
inline constexpr uint32_t kFlag200ACode = 0x200A;
inline constexpr uint32_t kIdentity1Code = 0x200B;
inline constexpr uint32_t kIdentity2Code = 0x200C;

// The type in which stream frames deliver values of a source whose device
// type is `dataType`: 48-bit types widen to 64 bits, anything that is no
// fixed type becomes unsigned 64-bit, the rest stays as it is.
int32_t deriveOutputDataType(int32_t dataType);

// Sets decimalExponent and both decimal factors. The single-precision factor
// is computed in single precision, not rounded from the double one.
void setDecimalExponent(DataSourceInfo &source, int32_t exponent);

// Sets scale32 and scale64 from the binary exponent and the decimal factors
// already in `source`.
void setBinaryExponent(DataSourceInfo &source, int32_t exponent);

}  // namespace qlsn
