// A device opened by locator for one command, and what qlsn reads of its
// model: channels, data sources, versions and frame rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/CommonOptions.h"
#include "base/Signals.h"
#include "device/SourceInfo.h"

namespace qlsn::tool {

// A device opened by QL_SN_Open and closed when this object goes. While it
// is open, SIGINT and SIGTERM are left to the command (Signals::Stoppable).
class OpenDevice {
 public:
  OpenDevice(const std::string &locator, const CommonOptions &common);
  ~OpenDevice();
  OpenDevice(const OpenDevice &) = delete;
  OpenDevice &operator=(const OpenDevice &) = delete;

  uint32_t handle() const { return handle_; }
  const std::string &locator() const { return locator_; }

  // Closes now and reports a failing close (the destructor ignores it).
  void close();

  // One signed 32-bit property value; throws Failure naming `what`.
  int32_t readI32(uint32_t key, const std::string &what) const;

  // The device model: number of channels, sources of one channel.
  uint32_t channelCount() const;
  uint32_t sourceCount(uint32_t channel) const;

  // "1.2.0.0": the protocol version, most significant part first.
  std::string protocolVersion() const;
  // The frame rate the device reports, if it reports one.
  std::optional<double> frameRate() const;
  // The frames of one packed-frames packet, if the device reports them.
  std::optional<uint32_t> framesPerPacket() const;

  // A string property, or nothing where the device serves none.
  std::optional<std::string> text(uint32_t key) const;
  // The device's own name and its serial number (property 0x0001 and
  // 0x0002, as the family's devices serve them; a USB locator by serial
  // names it too); empty where unknown.
  std::string deviceName() const;
  std::string serial() const;

 private:
  std::string locator_;
  uint32_t handle_ = 0;
  bool open_ = false;
  std::optional<Signals::Stoppable> stoppable_;
};

// One data source's description, read from the device.
SourceInfo describeSource(const OpenDevice &dev, uint32_t channel, uint32_t source);

}  // namespace qlsn::tool
