#include "properties/DeviceProperties.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>

#include "QuelvorSN.h"
#include "protocol/DataTypes.h"
#include "protocol/Keys.h"
#include "protocol/PacketTypes.h"
#include "protocol/PropertyPackets.h"

namespace qlsn {
namespace {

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

}  // namespace

// Sends a get of `key` and evaluates the reply. On success `take` receives
// the value bytes (none for a status reply of 0, which is an empty list).
template <typename Take>
uint32_t DeviceProperties::read(uint32_t key, uint8_t typeCode, Take &&take) {
  if (protocol::isLibraryKey(key)) return QL_SN_ERROR_INVALID_KEY;
  RequestFrame frame;
  protocol::encodeGetProperty(frame.writer(), key);
  const Reply reply = requests_.request(frame);
  if (!reply.answered()) return reply.result();
  const RequestSlot &slot = reply.slot();
  if (reply.isStatus()) {
    const uint16_t status = reply.status();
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
uint32_t DeviceProperties::readList(uint32_t key, std::vector<T> &values) {
  return read(key, ValueType<T>::code, [&values](const uint8_t *p, std::size_t n) {
    values.resize(n / sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = loadValue<T>(p + i * sizeof(T));
  });
}

uint32_t DeviceProperties::readI32(uint32_t key, std::vector<int32_t> &values) { return readList(key, values); }
uint32_t DeviceProperties::readI64(uint32_t key, std::vector<int64_t> &values) { return readList(key, values); }
uint32_t DeviceProperties::readF32(uint32_t key, std::vector<float> &values) { return readList(key, values); }
uint32_t DeviceProperties::readF64(uint32_t key, std::vector<double> &values) { return readList(key, values); }

uint32_t DeviceProperties::readString(uint32_t key, std::string &value) {
  return read(key, QL_SN_DTYPE_STRING, [&value](const uint8_t *p, std::size_t n) {
    // Several strings of an array reply stay separated by their NULs; only
    // the length is bounded.
    if (n == 0) {
      value.clear();
      return;
    }
    value.assign(reinterpret_cast<const char *>(p), std::min(n, protocol::kMaxTextLength));
  });
}

uint32_t DeviceProperties::readI32Single(uint32_t key, int32_t &value) {
  std::vector<int32_t> values;
  const uint32_t rc = readI32(key, values);
  if (rc != QL_SN_OK) return rc;
  if (values.size() != 1) return QL_SN_ERROR_PROTOCOL;
  value = values[0];
  return QL_SN_OK;
}

uint32_t DeviceProperties::readF64Single(uint32_t key, double &value) {
  std::vector<double> values;
  const uint32_t rc = readF64(key, values);
  if (rc != QL_SN_OK) return rc;
  if (values.size() != 1) return QL_SN_ERROR_PROTOCOL;
  value = values[0];
  return QL_SN_OK;
}

// Sends the set request that `encode` writes into the frame.
template <typename Encode>
uint32_t DeviceProperties::write(Encode &&encode) {
  RequestFrame frame;
  encode(frame.writer());
  const Reply reply = requests_.request(frame);
  if (!reply.answered()) return reply.result();
  if (!reply.isStatus()) return QL_SN_ERROR_UNEXPECTED_REPLY;
  return reply.status();
}

template <typename T>
uint32_t DeviceProperties::writeValue(uint32_t key, T value) {
  return write([key, value](protocol::FrameWriter &w) {
    const auto bytes = wireBytes(value);
    protocol::encodeSetProperty(w, ValueType<T>::code, key, bytes.data(), bytes.size());
  });
}

uint32_t DeviceProperties::writeI32(uint32_t key, int32_t value) { return writeValue(key, value); }
uint32_t DeviceProperties::writeI64(uint32_t key, int64_t value) { return writeValue(key, value); }
uint32_t DeviceProperties::writeF32(uint32_t key, float value) { return writeValue(key, value); }
uint32_t DeviceProperties::writeF64(uint32_t key, double value) { return writeValue(key, value); }

void DeviceProperties::onPropertyReply(const uint8_t *frame, std::size_t n) {
  const protocol::PropertyReply reply = protocol::decodePropertyReply(frame, n);
  if (reply.kind == protocol::PropertyReply::Malformed || reply.requestId >= kRequestSlotCount) {
    events_.reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  if (reply.kind == protocol::PropertyReply::Unstorable) {
    requests_.failSlot(reply.requestId);
    return;
  }
  DeviceLock lock(sync_.mutex);
  requests_.answer(reply.requestId, protocol::kPropertyReply, reply.dataType, reply.key, reply.bytes, reply.size);
}

uint32_t DeviceProperties::writeString(uint32_t key, const std::string &value) {
  // The device reads the text up to its first NUL; an inner NUL would cut it
  // short there, so what is sent ends at the first one.
  const std::size_t length = std::min(value.size(), value.find('\0'));
  return write([key, &value, length](protocol::FrameWriter &w) {
    protocol::encodeSetPropertyString(w, QL_SN_DTYPE_STRING, key, std::string_view(value.data(), length));
  });
}

}  // namespace qlsn
