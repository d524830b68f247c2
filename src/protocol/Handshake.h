// The handshake: the first exchange on a connection, which agrees on CRC
// mode. Both frames start with 0xA4 and always carry a CRC.
//
//   request (host, 20 bytes)        reply (device, 16 bytes)
//   0     0xA4                      0     0xA4
//   1..2  L = 17                    1..2  L = 13
//   3     0x00                      3     0x80
//   4..7  magic 0x516C7672          4..7  magic
//   8..11 bytes 01 00 01 00         8..9  status (0 accepted, 0x7FFD CRC refused)
//   12..15 CRC request (0 or 1)     10..11 not interpreted
//   16..19 CRC                      12..15 CRC
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace qlsn::protocol {

inline constexpr uint32_t kHandshakeMagic = 0x516C7672u;  // wire bytes 72 76 6C 51
inline constexpr std::size_t kHandshakeSize = 20;
inline constexpr std::size_t kHandshakeReplySize = 16;

inline std::array<uint8_t, kHandshakeSize> encodeHandshake(bool crcRequest) {
  std::array<uint8_t, kHandshakeSize> f{};
  f[0] = kHandshakeStartByte;
  putU16(&f[1], static_cast<uint16_t>(kHandshakeSize - kHeaderSize));
  f[3] = kHandshake;
  putU32(&f[4], kHandshakeMagic);
  f[8] = 0x01;
  f[10] = 0x01;
  putU32(&f[12], crcRequest ? 1u : 0u);
  putU32(&f[16], frameCrc(f.data(), 16));
  return f;
}

struct Handshake {
  bool crcRequested = false;
};

// A handshake request of m bytes (its CRC already checked and dropped):
// nullopt when it is too short or lacks the magic.
inline std::optional<Handshake> decodeHandshake(const uint8_t *f, std::size_t m) {
  if (m < 16 || getU32(f + 4) != kHandshakeMagic) return std::nullopt;
  return Handshake{getU32(f + 12) != 0};
}

inline std::array<uint8_t, kHandshakeReplySize> encodeHandshakeReply(uint16_t status) {
  std::array<uint8_t, kHandshakeReplySize> f{};
  f[0] = kHandshakeStartByte;
  putU16(&f[1], static_cast<uint16_t>(kHandshakeReplySize - kHeaderSize));
  f[3] = kHandshakeReply;
  putU32(&f[4], kHandshakeMagic);
  putU16(&f[8], status);
  putU32(&f[12], frameCrc(f.data(), 12));
  return f;
}

// A handshake reply handed over with length n (CRC dropped): its status, or
// nullopt when it is not 12 bytes or lacks the magic.
inline std::optional<uint16_t> decodeHandshakeReply(const uint8_t *f, std::size_t n) {
  if (n != kHandshakeReplySize - kCrcSize || getU32(f + 4) != kHandshakeMagic) return std::nullopt;
  return getU16(f + 8);
}

}  // namespace qlsn::protocol
