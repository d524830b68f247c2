// The application's side of the frame buffers: acquire a ready buffer, read
// or copy it, release it for refilling; and the mapping between frame element
// indexes and data sources. Every operation is called with the device mutex
// held and never waits.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "streaming/Streaming.h"

namespace qlsn {
namespace {

constexpr uint32_t kWholeBlock = 0xFFFFFFFFu;

// Buffers the application still held when their device went: acquired and
// not released before QL_SN_Close, or acquired by a call that returned while
// the close was letting the device go (the acquire's own reference may be the
// device's last). Their handle is gone, so they can never be released; their
// memory stays valid until the process ends. The list itself is never
// destroyed, so devices destroyed at unload can still hand theirs over.
struct HeldBuffers {
  Mutex mutex;
  std::vector<BufferRef> buffers GUARDED_BY(mutex);
};
HeldBuffers &heldBuffers() {
  static HeldBuffers *held = new HeldBuffers;
  return *held;
}

}  // namespace

Streaming::~Streaming() {
  std::vector<BufferRef> acquired;
  for (BufferRef &b : allBuffers_)
    if (b->state == DataBufferStruct::Acquired) acquired.push_back(std::move(b));
  if (acquired.empty()) return;
  HeldBuffers &held = heldBuffers();
  MutexLock lock(held.mutex);
  held.buffers.insert(held.buffers.end(), std::make_move_iterator(acquired.begin()),
                      std::make_move_iterator(acquired.end()));
}

uint32_t Streaming::acquireBuffer(uint32_t bufferId, QL_SN_DataBuffer **buffer) {
  if (buffer == nullptr) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  auto &ready = readyBuffers_;
  const auto it = std::find_if(ready.begin(), ready.end(), [bufferId](const BufferRef &b) { return b->bufferId == bufferId; });
  if (it == ready.end()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  DataBufferStruct &found = **it;
  found.state = DataBufferStruct::Acquired;
  *buffer = found.publicRecord();
  // allBuffers keeps the buffer alive while the application holds it.
  ready.erase(it);
  return QL_SN_OK;
}

uint32_t Streaming::releaseBuffer(uint32_t bufferId) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  const auto &all = allBuffers_;
  const auto it = std::find_if(all.begin(), all.end(), [bufferId](const BufferRef &b) { return b->bufferId == bufferId; });
  if (it == all.end()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  if ((*it)->state != DataBufferStruct::Acquired) return QL_SN_ERROR_BUFFER_NOT_ACQUIRED;
  (*it)->state = DataBufferStruct::Free;
  // At the tail: buffers are refilled in the order they were released.
  freeBuffers_.push_back(*it);
  // Ends a wait of the receive thread for a free buffer (and costs nothing
  // while it does not wait).
  sync_.mutex.wakeOnUnlock(bufferFree_);
  return QL_SN_OK;
}

uint32_t Streaming::getBufferInfo(uint32_t bufferId, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                               uint32_t *flags) {
  if (!reserved || !numElements || !numFrames || !flags) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (bufferId >= allBuffers_.size()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  const DataBufferStruct &buffer = *allBuffers_[bufferId];
  if (buffer.state != DataBufferStruct::Acquired) return QL_SN_ERROR_BUFFER_NOT_ACQUIRED;
  *reserved = 0;
  *numElements = buffer.numElements;
  *numFrames = buffer.numFrames;
  *flags = buffer.flags;
  return QL_SN_OK;
}

uint32_t Streaming::getFrameElementIndex(uint32_t channelIndex, uint32_t sourceIndex, uint32_t *elementIndex) {
  if (elementIndex == nullptr) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  // The pairs are bytes: an argument of 256 or more matches nothing.
  for (std::size_t i = 0; i < layout_.frameElements.size(); ++i) {
    if (layout_.frameElements[i].first == channelIndex && layout_.frameElements[i].second == sourceIndex) {
      *elementIndex = static_cast<uint32_t>(i);
      return QL_SN_OK;
    }
  }
  return QL_SN_ERROR_INVALID_VALUE;
}

uint32_t Streaming::getFrameElementDataSource(uint32_t elementIndex, uint32_t *channelIndex, uint32_t *sourceIndex) {
  if (!channelIndex || !sourceIndex) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (elementIndex >= layout_.frameElements.size()) return QL_SN_ERROR_INVALID_VALUE;
  *channelIndex = layout_.frameElements[elementIndex].first;
  *sourceIndex = layout_.frameElements[elementIndex].second;
  return QL_SN_OK;
}

// The copy is sized by the current configuration (frameSize, the element's
// frameTypeSize), but checked against the buffer's own record: an acquired
// buffer may belong to a layout that was changed since (a reset, another
// selection or buffer layout while idle). A request the buffer cannot serve
// as asked gets QL_SN_ERROR_BUFFER_LAYOUT, and no byte is ever read beyond
// the buffer's blocks.
uint32_t Streaming::copyBuffer(uint32_t bufferId, uint32_t elementIndex, void *destination, uint32_t size) {
  if (destination == nullptr) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (bufferId >= allBuffers_.size()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  const DataBufferStruct &buffer = *allBuffers_[bufferId];
  if (buffer.state != DataBufferStruct::Acquired) return QL_SN_ERROR_BUFFER_NOT_ACQUIRED;

  const bool bufferInterleaved = (buffer.flags & DataBufferStruct::Interleaved) != 0;
  const bool layoutDescribesBuffer = layout_.elements.size() == buffer.numElements;
  uint64_t length = 0;
  std::size_t block = 0;
  if (elementIndex == kWholeBlock) {
    if (!settings_.interleaved || !bufferInterleaved) return QL_SN_ERROR_BUFFER_LAYOUT;
    if (!layoutDescribesBuffer || buffer.storage.size() != 1) return QL_SN_ERROR_BUFFER_LAYOUT;
    length = uint64_t{buffer.numFrames} * layout_.frameSize;
  } else {
    if (settings_.interleaved || bufferInterleaved) return QL_SN_ERROR_BUFFER_LAYOUT;
    if (elementIndex >= buffer.numElements) return QL_SN_ERROR_INVALID_VALUE;
    if (!layoutDescribesBuffer || elementIndex >= buffer.storage.size()) return QL_SN_ERROR_BUFFER_LAYOUT;
    length = uint64_t{buffer.numFrames} * layout_.elements[elementIndex].frameTypeSize;
    block = elementIndex;
  }
  if (length > buffer.storage[block].size()) return QL_SN_ERROR_BUFFER_LAYOUT;
  if (length > size) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (length > 0) std::memcpy(destination, buffer.storage[block].data(), static_cast<std::size_t>(length));
  return QL_SN_OK;
}

}  // namespace qlsn
