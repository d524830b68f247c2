// Stream reception: the handlers of the stream packets, run on the transport's
// receive thread, and the hand-over of frame buffers to the application.
//
// Each handler takes the device mutex once per packet for its bookkeeping
// (one lock per packet rather than per frame, and once more only when the
// packet fills a buffer), which also means a stray packet can never meet a
// layout that a prepare on another thread is halfway through replacing. A
// full frame is stored with the mutex held; a run of packed frames is stored
// with it released, into the fill buffer, which only this thread touches,
// through the decode plan, which only this thread uses. A packed-frames
// packet of a running stream that leaves room in the fill buffer takes no
// mutex at all: it goes in through the shortcut its predecessor left, which
// a prepare on another thread retires. takeNextBuffer releases the mutex
// while it waits for a free buffer.
#include <algorithm>
#include <chrono>

#include "protocol/StreamPackets.h"
#include "streaming/Streaming.h"

namespace qlsn {

void Streaming::onStreamStart(const uint8_t *, std::size_t) {
  DeviceLock lock(sync_.mutex);
  if (reception_.streamStarted) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  reception_.streamStarted = true;
}

void Streaming::onFullFrame(const uint8_t *frame, std::size_t n) {
  DeviceLock lock(sync_.mutex);
  const auto payload = protocol::decodeFullFrame(frame, n);
  if (!payload) {
    events_.postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  // A frame that arrives before the stream start still takes a buffer, so
  // a missing buffer is reported no matter how the device orders packets.
  if (!fillBuffer_) takeNextBuffer();
  if (link_.newNumbering()) {
    if (!reception_.streamStarted) {
      events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
      return;
    }
  } else {
    // Devices before 1.2.0.0 have no stream start packet: the first full
    // frame starts the stream.
    reception_.streamStarted = true;
  }
  if (!fillBuffer_) {
    // No buffer came in time: the frame is lost.
    if (payload->size >= layout_.fullFrameSize) framesDropped();
    return;
  }

  DecodePlan &plan = decodePlan_;
  if (!plan.valid || plan.target != fillBuffer_.get()) {
    // The configuration changed after this buffer was taken (possible only
    // while no stream runs): the packet belongs to no prepared stream.
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  if (plan.fullFrameSize > payload->size) {
    events_.postError(QL_SN_ERROR_STREAM_PACKET);
    return;
  }

  DataBufferStruct &buffer = *fillBuffer_;
  if (buffer.numFrames >= plan.capacity) return;  // never past the buffer's end
  // A full frame carries every value whole: packed values that follow it
  // extend from it again. A loss before it is still flagged on this buffer.
  reception_.packedDataInvalid = false;
  storeFullFrame(plan, payload->data, buffer.numFrames);
  ++buffer.numFrames;
  if (reception_.awaitingFullFrame) {
    reception_.awaitingFullFrame = false;
    buffer.flags |= DataBufferStruct::FirstFrame;
  }
  if (buffer.numFrames == plan.capacity) handOverBuffer();
}

void Streaming::packedFrames(const uint8_t *frame, std::size_t n, bool withCount) {
  // The common packet of a running stream, which fits the fill buffer with
  // room to spare, is stored without the mutex (Shortcut).
  if (shortcut_.buffer && shortcut_.epoch == configEpoch_.load(std::memory_order_acquire)) {
    const auto packed = protocol::decodePackedFrames(frame, n, withCount, shortcut_.framesPerPacket);
    DataBufferStruct &buffer = *shortcut_.buffer;
    const DecodePlan &plan = decodePlan_;
    if (packed && packed->count <= shortcut_.framesPerPacket && packed->count * plan.packedFrameSize <= packed->available &&
        buffer.numFrames + packed->count < plan.capacity) {
      const auto count = static_cast<uint32_t>(packed->count);
      storePackedFrames(decodePlan_, packed->frames, buffer.numFrames, count);
      buffer.numFrames += count;
      return;
    }
  }

  DeviceLock lock(sync_.mutex);
  const auto packed = protocol::decodePackedFrames(frame, n, withCount, layout_.framesPerPacket);
  if (!packed) {
    events_.postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  uint64_t count = packed->count;
  if (!reception_.streamStarted || reception_.awaitingFullFrame) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  if (!fillBuffer_) takeNextBuffer();
  if (!fillBuffer_) {
    // No buffer came in time: the packet's frames are lost (a packet that
    // could not have been stored anyway is not counted as a loss).
    if (count > 0 && count <= layout_.framesPerPacket && count * layout_.packedFrameSize <= packed->available)
      framesDropped();
    return;
  }

  DecodePlan &plan = decodePlan_;
  if (!plan.valid || plan.target != fillBuffer_.get()) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  // 32-bit operands: the product cannot overflow 64 bits.
  std::size_t available = packed->available;
  if (count > layout_.framesPerPacket || count * plan.packedFrameSize > available) {
    events_.postError(QL_SN_ERROR_STREAM_PACKET);
    return;
  }

  const uint8_t *p = packed->frames;
  while (count > 0 && fillBuffer_) {
    // A wait for a free buffer (inside handOverBuffer) releases the mutex;
    // should a prepare have replaced the layout meanwhile, the rest of this
    // packet no longer fits it and is dropped.
    if (!plan.valid || plan.target != fillBuffer_.get()) break;
    DataBufferStruct &buffer = *fillBuffer_;
    const uint32_t room = buffer.numFrames < plan.capacity ? plan.capacity - buffer.numFrames : 0;
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(room, count));
    const uint64_t bytes = uint64_t{k} * plan.packedFrameSize;
    if (k == 0 || bytes > available) break;
    // The frames are counted at once and stored with the mutex released, so
    // the application's buffer calls need not wait for a packet's decoding
    // and a packet that fills no buffer takes the mutex only this once. Only
    // this thread touches a Filling buffer (its count included) and the
    // plan; the reference keeps the buffer alive should a prepare drop the
    // pool meanwhile, which is then seen below.
    const BufferRef filling = fillBuffer_;
    const uint32_t first = buffer.numFrames;
    buffer.numFrames += k;
    count -= k;
    const bool full = buffer.numFrames == plan.capacity;
    // The next packet may take the shortcut while this buffer has room.
    if (!full && count == 0 && shortcut_.buffer != fillBuffer_) {
      shortcut_.buffer = fillBuffer_;
      shortcut_.framesPerPacket = layout_.framesPerPacket;
      shortcut_.epoch = configEpoch_.load(std::memory_order_relaxed);
    }
    lock.unlock();
    storePackedFrames(plan, p, first, k);
    if (!full && count == 0) return;
    lock.lock();
    if (fillBuffer_ != filling) break;
    p += bytes;
    available -= static_cast<std::size_t>(bytes);
    if (full) {
      handOverBuffer();
      // No buffer came in time for the rest of the packet: it is lost.
      if (!fillBuffer_ && count > 0) framesDropped();
    }
  }
}

void Streaming::onSegmentEnd(const uint8_t *, std::size_t) {
  DeviceLock lock(sync_.mutex);
  if (!reception_.streamStarted || reception_.awaitingFullFrame) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  reception_.awaitingFullFrame = true;
  shortcut_.buffer.reset();
  if (fillBuffer_) {
    fillBuffer_->flags |= DataBufferStruct::SegmentEnd;
    handOverBuffer();
  }
}

void Streaming::streamEnd(const uint8_t *frame, std::size_t n, bool withStatus) {
  DeviceLock lock(sync_.mutex);
  const auto end = protocol::decodeStreamEnd(frame, n, withStatus);
  if (!end) {
    events_.postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  const uint16_t status = *end;
  if (!reception_.streamStarted) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  endedByDevice(withStatus);
  if (fillBuffer_) {
    fillBuffer_->flags |= DataBufferStruct::StreamEnd;
    handOverBuffer();
  }
  events_.push(QL_SN_EVENT_STREAMING_STOPPED, status);
}

uint32_t Streaming::takeNextBuffer() {
  if (freeBuffers_.empty()) {
    // The deadline is fixed once; wakeups for other waiters do not extend
    // it. A closing link ends the wait: nobody will release a buffer for
    // a connection that is going away, and the close must not wait for us.
    const auto deadline = DeviceCondition::Clock::now() + std::chrono::microseconds(layout_.bufferWaitTimeout);
    bool woken = true;
    while (woken && freeBuffers_.empty() && !link_.closed()) woken = bufferFree_.waitUntil(sync_.mutex, deadline);
  }
  // No frame is lost yet: one may be free again before the next frame comes.
  // framesDropped() records a loss once a frame finds no buffer.
  if (freeBuffers_.empty()) return QL_SN_ERROR_BUFFER_OVERFLOW;

  fillBuffer_ = std::move(freeBuffers_.front());
  freeBuffers_.pop_front();
  DataBufferStruct &buffer = *fillBuffer_;
  buffer.state = DataBufferStruct::Filling;
  buffer.numFrames = 0;
  buffer.flags = settings_.interleaved ? uint32_t{DataBufferStruct::Interleaved} : 0u;
  reception_.overflowReported = false;

  buildDecodePlan(decodePlan_, layout_.elements, settings_.interleaved, layout_.fullFrameSize,
                  layout_.packedFrameSize, layout_.frameSize, layout_.framesPerBuffer, buffer);
  // The ready list never holds more than the pool; reserving here keeps the
  // hand-over itself free of allocations.
  readyBuffers_.reserve(allBuffers_.size());
  return QL_SN_OK;
}

void Streaming::framesDropped() {
  // The first buffer handed over from now on carries DataLost, whatever its
  // first frame; values of encoding 2 extend from a value that is no longer
  // the last one sent, until a full frame comes.
  reception_.lossPending = true;
  if (layout_.anyPacked) reception_.packedDataInvalid = true;
  if (!reception_.overflowReported) {
    events_.postError(QL_SN_ERROR_BUFFER_OVERFLOW);
    reception_.overflowReported = true;
  }
}

void Streaming::handOverBuffer() {
  shortcut_.buffer.reset();
  if (fillBuffer_) {
    DataBufferStruct &buffer = *fillBuffer_;
    if (reception_.lossPending) {
      buffer.flags |= DataBufferStruct::DataLost;
      reception_.lossPending = false;
    }
    if (reception_.packedDataInvalid) buffer.flags |= DataBufferStruct::PackedInvalid;
    buffer.state = DataBufferStruct::Ready;
    readyBuffers_.push_back(fillBuffer_);
    events_.push(QL_SN_EVENT_BUFFER_READY, static_cast<int32_t>(buffer.bufferId));
    fillBuffer_.reset();
  }
  takeNextBuffer();
}

}  // namespace qlsn
