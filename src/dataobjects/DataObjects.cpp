// Reading and writing named data objects: a transfer start names the object,
// chunk requests move its bytes, a transfer end closes it. Read chunks go from
// the receive path straight into the caller's buffer.
#include "dataobjects/ObjectTransfer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "protocol/DataTypes.h"
#include "protocol/Keys.h"
#include "protocol/ObjectPackets.h"
#include "protocol/Status.h"

namespace qlsn {

namespace {

constexpr uint8_t kDirectionRead = protocol::kTransferRead;
constexpr uint8_t kDirectionWrite = protocol::kTransferWrite;
// Chunk length a read asks the device for.
constexpr uint16_t kReadChunkHint = 4096;
// Write-chunk property 0x0008 of the device as a whole (both indices 0xFF).
constexpr uint32_t kChunkLimitKey = protocol::deviceKey(QL_SN_PROP_CHUNK_LIMIT);
// Largest chunk whose write-chunk frame (L = c + 5) fits the 16-bit length
// once padded; with a CRC the padded frame needs four bytes more.
constexpr uint32_t kMaxChunk = 65527;
constexpr uint32_t kMaxChunkWithCrc = 65524;
// The replies of this family carry dataType 1 in their slot.
constexpr uint8_t kObjectReplyType = 1;
// Names are at most 63 characters; only the first 64 bytes are examined.
constexpr std::size_t kNameField = protocol::kMaxTextLength + 1;

// Length of a NUL-terminated name of at most 63 characters; false for a null
// name or one without a NUL in its first 64 bytes.
bool nameLength(const char *name, std::size_t &length) {
  if (!name) return false;
  length = strnlen(name, kNameField);
  return length < kNameField;
}

// A status reply as this family's requests get it: a status of 16 bits.
bool isStatus(const RequestSlot &slot) {
  return slot.replyType == protocol::kStatusReply && slot.dataType == QL_SN_DTYPE_UINT16;
}

}  // namespace

// Sends the transfer start (0x30) and takes the object handle from its
// reply. The request differs between the directions only in the direction,
// the chunk hint and the size. `opened` tells whether the device opened the
// object: a status reply ends the operation with its status, 0 included, and
// opens nothing.
uint32_t ObjectTransfer::startTransfer(uint8_t direction, uint16_t chunkHint, uint64_t size, const char *name,
                                       std::size_t nameLen, uint8_t &objectHandle, bool &opened) {
  opened = false;
  RequestFrame frame;
  protocol::encodeTransferStart(frame.writer(), direction, chunkHint, size, std::string_view(name, nameLen));
  const Reply reply = requests_.request(frame);
  if (!reply.answered()) return reply.result();
  const RequestSlot &slot = reply.slot();
  if (slot.replyType == protocol::kStatusReply) return slot.status();
  if (slot.replyType != protocol::kTransferReply || slot.dataType != kObjectReplyType)
    return QL_SN_ERROR_UNEXPECTED_REPLY;
  objectHandle = static_cast<uint8_t>(slot.scalar & 0xFFu);
  opened = true;
  return QL_SN_OK;
}

// Requests chunks until the device sends the empty one (`endOfObject` set,
// result 0) or something else ends the read (its result; a status 0 ends it
// too, with `endOfObject` clear). A cancel since the read began (QL_SN_Cancel,
// QL_SN_Close) ends it before the next chunk with 0xF010, so that a device
// that never ends its object cannot keep the call, and the device, forever.
uint32_t ObjectTransfer::readChunks(uint8_t objectHandle, uint64_t generation, bool &endOfObject) {
  endOfObject = false;
  // Each chunk's slot is kept answered until the next chunk has been
  // answered. The next request so goes out under another id, and a copy of
  // the chunk before, which the device sends before it can have seen the
  // next request, finds its slot answered already instead of passing for
  // the next chunk.
  std::optional<Reply> previous;
  for (;;) {
    if (events_.cancelGeneration() != generation) return QL_SN_ERROR_CANCELED;
    RequestFrame frame;
    protocol::encodeReadChunk(frame.writer(), objectHandle);
    Reply reply = requests_.request(frame);
    if (!reply.answered()) return reply.result();
    // The slot of the chunk before is freed as this one takes its place.
    previous.emplace(std::move(reply));
    const RequestSlot &slot = previous->slot();
    if (slot.replyType == protocol::kStatusReply) return slot.status();
    if (slot.replyType != protocol::kChunkReply || slot.dataType != kObjectReplyType)
      return QL_SN_ERROR_UNEXPECTED_REPLY;
    // The handler stored the chunk; the slot only says whether it was the last.
    if (slot.scalar != 0) {
      endOfObject = true;
      return QL_SN_OK;
    }
  }
}

// Sends the chunks of a write. `remaining` is counted in 64 bits so that
// objects of 2 GiB and more are written whole. A cancel since the write
// began ends it before the next chunk with 0xF010, as for reads.
uint32_t ObjectTransfer::writeChunks(uint8_t objectHandle, const uint8_t *position, uint64_t remaining,
                                     uint32_t chunkLimit, uint64_t generation) {
  // An empty object still gets one empty chunk.
  do {
    if (events_.cancelGeneration() != generation) return QL_SN_ERROR_CANCELED;
    const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(remaining, chunkLimit));
    RequestFrame frame;
    protocol::encodeWriteChunk(frame.writer(), objectHandle, position, static_cast<uint16_t>(c));
    const Reply reply = requests_.request(frame);
    if (!reply.answered()) return reply.result();
    const RequestSlot &slot = reply.slot();
    if (!isStatus(slot)) return QL_SN_ERROR_UNEXPECTED_REPLY;
    if (slot.status() != 0) return slot.status();
    position += c;
    remaining -= c;
  } while (remaining > 0);
  return QL_SN_OK;
}

uint32_t ObjectTransfer::endTransfer(uint8_t objectHandle) {
  RequestFrame frame;
  protocol::encodeTransferEnd(frame.writer(), objectHandle);
  const Reply reply = requests_.request(frame);
  if (!reply.answered()) return reply.result();
  const RequestSlot &slot = reply.slot();
  if (!isStatus(slot)) return QL_SN_ERROR_UNEXPECTED_REPLY;
  return slot.status();
}

uint32_t ObjectTransfer::read(const char *name, void *data, uint64_t *size) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (state_.busy) return QL_SN_ERROR_BUSY;
  std::size_t nameLen = 0;
  if (!nameLength(name, nameLen)) return QL_SN_ERROR_INVALID_VALUE;
  // The capacity comes through `size`, and a buffer is needed for any
  // capacity but 0 (a read with capacity 0 asks for the length only).
  if (!size || (!data && *size != 0)) return QL_SN_ERROR_BUFFER_TOO_SMALL;

  // Cancels from here on end the read.
  const uint64_t generation = events_.cancelGeneration();
  beginRead(static_cast<uint8_t *>(data), *size);
  // Every return path from here on ends the read's state, with the mutex held.
  struct EndRead {
    ObjectTransfer &t;
    ~EndRead() REQUIRES(deviceMutex) { t.endRead(); }
  } endRead{*this};

  // A read that ends with 0 reports the length it read, whatever ended it.
  const auto finished = [&]() REQUIRES(deviceMutex) -> uint32_t {
    *size = state_.total;
    return state_.overflow ? QL_SN_ERROR_BUFFER_TOO_SMALL : QL_SN_OK;
  };

  uint8_t objectHandle = 0;
  bool opened = false;
  uint32_t rc = startTransfer(kDirectionRead, kReadChunkHint, 0, name, nameLen, objectHandle, opened);
  // A status 0 to the start opens nothing: nothing was read.
  if (!opened) return rc == QL_SN_OK ? finished() : rc;
  state_.objectHandle = objectHandle;

  // The device holds the object open from here on: every path ends it.
  bool endOfObject = false;
  rc = readChunks(objectHandle, generation, endOfObject);
  if (rc != QL_SN_OK || !endOfObject) {
    endTransfer(objectHandle);
    // A status 0 to a chunk request ends the read with what came before it.
    return rc == QL_SN_OK ? finished() : rc;
  }
  rc = endTransfer(objectHandle);
  if (rc != QL_SN_OK) return rc;
  return finished();
}

uint32_t ObjectTransfer::write(const char *name, const void *data, uint64_t size) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (state_.busy) return QL_SN_ERROR_BUSY;
  std::size_t nameLen = 0;
  if (!nameLength(name, nameLen)) return QL_SN_ERROR_INVALID_VALUE;
  if (!data && size != 0) return QL_SN_ERROR_INVALID_VALUE;
  // Cancels from here on end the write.
  const uint64_t generation = events_.cancelGeneration();

  std::vector<int32_t> limits;
  uint32_t rc = properties_.readI32(kChunkLimitKey, limits);
  if (rc != QL_SN_OK) return rc;
  if (limits.size() != 1) return QL_SN_ERROR_PROTOCOL;
  // A limit of 0 or below would never move a byte; it is refused like a
  // malformed limit, before the transfer starts.
  if (limits[0] <= 0) return QL_SN_ERROR_PROTOCOL;
  // Every chunk frame must fit the 16-bit length, with its CRC when CRC is on.
  const uint32_t clamp = link_.crcEnabled() ? kMaxChunkWithCrc : kMaxChunk;
  const uint32_t chunkLimit = std::min(static_cast<uint32_t>(limits[0]), clamp);

  uint8_t objectHandle = 0;
  bool opened = false;
  rc = startTransfer(kDirectionWrite, 0, size, name, nameLen, objectHandle, opened);
  if (!opened) return rc;

  // The device holds the object open from here on: every path ends it.
  rc = writeChunks(objectHandle, static_cast<const uint8_t *>(data), size, chunkLimit, generation);
  if (rc != QL_SN_OK) {
    endTransfer(objectHandle);
    return rc;
  }
  return endTransfer(objectHandle);
}

void ObjectTransfer::beginRead(uint8_t *destination, uint64_t capacity) {
  state_ = ReadState{};
  state_.busy = true;
  state_.destination = destination;
  state_.capacity = capacity;
}

void ObjectTransfer::onTransferReply(const uint8_t *frame, std::size_t n) {
  const auto reply = protocol::decodeTransferReply(frame, n);
  if (!reply || reply->requestId >= kRequestSlotCount) {
    events_.reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  DeviceLock lock(sync_.mutex);
  requests_.answer(reply->requestId, protocol::kTransferReply, kObjectReplyType, reply->objectHandle);
}

void ObjectTransfer::onChunkReply(const uint8_t *frame, std::size_t n) {
  const auto chunk = protocol::decodeChunkReply(frame, n);
  if (!chunk || chunk->requestId >= kRequestSlotCount) {
    events_.reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  const uint8_t id = chunk->requestId;
  const uint32_t c = chunk->size;

  DeviceLock lock(sync_.mutex);
  // Only the chunk request in flight takes a chunk. A copy of a chunk already
  // answered, a chunk nobody asked for, or one that carries the id of
  // another kind of request stores nothing and answers nothing.
  if (!requests_.awaits(id, protocol::kReadChunk)) return;
  ReadState &t = state_;
  if (c != 0) {
    // A chunk is stored whole or not at all, straight from the frame. Between
    // reads the capacity is 0, so a late chunk never touches a caller's buffer.
    if (c > t.capacity - t.received) {
      t.overflow = true;
    } else {
      std::memcpy(t.destination + t.received, chunk->data, c);
      t.received += c;
    }
    t.total += c;
  }
  requests_.answer(id, protocol::kChunkReply, kObjectReplyType, c == 0 ? 1 : 0);
}

}  // namespace qlsn
