// Every packet type of the protocol, and the two numberings of the stream
// packets. Received frames of a start byte or type not listed here are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/Frame.h"

namespace qlsn::protocol {

// Host to device, start byte 0xB4 unless noted.
inline constexpr uint8_t kGetProperty = 0x01;
inline constexpr uint8_t kSetProperty = 0x02;
inline constexpr uint8_t kSetStreamingMode = 0x21;
inline constexpr uint8_t kResetStreaming = 0x22;
inline constexpr uint8_t kGetValue = 0x23;
inline constexpr uint8_t kTransferStart = 0x30;
inline constexpr uint8_t kTransferEnd = 0x31;
inline constexpr uint8_t kReadChunk = 0x32;
inline constexpr uint8_t kWriteChunk = 0x33;
inline constexpr uint8_t kHandshake = 0x00;  // start byte 0xA4

// Device to host, start byte 0xB4 unless noted.
inline constexpr uint8_t kStatusReply = 0x81;
inline constexpr uint8_t kPropertyReply = 0x82;
inline constexpr uint8_t kPropertyArrayReply = 0x83;
inline constexpr uint8_t kValueReply = 0x85;
inline constexpr uint8_t kDeviceEvent = 0x86;
inline constexpr uint8_t kTransferReply = 0xA0;
inline constexpr uint8_t kChunkReply = 0xA2;
inline constexpr uint8_t kHandshakeReply = 0x80;  // start byte 0xA4

// Stream packets 0x90..0x95: what each code means depends on the device's
// protocol numbering class, the new one from protocol 1.2.0.0 on.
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
    StreamPacket::Start,    StreamPacket::FullFrame,  StreamPacket::PackedFrames, StreamPacket::PackedFramesWithCount,
    StreamPacket::SegmentEnd, StreamPacket::EndWithStatus};
inline constexpr StreamPacket kOldStreamNumbering[6] = {StreamPacket::FullFrame, StreamPacket::PackedFrames,
                                                        StreamPacket::PackedFramesWithCount, StreamPacket::End,
                                                        StreamPacket::None, StreamPacket::None};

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

// Protocol versions are sequences of parts, most significant first, compared
// lexicographically (a shorter sequence that is a prefix of a longer one is
// the lower). 1.2.0.0 is the newest version this protocol knows, and the
// first with the new stream packet numbering.
inline int compareToNewestVersion(const std::vector<int32_t> &version) {
  static constexpr int32_t kNewest[4] = {1, 2, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == version.size()) return -1;
    if (version[i] != kNewest[i]) return version[i] < kNewest[i] ? -1 : 1;
  }
  return version.size() > 4 ? 1 : 0;
}

inline bool usesNewStreamNumbering(const std::vector<int32_t> &version) { return compareToNewestVersion(version) >= 0; }

// What a received frame is, from its start byte and type: the key of the
// receive path's dispatch table.
enum class Incoming : uint8_t {
  Ignored,  // a start byte or type nobody handles
  HandshakeReply,
  StatusReply,
  PropertyReply,  // 0x82 and 0x83
  ValueReply,
  DeviceEvent,
  TransferReply,
  ChunkReply,
  StreamStart,
  FullFrame,
  PackedFrames,
  PackedFramesWithCount,
  SegmentEnd,
  StreamEndWithStatus,
  StreamEnd,
  Count,
};

constexpr Incoming classifyStream(StreamPacket packet) {
  switch (packet) {
    case StreamPacket::Start: return Incoming::StreamStart;
    case StreamPacket::FullFrame: return Incoming::FullFrame;
    case StreamPacket::PackedFrames: return Incoming::PackedFrames;
    case StreamPacket::PackedFramesWithCount: return Incoming::PackedFramesWithCount;
    case StreamPacket::SegmentEnd: return Incoming::SegmentEnd;
    case StreamPacket::EndWithStatus: return Incoming::StreamEndWithStatus;
    case StreamPacket::End: return Incoming::StreamEnd;
    case StreamPacket::None: break;
  }
  return Incoming::Ignored;
}

// The kind of a 0xB4 frame of this type in a numbering class.
constexpr Incoming classify(uint8_t type, bool newNumbering) {
  if (type >= kFirstStreamType && type <= kLastStreamType) return classifyStream(streamPacket(type, newNumbering));
  switch (type) {
    case kStatusReply: return Incoming::StatusReply;
    case kPropertyReply:
    case kPropertyArrayReply: return Incoming::PropertyReply;
    case kValueReply: return Incoming::ValueReply;
    case kDeviceEvent: return Incoming::DeviceEvent;
    case kTransferReply: return Incoming::TransferReply;
    case kChunkReply: return Incoming::ChunkReply;
    default: return Incoming::Ignored;
  }
}

}  // namespace qlsn::protocol
