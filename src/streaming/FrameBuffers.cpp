// The pool of frame buffers (FramePool.h): its buffers made and dropped, the
// receive thread's take and hand-over, and the application's side.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "streaming/FramePool.h"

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

FramePool::~FramePool() {
  std::vector<BufferRef> acquired;
  for (BufferRef &b : all_)
    if (b->state == DataBufferStruct::Acquired) acquired.push_back(std::move(b));
  if (acquired.empty()) return;
  HeldBuffers &held = heldBuffers();
  MutexLock lock(held.mutex);
  held.buffers.insert(held.buffers.end(), std::make_move_iterator(acquired.begin()),
                      std::make_move_iterator(acquired.end()));
}

bool FramePool::replace(uint32_t count) {
  clear();
  try {
    for (uint32_t i = 0; i < count; ++i) allocate();
  } catch (const std::bad_alloc &) {
    clear();
    return false;
  }
  return true;
}

void FramePool::clear() {
  fill_.reset();
  free_.clear();
  ready_.clear();
  all_.clear();
  nextId_ = 0;
}

void FramePool::allocate() {
  const StreamLayout &layout = config_.layout();
  auto buffer = std::make_shared<DataBufferStruct>();
  buffer->bufferId = nextId_;
  buffer->numElements = static_cast<uint32_t>(layout.elements.size());
  // Sizes were checked at prepare to fit 32 bits.
  if (config_.settings().interleaved) {
    buffer->storage.emplace_back(std::size_t{layout.framesPerBuffer} * layout.frameSize);
  } else {
    buffer->storage.reserve(layout.elements.size());
    for (const StreamElement &e : layout.elements)
      buffer->storage.emplace_back(std::size_t{layout.framesPerBuffer} * e.frameTypeSize);
  }
  buffer->blockPointers.reserve(buffer->storage.size());
  for (auto &block : buffer->storage) buffer->blockPointers.push_back(block.data());
  buffer->data = buffer->blockPointers.data();

  all_.push_back(buffer);
  free_.push_back(std::move(buffer));
  ++nextId_;
}

DataBufferStruct *FramePool::take(uint32_t waitUs) {
  if (free_.empty()) {
    // The deadline is fixed once; wakeups for other waiters do not extend
    // it. A closing link ends the wait: nobody will release a buffer for a
    // connection that is going away, and the close must not wait for us.
    const auto deadline = DeviceCondition::Clock::now() + std::chrono::microseconds(waitUs);
    bool woken = true;
    while (woken && free_.empty() && !link_.closed()) woken = bufferFree_.waitUntil(sync_.mutex, deadline);
  }
  if (free_.empty()) return nullptr;

  fill_ = std::move(free_.front());
  free_.pop_front();
  DataBufferStruct &buffer = *fill_;
  buffer.state = DataBufferStruct::Filling;
  buffer.numFrames = 0;
  buffer.flags = config_.settings().interleaved ? uint32_t{DataBufferStruct::Interleaved} : 0u;
  // The ready list never holds more than the pool; reserving here keeps the
  // hand-over itself free of allocations.
  ready_.reserve(all_.size());
  return &buffer;
}

void FramePool::handOver(uint32_t flags) {
  if (!fill_) return;
  DataBufferStruct &buffer = *fill_;
  buffer.flags |= flags;
  buffer.state = DataBufferStruct::Ready;
  ready_.push_back(fill_);
  events_.push(QL_SN_EVENT_BUFFER_READY, static_cast<int32_t>(buffer.bufferId));
  fill_.reset();
}

std::vector<uint32_t> FramePool::readyIds() const {
  std::vector<uint32_t> ids;
  for (const BufferRef &b : ready_) ids.push_back(b->bufferId);
  return ids;
}

std::vector<uint32_t> FramePool::freeIds() const {
  std::vector<uint32_t> ids;
  for (const BufferRef &b : free_) ids.push_back(b->bufferId);
  return ids;
}

uint32_t FramePool::acquireBuffer(uint32_t bufferId, QL_SN_DataBuffer **buffer) {
  if (buffer == nullptr) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  auto &ready = ready_;
  const auto it = std::find_if(ready.begin(), ready.end(), [bufferId](const BufferRef &b) { return b->bufferId == bufferId; });
  if (it == ready.end()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  DataBufferStruct &found = **it;
  found.state = DataBufferStruct::Acquired;
  *buffer = found.publicRecord();
  // all_ keeps the buffer alive while the application holds it.
  ready.erase(it);
  return QL_SN_OK;
}

uint32_t FramePool::releaseBuffer(uint32_t bufferId) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  const auto &all = all_;
  const auto it = std::find_if(all.begin(), all.end(), [bufferId](const BufferRef &b) { return b->bufferId == bufferId; });
  if (it == all.end()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  if ((*it)->state != DataBufferStruct::Acquired) return QL_SN_ERROR_BUFFER_NOT_ACQUIRED;
  (*it)->state = DataBufferStruct::Free;
  // At the tail: buffers are refilled in the order they were released.
  free_.push_back(*it);
  // Ends a wait of the receive thread for a free buffer (and costs nothing
  // while it does not wait).
  sync_.mutex.wakeOnUnlock(bufferFree_);
  return QL_SN_OK;
}

uint32_t FramePool::getBufferInfo(uint32_t bufferId, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                                  uint32_t *flags) {
  if (!reserved || !numElements || !numFrames || !flags) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (bufferId >= all_.size()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  const DataBufferStruct &buffer = *all_[bufferId];
  if (buffer.state != DataBufferStruct::Acquired) return QL_SN_ERROR_BUFFER_NOT_ACQUIRED;
  *reserved = 0;
  *numElements = buffer.numElements;
  *numFrames = buffer.numFrames;
  *flags = buffer.flags;
  return QL_SN_OK;
}

// The copy is sized by the current configuration (frameSize, the element's
// frameTypeSize), but checked against the buffer's own record: an acquired
// buffer may belong to a layout that was changed since (a reset, another
// selection or buffer layout while idle). A request the buffer cannot serve
// as asked gets QL_SN_ERROR_BUFFER_LAYOUT, and no byte is ever read beyond
// the buffer's blocks.
uint32_t FramePool::copyBuffer(uint32_t bufferId, uint32_t elementIndex, void *destination, uint32_t size) {
  if (destination == nullptr) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (bufferId >= all_.size()) return QL_SN_ERROR_INVALID_BUFFER_ID;
  const DataBufferStruct &buffer = *all_[bufferId];
  const StreamLayout &layout = config_.layout();
  const bool interleaved = config_.settings().interleaved;
  if (buffer.state != DataBufferStruct::Acquired) return QL_SN_ERROR_BUFFER_NOT_ACQUIRED;

  const bool bufferInterleaved = (buffer.flags & DataBufferStruct::Interleaved) != 0;
  const bool layoutDescribesBuffer = layout.elements.size() == buffer.numElements;
  uint64_t length = 0;
  std::size_t block = 0;
  if (elementIndex == kWholeBlock) {
    if (!interleaved || !bufferInterleaved) return QL_SN_ERROR_BUFFER_LAYOUT;
    if (!layoutDescribesBuffer || buffer.storage.size() != 1) return QL_SN_ERROR_BUFFER_LAYOUT;
    length = uint64_t{buffer.numFrames} * layout.frameSize;
  } else {
    if (interleaved || bufferInterleaved) return QL_SN_ERROR_BUFFER_LAYOUT;
    if (elementIndex >= buffer.numElements) return QL_SN_ERROR_INVALID_VALUE;
    if (!layoutDescribesBuffer || elementIndex >= buffer.storage.size()) return QL_SN_ERROR_BUFFER_LAYOUT;
    length = uint64_t{buffer.numFrames} * layout.elements[elementIndex].frameTypeSize;
    block = elementIndex;
  }
  if (length > buffer.storage[block].size()) return QL_SN_ERROR_BUFFER_LAYOUT;
  if (length > size) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (length > 0) std::memcpy(destination, buffer.storage[block].data(), static_cast<std::size_t>(length));
  return QL_SN_OK;
}

}  // namespace qlsn
