// The device model: the channels of the device and, per channel, its data
// sources, read from the device once while it is opened. Its property hooks
// (ModelKeys.cpp), which the device registers with the property router,
// answer the model keys while the device is open, answer library key
// 0xF000 (a source's delivery type) and take the updates of properties
// 0x2004 and 0x2008 that the device accepted.
//
// Written only under the device mutex, and read under it too: after an
// install the channel and source counts never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Mutex.h"
#include "model/DataSourceInfo.h"

namespace qlsn {

class DeviceModel {
 public:
  using Channel = std::vector<DataSourceInfo>;
  using Channels = std::vector<Channel>;

  DeviceModel() = default;
  DeviceModel(const DeviceModel &) = delete;
  DeviceModel &operator=(const DeviceModel &) = delete;

  // Replaces the whole model at once.
  void install(Channels channels) REQUIRES(deviceMutex) { channels_ = std::move(channels); }

  const Channels &channels() const REQUIRES(deviceMutex) { return channels_; }
  std::size_t channelCount() const REQUIRES(deviceMutex) { return channels_.size(); }
  // 0 for a channel that does not exist.
  std::size_t sourceCount(uint32_t channel) const REQUIRES(deviceMutex) {
    return channel < channels_.size() ? channels_[channel].size() : 0;
  }
  bool validSource(uint32_t channel, uint32_t source) const REQUIRES(deviceMutex) {
    return source < sourceCount(channel);
  }
  // The record of a valid source.
  const DataSourceInfo &source(uint32_t channel, uint32_t source) const REQUIRES(deviceMutex) {
    return channels_[channel][source];
  }
  DataSourceInfo &source(uint32_t channel, uint32_t source) REQUIRES(deviceMutex) {
    return channels_[channel][source];
  }

  // ---- Property hooks (the router's readers, writers and appliers) -------

  // The model keys: 0x0011 (channels), 0x1001 (sources of the key's
  // channel, else 0x14), and the per-source keys 0x2001, 0x2002, 0x2007,
  // 0x200A, 0x200B, 0x200C (0x14 for a channel, 0x13 for a source outside
  // the model).
  uint32_t readChannelCount(uint32_t key, int32_t &value) REQUIRES(deviceMutex);
  uint32_t readSourceCount(uint32_t key, int32_t &value) REQUIRES(deviceMutex);
  template <int32_t DataSourceInfo::*Field>
  uint32_t readSourceKey(uint32_t key, int32_t &value) REQUIRES(deviceMutex) {
    uint32_t error = 0;
    const DataSourceInfo *info = modelKeySource(key, error);
    if (!info) return error;
    value = info->*Field;
    return 0;
  }
  uint32_t readSourceFlag(uint32_t key, int32_t &value) REQUIRES(deviceMutex);

  // The device accepted 0x2004 (stream encoding) or 0x2008 (binary exponent):
  // the source follows; 0x7FFF for a source outside the model.
  uint32_t applyEncoding(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t applyBinaryExponent(uint32_t key, int32_t value) REQUIRES(deviceMutex);

  // Library key 0xF000, the type stream frames deliver a source's values
  // in: 0x14 / 0x15 for a channel / source outside the model; a write takes
  // a fixed-size type (else 0x13) its values convert to (else 0x16).
  uint32_t readOutputDataType(uint32_t key, int32_t &value) REQUIRES(deviceMutex);
  uint32_t writeOutputDataType(uint32_t key, int32_t value) REQUIRES(deviceMutex);

  // The first source, in channel order and then source order, with these
  // identity values; false when there is none.
  bool find(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t &channel, uint32_t &source) const
      REQUIRES(deviceMutex);

 private:
  // The source a per-source model key names, or null with the index error
  // in `error`.
  const DataSourceInfo *modelKeySource(uint32_t key, uint32_t &error) const REQUIRES(deviceMutex);

  Channels channels_ GUARDED_BY(deviceMutex);
};

}  // namespace qlsn
