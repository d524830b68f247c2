// Stream reception (StreamReceiver.h): the handlers of the stream packets,
// run on the transport's receive thread, and the hand-over of frame buffers
// to the application.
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
#include "streaming/StreamReceiver.h"

namespace qlsn {

StreamReceiver::Reception &StreamReceiver::flags() {
  const uint64_t epoch = config_.epoch();
  if (reception_.epoch != epoch) reception_ = EpochFlags{epoch, Reception{}};
  return reception_.flags;
}

uint32_t StreamReceiver::framesLeft() const {
  const DataBufferStruct *fill = pool_.filling().get();
  const uint32_t capacity = config_.layout().framesPerBuffer;
  return fill && fill->numFrames < capacity ? capacity - fill->numFrames : 0;
}

void StreamReceiver::onStreamStart(const uint8_t *, std::size_t) {
  DeviceLock lock(sync_.mutex);
  Reception &reception = flags();
  if (reception.streamStarted) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  reception.streamStarted = true;
}

void StreamReceiver::onFullFrame(const uint8_t *frame, std::size_t n) {
  DeviceLock lock(sync_.mutex);
  const auto payload = protocol::decodeFullFrame(frame, n);
  if (!payload) {
    events_.postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  // A frame that arrives before the stream start still takes a buffer, so
  // a missing buffer is reported no matter how the device orders packets.
  if (!pool_.filling()) takeNextBuffer();
  // Taken after the wait for a buffer, which releases the mutex.
  Reception &reception = flags();
  if (link_.newNumbering()) {
    if (!reception.streamStarted) {
      events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
      return;
    }
  } else {
    // Devices before 1.2.0.0 have no stream start packet: the first full
    // frame starts the stream.
    reception.streamStarted = true;
  }
  if (!pool_.filling()) {
    // No buffer came in time: the frame is lost.
    if (payload->size >= config_.layout().fullFrameSize) framesDropped();
    return;
  }

  DecodePlan &plan = plan_;
  if (!planFitsFillBuffer()) {
    // The configuration changed after this buffer was taken (possible only
    // while no stream runs): the packet belongs to no prepared stream.
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  if (plan.fullFrameSize > payload->size) {
    events_.postError(QL_SN_ERROR_STREAM_PACKET);
    return;
  }

  DataBufferStruct &buffer = *pool_.filling();
  if (buffer.numFrames >= plan.capacity) return;  // never past the buffer's end
  // A full frame carries every value whole: packed values that follow it
  // extend from it again. A loss before it is still flagged on this buffer.
  reception.packedDataInvalid = false;
  storeFullFrame(plan, payload->data, buffer.numFrames);
  ++buffer.numFrames;
  if (reception.awaitingFullFrame) {
    reception.awaitingFullFrame = false;
    buffer.flags |= DataBufferStruct::FirstFrame;
  }
  if (buffer.numFrames == plan.capacity) handOverBuffer();
}

void StreamReceiver::packedFrames(const uint8_t *frame, std::size_t n, bool withCount) {
  // The common packet of a running stream, which fits the fill buffer with
  // room to spare, is stored without the mutex (Shortcut).
  if (shortcut_.buffer && shortcut_.epoch == config_.epoch()) {
    const auto packed = protocol::decodePackedFrames(frame, n, withCount, shortcut_.framesPerPacket);
    DataBufferStruct &buffer = *shortcut_.buffer;
    const DecodePlan &plan = plan_;
    if (packed && packed->count <= shortcut_.framesPerPacket && packed->count * plan.packedFrameSize <= packed->available &&
        buffer.numFrames + packed->count < plan.capacity) {
      const auto count = static_cast<uint32_t>(packed->count);
      storePackedFrames(plan_, packed->frames, buffer.numFrames, count);
      buffer.numFrames += count;
      return;
    }
  }

  DeviceLock lock(sync_.mutex);
  const StreamLayout &layout = config_.layout();
  const auto packed = protocol::decodePackedFrames(frame, n, withCount, layout.framesPerPacket);
  if (!packed) {
    events_.postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  uint64_t count = packed->count;
  const Reception &reception = flags();
  if (!reception.streamStarted || reception.awaitingFullFrame) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  if (!pool_.filling()) takeNextBuffer();
  if (!pool_.filling()) {
    // No buffer came in time: the packet's frames are lost (a packet that
    // could not have been stored anyway is not counted as a loss).
    if (count > 0 && count <= layout.framesPerPacket && count * layout.packedFrameSize <= packed->available)
      framesDropped();
    return;
  }

  DecodePlan &plan = plan_;
  if (!planFitsFillBuffer()) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  // 32-bit operands: the product cannot overflow 64 bits.
  std::size_t available = packed->available;
  if (count > layout.framesPerPacket || count * plan.packedFrameSize > available) {
    events_.postError(QL_SN_ERROR_STREAM_PACKET);
    return;
  }

  const uint8_t *p = packed->frames;
  while (count > 0 && pool_.filling()) {
    // A wait for a free buffer (inside handOverBuffer) releases the mutex;
    // should a prepare have replaced the layout meanwhile, the rest of this
    // packet no longer fits it and is dropped.
    if (!planFitsFillBuffer()) break;
    DataBufferStruct &buffer = *pool_.filling();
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
    const BufferRef filling = pool_.filling();
    const uint32_t first = buffer.numFrames;
    buffer.numFrames += k;
    count -= k;
    const bool full = buffer.numFrames == plan.capacity;
    // The next packet may take the shortcut while this buffer has room.
    if (!full && count == 0 && shortcut_.buffer != filling) {
      shortcut_.buffer = filling;
      shortcut_.framesPerPacket = config_.layout().framesPerPacket;
      shortcut_.epoch = config_.epoch();
    }
    lock.unlock();
    storePackedFrames(plan, p, first, k);
    if (!full && count == 0) return;
    lock.lock();
    if (pool_.filling() != filling) break;
    p += bytes;
    available -= static_cast<std::size_t>(bytes);
    if (full) {
      handOverBuffer();
      // No buffer came in time for the rest of the packet: it is lost.
      if (!pool_.filling() && count > 0) framesDropped();
    }
  }
}

void StreamReceiver::onSegmentEnd(const uint8_t *, std::size_t) {
  DeviceLock lock(sync_.mutex);
  Reception &reception = flags();
  if (!reception.streamStarted || reception.awaitingFullFrame) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  reception.awaitingFullFrame = true;
  shortcut_.buffer.reset();
  if (pool_.filling()) {
    pool_.filling()->flags |= DataBufferStruct::SegmentEnd;
    handOverBuffer();
  }
}

void StreamReceiver::streamEnd(const uint8_t *frame, std::size_t n, bool withStatus) {
  DeviceLock lock(sync_.mutex);
  const Reception &reception = flags();
  const auto end = protocol::decodeStreamEnd(frame, n, withStatus);
  if (!end) {
    events_.postError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  const uint16_t status = *end;
  if (!reception.streamStarted) {
    events_.postError(QL_SN_ERROR_STREAM_SEQUENCE);
    return;
  }
  config_.endedByDevice(withStatus);
  if (pool_.filling()) {
    pool_.filling()->flags |= DataBufferStruct::StreamEnd;
    handOverBuffer();
  }
  events_.push(QL_SN_EVENT_STREAMING_STOPPED, status);
}

bool StreamReceiver::takeNextBuffer() {
  // No frame is lost yet: one may be free again before the next frame comes.
  // framesDropped() records a loss once a frame finds no buffer.
  StreamLayout &layout = config_.layout();
  DataBufferStruct *buffer = pool_.take(layout.bufferWaitTimeout);
  if (!buffer) return false;
  flags().overflowReported = false;
  buildDecodePlan(plan_, layout.elements, config_.settings().interleaved, layout.fullFrameSize,
                  layout.packedFrameSize, layout.frameSize, layout.framesPerBuffer, *buffer);
  return true;
}

void StreamReceiver::framesDropped() {
  // The first buffer handed over from now on carries DataLost, whatever its
  // first frame; values of encoding 2 extend from a value that is no longer
  // the last one sent, until a full frame comes.
  Reception &reception = flags();
  reception.lossPending = true;
  if (config_.layout().anyPacked) reception.packedDataInvalid = true;
  if (!reception.overflowReported) {
    events_.postError(QL_SN_ERROR_BUFFER_OVERFLOW);
    reception.overflowReported = true;
  }
}

void StreamReceiver::handOverBuffer() {
  shortcut_.buffer.reset();
  if (pool_.filling()) {
    Reception &reception = flags();
    uint32_t added = 0;
    if (reception.lossPending) {
      added |= DataBufferStruct::DataLost;
      reception.lossPending = false;
    }
    if (reception.packedDataInvalid) added |= DataBufferStruct::PackedInvalid;
    pool_.handOver(added);
  }
  takeNextBuffer();
}

}  // namespace qlsn
