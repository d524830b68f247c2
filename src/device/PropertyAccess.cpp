#include "device/PropertyAccess.h"

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "protocol/DataTypes.h"
#include "protocol/Keys.h"

namespace qlsn {

uint32_t PropertyAccess::readI32(uint32_t key, std::vector<int32_t> &values) {
  int32_t local = 0;
  uint32_t result = QL_SN_OK;
  if (protocol::isLibraryKey(key)) {
    result = readLibraryKey(key, local);
    if (result == QL_SN_OK) values.assign(1, local);
    return result;
  }
  // Before the open sequence has finished (model loading itself) the model is
  // not yet the device's: such reads go to the device.
  if (link_.isOpen() && model_.readModelKey(key, local, result)) {
    if (result == QL_SN_OK) values.assign(1, local);
    return result;
  }
  return device_.readI32(key, values);
}

uint32_t PropertyAccess::writeI32(uint32_t key, int32_t value) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (protocol::isLibraryKey(key)) return writeLibraryKey(key, value);

  const uint32_t code = protocol::keyCode(key);
  if (code == QL_SN_PROP_STREAMING || code == QL_SN_PROP_STREAMED) {
    const uint32_t refused = streaming_.checkPropertyWrite(code, value);
    if (refused != QL_SN_OK) return refused;
  }

  const uint32_t rc = device_.writeI32(key, value);
  if (rc != QL_SN_OK) return rc;

  // The device took the value. The mutex was released while the request was
  // in flight, so the state is judged as it is now.
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  switch (code) {
    case QL_SN_PROP_ENCODING:
    case QL_SN_PROP_BINARY_EXPONENT:
      // A running stream keeps the encoding and factors it was prepared with.
      if (streaming_.enabled() || !model_.validSource(channel, source)) return QL_SN_ERROR_OTHER;
      model_.update(code, channel, source, value);
      return QL_SN_OK;
    case QL_SN_PROP_STREAMING:
    case QL_SN_PROP_STREAMING_MODE:
    case QL_SN_PROP_STREAMED:
      return streaming_.propertyAccepted(code, channel, source, value);
    default:
      return QL_SN_OK;
  }
}

template <typename T, typename Write>
uint32_t PropertyAccess::writeToDevice(uint32_t key, T value, Write write) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (protocol::isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  return (device_.*write)(key, value);
}

uint32_t PropertyAccess::writeI64(uint32_t key, int64_t value) {
  return writeToDevice(key, value, &DeviceProperties::writeI64);
}

uint32_t PropertyAccess::writeF32(uint32_t key, float value) {
  return writeToDevice(key, value, &DeviceProperties::writeF32);
}

uint32_t PropertyAccess::writeF64(uint32_t key, double value) {
  return writeToDevice(key, value, &DeviceProperties::writeF64);
}

uint32_t PropertyAccess::writeString(uint32_t key, const std::string &value) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (value.size() > protocol::kMaxTextLength) return QL_SN_ERROR_INVALID_VALUE;
  if (protocol::isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  return device_.writeString(key, value);
}

}  // namespace qlsn
