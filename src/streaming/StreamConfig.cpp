// Streaming configuration: which sources are streamed, the library's buffer
// settings, preparing the frame layout and buffer pool, and the streaming
// mode command.
//
// The receive path decodes stream packets into the fill buffer through the
// layout kept here (element offsets, strides, sizes, frames per buffer) and
// the buffers created here. Both change only in prepareStreaming(on), only
// while neither `streamingEnabled` nor `streamActive` is set, and always
// together: a prepare that fails leaves the previous layout and pool as a
// matching pair, so no packet can ever be stored through a layout into
// buffers that were not made for it.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

#include "api/Device.h"
#include "properties/ValueTypes.h"
#include "protocol/Keys.h"
#include "protocol/PacketTypes.h"
#include "protocol/Status.h"
#include "protocol/StreamPackets.h"

namespace qlsn {
namespace {

constexpr uint32_t kBufferCountCode = QL_SN_KEY_BUFFER_COUNT;
constexpr uint32_t kLayoutCode = QL_SN_KEY_INTERLEAVED;
constexpr uint32_t kFramesPerBufferCode = QL_SN_KEY_FRAMES_PER_BUFFER;

constexpr uint32_t kStreamingOnCode = QL_SN_PROP_STREAMING;
constexpr uint32_t kStreamingModeCode = QL_SN_PROP_STREAMING_MODE;
constexpr uint32_t kStreamSelectCode = QL_SN_PROP_STREAMED;

constexpr uint32_t kMinBufferCount = 2;
constexpr uint32_t kMaxBufferCount = 255;
constexpr int32_t kMinFramesPerBuffer = 32;

// Device properties read or written by the prepare step.
constexpr uint32_t kPacketControlKey = protocol::deviceKey(QL_SN_PROP_STREAM_START_INDEX);
constexpr uint32_t kFramesPerPacketKey = protocol::deviceKey(QL_SN_PROP_FRAMES_PER_PACKET);
constexpr uint32_t kStreamRateKey = protocol::deviceKey(QL_SN_PROP_FRAME_RATE);
// Sent to devices older than protocol 1.2.0.0 once the buffers exist.
constexpr uint32_t kLegacyStreamKey = QL_SN_KEY_STREAM_ARM;

constexpr uint32_t kStreamEncodingFull = 0;
constexpr uint32_t kStreamEncodingLow16 = 2;
constexpr uint32_t kLow16Size = 2;

bool olderThan120(const std::vector<int32_t> &version) { return protocol::compareToNewestVersion(version) < 0; }

// double to float as IEEE rounding does it, without the undefined behaviour
// C++ gives a conversion of a value beyond the float range.
float toFloat32(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  if (value < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// a / b in float, with the IEEE result for b == 0 spelled out (division by
// zero is undefined in C++).
float divide(float a, float b) {
  if (b != 0.0f) return a / b;
  if (a == 0.0f || std::isnan(a)) return std::numeric_limits<float>::quiet_NaN();
  return (std::signbit(a) != std::signbit(b)) ? -std::numeric_limits<float>::infinity()
                                              : std::numeric_limits<float>::infinity();
}

// Truncates toward zero into 32 bits. A rate of zero, a tiny rate or an
// infinite quotient saturates to the longest wait; NaN and negative values
// (a device reporting a negative rate) mean no wait at all.
uint32_t truncateToU32(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// The layout a prepare computes on the side before it commits.
struct PreparedLayout {
  std::vector<StreamElement> elements;
  uint32_t fullFrameSize = 0;
  uint32_t packedFrameSize = 0;
  uint32_t frameSize = 0;
  bool anyPacked = false;
};

// Prepare steps 9 and 10: copies each element's source description and fixes
// sizes, offsets and strides. False for a source whose stream encoding the
// decoder does not know.
bool layOut(const StreamState &stream, const DeviceModel &model, PreparedLayout &out) {
  out.elements = stream.elements;
  uint32_t running = 0;
  for (StreamElement &e : out.elements) {
    // Elements are only ever added for sources inside the model; a model
    // without the source (it cannot shrink while open) is refused as
    // unsupported rather than read out of range.
    if (e.channelIndex >= model.size() || e.sourceIndex >= model[e.channelIndex].size()) return false;
    const DataSourceInfo &info = model[e.channelIndex][e.sourceIndex];
    e.wireType = static_cast<uint32_t>(info.dataType);
    e.encoding = static_cast<uint32_t>(info.streamEncoding);
    e.frameType = static_cast<uint32_t>(info.outputDataType);
    e.scale32 = info.scale32;
    e.scale64 = info.scale64;
    e.wireSize = dataTypeSize(info.dataType);
    if (e.encoding == kStreamEncodingFull) {
      e.packedSize = e.wireSize;
    } else if (e.encoding == kStreamEncodingLow16) {
      out.anyPacked = true;
      e.packedSize = kLow16Size;
    } else {
      return false;
    }
    e.frameTypeSize = dataTypeSize(info.outputDataType);
    out.frameSize += e.frameTypeSize;
    if (stream.interleaved) {
      e.offset = running;
      running += e.frameTypeSize;
    } else {
      e.offset = 0;
    }
    out.fullFrameSize += e.wireSize;
    out.packedFrameSize += e.packedSize;
  }
  for (StreamElement &e : out.elements) e.stride = stream.interleaved ? out.frameSize : e.frameTypeSize;
  return true;
}

// Whether every storage block of one buffer has a size that fits 32 bits.
bool blocksFit(const PreparedLayout &layout, bool interleaved, uint32_t framesPerBuffer) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (interleaved) return uint64_t{framesPerBuffer} * layout.frameSize <= kMax;
  for (const StreamElement &e : layout.elements)
    if (uint64_t{framesPerBuffer} * e.frameTypeSize > kMax) return false;
  return true;
}

}  // namespace

// ---- Library keys 0xF001..0xF003 --------------------------------------------

uint32_t Device::streamKeyRead(uint32_t code, int32_t &value) {
  switch (code) {
    case kBufferCountCode: value = static_cast<int32_t>(stream.bufferCount); return QL_SN_OK;
    case kLayoutCode: value = stream.interleaved ? 1 : 0; return QL_SN_OK;
    case kFramesPerBufferCode: value = static_cast<int32_t>(stream.framesPerBufferOverride); return QL_SN_OK;
    default: return QL_SN_ERROR_INVALID_KEY;
  }
}

uint32_t Device::streamKeyWrite(uint32_t code, int32_t value) {
  if (code < kBufferCountCode || code > kFramesPerBufferCode) return QL_SN_ERROR_INVALID_KEY;
  if (streamingEnabled || streamActive) return QL_SN_ERROR_STREAMING_ACTIVE;
  switch (code) {
    case kBufferCountCode:
      if (value < static_cast<int32_t>(kMinBufferCount) || value > static_cast<int32_t>(kMaxBufferCount))
        return QL_SN_ERROR_INVALID_VALUE;
      stream.bufferCount = static_cast<uint32_t>(value);
      return QL_SN_OK;
    case kLayoutCode:
      if (value != 0 && value != 1) return QL_SN_ERROR_INVALID_VALUE;
      stream.interleaved = value == 1;
      return QL_SN_OK;
    default:
      if (value != 0 && value < kMinFramesPerBuffer) return QL_SN_ERROR_INVALID_VALUE;
      stream.framesPerBufferOverride = static_cast<uint32_t>(value);
      return QL_SN_OK;
  }
}

// ---- Device properties with streaming side effects --------------------------

uint32_t Device::streamingCheck(uint32_t code, int32_t value, Lock &lock) {
  if (code == kStreamingOnCode) return prepareStreaming(value != 0, lock);
  if (code == kStreamSelectCode && (streamingEnabled || streamActive)) return QL_SN_ERROR_STREAMING_ACTIVE;
  return QL_SN_OK;
}

uint32_t Device::streamingUpdate(uint32_t code, uint32_t channel, uint32_t source, int32_t value) {
  switch (code) {
    case kStreamingOnCode:
      streamingEnabled = value != 0;
      if (value != 0) streamActive = true;
      return QL_SN_OK;
    case kStreamingModeCode:
      // The device switched modes under a running stream; the library keeps
      // the mode it last set itself.
      if (streamingEnabled) return QL_SN_ERROR_OTHER;
      streamingMode = static_cast<uint32_t>(value);
      return QL_SN_OK;
    case kStreamSelectCode:
      if (streamingEnabled || !validSource(channel, source)) return QL_SN_ERROR_OTHER;
      selectStreamSource(channel, source, value != 0);
      return QL_SN_OK;
    default:
      return QL_SN_OK;
  }
}

void Device::selectStreamSource(uint32_t channel, uint32_t source, bool on) {
  // The list is kept sorted by (channel, source): the scan stops at the pair
  // itself or at the first element that sorts after it.
  std::size_t i = 0;
  bool found = false;
  for (; i < stream.elements.size(); ++i) {
    const StreamElement &e = stream.elements[i];
    if (e.channelIndex == channel && e.sourceIndex == source) {
      found = true;
      break;
    }
    if (e.channelIndex > channel || (e.channelIndex == channel && e.sourceIndex > source)) break;
  }
  const auto at = static_cast<std::ptrdiff_t>(i);
  if (on && !found) {
    StreamElement e;
    e.channelIndex = channel;
    e.sourceIndex = source;
    stream.elements.insert(stream.elements.begin() + at, e);
    frameElements.insert(frameElements.begin() + at,
                         {static_cast<uint8_t>(channel), static_cast<uint8_t>(source)});
  } else if (!on && found) {
    stream.elements.erase(stream.elements.begin() + at);
    frameElements.erase(frameElements.begin() + at);
  }
}

// ---- Commands -----------------------------------------------------------------

uint32_t Device::resetStreamingConfiguration(Lock &lock) {
  if (streamingEnabled || streamActive) return QL_SN_ERROR_STREAMING_ACTIVE;
  stream.elements.clear();
  frameElements.clear();

  RequestFrame f;
  protocol::encodeResetStreaming(f.writer());
  uint8_t id = kNoRequestId;
  if (transact(f, id, kRequestTimeoutMs, lock) != QL_SN_OK) return QL_SN_ERROR_OPEN_FAILED;
  SlotGuard guard(*this, id);
  const RequestSlot &slot = requestSlots[id];
  if (slot.replyType != protocol::kStatusReply) return QL_SN_ERROR_UNEXPECTED_REPLY;
  return slot.status();
}

uint32_t Device::setStreamingMode(uint32_t mode, Lock &lock) {
  if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (mode >= 4) return QL_SN_ERROR_INVALID_VALUE;
  const uint32_t prepared = prepareStreaming(mode != 0, lock);
  if (prepared != QL_SN_OK) return prepared;

  RequestFrame f;
  protocol::encodeSetStreamingMode(f.writer(), static_cast<uint8_t>(mode));
  uint8_t id = kNoRequestId;
  const uint32_t rc = transact(f, id, mode == 0 ? kStreamingOffTimeoutMs : kRequestTimeoutMs, lock);
  if (rc != QL_SN_OK) return rc;
  SlotGuard guard(*this, id);
  const RequestSlot &slot = requestSlots[id];
  if (slot.replyType != protocol::kStatusReply) return QL_SN_ERROR_UNEXPECTED_REPLY;
  if (slot.status() != 0) return slot.status();

  streamingEnabled = mode != 0;
  streamingMode = mode;
  // Mode 0 leaves streamActive set: the device reports the end of the stream.
  if (mode != 0) streamActive = true;
  return QL_SN_OK;
}

// ---- Prepare ------------------------------------------------------------------

uint32_t Device::prepareStreaming(bool on, Lock &lock) {
  if (!on) {
    streamingStopped = true;
    cond.notify_all();
    return QL_SN_OK;
  }

  if (streamingEnabled || streamActive) return QL_SN_ERROR_STREAMING_ACTIVE;
  if (stream.elements.empty()) return QL_SN_ERROR_NO_STREAM_SOURCE;
  streamingStopped = false;

  // Each request releases the mutex: another thread may start a stream or
  // change the selection meanwhile. A stream started that way keeps its
  // packet parameters, so the state is judged again before each store.
  const auto changed = [this]() -> uint32_t {
    if (streamingEnabled || streamActive) return QL_SN_ERROR_STREAMING_ACTIVE;
    if (stream.elements.empty()) return QL_SN_ERROR_NO_STREAM_SOURCE;
    return QL_SN_OK;
  };
  uint32_t rc = writePropertyI32(kPacketControlKey, 0, true, lock);
  if (rc != QL_SN_OK) return rc;
  int32_t framesPerPacket = 0;
  rc = readPropertyI32Single(kFramesPerPacketKey, framesPerPacket, lock);
  if (rc != QL_SN_OK) return rc;
  if ((rc = changed()) != QL_SN_OK) return rc;
  stream.framesPerPacket = static_cast<uint32_t>(framesPerPacket);
  double rate = 0.0;
  rc = readPropertyF64Single(kStreamRateKey, rate, lock);
  if (rc != QL_SN_OK) return rc;
  if ((rc = changed()) != QL_SN_OK) return rc;
  stream.packetRate = divide(toFloat32(rate), static_cast<float>(framesPerPacket));

  // From here on the mutex stays held until the buffers exist.
  rc = installStreamLayout();
  if (rc != QL_SN_OK) return rc;

  if (olderThan120(protocolVersion)) {
    rc = writePropertyI32(kLegacyStreamKey, 1, false, lock);
    if (rc != QL_SN_OK) return rc;
  }
  return QL_SN_OK;
}

uint32_t Device::installStreamLayout() {
  PreparedLayout layout;
  if (!layOut(stream, channels, layout)) return QL_SN_ERROR_OTHER;

  const bool overridden = stream.framesPerBufferOverride != 0;
  const uint32_t framesPerBuffer = overridden ? stream.framesPerBufferOverride : stream.framesPerPacket;
  // A buffer must hold at least one frame, and its blocks must be describable
  // in 32 bits. Either failure is refused before the current pool is touched:
  // the device's frame count is unusable (0x10), or the library setting is
  // too large for this layout (0x13).
  if (framesPerBuffer == 0) return QL_SN_ERROR_PROTOCOL;
  if (!blocksFit(layout, stream.interleaved, framesPerBuffer))
    return overridden ? QL_SN_ERROR_INVALID_VALUE : QL_SN_ERROR_PROTOCOL;

  // Commit the layout and replace the pool in one step under the mutex.
  stream.streamStarted = false;
  stream.anyPacked = layout.anyPacked;
  stream.lossPending = false;
  stream.packedDataInvalid = false;
  stream.awaitingFullFrame = true;
  stream.fullFrameSize = layout.fullFrameSize;
  stream.packedFrameSize = layout.packedFrameSize;
  stream.frameSize = layout.frameSize;
  stream.elements = std::move(layout.elements);
  stream.framesPerBuffer = framesPerBuffer;
  stream.bufferWaitTimeout =
      truncateToU32(divide(1000000.0f, stream.packetRate) * static_cast<float>(stream.bufferCount));

  fillBuffer.reset();
  stream.freeBuffers.clear();
  stream.readyBuffers.clear();
  stream.allBuffers.clear();
  stream.overflowReported = false;
  stream.framesLeft = 0;
  stream.nextBufferId = 0;
  try {
    for (uint32_t i = 0; i < stream.bufferCount; ++i) allocateBuffer();
  } catch (const std::bad_alloc &) {
    // An empty pool: the receive path finds no buffer to fill.
    stream.freeBuffers.clear();
    stream.allBuffers.clear();
    stream.nextBufferId = 0;
    return QL_SN_ERROR_OTHER;
  }
  return QL_SN_OK;
}

void Device::allocateBuffer() {
  auto buffer = std::make_shared<DataBufferStruct>();
  buffer->bufferId = stream.nextBufferId;
  buffer->numElements = static_cast<uint32_t>(stream.elements.size());
  // Sizes were checked at prepare to fit 32 bits.
  if (stream.interleaved) {
    buffer->storage.emplace_back(std::size_t{stream.framesPerBuffer} * stream.frameSize);
  } else {
    buffer->storage.reserve(stream.elements.size());
    for (const StreamElement &e : stream.elements)
      buffer->storage.emplace_back(std::size_t{stream.framesPerBuffer} * e.frameTypeSize);
  }
  buffer->blockPointers.reserve(buffer->storage.size());
  for (auto &block : buffer->storage) buffer->blockPointers.push_back(block.data());
  buffer->data = buffer->blockPointers.data();

  stream.allBuffers.push_back(buffer);
  stream.freeBuffers.push_back(std::move(buffer));
  ++stream.nextBufferId;
}

void Device::resetStreamState() {
  stream = StreamState{};
  fillBuffer.reset();
  frameElements.clear();
  streamingEnabled = false;
  streamActive = false;
  streamingMode = 0;
}

}  // namespace qlsn
