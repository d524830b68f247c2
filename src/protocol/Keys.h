// Property keys: code << 16 | index << 8 | subIndex. The codes themselves are
// the QL_SN_PROP_ and QL_SN_KEY_ names of QuelvorSNProperties.h.
#pragma once

#include <cstdint>

#include "QuelvorSNProperties.h"

namespace qlsn::protocol {

// The index byte of a key that names no channel or data source.
inline constexpr uint32_t kNoIndex = 0xFF;
// Codes from here on are library keys, which never reach a device.
inline constexpr uint32_t kFirstLibraryCode = 0xF000;

constexpr uint32_t keyCode(uint32_t key) { return key >> 16; }
constexpr uint32_t keyChannel(uint32_t key) { return (key >> 8) & 0xFFu; }
constexpr uint32_t keySource(uint32_t key) { return key & 0xFFu; }
constexpr uint32_t makeKey(uint32_t code, uint32_t index, uint32_t subIndex) {
  return ((code & 0xFFFFu) << 16) | ((index & 0xFFu) << 8) | (subIndex & 0xFFu);
}
// The key of a property of the device as a whole.
constexpr uint32_t deviceKey(uint32_t code) { return makeKey(code, kNoIndex, kNoIndex); }
constexpr bool isLibraryKey(uint32_t key) { return keyCode(key) >= kFirstLibraryCode; }

}  // namespace qlsn::protocol
