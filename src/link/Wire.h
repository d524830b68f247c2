// Wire-level building blocks shared by the device library, the device
// simulator and the tests: little-endian access, the frame CRC-32 and the
// frame checks. Header-only so that every side computes the very same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qlsn::wire {

// Start bytes and fixed frame sizes.
inline constexpr uint8_t kStartByte = 0xB4;
inline constexpr uint8_t kHandshakeStartByte = 0xA4;
inline constexpr std::size_t kHeaderSize = 3;
inline constexpr std::size_t kRequestBufferSize = 65536;
inline constexpr uint32_t kCrcResidue = 0xDEBB20E3u;

// Packet types, host to device.
inline constexpr uint8_t kGetProperty = 0x01;
inline constexpr uint8_t kSetProperty = 0x02;
inline constexpr uint8_t kSetStreamingMode = 0x21;
inline constexpr uint8_t kResetStreaming = 0x22;
inline constexpr uint8_t kGetValue = 0x23;
inline constexpr uint8_t kTransferStart = 0x30;
inline constexpr uint8_t kTransferEnd = 0x31;
inline constexpr uint8_t kReadChunk = 0x32;
inline constexpr uint8_t kWriteChunk = 0x33;
inline constexpr uint8_t kHandshake = 0x00;

// Packet types, device to host.
inline constexpr uint8_t kStatusReply = 0x81;
inline constexpr uint8_t kPropertyReply = 0x82;
inline constexpr uint8_t kPropertyArrayReply = 0x83;
inline constexpr uint8_t kValueReply = 0x85;
inline constexpr uint8_t kDeviceEvent = 0x86;
inline constexpr uint8_t kTransferReply = 0xA0;
inline constexpr uint8_t kChunkReply = 0xA2;
inline constexpr uint8_t kHandshakeReply = 0x80;

// Stream packets: what each code 0x90..0x95 means depends on the device's
// protocol numbering class (new from protocol 1.2.0.0 on). One table serves
// the receive path and anyone who has to send stream packets.
enum class StreamPacket : uint8_t {
  None,                   // not a stream packet in this class
  Start,                  // stream start
  FullFrame,              // one full frame
  PackedFrames,           // framesPerPacket packed frames
  PackedFramesWithCount,  // a frame count, then that many packed frames
  SegmentEnd,             // segment end
  EndWithStatus,          // stream end carrying a 16-bit status
  End,                    // stream end without status
};

inline constexpr uint8_t kFirstStreamType = 0x90;
inline constexpr uint8_t kLastStreamType = 0x95;

inline constexpr StreamPacket kNewStreamNumbering[6] = {
    StreamPacket::Start,        StreamPacket::FullFrame,  StreamPacket::PackedFrames,
    StreamPacket::PackedFramesWithCount, StreamPacket::SegmentEnd, StreamPacket::EndWithStatus};
inline constexpr StreamPacket kOldStreamNumbering[6] = {
    StreamPacket::FullFrame, StreamPacket::PackedFrames, StreamPacket::PackedFramesWithCount,
    StreamPacket::End,       StreamPacket::None,         StreamPacket::None};

constexpr StreamPacket streamPacket(uint8_t type, bool newNumbering) {
  if (type < kFirstStreamType || type > kLastStreamType) return StreamPacket::None;
  return newNumbering ? kNewStreamNumbering[type - kFirstStreamType] : kOldStreamNumbering[type - kFirstStreamType];
}

// The code of a stream packet in a numbering class; 0 when the class has none.
constexpr uint8_t streamPacketType(StreamPacket packet, bool newNumbering) {
  for (uint8_t t = kFirstStreamType; t <= kLastStreamType; ++t)
    if (packet != StreamPacket::None && streamPacket(t, newNumbering) == packet) return t;
  return 0;
}

// Handshake magic, wire bytes 72 76 6C 51.
inline constexpr uint32_t kHandshakeMagic = 0x516C7672u;

inline uint16_t getU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t getU64(const uint8_t *p) {
  return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}
inline void putU16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Slicing-by-4 tables of the reflected CRC-32 (polynomial 0xEDB88320).
using CrcTable = std::array<std::array<uint32_t, 256>, 4>;

inline void buildCrcTable(CrcTable &t) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 4; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
}

// A process-wide copy for code that has no Device at hand (simulator, tests).
inline const CrcTable &sharedCrcTable() {
  static const CrcTable table = [] {
    CrcTable t{};
    buildCrcTable(t);
    return t;
  }();
  return table;
}

// Runs the CRC register over whole little-endian words. `words` counts 4-byte
// words; the caller chooses the start value and whether to complement.
inline uint32_t crcUpdateWords(const CrcTable &t, uint32_t c, const uint8_t *p, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i, p += 4) {
    c ^= getU32(p);
    c = t[3][c & 0xFFu] ^ t[2][(c >> 8) & 0xFFu] ^ t[1][(c >> 16) & 0xFFu] ^ t[0][c >> 24];
  }
  return c;
}

// CRC-32 of a frame prefix whose length is a multiple of four bytes.
inline uint32_t frameCrc(const CrcTable &t, const uint8_t *p, std::size_t bytes) {
  return ~crcUpdateWords(t, 0xFFFFFFFFu, p, bytes / 4);
}

// Received-frame checks. A frame of n bytes must be at least 4 bytes and whole
// words long; a frame carrying a CRC must leave the CRC residue in the register.
inline bool lengthOk(std::size_t n) { return n >= 4 && n % 4 == 0; }
inline bool crcOk(const CrcTable &t, const uint8_t *p, std::size_t n) {
  return crcUpdateWords(t, 0xFFFFFFFFu, p, n / 4) == kCrcResidue;
}

// L of a frame of payload length `len` (header excluded) once padded and,
// with `withCrc`, given its CRC. Frames are sent only when this fits 16 bits.
inline std::size_t finishedLength(std::size_t len, bool withCrc) {
  std::size_t pad = 4 - ((len + kHeaderSize) % 4);
  if (pad < 4) len += pad;
  return withCrc ? len + 4 : len;
}

// Completes a frame whose bytes 0..L+2 are written and whose header carries L:
// pads it with zero bytes to a multiple of four and, with `withCrc`, appends
// the CRC over the padded frame with the final length already in the header.
// Returns the total frame size. `frame` must have room for the padding and
// CRC, and finishedLength(L, withCrc) must fit 16 bits.
inline std::size_t finishFrame(const CrcTable &t, uint8_t *frame, bool withCrc) {
  std::size_t len = getU16(frame + 1);
  std::size_t pad = 4 - ((len + kHeaderSize) % 4);
  if (pad < 4) {
    std::memset(frame + kHeaderSize + len, 0, pad);
    len += pad;
  }
  if (withCrc) {
    len += 4;
    putU16(frame + 1, static_cast<uint16_t>(len));
    putU32(frame + kHeaderSize + len - 4, frameCrc(t, frame, kHeaderSize + len - 4));
  } else {
    putU16(frame + 1, static_cast<uint16_t>(len));
  }
  return kHeaderSize + len;
}

}  // namespace qlsn::wire
