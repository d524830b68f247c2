// Streaming: the commands that set the streaming mode (0x21) and reset the
// streaming configuration (0x22), both answered by a status reply, and the
// unsolicited stream packets 0x90..0x95 (their codes by numbering class in
// PacketTypes.h). Stream packets carry no request id; the payload starts at
// byte 4.
//
//   full frame       4..  one frame: each element's value in full
//   packed frames    4..  framesPerPacket frames of packed values
//   ... with count   4..7 frame count c, 8.. c frames
//   stream end with status   4..5 status
//   stream start, segment end, stream end without status: nothing
//
// The encoders hand out the payload area for the caller to fill in place,
// value by value or word by word, into a buffer it reuses for every packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace qlsn::protocol {

// ---- Commands ------------------------------------------------------------------

inline void encodeSetStreamingMode(FrameWriter &w, uint8_t mode) {
  w.begin(kStartByte, kSetStreamingMode).u8(kRequestIdPlaceholder).u8(mode);
}

inline void encodeResetStreaming(FrameWriter &w) { w.begin(kStartByte, kResetStreaming).u8(kRequestIdPlaceholder); }

// The mode of a set-streaming-mode request.
inline std::optional<uint8_t> decodeSetStreamingMode(const uint8_t *p, std::size_t m) {
  if (m < 6) return std::nullopt;
  return p[5];
}

// ---- Stream packets (device side) ------------------------------------------------

inline constexpr std::size_t kStreamPayloadStart = 4;
// The most frame bytes one packed-frames packet can carry: what the largest
// frame holds from its payload on.
inline constexpr std::size_t kMaxPackedPayload = kMaxFrameSize - kStreamPayloadStart;
inline constexpr std::size_t kCountedFramesStart = 8;

// Stream start and segment end exist in the new numbering only; the caller
// sends them only there.
inline void encodeStreamStart(FrameWriter &w) {
  w.begin(kStartByte, streamPacketType(StreamPacket::Start, true));
}
inline void encodeSegmentEnd(FrameWriter &w) {
  w.begin(kStartByte, streamPacketType(StreamPacket::SegmentEnd, true));
}

// The stream end of the numbering class: with its status in the new one,
// without in the old.
inline void encodeStreamEnd(FrameWriter &w, bool newNumbering, uint16_t status) {
  if (newNumbering) {
    w.begin(kStartByte, streamPacketType(StreamPacket::EndWithStatus, true)).u16(status);
  } else {
    w.begin(kStartByte, streamPacketType(StreamPacket::End, false));
  }
}

// A full frame of `size` payload bytes: the area to fill, or nullptr when it
// does not fit the writer.
inline uint8_t *beginFullFrame(FrameWriter &w, bool newNumbering, std::size_t size) {
  w.begin(kStartByte, streamPacketType(StreamPacket::FullFrame, newNumbering));
  return w.reserve(size);
}

// Packed frames, with or without the frame count, of `size` bytes of frames.
inline uint8_t *beginPackedFrames(FrameWriter &w, bool newNumbering, bool withCount, uint32_t count,
                                  std::size_t size) {
  w.begin(kStartByte, streamPacketType(withCount ? StreamPacket::PackedFramesWithCount : StreamPacket::PackedFrames,
                                       newNumbering));
  if (withCount) w.u32(count);
  return w.reserve(size);
}

// ---- Stream packets (host) ---------------------------------------------------------

struct StreamPayload {
  const uint8_t *data = nullptr;
  std::size_t size = 0;  // payload bytes, fill included
};

// A full frame handed over with length n; nullopt when shorter than 8.
inline std::optional<StreamPayload> decodeFullFrame(const uint8_t *f, std::size_t n) {
  if (n < 8) return std::nullopt;
  return StreamPayload{f + kStreamPayloadStart, n - kStreamPayloadStart};
}

struct PackedFrames {
  uint64_t count = 0;  // frames the packet says it carries
  const uint8_t *frames = nullptr;
  std::size_t available = 0;  // bytes from the first frame to the end of the packet
};

// Packed frames; without a count the packet carries `framesPerPacket`.
// nullopt for a counted packet shorter than 8.
inline std::optional<PackedFrames> decodePackedFrames(const uint8_t *f, std::size_t n, bool withCount,
                                                      uint32_t framesPerPacket) {
  if (!withCount) return PackedFrames{framesPerPacket, f + kStreamPayloadStart, n - kStreamPayloadStart};
  if (n < 8) return std::nullopt;
  return PackedFrames{getU32(f + kStreamPayloadStart), f + kCountedFramesStart, n - kCountedFramesStart};
}

// The status of a stream end (0 without one); nullopt for a stream end
// with status shorter than 8.
inline std::optional<uint16_t> decodeStreamEnd(const uint8_t *f, std::size_t n, bool withStatus) {
  if (!withStatus) return uint16_t{0};
  if (n < 8) return std::nullopt;
  return getU16(f + kStreamPayloadStart);
}

}  // namespace qlsn::protocol
