// The pool of frame buffers a prepare creates, and the application's side of
// it: acquire a ready buffer, read or copy it, release it for refilling. The
// receive thread takes free buffers for filling and hands them over
// (StreamReceiver); every operation runs under the device mutex, and only
// the receive thread's take waits, for a buffer the application releases.
//
// Invariant: a buffer is in exactly one of free_ (Free), fill_ (Filling),
// ready_ (Ready), or in none of them but all_ (Acquired); all_ holds every
// buffer of the pool, index = id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "QuelvorSN.h"
#include "base/Mutex.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "streaming/DataBuffer.h"
#include "streaming/StreamConfig.h"

namespace qlsn {

using BufferRef = std::shared_ptr<DataBufferStruct>;

class FramePool {
 public:
  FramePool(DeviceSync &sync, const LinkState &link, EventQueue &events, const StreamConfig &config)
      : sync_(sync), link_(link), events_(events), config_(config) {
    sync_.enrol(bufferFree_);
  }
  // Buffers the application still holds acquired are not freed with the
  // device: they stay valid until the process ends (see FrameBuffers.cpp).
  ~FramePool();
  FramePool(const FramePool &) = delete;
  FramePool &operator=(const FramePool &) = delete;

  // ---- The application's side (never waits) ------------------------------

  uint32_t acquireBuffer(uint32_t bufferId, QL_SN_DataBuffer **buffer) REQUIRES(deviceMutex);
  uint32_t releaseBuffer(uint32_t bufferId) REQUIRES(deviceMutex);
  uint32_t getBufferInfo(uint32_t bufferId, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                         uint32_t *flags) REQUIRES(deviceMutex);
  uint32_t copyBuffer(uint32_t bufferId, uint32_t elementIndex, void *destination, uint32_t size)
      REQUIRES(deviceMutex);

  // ---- The prepare step's side -------------------------------------------

  // Replaces the pool by `count` new buffers for the configuration's current
  // layout; false, with an empty pool, when memory ran out.
  bool replace(uint32_t count) REQUIRES(deviceMutex);
  // No buffers at all.
  void clear() REQUIRES(deviceMutex);

  // ---- The receive thread's side ------------------------------------------

  // Takes the head of the free buffers for filling, waiting up to `waitUs`
  // microseconds for one (a closing link ends the wait); the buffer, or null
  // when none came.
  DataBufferStruct *take(uint32_t waitUs) REQUIRES(deviceMutex);
  // Hands the fill buffer over with `flags` added: it goes to the ready list
  // and a buffer-ready event is queued.
  void handOver(uint32_t flags) REQUIRES(deviceMutex);
  // The buffer being filled, or null; its reference keeps it alive while the
  // receive thread stores into it with the mutex released.
  const BufferRef &filling() const REQUIRES(deviceMutex) { return fill_; }

  // ---- As it is now ---------------------------------------------------------

  // Every buffer of the pool, index = id; null past its end.
  const DataBufferStruct *buffer(uint32_t bufferId) const REQUIRES(deviceMutex) {
    return bufferId < all_.size() ? all_[bufferId].get() : nullptr;
  }
  std::size_t size() const REQUIRES(deviceMutex) { return all_.size(); }
  std::vector<uint32_t> readyIds() const REQUIRES(deviceMutex);
  std::vector<uint32_t> freeIds() const REQUIRES(deviceMutex);

 private:
  void allocate() REQUIRES(deviceMutex);

  DeviceSync &sync_;
  const LinkState &link_;
  EventQueue &events_;
  const StreamConfig &config_;
  uint32_t nextId_ GUARDED_BY(deviceMutex) = 0;
  std::vector<BufferRef> all_ GUARDED_BY(deviceMutex);
  std::deque<BufferRef> free_ GUARDED_BY(deviceMutex);
  std::vector<BufferRef> ready_ GUARDED_BY(deviceMutex);  // in hand-over order
  BufferRef fill_ GUARDED_BY(deviceMutex);
  // The receive thread's wait for a free buffer waits here; a release wakes it.
  DeviceCondition bufferFree_;
};

}  // namespace qlsn
