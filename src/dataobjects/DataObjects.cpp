// Reading and writing named data objects: a transfer start names the object,
// chunk requests move its bytes, a transfer end closes it. Read chunks go from
// the receive path straight into the caller's buffer.
#include <algorithm>
#include <cstring>

#include "api/Device.h"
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

bool isStatus(const RequestSlot &slot) {
  return slot.replyType == protocol::kStatusReply && slot.dataType == QL_SN_DTYPE_UINT16;
}

// Resets the running read's state when the read returns, on every path, so
// that no later chunk can reach the caller's buffer. Declared after the Lock,
// so it runs with the mutex held.
class TransferReset {
 public:
  explicit TransferReset(ObjectTransfer &transfer) : transfer_(transfer) {}
  ~TransferReset() { transfer_ = ObjectTransfer{}; }
  TransferReset(const TransferReset &) = delete;
  TransferReset &operator=(const TransferReset &) = delete;

 private:
  ObjectTransfer &transfer_;
};

// Sends the transfer start (0x30) and takes the object handle from its
// reply. The request differs between the directions only in the direction,
// the chunk hint and the size. `opened` tells whether the device opened the
// object: a status reply ends the operation with its status, 0 included, and
// opens nothing.
uint32_t startTransfer(Device &d, uint8_t direction, uint16_t chunkHint, uint64_t size, const char *name,
                       std::size_t nameLen, uint8_t &objectHandle, bool &opened, Lock &lock) {
  opened = false;
  RequestFrame frame;
  protocol::encodeTransferStart(frame.writer(), direction, chunkHint, size, std::string_view(name, nameLen));
  uint8_t id = kNoRequestId;
  const uint32_t rc = d.transact(frame, id, kRequestTimeoutMs, lock);
  if (rc != QL_SN_OK) return rc;
  SlotGuard guard(d, id);
  const RequestSlot &slot = d.requestSlots[id];
  if (slot.replyType == protocol::kStatusReply) return slot.status();
  if (slot.replyType != protocol::kTransferReply || slot.dataType != kObjectReplyType)
    return QL_SN_ERROR_UNEXPECTED_REPLY;
  objectHandle = static_cast<uint8_t>(slot.scalar & 0xFFu);
  opened = true;
  return QL_SN_OK;
}

// Requests chunks until the device sends the empty one (`endOfObject` set,
// result 0) or something else ends the read (its result; a status 0 ends it
// too, with `endOfObject` clear).
uint32_t readChunks(Device &d, uint8_t objectHandle, bool &endOfObject, Lock &lock) {
  endOfObject = false;
  for (;;) {
    RequestFrame frame;
    protocol::encodeReadChunk(frame.writer(), objectHandle);
    uint8_t id = kNoRequestId;
    const uint32_t rc = d.transact(frame, id, kRequestTimeoutMs, lock);
    if (rc != QL_SN_OK) return rc;
    SlotGuard guard(d, id);
    const RequestSlot &slot = d.requestSlots[id];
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
// objects of 2 GiB and more are written whole.
uint32_t writeChunks(Device &d, uint8_t objectHandle, const uint8_t *position, uint64_t remaining,
                     uint32_t chunkLimit, Lock &lock) {
  // An empty object still gets one empty chunk.
  do {
    const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(remaining, chunkLimit));
    RequestFrame frame;
    protocol::encodeWriteChunk(frame.writer(), objectHandle, position, static_cast<uint16_t>(c));
    uint8_t id = kNoRequestId;
    const uint32_t rc = d.transact(frame, id, kRequestTimeoutMs, lock);
    if (rc != QL_SN_OK) return rc;
    SlotGuard guard(d, id);
    const RequestSlot &slot = d.requestSlots[id];
    if (!isStatus(slot)) return QL_SN_ERROR_UNEXPECTED_REPLY;
    if (slot.status() != 0) return slot.status();
    position += c;
    remaining -= c;
  } while (remaining > 0);
  return QL_SN_OK;
}

}  // namespace

uint32_t Device::endTransfer(uint8_t objectHandle, Lock &lock) {
  RequestFrame frame;
  protocol::encodeTransferEnd(frame.writer(), objectHandle);
  uint8_t id = kNoRequestId;
  const uint32_t rc = transact(frame, id, kRequestTimeoutMs, lock);
  if (rc != QL_SN_OK) return rc;
  SlotGuard guard(*this, id);
  const RequestSlot &slot = requestSlots[id];
  if (!isStatus(slot)) return QL_SN_ERROR_UNEXPECTED_REPLY;
  return slot.status();
}

uint32_t Device::readDataObject(const char *name, void *data, uint64_t *size) {
  Lock lock(mutex);
  if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (objectTransfer.busy) return QL_SN_ERROR_BUSY;
  std::size_t nameLen = 0;
  if (!nameLength(name, nameLen)) return QL_SN_ERROR_INVALID_VALUE;
  // The capacity comes through `size`, and a buffer is needed for any
  // capacity but 0 (a read with capacity 0 asks for the length only).
  if (!size || (!data && *size != 0)) return QL_SN_ERROR_BUFFER_TOO_SMALL;

  TransferReset reset(objectTransfer);
  objectTransfer = ObjectTransfer{};
  objectTransfer.busy = true;
  objectTransfer.destination = static_cast<uint8_t *>(data);
  objectTransfer.capacity = *size;

  uint8_t objectHandle = 0;
  bool opened = false;
  uint32_t rc = startTransfer(*this, kDirectionRead, kReadChunkHint, 0, name, nameLen, objectHandle, opened, lock);
  if (!opened) return rc;
  objectTransfer.objectHandle = objectHandle;

  // The device holds the object open from here on: every path ends it.
  bool endOfObject = false;
  rc = readChunks(*this, objectHandle, endOfObject, lock);
  if (rc != QL_SN_OK || !endOfObject) {
    endTransfer(objectHandle, lock);
    return rc;
  }
  rc = endTransfer(objectHandle, lock);
  if (rc != QL_SN_OK) return rc;
  *size = objectTransfer.total;
  return objectTransfer.overflow ? QL_SN_ERROR_BUFFER_TOO_SMALL : QL_SN_OK;
}

uint32_t Device::writeDataObject(const char *name, const void *data, uint64_t size) {
  Lock lock(mutex);
  if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (objectTransfer.busy) return QL_SN_ERROR_BUSY;
  std::size_t nameLen = 0;
  if (!nameLength(name, nameLen)) return QL_SN_ERROR_INVALID_VALUE;
  if (!data && size != 0) return QL_SN_ERROR_INVALID_VALUE;

  std::vector<int32_t> limits;
  uint32_t rc = readPropertyI32(kChunkLimitKey, limits, lock);
  if (rc != QL_SN_OK) return rc;
  if (limits.size() != 1) return QL_SN_ERROR_PROTOCOL;
  // A limit of 0 or below would never move a byte; it is refused like a
  // malformed limit, before the transfer starts.
  if (limits[0] <= 0) return QL_SN_ERROR_PROTOCOL;
  // Every chunk frame must fit the 16-bit length, with its CRC when CRC is on.
  const uint32_t clamp = crcEnabled.load(std::memory_order_relaxed) ? kMaxChunkWithCrc : kMaxChunk;
  const uint32_t chunkLimit = std::min(static_cast<uint32_t>(limits[0]), clamp);

  uint8_t objectHandle = 0;
  bool opened = false;
  rc = startTransfer(*this, kDirectionWrite, 0, size, name, nameLen, objectHandle, opened, lock);
  if (!opened) return rc;

  // The device holds the object open from here on: every path ends it.
  rc = writeChunks(*this, objectHandle, static_cast<const uint8_t *>(data), size, chunkLimit, lock);
  if (rc != QL_SN_OK) {
    endTransfer(objectHandle, lock);
    return rc;
  }
  return endTransfer(objectHandle, lock);
}

void Device::handleTransferReply(const uint8_t *frame, std::size_t n) {
  const auto reply = protocol::decodeTransferReply(frame, n);
  if (!reply || reply->requestId >= kRequestSlotCount) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex);
  RequestSlot &slot = requestSlots[reply->requestId];
  if (slot.state != RequestSlot::Pending) return;
  slot.replyType = protocol::kTransferReply;
  slot.dataType = kObjectReplyType;
  slot.scalar = reply->objectHandle;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

void Device::handleChunkReply(const uint8_t *frame, std::size_t n) {
  const auto chunk = protocol::decodeChunkReply(frame, n);
  if (!chunk || chunk->requestId >= kRequestSlotCount) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  const uint8_t id = chunk->requestId;
  const uint32_t c = chunk->size;

  std::lock_guard<std::mutex> guard(mutex);
  ObjectTransfer &t = objectTransfer;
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
  RequestSlot &slot = requestSlots[id];
  if (slot.state != RequestSlot::Pending) return;
  slot.replyType = protocol::kChunkReply;
  slot.dataType = kObjectReplyType;
  slot.scalar = c == 0 ? 1 : 0;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

}  // namespace qlsn
