/*
 * Answers property reads from an in-memory table of channels and their sources, and keeps the
 * derived numbers of each source in step with its exponents. A read splits the key into code,
 * channel and source, looks the code up in a constant table, checks the indexes that its scope
 * calls for and only then runs the table's accessor. Updates change the same records that later
 * reads and searches see. The scales build on the decimal factors, so the decimal exponent has to
 * be set before the binary one.
 */
#include "model/DeviceModel.h"

#include <cmath>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "protocol/Keys.h"

namespace qlsn {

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

void setDecimalExponent(DataSourceInfo &source, int32_t exponent) {
  source.decimalExponent = exponent;
  source.decimalFactor32 = std::pow(10.0f, static_cast<float>(exponent));
  source.decimalFactor64 = std::pow(10.0, static_cast<double>(exponent));
}

// Starts from the decimal factors, not the old scales, so repeated calls replace the result
// instead of compounding it. With decimal exponent -2 and binary exponent 3, scale64 becomes 8 *
// 0.01 = 0.08. The binary exponent itself is not stored, so after a change of the decimal exponent
// the scales stay stale until this runs again.
void setBinaryExponent(DataSourceInfo &source, int32_t exponent) {
  source.scale32 = std::pow(2.0f, static_cast<float>(exponent)) * source.decimalFactor32;
  source.scale64 = std::pow(2.0, static_cast<double>(exponent)) * source.decimalFactor64;
}

namespace {

// Model keys answered locally while the device is open. Per-channel keys
// check the channel (0x14); per-source keys also the source (0x13).
enum class Scope { Device, Channel, Source };

struct ModelKey {
  uint32_t code;
  Scope scope;
  // Indexes the model without bounds checks; the caller must have checked whatever the scope
  // demands.
  int32_t (*value)(const DeviceModel::Channels &model, uint32_t channel, uint32_t source);
};

using Channels = DeviceModel::Channels;

const ModelKey kModelKeys[] = {
    {QL_SN_PROP_CHANNEL_COUNT, Scope::Device,
     [](const Channels &m, uint32_t, uint32_t) { return static_cast<int32_t>(m.size()); }},
    {QL_SN_PROP_SOURCE_COUNT, Scope::Channel,
     [](const Channels &m, uint32_t c, uint32_t) { return static_cast<int32_t>(m[c].size()); }},
    {QL_SN_PROP_IDENTITY3, Scope::Source, [](const Channels &m, uint32_t c, uint32_t s) { return m[c][s].identity3; }},
    {QL_SN_PROP_DATA_TYPE, Scope::Source, [](const Channels &m, uint32_t c, uint32_t s) { return m[c][s].dataType; }},
    {QL_SN_PROP_DECIMAL_EXPONENT, Scope::Source,
     [](const Channels &m, uint32_t c, uint32_t s) { return m[c][s].decimalExponent; }},
    {QL_SN_PROP_SOURCE_FLAG, Scope::Source,
     [](const Channels &m, uint32_t c, uint32_t s) { return m[c][s].flag200A ? 1 : 0; }},
    {QL_SN_PROP_IDENTITY1, Scope::Source, [](const Channels &m, uint32_t c, uint32_t s) { return m[c][s].identity1; }},
    {QL_SN_PROP_IDENTITY2, Scope::Source, [](const Channels &m, uint32_t c, uint32_t s) { return m[c][s].identity2; }},
};

const ModelKey *findModelKey(uint32_t code) {
  for (const ModelKey &k : kModelKeys)
    if (k.code == code) return &k;
  return nullptr;
}

}  // namespace

bool DeviceModel::readModelKey(uint32_t key, int32_t &value, uint32_t &result) const {
  const ModelKey *modelKey = findModelKey(protocol::keyCode(key));
  if (!modelKey) return false;
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  // Device-wide keys skip this check, so their channel and source bits are ignored.
  if (modelKey->scope != Scope::Device && channel >= channels_.size()) {
    result = QL_SN_ERROR_INVALID_CHANNEL;
    return true;
  }
  // Indexing by channel is valid here because source scope has already passed the channel check
  // above. On either index error `value` stays untouched.
  if (modelKey->scope == Scope::Source && source >= channels_[channel].size()) {
    result = QL_SN_ERROR_INVALID_VALUE;
    return true;
  }
  value = modelKey->value(channels_, channel, source);
  result = QL_SN_OK;
  return true;
}

void DeviceModel::update(uint32_t code, uint32_t channel, uint32_t source, int32_t value) {
  // An unknown source is ignored silently, as is a code other than the two below.
  if (!validSource(channel, source)) return;
  DataSourceInfo &info = channels_[channel][source];
  if (code == QL_SN_PROP_ENCODING) {
    info.streamEncoding = value;
  } else if (code == QL_SN_PROP_BINARY_EXPONENT) {
    setBinaryExponent(info, value);
  }
}

bool DeviceModel::find(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t &channel,
                       uint32_t &source) const {
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    const Channel &ch = channels_[c];
    for (std::size_t s = 0; s < ch.size(); ++s) {
      const DataSourceInfo &info = ch[s];
      if (info.identity1 == identity1 && info.identity2 == identity2 && info.identity3 == identity3) {
        channel = static_cast<uint32_t>(c);
        source = static_cast<uint32_t>(s);
        return true;
      }
    }
  }
  // Without a match the output indexes keep what the caller put there.
  return false;
}

}  // namespace qlsn
