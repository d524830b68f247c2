// Pure helpers of the device model shared by the model's own updates and by
// model loading. No Device, no lock.
#pragma once

#include <cstdint>

#include "connection/DataSourceInfo.h"
#include "protocol/Keys.h"

namespace qlsn {

// Library key codes: never sent to the device.
inline constexpr uint32_t kFirstLibraryCode = protocol::kFirstLibraryCode;
inline constexpr uint32_t kOutputTypeCode = QL_SN_KEY_OUTPUT_DATA_TYPE;  // a source's delivery type
inline constexpr uint32_t kLastStreamKeyCode = QL_SN_KEY_FRAMES_PER_BUFFER;

// Device property codes the model is built from.
inline constexpr uint32_t kChannelCountCode = QL_SN_PROP_CHANNEL_COUNT;
inline constexpr uint32_t kSourceCountCode = QL_SN_PROP_SOURCE_COUNT;
inline constexpr uint32_t kIdentity3Code = QL_SN_PROP_IDENTITY3;
inline constexpr uint32_t kDataTypeCode = QL_SN_PROP_DATA_TYPE;
inline constexpr uint32_t kStreamEncodingCode = QL_SN_PROP_ENCODING;
inline constexpr uint32_t kDecimalExponentCode = QL_SN_PROP_DECIMAL_EXPONENT;
inline constexpr uint32_t kBinaryExponentCode = QL_SN_PROP_BINARY_EXPONENT;
inline constexpr uint32_t kFlag200ACode = QL_SN_PROP_SOURCE_FLAG;
inline constexpr uint32_t kIdentity1Code = QL_SN_PROP_IDENTITY1;
inline constexpr uint32_t kIdentity2Code = QL_SN_PROP_IDENTITY2;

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
