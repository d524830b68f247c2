// Property reads and writes of the five value types as the application sees
// them, and the one table of which component has a say in which property.
//
// Each property code may have a route: hooks of the components that answer
// or follow it, registered when the device is composed (as the receive
// path's routes are) and read-only afterwards. For a 32-bit integer
//   read   the route's reader answers it instead of the device: for library
//          keys always, for other codes while the device is open (before,
//          during model loading, the device is asked);
//   write  its checks run first, in the order they were registered, and the
//          first refusal is the result; then its writer answers it instead of
//          the device (library keys), or the device is asked and, once it
//          accepted the value, its appliers run in order and the first
//          non-zero result is the write's.
// A library key (code 0xF000 and above) without a reader or writer answers
// 0x12, and the other value types never reach a route: they go to the device,
// which refuses library keys (DeviceProperties).
//
// Called with the device mutex held; a request to the device releases it
// while it is in flight, so the appliers judge the state as it is after the
// reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "link/LinkState.h"
#include "properties/DeviceProperties.h"

namespace qlsn {

class PropertyRouter {
 public:
  // A component's hook: the component and a function calling the member.
  struct ReadHook {
    void *target = nullptr;
    uint32_t (*call)(void *target, uint32_t key, int32_t &value) = nullptr;
  };
  struct WriteHook {
    void *target = nullptr;
    uint32_t (*call)(void *target, uint32_t key, int32_t value) = nullptr;
  };

  PropertyRouter(const LinkState &link, DeviceProperties &device) : link_(link), device_(device) {}
  PropertyRouter(const PropertyRouter &) = delete;
  PropertyRouter &operator=(const PropertyRouter &) = delete;

  // Registration, while the device is composed. `Member` is a member
  // function of T taking (key, int32_t &value) for a reader, (key, int32_t
  // value) for the others, that requires the device mutex and returns a
  // result code.
  template <auto Member, typename T>
  void reader(uint32_t code, T &target) {
    route(code).read = {&target, [](void *t, uint32_t key, int32_t &value) REQUIRES(deviceMutex) {
                          return (static_cast<T *>(t)->*Member)(key, value);
                        }};
  }
  template <auto Member, typename T>
  void check(uint32_t code, T &target) {
    add(route(code).checks, writeHook<Member>(target));
  }
  template <auto Member, typename T>
  void writer(uint32_t code, T &target) {
    route(code).write = writeHook<Member>(target);
  }
  template <auto Member, typename T>
  void applier(uint32_t code, T &target) {
    add(route(code).applies, writeHook<Member>(target));
  }

  // Reads: the values (one for a locally answered key) or a result code.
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

  // Writes: 0xF003 while the device is not open; 0x12 for library keys that
  // nothing answers (every library key for the types but 32-bit integers);
  // 0x13 for a string longer than 63 characters; else what the route and
  // the device answer.
  uint32_t writeI32(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t writeI64(uint32_t key, int64_t value) REQUIRES(deviceMutex);
  uint32_t writeF32(uint32_t key, float value) REQUIRES(deviceMutex);
  uint32_t writeF64(uint32_t key, double value) REQUIRES(deviceMutex);
  uint32_t writeString(uint32_t key, const std::string &value) REQUIRES(deviceMutex);

 private:
  // Two checks and two appliers per code are as many as any property needs.
  static constexpr std::size_t kHooks = 2;
  struct Route {
    uint32_t code = 0;
    ReadHook read;
    WriteHook checks[kHooks];
    WriteHook write;
    WriteHook applies[kHooks];
  };

  template <auto Member, typename T>
  static WriteHook writeHook(T &target) {
    return {&target, [](void *t, uint32_t key, int32_t value) REQUIRES(deviceMutex) {
              return (static_cast<T *>(t)->*Member)(key, value);
            }};
  }
  static void add(WriteHook (&hooks)[kHooks], WriteHook hook);
  // The route of `code`, made on first use.
  Route &route(uint32_t code);
  const Route *find(uint32_t code) const;
  template <typename T, typename Write>
  uint32_t writeToDevice(uint32_t key, T value, Write write) REQUIRES(deviceMutex);

  const LinkState &link_;
  DeviceProperties &device_;
  // Filled when the device is composed, read-only afterwards.
  std::vector<Route> routes_;
};

}  // namespace qlsn
