// One data source as the device and the library describe it.
#pragma once

#include <cstdint>
#include <string>

namespace qlsn::tool {

struct SourceInfo {
  uint32_t channel = 0;
  uint32_t source = 0;
  int32_t identity[3] = {};
  int32_t type = 0;      // data type on the wire
  int32_t delivery = 0;  // data type in frame buffers (library key 0xF000)
  int32_t decimalExponent = 0;
  int32_t binaryExponent = 0;
  int32_t encoding = 0;
  double scale = 1;  // to the unit: 2^binary exponent x 10^decimal exponent
  // The names the device serves (empty where it serves none), and the unit
  // where the device's property table names one (it names none today).
  std::string channelName;
  std::string sourceName;
  std::string unit;

  std::string name() const { return std::to_string(channel) + ":" + std::to_string(source); }  // "CH:SRC"
};

// "0 full", "2 low16": a stream encoding as the info table shows it.
std::string encodingText(int32_t encoding);

}  // namespace qlsn::tool
