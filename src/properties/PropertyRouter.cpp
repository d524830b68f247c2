#include "properties/PropertyRouter.h"

#include <stdexcept>

#include "QuelvorSN.h"
#include "protocol/DataTypes.h"
#include "protocol/Keys.h"

namespace qlsn {

void PropertyRouter::add(WriteHook (&hooks)[kHooks], WriteHook hook) {
  for (WriteHook &h : hooks) {
    if (!h.call) {
      h = hook;
      return;
    }
  }
  // A composition that registers more is a programming error, found by the
  // first test that builds a device.
  throw std::logic_error("too many hooks for one property code");
}

PropertyRouter::Route &PropertyRouter::route(uint32_t code) {
  for (Route &r : routes_)
    if (r.code == code) return r;
  routes_.push_back(Route{});
  routes_.back().code = code;
  return routes_.back();
}

const PropertyRouter::Route *PropertyRouter::find(uint32_t code) const {
  for (const Route &r : routes_)
    if (r.code == code) return &r;
  return nullptr;
}

uint32_t PropertyRouter::readI32(uint32_t key, std::vector<int32_t> &values) {
  const Route *r = find(protocol::keyCode(key));
  const bool library = protocol::isLibraryKey(key);
  // Before the open sequence has finished (model loading itself) the
  // device's own keys are the device's to answer.
  if (r && r->read.call && (library || link_.isOpen())) {
    int32_t value = 0;
    const uint32_t result = r->read.call(r->read.target, key, value);
    if (result == QL_SN_OK) values.assign(1, value);
    return result;
  }
  if (library) return QL_SN_ERROR_INVALID_KEY;
  return device_.readI32(key, values);
}

uint32_t PropertyRouter::writeI32(uint32_t key, int32_t value) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  const Route *r = find(protocol::keyCode(key));
  if (r) {
    for (const WriteHook &check : r->checks) {
      if (!check.call) break;
      const uint32_t refused = check.call(check.target, key, value);
      if (refused != QL_SN_OK) return refused;
    }
    if (r->write.call) return r->write.call(r->write.target, key, value);
  }
  if (protocol::isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;

  const uint32_t rc = device_.writeI32(key, value);
  if (rc != QL_SN_OK || !r) return rc;
  // The device took the value. The mutex was released while the request was
  // in flight, so the appliers judge the state as it is now.
  for (const WriteHook &apply : r->applies) {
    if (!apply.call) break;
    const uint32_t result = apply.call(apply.target, key, value);
    if (result != QL_SN_OK) return result;
  }
  return QL_SN_OK;
}

template <typename T, typename Write>
uint32_t PropertyRouter::writeToDevice(uint32_t key, T value, Write write) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (protocol::isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  return (device_.*write)(key, value);
}

uint32_t PropertyRouter::writeI64(uint32_t key, int64_t value) {
  return writeToDevice(key, value, &DeviceProperties::writeI64);
}

uint32_t PropertyRouter::writeF32(uint32_t key, float value) {
  return writeToDevice(key, value, &DeviceProperties::writeF32);
}

uint32_t PropertyRouter::writeF64(uint32_t key, double value) {
  return writeToDevice(key, value, &DeviceProperties::writeF64);
}

uint32_t PropertyRouter::writeString(uint32_t key, const std::string &value) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (value.size() > protocol::kMaxTextLength) return QL_SN_ERROR_INVALID_VALUE;
  if (protocol::isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  return device_.writeString(key, value);
}

}  // namespace qlsn
