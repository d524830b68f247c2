// Data-object transfers: a transfer start names the object and is answered
// with an object handle; chunk requests move its bytes; a transfer end closes
// it. Any of them may be answered by a status reply instead.
//
//   0x30 start   4 id  5 direction (1 read, 2 write)  6..7 chunk hint
//                8..15 size (writes)  16 name length + 1  17.. name, NUL, 0
//   0x31 end     4 id  5 object handle
//   0x32 read    4 id  5 object handle
//   0x33 write   4 id  5 object handle  6..7 chunk length c  8.. c bytes
//   0xA0 reply   4 id  5 object handle  6..13 not interpreted (the size)
//   0xA2 chunk   4 id  5 not interpreted  6..7 c  8.. c bytes (c = 0: the end)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace qlsn::protocol {

inline constexpr uint8_t kTransferRead = 1;
inline constexpr uint8_t kTransferWrite = 2;

// ---- Requests (host) -----------------------------------------------------------

inline void encodeTransferStart(FrameWriter &w, uint8_t direction, uint16_t chunkHint, uint64_t size,
                                std::string_view name) {
  w.begin(kStartByte, kTransferStart).u8(kRequestIdPlaceholder).u8(direction).u16(chunkHint).u64(size);
  w.u8(static_cast<uint8_t>(name.size() + 1)).bytes(name.data(), name.size()).u8(0).u8(0);
}

inline void encodeTransferEnd(FrameWriter &w, uint8_t objectHandle) {
  w.begin(kStartByte, kTransferEnd).u8(kRequestIdPlaceholder).u8(objectHandle);
}

inline void encodeReadChunk(FrameWriter &w, uint8_t objectHandle) {
  w.begin(kStartByte, kReadChunk).u8(kRequestIdPlaceholder).u8(objectHandle);
}

inline void encodeWriteChunk(FrameWriter &w, uint8_t objectHandle, const void *data, uint16_t size) {
  w.begin(kStartByte, kWriteChunk).u8(kRequestIdPlaceholder).u8(objectHandle).u16(size).bytes(data, size);
}

// ---- Requests (device side) ------------------------------------------------------

struct TransferStart {
  uint8_t direction = 0;
  uint16_t chunkHint = 0;
  uint64_t size = 0;
  // The name up to its terminator; it may itself hold NULs, which a
  // receiver has to refuse.
  std::string_view name;
};

// nullopt when too short, or when the name field is empty, runs past the
// frame or does not end with a NUL.
inline std::optional<TransferStart> decodeTransferStart(const uint8_t *p, std::size_t m) {
  if (m < 18) return std::nullopt;
  const std::size_t nameField = p[16];  // name length + 1, the terminator included
  if (nameField == 0 || 17 + nameField > m || p[17 + nameField - 1] != 0) return std::nullopt;
  return TransferStart{p[5], getU16(p + 6), getU64(p + 8),
                       std::string_view(reinterpret_cast<const char *>(p + 17), nameField - 1)};
}

// The object handle of a transfer end or read-chunk request.
inline std::optional<uint8_t> decodeObjectHandle(const uint8_t *p, std::size_t m) {
  if (m < 6) return std::nullopt;
  return p[5];
}

struct WriteChunk {
  uint8_t objectHandle = 0;
  uint16_t size = 0;
  const uint8_t *data = nullptr;
  bool complete = false;  // all `size` bytes are in the frame
};

// nullopt when too short to carry the chunk length.
inline std::optional<WriteChunk> decodeWriteChunk(const uint8_t *p, std::size_t m) {
  if (m < 8) return std::nullopt;
  const uint16_t c = getU16(p + 6);
  return WriteChunk{p[5], c, p + 8, 8 + std::size_t{c} <= m};
}

// ---- Replies (device side) --------------------------------------------------------

inline void encodeTransferReply(FrameWriter &w, uint8_t requestId, uint8_t objectHandle, uint64_t size) {
  w.begin(kStartByte, kTransferReply).u8(requestId).u8(objectHandle).u64(size);
}

inline void encodeChunkReply(FrameWriter &w, uint8_t requestId, uint8_t objectHandle, const void *data,
                             uint16_t size) {
  w.begin(kStartByte, kChunkReply).u8(requestId).u8(objectHandle).u16(size).bytes(data, size);
}

// ---- Replies (host) -------------------------------------------------------------------

struct TransferReply {
  uint8_t requestId = 0;
  uint8_t objectHandle = 0;
};

inline std::optional<TransferReply> decodeTransferReply(const uint8_t *f, std::size_t n) {
  if (n < 14) return std::nullopt;
  return TransferReply{f[4], f[5]};
}

struct ChunkReply {
  uint8_t requestId = 0;
  uint16_t size = 0;  // 0: the end of the object
  const uint8_t *data = nullptr;
};

// nullopt when too short or when the chunk runs past the frame.
inline std::optional<ChunkReply> decodeChunkReply(const uint8_t *f, std::size_t n) {
  if (n < 8) return std::nullopt;
  const uint16_t c = getU16(f + 6);
  if (c > n - 8) return std::nullopt;
  return ChunkReply{f[4], c, f + 8};
}

}  // namespace qlsn::protocol
