// The streaming commands and the prepare step (StreamControl.h).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

#include "QuelvorSNProperties.h"
#include "protocol/Keys.h"
#include "protocol/PacketTypes.h"
#include "protocol/StreamPackets.h"
#include "streaming/StreamControl.h"

namespace qlsn {
namespace {

// Device properties read or written by the prepare step.
constexpr uint32_t kPacketControlKey = protocol::deviceKey(QL_SN_PROP_STREAM_START_INDEX);
constexpr uint32_t kFramesPerPacketKey = protocol::deviceKey(QL_SN_PROP_FRAMES_PER_PACKET);
constexpr uint32_t kStreamRateKey = protocol::deviceKey(QL_SN_PROP_FRAME_RATE);
// Sent to devices older than protocol 1.2.0.0 once the buffers exist.
constexpr uint32_t kLegacyStreamKey = QL_SN_KEY_STREAM_ARM;

constexpr uint32_t kStreamEncodingFull = 0;
constexpr uint32_t kStreamEncodingLow16 = 2;
constexpr uint32_t kLow16Size = 2;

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

// Whether a stream can carry the source's values: its wire values, and the
// values stored for it, have a fixed size. A string source, or one whose
// type code names no type, has no place in a frame: its frames would be
// stored as nothing at all, or as zeros that no packet carried.
bool fixedSize(const DataSourceInfo &info) {
  return dataTypeSize(info.dataType) != 0 && dataTypeSize(info.outputDataType) != 0;
}

// 0 when every selected source can be streamed, else 0x16 for the first
// that cannot.
uint32_t checkSourceTypes(const std::vector<StreamElement> &elements, const DeviceModel &model)
    REQUIRES(deviceMutex) {
  for (const StreamElement &e : elements)
    if (model.validSource(e.channelIndex, e.sourceIndex) && !fixedSize(model.source(e.channelIndex, e.sourceIndex)))
      return QL_SN_ERROR_WRONG_DATA_TYPE;
  return QL_SN_OK;
}

// The prepare's layout of the frame: copies each element's source
// description and fixes sizes, offsets and strides. 0x16 for a source
// without a fixed size, 0x7FFF for one whose stream encoding the decoder
// does not know.
uint32_t layOut(const std::vector<StreamElement> &elements, bool interleaved, const DeviceModel &model,
                PreparedLayout &out) REQUIRES(deviceMutex) {
  out.elements = elements;
  uint32_t running = 0;
  for (StreamElement &e : out.elements) {
    // Elements are only ever added for sources inside the model; a model
    // without the source (it cannot shrink while open) is refused as
    // unsupported rather than read out of range.
    if (!model.validSource(e.channelIndex, e.sourceIndex)) return QL_SN_ERROR_OTHER;
    const DataSourceInfo &info = model.source(e.channelIndex, e.sourceIndex);
    if (!fixedSize(info)) return QL_SN_ERROR_WRONG_DATA_TYPE;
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
      return QL_SN_ERROR_OTHER;
    }
    e.frameTypeSize = dataTypeSize(info.outputDataType);
    out.frameSize += e.frameTypeSize;
    if (interleaved) {
      e.offset = running;
      running += e.frameTypeSize;
    } else {
      e.offset = 0;
    }
    out.fullFrameSize += e.wireSize;
    out.packedFrameSize += e.packedSize;
  }
  for (StreamElement &e : out.elements) e.stride = interleaved ? out.frameSize : e.frameTypeSize;
  return QL_SN_OK;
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

// ---- Commands -----------------------------------------------------------------

uint32_t StreamControl::resetConfiguration() {
  if (config_.busy()) return QL_SN_ERROR_STREAMING_ACTIVE;
  config_.clearSelection();

  RequestFrame f;
  protocol::encodeResetStreaming(f.writer());
  const Reply reply = requests_.request(f, timeouts_.request);
  if (!reply.answered()) return QL_SN_ERROR_OPEN_FAILED;
  if (!reply.isStatus()) return QL_SN_ERROR_UNEXPECTED_REPLY;
  return reply.status();
}

uint32_t StreamControl::setMode(uint32_t mode) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (mode >= 4) return QL_SN_ERROR_INVALID_VALUE;
  const uint32_t prepared = prepare(mode != 0);
  if (prepared != QL_SN_OK) return prepared;

  RequestFrame f;
  protocol::encodeSetStreamingMode(f.writer(), static_cast<uint8_t>(mode));
  const Reply reply = requests_.request(f, mode == 0 ? timeouts_.streamingOff : timeouts_.request);
  if (!reply.answered()) return reply.result();
  if (!reply.isStatus()) return QL_SN_ERROR_UNEXPECTED_REPLY;
  if (reply.status() != 0) return reply.status();
  config_.modeAccepted(mode);
  return QL_SN_OK;
}

// ---- Prepare ------------------------------------------------------------------

uint32_t StreamControl::prepare(bool on) {
  if (!on) {
    config_.markStopped(true);
    sync_.cond.notifyAll();
    return QL_SN_OK;
  }

  if (config_.busy()) return QL_SN_ERROR_STREAMING_ACTIVE;
  if (config_.layout().elements.empty()) return QL_SN_ERROR_NO_STREAM_SOURCE;
  // A selection that cannot be laid out is refused before the device is
  // asked anything.
  uint32_t rc = checkSourceTypes(config_.layout().elements, config_.model());
  if (rc != QL_SN_OK) return rc;
  config_.markStopped(false);

  // Each request releases the mutex: another thread may start a stream or
  // change the selection meanwhile. A stream started that way keeps its
  // packet parameters, so the state is judged again before each store.
  const auto changed = [this]() REQUIRES(deviceMutex) -> uint32_t {
    if (config_.busy()) return QL_SN_ERROR_STREAMING_ACTIVE;
    if (config_.layout().elements.empty()) return QL_SN_ERROR_NO_STREAM_SOURCE;
    return QL_SN_OK;
  };
  rc = properties_.writeI32(kPacketControlKey, 0);
  if (rc != QL_SN_OK) return rc;
  int32_t framesPerPacket = 0;
  rc = properties_.readI32Single(kFramesPerPacketKey, framesPerPacket);
  if (rc != QL_SN_OK) return rc;
  if ((rc = changed()) != QL_SN_OK) return rc;
  config_.layout().framesPerPacket = static_cast<uint32_t>(framesPerPacket);
  double rate = 0.0;
  rc = properties_.readF64Single(kStreamRateKey, rate);
  if (rc != QL_SN_OK) return rc;
  if ((rc = changed()) != QL_SN_OK) return rc;

  // From here on the mutex stays held until the buffers exist.
  rc = installLayout({static_cast<uint32_t>(framesPerPacket),
                      divide(toFloat32(rate), static_cast<float>(framesPerPacket))});
  if (rc != QL_SN_OK) return rc;

  if (!protocol::usesNewStreamNumbering(link_.protocolVersion())) {
    if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
    rc = properties_.writeI32(kLegacyStreamKey, 1);
    if (rc != QL_SN_OK) return rc;
  }
  return QL_SN_OK;
}

uint32_t StreamControl::installLayout(PacketParameters parameters) {
  StreamLayout &layout = config_.layout();
  const StreamSettings &settings = config_.settings();
  layout.framesPerPacket = parameters.framesPerPacket;
  layout.packetRate = parameters.packetRate;
  PreparedLayout prepared;
  const uint32_t laidOut = layOut(layout.elements, settings.interleaved, config_.model(), prepared);
  if (laidOut != QL_SN_OK) return laidOut;

  const bool overridden = settings.framesPerBufferOverride != 0;
  const uint32_t framesPerBuffer = overridden ? settings.framesPerBufferOverride : layout.framesPerPacket;
  // A buffer must hold at least one frame, and its blocks must be describable
  // in 32 bits. Each failure is refused before the current pool is touched:
  // the device's frame count is unusable (0x10), or the library setting is
  // too large for this layout (0x13).
  if (framesPerBuffer == 0) return QL_SN_ERROR_PROTOCOL;
  // Nor can a device send more frames in one packet than a frame holds. Such
  // a count is inconsistent, and taken as the buffer size it would let the
  // device choose how much memory the pool takes (up to 255 buffers of 4 GiB).
  if (!overridden &&
      uint64_t{framesPerBuffer} * std::max<uint64_t>(prepared.packedFrameSize, 1) > protocol::kMaxPackedPayload)
    return QL_SN_ERROR_PROTOCOL;
  if (!blocksFit(prepared, settings.interleaved, framesPerBuffer))
    return overridden ? QL_SN_ERROR_INVALID_VALUE : QL_SN_ERROR_PROTOCOL;

  // Commit the layout and replace the pool in one step under the mutex; the
  // new epoch gives the receive thread fresh reception flags.
  config_.advanceEpoch();
  layout.anyPacked = prepared.anyPacked;
  layout.fullFrameSize = prepared.fullFrameSize;
  layout.packedFrameSize = prepared.packedFrameSize;
  layout.frameSize = prepared.frameSize;
  layout.elements = std::move(prepared.elements);
  layout.framesPerBuffer = framesPerBuffer;
  layout.bufferWaitTimeout =
      truncateToU32(divide(1000000.0f, layout.packetRate) * static_cast<float>(settings.bufferCount));

  // An empty pool when memory runs out: the receive path finds no buffer to
  // fill.
  return pool_.replace(settings.bufferCount) ? QL_SN_OK : QL_SN_ERROR_OTHER;
}

void StreamControl::resetState() {
  config_.reset();
  pool_.clear();
}

}  // namespace qlsn
