// The description of one data source in the device model.
#pragma once

#include <cstdint>
#include <vector>

namespace qlsn {

struct DataSourceInfo {
  int32_t identity1 = 0;       // device property 0x200B
  int32_t identity2 = 0;       // device property 0x200C
  int32_t identity3 = 0;       // device property 0x2001
  int32_t dataType = 0;        // 0x2002: type of the values as the device sends them
  int32_t outputDataType = 0;  // type stream frames deliver; library key 0xF000
  int32_t decimalExponent = 0; // 0x2007
  float decimalFactor32 = 1.0f;
  float scale32 = 1.0f;
  double decimalFactor64 = 1.0;
  double scale64 = 1.0;
  bool flag200A = false;       // 0x200A read exactly 1
  int32_t streamEncoding = 0;  // 0x2004: 0 full values, 2 low 16 bits in packed frames
};

using ChannelInfo = std::vector<DataSourceInfo>;
using DeviceModel = std::vector<ChannelInfo>;

}  // namespace qlsn
