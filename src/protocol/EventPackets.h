// The device event (0x86), unsolicited: bytes 4..5 the event type (16 bits),
// 6..9 its parameter (signed 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace qlsn::protocol {

inline void encodeDeviceEvent(FrameWriter &w, uint16_t type, int32_t parameter) {
  w.begin(kStartByte, kDeviceEvent).u16(type).u32(static_cast<uint32_t>(parameter));
}

struct DeviceEvent {
  uint16_t type = 0;
  int32_t parameter = 0;
};

inline std::optional<DeviceEvent> decodeDeviceEvent(const uint8_t *f, std::size_t n) {
  if (n < 10) return std::nullopt;
  return DeviceEvent{getU16(f + 4), static_cast<int32_t>(getU32(f + 6))};
}

}  // namespace qlsn::protocol
