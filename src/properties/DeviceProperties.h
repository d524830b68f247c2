// Property requests to the device: one get or set request through the
// request engine per call, with the reply judged as every property request
// is, and the handler that decodes the property value replies into the
// request slots. No local answers and no side effects; PropertyRouter adds
// those for the application, and the library's own reads and writes (open,
// model loading, prepare, data objects) go through here.
//
// All operations are called with the device mutex held; the request engine
// releases it while the request is in flight.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "events/EventQueue.h"
#include "link/RequestEngine.h"

namespace qlsn {

class DeviceProperties {
 public:
  DeviceProperties(DeviceSync &sync, RequestEngine &requests, EventQueue &events)
      : sync_(sync), requests_(requests), events_(events) {}
  DeviceProperties(const DeviceProperties &) = delete;
  DeviceProperties &operator=(const DeviceProperties &) = delete;

  // Reads: the values of the expected type (an empty list for a status reply
  // of 0), a non-zero status of the device, 0x16 for values of another type,
  // 0xF00F for a reply of another kind or key, the engine's failure, or 0x12
  // for a library key.
  uint32_t readI32(uint32_t key, std::vector<int32_t> &values) REQUIRES(deviceMutex);
  uint32_t readI64(uint32_t key, std::vector<int64_t> &values) REQUIRES(deviceMutex);
  uint32_t readF32(uint32_t key, std::vector<float> &values) REQUIRES(deviceMutex);
  uint32_t readF64(uint32_t key, std::vector<double> &values) REQUIRES(deviceMutex);
  // The first 63 value bytes at most.
  uint32_t readString(uint32_t key, std::string &value) REQUIRES(deviceMutex);
  // One value exactly, else 0x10.
  uint32_t readI32Single(uint32_t key, int32_t &value) REQUIRES(deviceMutex);
  uint32_t readF64Single(uint32_t key, double &value) REQUIRES(deviceMutex);

  // Writes: the device's status (0 accepted), 0xF00F for a reply that is not
  // a status, the engine's failure. A string is sent up to its first NUL.
  uint32_t writeI32(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t writeI64(uint32_t key, int64_t value) REQUIRES(deviceMutex);
  uint32_t writeF32(uint32_t key, float value) REQUIRES(deviceMutex);
  uint32_t writeF64(uint32_t key, double value) REQUIRES(deviceMutex);
  uint32_t writeString(uint32_t key, const std::string &value) REQUIRES(deviceMutex);

  // The handler of the property value replies (0x82, 0x83), called by the
  // receive path without the mutex: the values and their key go into the
  // pending slot; a reply that names a slot but cannot be stored answers it
  // with status 0x10, a malformed one becomes error event 0x10.
  void onPropertyReply(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);

 private:
  template <typename Take>
  uint32_t read(uint32_t key, uint8_t typeCode, Take &&take) REQUIRES(deviceMutex);
  template <typename T>
  uint32_t readList(uint32_t key, std::vector<T> &values) REQUIRES(deviceMutex);
  template <typename Encode>
  uint32_t write(Encode &&encode) REQUIRES(deviceMutex);
  template <typename T>
  uint32_t writeValue(uint32_t key, T value) REQUIRES(deviceMutex);

  DeviceSync &sync_;
  RequestEngine &requests_;
  EventQueue &events_;
};

}  // namespace qlsn
