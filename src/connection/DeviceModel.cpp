// The device model: local answers to property reads, library keys, and the
// updates the model takes after certain device writes.
#include "connection/DeviceModel.h"

#include <cmath>

#include "api/Device.h"
#include "properties/ValueTypes.h"

namespace qlsn {

// Types with a case of their own pass through unchanged; a signed 48-bit integer widens to INT64,
// which holds its whole range and keeps the sign.
int32_t deriveOutputDataType(int32_t dataType) {
  switch (dataType) {
    case QL_SN_DTYPE_INT8:
    case QL_SN_DTYPE_UINT8:
    case QL_SN_DTYPE_INT16:
    case QL_SN_DTYPE_UINT16:
    case QL_SN_DTYPE_INT32:
    case QL_SN_DTYPE_UINT32:
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
    case QL_SN_DTYPE_FLOAT32:
    case QL_SN_DTYPE_FLOAT64:
    case QL_SN_DTYPE_STRING:
      return dataType;
    case QL_SN_DTYPE_INT48:
      return QL_SN_DTYPE_INT64;
    default:
      // UINT48 and every code that names no type.
      return QL_SN_DTYPE_UINT64;
  }
}

// Exponent -3 gives factors of 0.001. The scales are not recomputed here and keep the old factor
// until setBinaryExponent() runs, so call this one first.
void setDecimalExponent(DataSourceInfo &source, int32_t exponent) {
  source.decimalExponent = exponent;
  source.decimalFactor32 = std::pow(10.0f, static_cast<float>(exponent));
  source.decimalFactor64 = std::pow(10.0, static_cast<double>(exponent));
}

// Combines both exponents into one multiplier: with decimal exponent 3, a binary exponent of -4
// gives 0.0625 * 1000 = 62.5. The binary exponent itself is not kept.
void setBinaryExponent(DataSourceInfo &source, int32_t exponent) {
  source.scale32 = std::pow(2.0f, static_cast<float>(exponent)) * source.decimalFactor32;
  source.scale64 = std::pow(2.0, static_cast<double>(exponent)) * source.decimalFactor64;
}

namespace {

// Model keys answered locally while the device is open. Per-channel keys
// check the channel (0x14); per-source keys also the source (0x13).
enum class Scope { Device, Channel, Source };

// `value` indexes the model without any check, so the caller must first test the channel and
// source that `scope` calls for.
struct ModelKey {
  uint32_t code;
  Scope scope;
  int32_t (*value)(const DeviceModel &model, uint32_t channel, uint32_t source);
};

const ModelKey kModelKeys[] = {
    {kChannelCountCode, Scope::Device,
     [](const DeviceModel &m, uint32_t, uint32_t) { return static_cast<int32_t>(m.size()); }},
    {kSourceCountCode, Scope::Channel,
     [](const DeviceModel &m, uint32_t c, uint32_t) { return static_cast<int32_t>(m[c].size()); }},
    {kIdentity3Code, Scope::Source, [](const DeviceModel &m, uint32_t c, uint32_t s) { return m[c][s].identity3; }},
    {kDataTypeCode, Scope::Source, [](const DeviceModel &m, uint32_t c, uint32_t s) { return m[c][s].dataType; }},
    {kDecimalExponentCode, Scope::Source,
     [](const DeviceModel &m, uint32_t c, uint32_t s) { return m[c][s].decimalExponent; }},
    {kFlag200ACode, Scope::Source,
     [](const DeviceModel &m, uint32_t c, uint32_t s) { return m[c][s].flag200A ? 1 : 0; }},
    {kIdentity1Code, Scope::Source, [](const DeviceModel &m, uint32_t c, uint32_t s) { return m[c][s].identity1; }},
    {kIdentity2Code, Scope::Source, [](const DeviceModel &m, uint32_t c, uint32_t s) { return m[c][s].identity2; }},
};

// Null means the key is not a model key, and localRead() then leaves the read to the device.
const ModelKey *findModelKey(uint32_t code) {
  for (const ModelKey &k : kModelKeys)
    if (k.code == code) return &k;
  return nullptr;
}

}  // namespace

// True means the read was settled here, with success or an error in `result`; false leaves both
// outputs untouched and the device has to be asked.
bool Device::localRead(uint32_t key, int32_t &value, uint32_t &result) {
  const uint32_t code = keyCode(key);
  const uint32_t channel = keyChannel(key);
  const uint32_t source = keySource(key);

  // Library keys are answered here whether or not the device is open.
  if (code >= kFirstLibraryCode) {
    if (code == kOutputTypeCode) {
      if (channel >= channels.size()) {
        result = QL_SN_ERROR_INVALID_CHANNEL;
      } else if (source >= channels[channel].size()) {
        result = QL_SN_ERROR_INVALID_DATA_SOURCE;
      } else {
        value = channels[channel][source].outputDataType;
        result = QL_SN_OK;
      }
    } else if (code <= kLastStreamKeyCode) {
      result = streamKeyRead(code, value);
    } else {
      result = QL_SN_ERROR_INVALID_KEY;
    }
    return true;
  }

  // Before the open sequence has finished (model loading itself) the model is
  // not yet the device's: such reads go to the device.
  if (!isOpen) return false;
  const ModelKey *modelKey = findModelKey(code);
  if (!modelKey) return false;

  // The channel has to be tested before the source, because the source test indexes
  // `channels[channel]`. Device-scope keys skip both tests, so channel or source bits in such a
  // key are ignored.
  if (modelKey->scope != Scope::Device && channel >= channels.size()) {
    result = QL_SN_ERROR_INVALID_CHANNEL;
    return true;
  }
  if (modelKey->scope == Scope::Source && source >= channels[channel].size()) {
    // Differs from the output type key above, which reports a bad source as
    // QL_SN_ERROR_INVALID_DATA_SOURCE.
    result = QL_SN_ERROR_INVALID_VALUE;
    return true;
  }
  value = modelKey->value(channels, channel, source);
  result = QL_SN_OK;
  return true;
}

// Accepts only the output type and stream keys; a model key that localRead() answers is refused
// here as an invalid key.
uint32_t Device::localWrite(uint32_t key, int32_t value) {
  const uint32_t code = keyCode(key);
  if (code == kOutputTypeCode) {
    const uint32_t channel = keyChannel(key);
    const uint32_t source = keySource(key);
    // The frame layout of a running stream depends on the delivery types.
    if (streamingEnabled) return QL_SN_ERROR_STREAMING_ACTIVE;
    if (channel >= channels.size()) return QL_SN_ERROR_INVALID_CHANNEL;
    if (source >= channels[channel].size()) return QL_SN_ERROR_INVALID_DATA_SOURCE;
    // A type code of size 0 is turned away as a bad value before convertibility is considered.
    if (dataTypeSize(value) == 0) return QL_SN_ERROR_INVALID_VALUE;
    DataSourceInfo &info = channels[channel][source];
    // Judged against the type the device sends, not the current output type, so an earlier choice
    // never narrows a later one.
    if (!isConvertible(info.dataType, value)) return QL_SN_ERROR_WRONG_DATA_TYPE;
    info.outputDataType = value;
    return QL_SN_OK;
  }
  if (code > kOutputTypeCode && code <= kLastStreamKeyCode) return streamKeyWrite(code, value);
  return QL_SN_ERROR_INVALID_KEY;
}

// An index outside the model is ignored silently, and codes other than the two below change
// nothing.
void Device::modelUpdate(uint32_t code, uint32_t channel, uint32_t source, int32_t value) {
  if (!validSource(channel, source)) return;
  DataSourceInfo &info = channels[channel][source];
  if (code == kStreamEncodingCode) {
    info.streamEncoding = value;
  } else if (code == kBinaryExponentCode) {
    // Recomputed from the decimal factors rather than the old scale, so repeated writes replace
    // each other: 3 and then 4 scales by 16, not 128.
    setBinaryExponent(info, value);
  }
}

// The channel test must come first, as it guards the indexing after it; with an empty model every
// pair is invalid.
bool Device::validSource(uint32_t channel, uint32_t source) const {
  return channel < channels.size() && source < channels[channel].size();
}

}  // namespace qlsn
