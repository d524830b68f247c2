// Property traffic: the get (0x01) and set (0x02) requests and the value
// replies (0x82 one value, 0x83 an array). A get may also be answered, and a
// set always is, by a status reply (Status.h).
//
//   get   3 0x01  4 request id  5..8 key
//   set   3 0x02  4 request id  5 data type  6..9 key  10.. the value
//         (the type's size, or for strings the characters and one NUL)
//   0x82  3 type  4 request id  5 data type  6..9 key  10.. one value
//   0x83  as 0x82, then 10..11 count and from 12 count values; strings are
//         each ended by a NUL
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace qlsn::protocol {

// ---- Requests (host) ---------------------------------------------------------

inline void encodeGetProperty(FrameWriter &w, uint32_t key) {
  w.begin(kStartByte, kGetProperty).u8(kRequestIdPlaceholder).u32(key);
}

// A set of a fixed-size value: `size` value bytes, little-endian.
inline void encodeSetProperty(FrameWriter &w, uint8_t dataType, uint32_t key, const void *value, std::size_t size) {
  w.begin(kStartByte, kSetProperty).u8(kRequestIdPlaceholder).u8(dataType).u32(key).bytes(value, size);
}

// A set of a string value: the characters and one NUL.
inline void encodeSetPropertyString(FrameWriter &w, uint8_t dataType, uint32_t key, std::string_view text) {
  w.begin(kStartByte, kSetProperty).u8(kRequestIdPlaceholder).u8(dataType).u32(key);
  w.bytes(text.data(), text.size()).u8(0);
}

// ---- Requests (device side) ----------------------------------------------------

// The key of a get request of m bytes (CRC dropped); nullopt when too short.
inline std::optional<uint32_t> decodeGetProperty(const uint8_t *p, std::size_t m) {
  if (m < 9) return std::nullopt;
  return getU32(p + 5);
}

struct SetProperty {
  uint8_t dataType = 0;
  uint32_t key = 0;
  const uint8_t *value = nullptr;  // from byte 10
  std::size_t available = 0;       // bytes from there to the end of the frame
};

// nullopt when the request is too short to carry a key. Whether the value
// bytes suit the type is the receiver's judgement.
inline std::optional<SetProperty> decodeSetProperty(const uint8_t *p, std::size_t m) {
  if (m < 10) return std::nullopt;
  return SetProperty{p[5], getU32(p + 6), p + 10, m - 10};
}

// ---- Value replies (device side) -----------------------------------------------

// Starts a 0x82 (array false) or 0x83 reply; the caller appends the values.
inline void beginPropertyReply(FrameWriter &w, uint8_t requestId, uint8_t dataType, uint32_t key, bool array,
                               uint16_t count) {
  w.begin(kStartByte, array ? kPropertyArrayReply : kPropertyReply).u8(requestId).u8(dataType).u32(key);
  if (array) w.u16(count);
}

// ---- Value replies (host) ------------------------------------------------------

struct PropertyReply {
  enum Kind {
    Malformed,   // too short to name a request: an error, nothing answered
    Unstorable,  // names a request, but its values cannot be taken
    Value,       // the value bytes of a request
  };
  Kind kind = Malformed;
  uint8_t requestId = 0;
  uint8_t dataType = 0;
  uint32_t key = 0;
  // The value bytes: numeric values back to back; for strings everything
  // from the first string up to, not including, the NUL that ends the last
  // expected one (several strings stay separated by single NULs), and a
  // single NUL byte when that is nothing.
  const uint8_t *bytes = nullptr;
  std::size_t size = 0;
};

// A 0x82 or 0x83 frame handed over with length n (CRC dropped, fill kept).
PropertyReply decodePropertyReply(const uint8_t *f, std::size_t n);

}  // namespace qlsn::protocol
