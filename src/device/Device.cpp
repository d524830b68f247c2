#include "device/Device.h"

#include <utility>

#include "QuelvorSNProperties.h"
#include "protocol/EventPackets.h"
#include "protocol/PacketTypes.h"

namespace qlsn {

Device::Device() : Device(defaultTimeouts()) {}

Device::Device(const Timeouts &timeouts, const Transport &transport)
    : timeouts_(timeouts),
      receivePath_(link_, events_),
      // The configuration only keeps a reference to the model, which is
      // built after it and read only once the device is composed. g++ takes
      // a member bound to a const reference for a read of it; through
      // std::as_const it sees the binding it is.
      streamConfig_(std::as_const(model_)),
      framePool_(sync_, link_, events_, streamConfig_),
      streamReceiver_(sync_, link_, events_, streamConfig_, framePool_),
      streamControl_(sync_, link_, requests_, deviceProperties_, streamConfig_, framePool_, timeouts_),
      connection_(sync_, link_, events_, requests_, deviceProperties_, model_, streamConfig_, streamControl_,
                  timeouts_),
      link_(sync_, transport),
      requests_(sync_, link_, events_, timeouts_),
      events_(sync_, link_),
      objects_(sync_, link_, requests_, deviceProperties_, events_),
      deviceProperties_(sync_, requests_, events_),
      properties_(link_, deviceProperties_),
      values_(sync_, link_, model_, requests_, events_) {
  // The receive path's dispatch table: every kind of frame to its handler.
  using protocol::Incoming;
  ReceivePath &r = receivePath_;
  r.route<&Connection::onHandshakeReply>(Incoming::HandshakeReply, connection_);
  r.route<&RequestEngine::onStatusReply>(Incoming::StatusReply, requests_);
  r.route<&DeviceProperties::onPropertyReply>(Incoming::PropertyReply, deviceProperties_);
  r.route<&SingleValues::onValueReply>(Incoming::ValueReply, values_);
  r.route<&Device::onDeviceEvent>(Incoming::DeviceEvent, *this);
  r.route<&ObjectTransfer::onTransferReply>(Incoming::TransferReply, objects_);
  r.route<&ObjectTransfer::onChunkReply>(Incoming::ChunkReply, objects_);
  r.route<&StreamReceiver::onStreamStart>(Incoming::StreamStart, streamReceiver_);
  r.route<&StreamReceiver::onFullFrame>(Incoming::FullFrame, streamReceiver_);
  r.route<&StreamReceiver::onPackedFrames>(Incoming::PackedFrames, streamReceiver_);
  r.route<&StreamReceiver::onPackedFramesWithCount>(Incoming::PackedFramesWithCount, streamReceiver_);
  r.route<&StreamReceiver::onSegmentEnd>(Incoming::SegmentEnd, streamReceiver_);
  r.route<&StreamReceiver::onStreamEndWithStatus>(Incoming::StreamEndWithStatus, streamReceiver_);
  r.route<&StreamReceiver::onStreamEnd>(Incoming::StreamEnd, streamReceiver_);

  // The property router's table: which component answers, checks or follows
  // which property (PropertyRouter.h tells when each hook runs; the checks
  // and the appliers of one code run in the order they are listed here).
  PropertyRouter &p = properties_;
  // The model keys, answered from the model while the device is open.
  p.reader<&DeviceModel::readChannelCount>(QL_SN_PROP_CHANNEL_COUNT, model_);
  p.reader<&DeviceModel::readSourceCount>(QL_SN_PROP_SOURCE_COUNT, model_);
  p.reader<&DeviceModel::readSourceKey<&DataSourceInfo::identity3>>(QL_SN_PROP_IDENTITY3, model_);
  p.reader<&DeviceModel::readSourceKey<&DataSourceInfo::dataType>>(QL_SN_PROP_DATA_TYPE, model_);
  p.reader<&DeviceModel::readSourceKey<&DataSourceInfo::decimalExponent>>(QL_SN_PROP_DECIMAL_EXPONENT, model_);
  p.reader<&DeviceModel::readSourceFlag>(QL_SN_PROP_SOURCE_FLAG, model_);
  p.reader<&DeviceModel::readSourceKey<&DataSourceInfo::identity1>>(QL_SN_PROP_IDENTITY1, model_);
  p.reader<&DeviceModel::readSourceKey<&DataSourceInfo::identity2>>(QL_SN_PROP_IDENTITY2, model_);
  // The encoding and the binary exponent a source was prepared with stay
  // while the stream runs; otherwise the model follows the device.
  p.applier<&StreamConfig::keepPreparedSources>(QL_SN_PROP_ENCODING, streamConfig_);
  p.applier<&DeviceModel::applyEncoding>(QL_SN_PROP_ENCODING, model_);
  p.applier<&StreamConfig::keepPreparedSources>(QL_SN_PROP_BINARY_EXPONENT, streamConfig_);
  p.applier<&DeviceModel::applyBinaryExponent>(QL_SN_PROP_BINARY_EXPONENT, model_);
  // Streaming on and off, the mode, the selection of sources.
  p.check<&StreamControl::prepareForWrite>(QL_SN_PROP_STREAMING, streamControl_);
  p.applier<&StreamConfig::streamingAccepted>(QL_SN_PROP_STREAMING, streamConfig_);
  p.applier<&StreamConfig::streamingModeAccepted>(QL_SN_PROP_STREAMING_MODE, streamConfig_);
  p.check<&StreamConfig::refuseWhileBusy>(QL_SN_PROP_STREAMED, streamConfig_);
  p.applier<&StreamConfig::streamedAccepted>(QL_SN_PROP_STREAMED, streamConfig_);
  // The library keys.
  p.reader<&DeviceModel::readOutputDataType>(QL_SN_KEY_OUTPUT_DATA_TYPE, model_);
  p.check<&StreamConfig::refuseWhileEnabled>(QL_SN_KEY_OUTPUT_DATA_TYPE, streamConfig_);
  p.writer<&DeviceModel::writeOutputDataType>(QL_SN_KEY_OUTPUT_DATA_TYPE, model_);
  p.reader<&StreamConfig::readBufferCount>(QL_SN_KEY_BUFFER_COUNT, streamConfig_);
  p.check<&StreamConfig::refuseWhileBusy>(QL_SN_KEY_BUFFER_COUNT, streamConfig_);
  p.writer<&StreamConfig::writeBufferCount>(QL_SN_KEY_BUFFER_COUNT, streamConfig_);
  p.reader<&StreamConfig::readInterleaved>(QL_SN_KEY_INTERLEAVED, streamConfig_);
  p.check<&StreamConfig::refuseWhileBusy>(QL_SN_KEY_INTERLEAVED, streamConfig_);
  p.writer<&StreamConfig::writeInterleaved>(QL_SN_KEY_INTERLEAVED, streamConfig_);
  p.reader<&StreamConfig::readFramesPerBuffer>(QL_SN_KEY_FRAMES_PER_BUFFER, streamConfig_);
  p.check<&StreamConfig::refuseWhileBusy>(QL_SN_KEY_FRAMES_PER_BUFFER, streamConfig_);
  p.writer<&StreamConfig::writeFramesPerBuffer>(QL_SN_KEY_FRAMES_PER_BUFFER, streamConfig_);
}

Device::~Device() {
  // The link was closed before (closeLink, which whoever lets the device go
  // runs first), but the link callback that closed a lost connection may
  // still be returning on a transport thread; no member may go before it has
  // left.
  DeviceLock lock(sync_.mutex);
  link_.awaitCallbacks();
}

void Device::onReceive(void *context, const uint8_t *bytes, uint64_t count) {
  // The mutex must not be held here: onDeviceEvent and the object handlers lock it themselves.
  static_cast<Device *>(context)->receivePath_.receive(bytes, count);
}

void Device::onLink(void *context, int32_t state) {
  // Every state but 0 counts as a failed link.
  if (state == 0) return;
  static_cast<Device *>(context)->connection_.linkFailed();
}

void Device::onDeviceEvent(const uint8_t *frame, std::size_t n) {
  const auto event = protocol::decodeDeviceEvent(frame, n);
  if (!event) {
    events_.reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  DeviceLock lock(sync_.mutex);
  if (event->type == QL_SN_DEVICE_EVENT_STREAM_END) streamConfig_.stoppedByDevice();
  events_.push(event->type, event->parameter);
}

uint32_t Device::open(const char *locator, const char *options) {
  DeviceLock lock(sync_.mutex);
  // `this` becomes the context both callbacks cast back to Device, so the device must stay at this
  // address while connected.
  return connection_.open(locator, options, {this, &Device::onReceive, &Device::onLink});
}

uint32_t Device::cancel() {
  DeviceLock lock(sync_.mutex);
  return connection_.cancel();
}

void Device::closeLink(uint32_t closeFlag) {
  DeviceLock lock(sync_.mutex);
  connection_.closeLink(closeFlag);
}

uint32_t Device::getProperty(uint32_t key, std::vector<int32_t> &values) {
  DeviceLock lock(sync_.mutex);
  return properties_.readI32(key, values);
}
uint32_t Device::getProperty(uint32_t key, std::vector<int64_t> &values) {
  DeviceLock lock(sync_.mutex);
  return properties_.readI64(key, values);
}
uint32_t Device::getProperty(uint32_t key, std::vector<float> &values) {
  DeviceLock lock(sync_.mutex);
  return properties_.readF32(key, values);
}
uint32_t Device::getProperty(uint32_t key, std::vector<double> &values) {
  DeviceLock lock(sync_.mutex);
  return properties_.readF64(key, values);
}
uint32_t Device::getProperty(uint32_t key, std::string &value) {
  DeviceLock lock(sync_.mutex);
  return properties_.readString(key, value);
}

// The argument's type alone picks the write: 1 goes to writeI32, 1.0f to writeF32, 1.0 to
// writeF64. A uint32_t matches no overload best and does not compile without a cast.
uint32_t Device::setProperty(uint32_t key, int32_t value) {
  DeviceLock lock(sync_.mutex);
  return properties_.writeI32(key, value);
}
uint32_t Device::setProperty(uint32_t key, int64_t value) {
  DeviceLock lock(sync_.mutex);
  return properties_.writeI64(key, value);
}
uint32_t Device::setProperty(uint32_t key, float value) {
  DeviceLock lock(sync_.mutex);
  return properties_.writeF32(key, value);
}
uint32_t Device::setProperty(uint32_t key, double value) {
  DeviceLock lock(sync_.mutex);
  return properties_.writeF64(key, value);
}
uint32_t Device::setProperty(uint32_t key, const std::string &value) {
  DeviceLock lock(sync_.mutex);
  return properties_.writeString(key, value);
}

uint32_t Device::resetStreamingConfiguration() {
  DeviceLock lock(sync_.mutex);
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  return streamControl_.resetConfiguration();
}

uint32_t Device::setStreamingMode(uint32_t mode) {
  DeviceLock lock(sync_.mutex);
  return streamControl_.setMode(mode);
}

uint32_t Device::getDataSource(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t *channelIndex,
                               uint32_t *dataSourceIndex) {
  DeviceLock lock(sync_.mutex);
  return values_.getDataSource(identity1, identity2, identity3, channelIndex, dataSourceIndex);
}

uint32_t Device::getValue(uint32_t channelIndex, uint32_t dataSourceIndex, int64_t *value) {
  DeviceLock lock(sync_.mutex);
  return values_.getValueI64(channelIndex, dataSourceIndex, value);
}

uint32_t Device::getValue(uint32_t channelIndex, uint32_t dataSourceIndex, double *value) {
  DeviceLock lock(sync_.mutex);
  return values_.getValueF64(channelIndex, dataSourceIndex, value);
}

uint32_t Device::acquireBuffer(uint32_t bufferId, QL_SN_DataBuffer **buffer) {
  DeviceLock lock(sync_.mutex);
  return framePool_.acquireBuffer(bufferId, buffer);
}

uint32_t Device::releaseBuffer(uint32_t bufferId) {
  DeviceLock lock(sync_.mutex);
  return framePool_.releaseBuffer(bufferId);
}

uint32_t Device::getBufferInfo(uint32_t bufferId, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                               uint32_t *flags) {
  DeviceLock lock(sync_.mutex);
  return framePool_.getBufferInfo(bufferId, reserved, numElements, numFrames, flags);
}

uint32_t Device::getFrameElementIndex(uint32_t channelIndex, uint32_t sourceIndex, uint32_t *elementIndex) {
  DeviceLock lock(sync_.mutex);
  return streamConfig_.getFrameElementIndex(channelIndex, sourceIndex, elementIndex);
}

uint32_t Device::getFrameElementDataSource(uint32_t elementIndex, uint32_t *channelIndex, uint32_t *sourceIndex) {
  DeviceLock lock(sync_.mutex);
  return streamConfig_.getFrameElementDataSource(elementIndex, channelIndex, sourceIndex);
}

uint32_t Device::copyBuffer(uint32_t bufferId, uint32_t elementIndex, void *destination, uint32_t size) {
  DeviceLock lock(sync_.mutex);
  return framePool_.copyBuffer(bufferId, elementIndex, destination, size);
}

uint32_t Device::waitForEvent(QL_SN_Event *event, uint32_t timeoutMs) {
  DeviceLock lock(sync_.mutex);
  return events_.wait(event, timeoutMs);
}

uint32_t Device::readDataObject(const char *name, void *data, uint64_t *size) {
  DeviceLock lock(sync_.mutex);
  return objects_.read(name, data, size);
}

uint32_t Device::writeDataObject(const char *name, const void *data, uint64_t size) {
  DeviceLock lock(sync_.mutex);
  return objects_.write(name, data, size);
}

}  // namespace qlsn
