// Single values: the get-value request (0x23) and the value reply (0x85).
//
//   0x23  4 request id  5 channel  6 data source
//   0x85  4 request id  5 channel  6 data source  7 data type  8.. the value
//         (as many bytes as the type's size, little-endian)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/DataTypes.h"
#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace qlsn::protocol {

inline void encodeGetValue(FrameWriter &w, uint8_t channel, uint8_t source) {
  w.begin(kStartByte, kGetValue).u8(kRequestIdPlaceholder).u8(channel).u8(source);
}

struct GetValue {
  uint8_t channel = 0;
  uint8_t source = 0;
};

inline std::optional<GetValue> decodeGetValue(const uint8_t *p, std::size_t m) {
  if (m < 7) return std::nullopt;
  return GetValue{p[5], p[6]};
}

// A value of `dataType`: its low dataTypeSize bytes of `bits`.
inline void encodeValueReply(FrameWriter &w, uint8_t requestId, uint8_t channel, uint8_t source, uint8_t dataType,
                             uint64_t bits) {
  w.begin(kStartByte, kValueReply).u8(requestId).u8(channel).u8(source).u8(dataType);
  if (uint8_t *at = w.reserve(dataTypeSize(dataType))) putLow(at, bits, dataTypeSize(dataType));
}

// The same with the value's bytes as given.
inline void encodeValueReplyBytes(FrameWriter &w, uint8_t requestId, uint8_t channel, uint8_t source,
                                  uint8_t dataType, const void *value, std::size_t size) {
  w.begin(kStartByte, kValueReply).u8(requestId).u8(channel).u8(source).u8(dataType).bytes(value, size);
}

struct ValueReply {
  enum Kind {
    Malformed,   // too short to name a request
    Unstorable,  // a type without a fixed size, or the value cut short
    Value,
  };
  Kind kind = Malformed;
  uint8_t requestId = 0;
  uint8_t channel = 0;
  uint8_t source = 0;
  uint8_t dataType = 0;
  const uint8_t *value = nullptr;  // dataTypeSize(dataType) bytes
};

inline ValueReply decodeValueReply(const uint8_t *f, std::size_t n) {
  ValueReply r;
  if (n < 8) return r;
  r.requestId = f[4];
  r.channel = f[5];
  r.source = f[6];
  r.dataType = f[7];
  const uint32_t size = dataTypeSize(r.dataType);
  r.kind = (size == 0 || n - 8 < size) ? ValueReply::Unstorable : ValueReply::Value;
  r.value = f + 8;
  return r;
}

}  // namespace qlsn::protocol
