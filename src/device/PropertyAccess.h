// Property reads and writes of the five value types as the application sees
// them. The 32-bit integer read lets the library answer first (library keys
// always, model keys while the device is open); the 32-bit integer write
// answers library keys itself and keeps the streaming configuration and the
// device model in step with what the device accepted. Everything else is one
// request to the device (DeviceProperties).
//
// Called with the device mutex held; the request engine releases it while a
// request is in flight, so the state checks after a reply are made anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "link/LinkState.h"
#include "model/DeviceModel.h"
#include "properties/DeviceProperties.h"
#include "streaming/Streaming.h"

namespace qlsn {

class PropertyAccess {
 public:
  PropertyAccess(const LinkState &link, DeviceModel &model, DeviceProperties &device, Streaming &streaming)
      : link_(link), model_(model), device_(device), streaming_(streaming) {}
  PropertyAccess(const PropertyAccess &) = delete;
  PropertyAccess &operator=(const PropertyAccess &) = delete;

  uint32_t readI32(uint32_t key, std::vector<int32_t> &values) REQUIRES(deviceMutex);
  uint32_t readI64(uint32_t key, std::vector<int64_t> &values) REQUIRES(deviceMutex) {
    return device_.readI64(key, values);
  }
  uint32_t readF32(uint32_t key, std::vector<float> &values) REQUIRES(deviceMutex) {
    return device_.readF32(key, values);
  }
  uint32_t readF64(uint32_t key, std::vector<double> &values) REQUIRES(deviceMutex) {
    return device_.readF64(key, values);
  }
  uint32_t readString(uint32_t key, std::string &value) REQUIRES(deviceMutex) { return device_.readString(key, value); }

  // 0xF003 while the device is not open; 0x12 for library keys (except for
  // the 32-bit integer write, which answers them); 0x13 for a string longer
  // than 63 characters; else what the device answers. The 32-bit integer
  // write returns 0x7FFF when the device accepted a value that the library
  // state could not follow.
  uint32_t writeI32(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t writeI64(uint32_t key, int64_t value) REQUIRES(deviceMutex);
  uint32_t writeF32(uint32_t key, float value) REQUIRES(deviceMutex);
  uint32_t writeF64(uint32_t key, double value) REQUIRES(deviceMutex);
  uint32_t writeString(uint32_t key, const std::string &value) REQUIRES(deviceMutex);

 private:
  // Library keys (LibraryKeys.cpp): codes 0xF000 and above, answered here
  // whether or not the device is open.
  uint32_t readLibraryKey(uint32_t key, int32_t &value) const REQUIRES(deviceMutex);
  uint32_t writeLibraryKey(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  template <typename T, typename Write>
  uint32_t writeToDevice(uint32_t key, T value, Write write) REQUIRES(deviceMutex);

  const LinkState &link_;
  DeviceModel &model_;
  DeviceProperties &device_;
  Streaming &streaming_;
};

}  // namespace qlsn
