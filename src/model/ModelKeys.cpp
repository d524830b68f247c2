// The model's property hooks: the model keys it answers while the device is
// open, library key 0xF000, and the two device properties whose accepted
// values it follows.
#include "QuelvorSN.h"
#include "model/DeviceModel.h"
#include "protocol/DataTypes.h"
#include "protocol/Keys.h"
#include "values/ValueTypes.h"

namespace qlsn {

const DataSourceInfo *DeviceModel::modelKeySource(uint32_t key, uint32_t &error) const {
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  if (channel >= channels_.size()) {
    error = QL_SN_ERROR_INVALID_CHANNEL;
    return nullptr;
  }
  if (source >= channels_[channel].size()) {
    error = QL_SN_ERROR_INVALID_VALUE;
    return nullptr;
  }
  return &channels_[channel][source];
}

uint32_t DeviceModel::readChannelCount(uint32_t, int32_t &value) {
  value = static_cast<int32_t>(channels_.size());
  return QL_SN_OK;
}

uint32_t DeviceModel::readSourceCount(uint32_t key, int32_t &value) {
  const uint32_t channel = protocol::keyChannel(key);
  if (channel >= channels_.size()) return QL_SN_ERROR_INVALID_CHANNEL;
  value = static_cast<int32_t>(channels_[channel].size());
  return QL_SN_OK;
}

uint32_t DeviceModel::readSourceFlag(uint32_t key, int32_t &value) {
  uint32_t error = 0;
  const DataSourceInfo *info = modelKeySource(key, error);
  if (!info) return error;
  value = info->flag200A ? 1 : 0;
  return QL_SN_OK;
}

uint32_t DeviceModel::applyEncoding(uint32_t key, int32_t value) {
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  if (!validSource(channel, source)) return QL_SN_ERROR_OTHER;
  channels_[channel][source].streamEncoding = value;
  return QL_SN_OK;
}

uint32_t DeviceModel::applyBinaryExponent(uint32_t key, int32_t value) {
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  if (!validSource(channel, source)) return QL_SN_ERROR_OTHER;
  setBinaryExponent(channels_[channel][source], value);
  return QL_SN_OK;
}

uint32_t DeviceModel::readOutputDataType(uint32_t key, int32_t &value) {
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  if (channel >= channelCount()) return QL_SN_ERROR_INVALID_CHANNEL;
  if (source >= sourceCount(channel)) return QL_SN_ERROR_INVALID_DATA_SOURCE;
  value = channels_[channel][source].outputDataType;
  return QL_SN_OK;
}

uint32_t DeviceModel::writeOutputDataType(uint32_t key, int32_t value) {
  const uint32_t channel = protocol::keyChannel(key);
  const uint32_t source = protocol::keySource(key);
  if (channel >= channelCount()) return QL_SN_ERROR_INVALID_CHANNEL;
  if (source >= sourceCount(channel)) return QL_SN_ERROR_INVALID_DATA_SOURCE;
  if (protocol::dataTypeSize(value) == 0) return QL_SN_ERROR_INVALID_VALUE;
  DataSourceInfo &info = channels_[channel][source];
  if (!isConvertible(info.dataType, value)) return QL_SN_ERROR_WRONG_DATA_TYPE;
  info.outputDataType = value;
  return QL_SN_OK;
}

}  // namespace qlsn
