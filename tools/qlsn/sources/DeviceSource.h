// A stream from a device named by its locator (sim://, tcp://, usb:),
// through the library: the device is opened when the source is made and
// closed when it goes.
#pragma once

#include <memory>
#include <string>

#include "base/CommonOptions.h"
#include "device/OpenDevice.h"
#include "device/Results.h"
#include "stream/Source.h"

namespace qlsn::tool {

class DeviceSource final : public StreamSource, private SourceControl {
 public:
  // Opens the device; throws Failure.
  DeviceSource(const std::string &locator, const CommonOptions &common);

  const std::string &locator() const override { return dev_.locator(); }
  SourceModel model() override;
  StreamDescription configure(const StreamSetup &setup) override;
  void start() override;
  SourceItem next(uint32_t waitMs) override;
  SourceItem nextQueued() override;
  uint32_t release(const Block &block) override;
  uint32_t stop() override;
  void close() override;
  SourceControl *control() override { return this; }

 private:
  uint32_t get(uint32_t key, ValueType type, std::vector<std::string> &values) override;
  uint32_t set(uint32_t key, const PropertyValue &value) override;
  // The item for an event taken from the library's queue.
  SourceItem fromEvent(const QL_SN_Event &event, const HostTime &taken);

  OpenDevice dev_;
  uint32_t handle_ = 0;
  uint32_t mode_ = 1;
  CancelledWaits cancelled_;
  uint64_t framesDelivered_ = 0;
};

}  // namespace qlsn::tool
