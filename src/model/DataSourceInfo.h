// The description of one data source in the device model.
#pragma once

#include <cstdint>

namespace qlsn {

struct DataSourceInfo {
  int32_t identity1 = 0;        // device property 0x200B
  int32_t identity2 = 0;        // device property 0x200C
  int32_t identity3 = 0;        // device property 0x2001
  int32_t dataType = 0;         // 0x2002: type of the values as the device sends them
  int32_t outputDataType = 0;   // type stream frames deliver; library key 0xF000
  int32_t decimalExponent = 0;  // 0x2007
  float decimalFactor32 = 1.0f;
  float scale32 = 1.0f;
  double decimalFactor64 = 1.0;
  double scale64 = 1.0;
  bool flag200A = false;       // 0x200A read exactly 1
  int32_t streamEncoding = 0;  // 0x2004: 0 full values, 2 low 16 bits in packed frames
};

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
