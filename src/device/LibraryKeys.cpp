// The library keys, property codes 0xF000 and above, which never reach the
// device: one table of what each reads and what each accepts.
//
//   0xF000  a source's delivery type (index channel, sub-index source)
//   0xF001  number of frame buffers, 2..255
//   0xF002  buffer layout: 1 interleaved, 0 one block per element
//   0xF003  frames per buffer: 0 (the device's frames per packet) or 32 and more
//
// The streaming settings take effect at the next prepare and are refused
// (0x21) while a stream may run; the delivery type only while a mode is set.
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "device/PropertyAccess.h"
#include "protocol/DataTypes.h"
#include "protocol/Keys.h"
#include "values/ValueTypes.h"

namespace qlsn {
namespace {

constexpr int32_t kMinBufferCount = 2;
constexpr int32_t kMaxBufferCount = 255;
constexpr int32_t kMinFramesPerBuffer = 32;

// The checks of one streaming setting's value: 0x13 when refused.
bool bufferCountOk(int32_t v) { return v >= kMinBufferCount && v <= kMaxBufferCount; }
bool layoutOk(int32_t v) { return v == 0 || v == 1; }
bool framesPerBufferOk(int32_t v) { return v == 0 || v >= kMinFramesPerBuffer; }

struct StreamSettingKey {
  uint32_t code;
  bool (*accepts)(int32_t value);
  int32_t (*get)(const StreamSettings &s);
  void (*set)(StreamSettings &s, int32_t value);
};

const StreamSettingKey kStreamSettingKeys[] = {
    {QL_SN_KEY_BUFFER_COUNT, bufferCountOk, [](const StreamSettings &s) { return static_cast<int32_t>(s.bufferCount); },
     [](StreamSettings &s, int32_t v) { s.bufferCount = static_cast<uint32_t>(v); }},
    {QL_SN_KEY_INTERLEAVED, layoutOk, [](const StreamSettings &s) { return s.interleaved ? 1 : 0; },
     [](StreamSettings &s, int32_t v) { s.interleaved = v == 1; }},
    {QL_SN_KEY_FRAMES_PER_BUFFER, framesPerBufferOk,
     [](const StreamSettings &s) { return static_cast<int32_t>(s.framesPerBufferOverride); },
     [](StreamSettings &s, int32_t v) { s.framesPerBufferOverride = static_cast<uint32_t>(v); }},
};

const StreamSettingKey *findSetting(uint32_t code) {
  for (const StreamSettingKey &k : kStreamSettingKeys)
    if (k.code == code) return &k;
  return nullptr;
}

}  // namespace

uint32_t PropertyAccess::readLibraryKey(uint32_t key, int32_t &value) const {
  const uint32_t code = protocol::keyCode(key);
  if (code == QL_SN_KEY_OUTPUT_DATA_TYPE) {
    const uint32_t channel = protocol::keyChannel(key);
    const uint32_t source = protocol::keySource(key);
    if (channel >= model_.channelCount()) return QL_SN_ERROR_INVALID_CHANNEL;
    if (source >= model_.sourceCount(channel)) return QL_SN_ERROR_INVALID_DATA_SOURCE;
    value = model_.source(channel, source).outputDataType;
    return QL_SN_OK;
  }
  const StreamSettingKey *setting = findSetting(code);
  if (!setting) return QL_SN_ERROR_INVALID_KEY;
  value = setting->get(streaming_.settings());
  return QL_SN_OK;
}

uint32_t PropertyAccess::writeLibraryKey(uint32_t key, int32_t value) {
  const uint32_t code = protocol::keyCode(key);
  if (code == QL_SN_KEY_OUTPUT_DATA_TYPE) {
    const uint32_t channel = protocol::keyChannel(key);
    const uint32_t source = protocol::keySource(key);
    // The frame layout of a running stream depends on the delivery types.
    if (streaming_.enabled()) return QL_SN_ERROR_STREAMING_ACTIVE;
    if (channel >= model_.channelCount()) return QL_SN_ERROR_INVALID_CHANNEL;
    if (source >= model_.sourceCount(channel)) return QL_SN_ERROR_INVALID_DATA_SOURCE;
    if (protocol::dataTypeSize(value) == 0) return QL_SN_ERROR_INVALID_VALUE;
    DataSourceInfo &info = model_.source(channel, source);
    if (!isConvertible(info.dataType, value)) return QL_SN_ERROR_WRONG_DATA_TYPE;
    info.outputDataType = value;
    return QL_SN_OK;
  }
  const StreamSettingKey *setting = findSetting(code);
  if (!setting) return QL_SN_ERROR_INVALID_KEY;
  if (streaming_.busy()) return QL_SN_ERROR_STREAMING_ACTIVE;
  if (!setting->accepts(value)) return QL_SN_ERROR_INVALID_VALUE;
  setting->set(streaming_.settings(), value);
  return QL_SN_OK;
}

}  // namespace qlsn
