// The device model: the channels of the device and, per channel, its data
// sources, read from the device once while it is opened. It answers the
// model keys locally while the device is open and takes the updates of
// properties 0x2004 and 0x2008 that the device accepted.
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

  // The local answer to a read of a model key (the device being open):
  // false when the key is not a model key; else true with `result` 0 and
  // `value`, or `result` an index error (0x14 channel, 0x13 source).
  bool readModelKey(uint32_t key, int32_t &value, uint32_t &result) const REQUIRES(deviceMutex);

  // After the device accepted 0x2004 (stream encoding) or 0x2008 (binary
  // exponent) for a valid source.
  void update(uint32_t code, uint32_t channel, uint32_t source, int32_t value) REQUIRES(deviceMutex);

  // The first source, in channel order and then source order, with these
  // identity values; false when there is none.
  bool find(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t &channel, uint32_t &source) const
      REQUIRES(deviceMutex);

 private:
  Channels channels_ GUARDED_BY(deviceMutex);
};

}  // namespace qlsn
