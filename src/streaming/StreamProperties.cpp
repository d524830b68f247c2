// The streaming configuration's property hooks: the checks before a value
// goes to the device, what follows once the device accepted one, and the
// library's own streaming settings.
#include "QuelvorSN.h"
#include "protocol/Keys.h"
#include "streaming/StreamConfig.h"

namespace qlsn {
namespace {

constexpr int32_t kMinBufferCount = 2;
constexpr int32_t kMaxBufferCount = 255;
constexpr int32_t kMinFramesPerBuffer = 32;

}  // namespace

uint32_t StreamConfig::refuseWhileBusy(uint32_t, int32_t) {
  return busy() ? QL_SN_ERROR_STREAMING_ACTIVE : QL_SN_OK;
}

uint32_t StreamConfig::refuseWhileEnabled(uint32_t, int32_t) {
  // The frame layout of a running stream depends on the delivery types.
  return streamingEnabled_ ? QL_SN_ERROR_STREAMING_ACTIVE : QL_SN_OK;
}

uint32_t StreamConfig::streamingAccepted(uint32_t, int32_t value) {
  streamingEnabled_ = value != 0;
  if (value != 0) streamActive_ = true;
  return QL_SN_OK;
}

uint32_t StreamConfig::streamingModeAccepted(uint32_t, int32_t value) {
  // The device switched modes under a running stream; the library keeps the
  // mode it last set itself.
  if (streamingEnabled_) return QL_SN_ERROR_OTHER;
  streamingMode_ = static_cast<uint32_t>(value);
  return QL_SN_OK;
}

uint32_t StreamConfig::streamedAccepted(uint32_t key, int32_t value) {
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  if (streamingEnabled_ || !model_.validSource(channel, source)) return QL_SN_ERROR_OTHER;
  selectSource(channel, source, value != 0);
  return QL_SN_OK;
}

uint32_t StreamConfig::keepPreparedSources(uint32_t, int32_t) {
  return streamingEnabled_ ? QL_SN_ERROR_OTHER : QL_SN_OK;
}

uint32_t StreamConfig::readBufferCount(uint32_t, int32_t &value) {
  value = static_cast<int32_t>(settings_.bufferCount);
  return QL_SN_OK;
}

uint32_t StreamConfig::writeBufferCount(uint32_t, int32_t value) {
  if (value < kMinBufferCount || value > kMaxBufferCount) return QL_SN_ERROR_INVALID_VALUE;
  settings_.bufferCount = static_cast<uint32_t>(value);
  return QL_SN_OK;
}

uint32_t StreamConfig::readInterleaved(uint32_t, int32_t &value) {
  value = settings_.interleaved ? 1 : 0;
  return QL_SN_OK;
}

uint32_t StreamConfig::writeInterleaved(uint32_t, int32_t value) {
  if (value != 0 && value != 1) return QL_SN_ERROR_INVALID_VALUE;
  settings_.interleaved = value == 1;
  return QL_SN_OK;
}

uint32_t StreamConfig::readFramesPerBuffer(uint32_t, int32_t &value) {
  value = static_cast<int32_t>(settings_.framesPerBufferOverride);
  return QL_SN_OK;
}

uint32_t StreamConfig::writeFramesPerBuffer(uint32_t, int32_t value) {
  if (value != 0 && value < kMinFramesPerBuffer) return QL_SN_ERROR_INVALID_VALUE;
  settings_.framesPerBufferOverride = static_cast<uint32_t>(value);
  return QL_SN_OK;
}

}  // namespace qlsn
