// Stream reception: the handlers of the stream packets, run on the transport's
// receive thread, and the hand-over of frame buffers to the application.
//
// Each handler holds the device mutex for the whole packet. The values are
// stored into the fill buffer, which only this thread touches, and the
// mutex costs one lock per packet rather than per frame; holding it also
// means a stray packet can never meet a layout that a prepare on another
// thread is halfway through replacing. takeNextBuffer releases it while it
// waits for a free buffer.
#include <algorithm>
#include <chrono>

#include "api/Device.h"
#include "protocol/StreamPackets.h"

namespace qlsn {
void Device::handleStreamStart() {
  std::lock_guard<std::mutex> guard(mutex);
  if (stream.streamStarted) {
    postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  stream.streamStarted = true;
}

void Device::handleFullFrame(const uint8_t *frame, std::size_t n) {
  Lock lock(mutex);
  const auto payload = protocol::decodeFullFrame(frame, n);
  if (!payload) {
    postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  // A frame that arrives before the stream start still takes a buffer, so
  // a missing buffer is reported no matter how the device orders packets.
  if (!fillBuffer) takeNextBuffer(lock);
  if (newNumbering()) {
    if (!stream.streamStarted) {
      postError(QL_SN_ERROR_STREAM_SEQUENCE);
      return;
    }
  } else {
    // Devices before 1.2.0.0 have no stream start packet: the first full
    // frame starts the stream.
    stream.streamStarted = true;
  }
  if (!fillBuffer) return;

  DecodePlan &plan = stream.decodePlan;
  if (!plan.valid || plan.target != fillBuffer.get()) {
    // The configuration changed after this buffer was taken (possible only
    // while no stream runs): the packet belongs to no prepared stream.
    postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  if (plan.fullFrameSize > payload->size) {
    postError(QL_SN_ERROR_STREAM_PACKET);
    return;
  }

  DataBufferStruct &buffer = *fillBuffer;
  if (stream.framesLeft == 0 || buffer.numFrames >= plan.capacity) return;  // never past the buffer's end
  stream.lossPending = false;
  stream.packedDataInvalid = false;
  storeFullFrame(plan, payload->data, buffer.numFrames);
  ++buffer.numFrames;
  --stream.framesLeft;
  if (stream.awaitingFullFrame) {
    stream.awaitingFullFrame = false;
    buffer.flags |= DataBufferStruct::FirstFrame;
  }
  if (stream.framesLeft == 0) handOverBuffer(lock);
}

void Device::handlePackedFrames(const uint8_t *frame, std::size_t n, bool withCount) {
  Lock lock(mutex);
  const auto packed = protocol::decodePackedFrames(frame, n, withCount, stream.framesPerPacket);
  if (!packed) {
    postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  uint64_t count = packed->count;
  if (!stream.streamStarted || stream.awaitingFullFrame) {
    postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  if (!fillBuffer) takeNextBuffer(lock);
  if (!fillBuffer) return;

  DecodePlan &plan = stream.decodePlan;
  if (!plan.valid || plan.target != fillBuffer.get()) {
    postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  // 32-bit operands: the product cannot overflow 64 bits.
  std::size_t available = packed->available;
  if (count > stream.framesPerPacket || count * plan.packedFrameSize > available) {
    postError(QL_SN_ERROR_STREAM_PACKET);
    return;
  }

  const uint8_t *p = packed->frames;
  while (count > 0 && fillBuffer) {
    // A wait for a free buffer (inside handOverBuffer) releases the mutex;
    // should a prepare have replaced the layout meanwhile, the rest of this
    // packet no longer fits it and is dropped.
    if (!plan.valid || plan.target != fillBuffer.get()) break;
    DataBufferStruct &buffer = *fillBuffer;
    const uint32_t room = buffer.numFrames < plan.capacity ? plan.capacity - buffer.numFrames : 0;
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>({stream.framesLeft, room, count}));
    const uint64_t bytes = uint64_t{k} * plan.packedFrameSize;
    if (k == 0 || bytes > available) break;
    // The values go in without the mutex, so the application's buffer
    // calls need not wait for a packet's decoding. Only this thread touches
    // a Filling buffer and the plan; the reference keeps the buffer alive
    // should a prepare drop the pool meanwhile, which is then seen below.
    const BufferRef filling = fillBuffer;
    lock.unlock();
    storePackedFrames(plan, p, buffer.numFrames, k);
    lock.lock();
    if (fillBuffer != filling) break;
    buffer.numFrames += k;
    stream.framesLeft -= k;
    count -= k;
    p += bytes;
    available -= static_cast<std::size_t>(bytes);
    if (stream.framesLeft == 0) handOverBuffer(lock);
  }
}

void Device::handleSegmentEnd() {
  Lock lock(mutex);
  if (!stream.streamStarted || stream.awaitingFullFrame) {
    postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  stream.awaitingFullFrame = true;
  if (fillBuffer) {
    fillBuffer->flags |= DataBufferStruct::SegmentEnd;
    handOverBuffer(lock);
  }
}

void Device::handleStreamEnd(const uint8_t *frame, std::size_t n, bool withStatus) {
  Lock lock(mutex);
  const auto end = protocol::decodeStreamEnd(frame, n, withStatus);
  if (!end) {
    postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  const uint16_t status = *end;
  if (!stream.streamStarted) {
    postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  // Devices before 1.2.0.0 report the end without a status and leave the
  // mode set; the application still has to set mode 0.
  streamActive = false;
  if (withStatus) streamingEnabled = false;
  if (fillBuffer) {
    fillBuffer->flags |= DataBufferStruct::StreamEnd;
    handOverBuffer(lock);
  }
  pushEvent(QL_SN_EVENT_STREAMING_STOPPED, status);
}

uint32_t Device::takeNextBuffer(Lock &lock) {
  if (stream.freeBuffers.empty()) {
    // The deadline is fixed once; wakeups for other waiters do not extend
    // it. A closing link ends the wait: nobody will release a buffer for
    // a connection that is going away, and the close must not wait for us.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(stream.bufferWaitTimeout);
    cond.wait_until(lock, deadline, [this] { return !stream.freeBuffers.empty() || linkClosed; });
  }
  if (stream.freeBuffers.empty()) {
    if (!stream.overflowReported) {
      postError(QL_SN_ERROR_BUFFER_OVERFLOW);
      stream.overflowReported = true;
    }
    stream.lossPending = true;
    return QL_SN_ERROR_BUFFER_OVERFLOW;
  }

  fillBuffer = std::move(stream.freeBuffers.front());
  stream.freeBuffers.pop_front();
  DataBufferStruct &buffer = *fillBuffer;
  buffer.state = DataBufferStruct::Filling;
  buffer.numFrames = 0;
  buffer.flags = stream.interleaved ? uint32_t{DataBufferStruct::Interleaved} : 0u;
  stream.overflowReported = false;
  stream.framesLeft = stream.framesPerBuffer;

  buildDecodePlan(stream.decodePlan, stream.elements, stream.interleaved, stream.fullFrameSize,
                  stream.packedFrameSize, stream.frameSize, stream.framesPerBuffer, buffer);
  // The ready list never holds more than the pool; reserving here keeps the
  // hand-over itself free of allocations.
  stream.readyBuffers.reserve(stream.allBuffers.size());
  return QL_SN_OK;
}

void Device::handOverBuffer(Lock &lock) {
  if (fillBuffer) {
    DataBufferStruct &buffer = *fillBuffer;
    if (stream.lossPending) {
      buffer.flags |= DataBufferStruct::DataLost;
      if (stream.anyPacked) stream.packedDataInvalid = true;
      stream.lossPending = false;
    }
    if (stream.packedDataInvalid) buffer.flags |= DataBufferStruct::PackedInvalid;
    buffer.state = DataBufferStruct::Ready;
    stream.readyBuffers.push_back(fillBuffer);
    pushEvent(QL_SN_EVENT_BUFFER_READY, static_cast<int32_t>(buffer.bufferId));
    fillBuffer.reset();
  }
  takeNextBuffer(lock);
}

}  // namespace qlsn
