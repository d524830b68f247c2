// The status reply (0x81): the answer to any request that carries no value,
// and a device's refusal of any request. Bytes 4 request id, 5..6 status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace qlsn::protocol {

inline void encodeStatusReply(FrameWriter &w, uint8_t requestId, uint16_t status) {
  w.begin(kStartByte, kStatusReply).u8(requestId).u16(status);
}

struct StatusReply {
  uint8_t requestId = 0;
  uint16_t status = 0;
};

// nullopt when the frame (length n, CRC dropped) is too short.
inline std::optional<StatusReply> decodeStatusReply(const uint8_t *f, std::size_t n) {
  if (n < 8) return std::nullopt;
  return StatusReply{f[4], getU16(f + 5)};
}

}  // namespace qlsn::protocol
