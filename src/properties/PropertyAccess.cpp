// Property reads and writes of the five value types. Every typed operation is
// one get or set request through the request engine; the 32-bit integer read
// first lets the device model answer, the 32-bit integer write hands library
// keys to the model and keeps the streaming state and the model in step with
// what the device accepted.
#include <algorithm>
#include <array>
#include <bit>

#include "api/Device.h"
#include "connection/DeviceModel.h"
#include "properties/ValueTypes.h"
#include "protocol/DataTypes.h"
#include "protocol/Keys.h"
#include "protocol/PropertyPackets.h"
#include "protocol/Status.h"

namespace qlsn {
namespace {

// Longest text a property carries, without its NUL.
constexpr std::size_t kMaxStringLength = protocol::kMaxTextLength;

// Device properties whose writes touch the library's own state.
constexpr uint32_t kStreamingOnCode = QL_SN_PROP_STREAMING;
constexpr uint32_t kStreamingModeCode = QL_SN_PROP_STREAMING_MODE;
constexpr uint32_t kStreamSelectCode = QL_SN_PROP_STREAMED;

template <typename T>
struct ValueType;
template <>
struct ValueType<int32_t> {
  static constexpr uint8_t code = QL_SN_DTYPE_INT32;
};
template <>
struct ValueType<int64_t> {
  static constexpr uint8_t code = QL_SN_DTYPE_INT64;
};
template <>
struct ValueType<float> {
  static constexpr uint8_t code = QL_SN_DTYPE_FLOAT32;
};
template <>
struct ValueType<double> {
  static constexpr uint8_t code = QL_SN_DTYPE_FLOAT64;
};

template <typename T>
T loadValue(const uint8_t *p) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 4)
    return std::bit_cast<T>(protocol::getU32(p));
  else
    return std::bit_cast<T>(protocol::getU64(p));
}

// The little-endian wire bytes of a value of 4 or 8 bytes.
template <typename T>
std::array<uint8_t, sizeof(T)> wireBytes(T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  std::array<uint8_t, sizeof(T)> b{};
  if constexpr (sizeof(T) == 4)
    protocol::putU32(b.data(), std::bit_cast<uint32_t>(value));
  else
    protocol::putU64(b.data(), std::bit_cast<uint64_t>(value));
  return b;
}

using protocol::isLibraryKey;

// Sends a get of `key` and evaluates the reply. On success `take` receives the
// value bytes (none for a status reply of 0, which is an empty list).
template <typename Take>
uint32_t readFromDevice(Device &d, uint32_t key, uint8_t typeCode, Lock &lock, Take &&take) {
  if (isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  RequestFrame frame;
  protocol::encodeGetProperty(frame.writer(), key);
  uint8_t id;
  const uint32_t rc = d.transact(frame, id, kRequestTimeoutMs, lock);
  if (rc != QL_SN_OK) return rc;
  SlotGuard guard(d, id);
  const RequestSlot &slot = d.requestSlots[id];
  if (slot.replyType == protocol::kStatusReply) {
    const uint16_t status = slot.status();
    if (status == 0) take(slot.data.data(), 0);
    return status;
  }
  // A value reply for another key is a late answer to an earlier request that
  // timed out in this slot; its values are not ours.
  if (slot.replyType != protocol::kPropertyReply || slot.key != key) return QL_SN_ERROR_UNEXPECTED_REPLY;
  if (slot.dataType != typeCode) return QL_SN_ERROR_WRONG_DATA_TYPE;
  take(slot.data.data(), slot.data.size());
  return QL_SN_OK;
}

template <typename T>
uint32_t readList(Device &d, uint32_t key, std::vector<T> &values, Lock &lock) {
  return readFromDevice(d, key, ValueType<T>::code, lock, [&values](const uint8_t *p, std::size_t n) {
    values.resize(n / sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = loadValue<T>(p + i * sizeof(T));
  });
}

// Sends the set request that `encode` writes into the frame; the result is
// the device's status, or the engine's failure, or 0xF00F for a reply that is
// not a status.
template <typename Encode>
uint32_t writeToDevice(Device &d, Lock &lock, Encode &&encode) {
  RequestFrame frame;
  encode(frame.writer());
  uint8_t id;
  const uint32_t rc = d.transact(frame, id, kRequestTimeoutMs, lock);
  if (rc != QL_SN_OK) return rc;
  SlotGuard guard(d, id);
  const RequestSlot &slot = d.requestSlots[id];
  if (slot.replyType != protocol::kStatusReply) return QL_SN_ERROR_UNEXPECTED_REPLY;
  return slot.status();
}

template <typename T>
uint32_t writeValue(Device &d, uint32_t key, T value, Lock &lock) {
  if (!d.isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  return writeToDevice(d, lock, [key, value](protocol::FrameWriter &w) {
    const auto bytes = wireBytes(value);
    protocol::encodeSetProperty(w, ValueType<T>::code, key, bytes.data(), bytes.size());
  });
}

}  // namespace

uint32_t Device::readPropertyI32(uint32_t key, std::vector<int32_t> &values, Lock &lock) {
  int32_t local = 0;
  uint32_t result = QL_SN_OK;
  if (localRead(key, local, result)) {
    if (result == QL_SN_OK) values.assign(1, local);
    return result;
  }
  return readList(*this, key, values, lock);
}

uint32_t Device::readPropertyI32Single(uint32_t key, int32_t &value, Lock &lock) {
  std::vector<int32_t> values;
  const uint32_t rc = readPropertyI32(key, values, lock);
  if (rc != QL_SN_OK) return rc;
  if (values.size() != 1) return QL_SN_ERROR_PROTOCOL;
  value = values[0];
  return QL_SN_OK;
}

uint32_t Device::readPropertyI64(uint32_t key, std::vector<int64_t> &values, Lock &lock) {
  return readList(*this, key, values, lock);
}

uint32_t Device::readPropertyF32(uint32_t key, std::vector<float> &values, Lock &lock) {
  return readList(*this, key, values, lock);
}

uint32_t Device::readPropertyF64(uint32_t key, std::vector<double> &values, Lock &lock) {
  return readList(*this, key, values, lock);
}

uint32_t Device::readPropertyF64Single(uint32_t key, double &value, Lock &lock) {
  std::vector<double> values;
  const uint32_t rc = readPropertyF64(key, values, lock);
  if (rc != QL_SN_OK) return rc;
  if (values.size() != 1) return QL_SN_ERROR_PROTOCOL;
  value = values[0];
  return QL_SN_OK;
}

uint32_t Device::readPropertyString(uint32_t key, std::string &value, Lock &lock) {
  return readFromDevice(*this, key, QL_SN_DTYPE_STRING, lock, [&value](const uint8_t *p, std::size_t n) {
    // Several strings of an array reply stay separated by their NULs; only
    // the length is bounded.
    if (n == 0) {
      value.clear();
      return;
    }
    value.assign(reinterpret_cast<const char *>(p), std::min(n, kMaxStringLength));
  });
}

uint32_t Device::writePropertyI32(uint32_t key, int32_t value, bool skipOpenCheck, Lock &lock) {
  if (!skipOpenCheck && !isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (isLibraryKey(key)) return localWrite(key, value);

  const uint32_t code = keyCode(key);
  if (code == kStreamingOnCode || code == kStreamSelectCode) {
    const uint32_t refused = streamingCheck(code, value, lock);
    if (refused != QL_SN_OK) return refused;
  }

  const uint32_t rc = writeToDevice(*this, lock, [key, value](protocol::FrameWriter &w) {
    const auto bytes = wireBytes(value);
    protocol::encodeSetProperty(w, QL_SN_DTYPE_INT32, key, bytes.data(), bytes.size());
  });
  if (rc != QL_SN_OK) return rc;

  // The device took the value. The mutex was released while the request was
  // in flight, so the state is judged as it is now.
  const uint32_t channel = keyChannel(key);
  const uint32_t source = keySource(key);
  switch (code) {
    case kStreamEncodingCode:
    case kBinaryExponentCode:
      // A running stream keeps the encoding and factors it was prepared with.
      if (streamingEnabled || !validSource(channel, source)) return QL_SN_ERROR_OTHER;
      modelUpdate(code, channel, source, value);
      return QL_SN_OK;
    case kStreamingOnCode:
    case kStreamingModeCode:
    case kStreamSelectCode:
      return streamingUpdate(code, channel, source, value);
    default:
      return QL_SN_OK;
  }
}

uint32_t Device::writePropertyI64(uint32_t key, int64_t value, Lock &lock) {
  return writeValue(*this, key, value, lock);
}

uint32_t Device::writePropertyF32(uint32_t key, float value, Lock &lock) {
  return writeValue(*this, key, value, lock);
}

uint32_t Device::writePropertyF64(uint32_t key, double value, Lock &lock) {
  return writeValue(*this, key, value, lock);
}

uint32_t Device::writePropertyString(uint32_t key, const std::string &value, Lock &lock) {
  if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (value.size() > kMaxStringLength) return QL_SN_ERROR_INVALID_VALUE;
  if (isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  // The device reads the text up to its first NUL; an inner NUL would cut it
  // short there, so what is sent ends at the first one.
  const std::size_t length = std::min(value.size(), value.find('\0'));
  return writeToDevice(*this, lock, [key, &value, length](protocol::FrameWriter &w) {
    protocol::encodeSetPropertyString(w, QL_SN_DTYPE_STRING, key, std::string_view(value.data(), length));
  });
}

}  // namespace qlsn
