// The one inside view of a Device, for the few tests that must see or set
// state of a whole device that no export reaches (each use says why), and
// for the benchmarks and fuzz targets, which run whole Devices without a
// transport. Everything else goes through the exported functions, the
// Device's operations and callbacks, the transport table, or the components
// composed on their own (tests/unit/support_fixtures.h).
#pragma once

#include <vector>

#include "device/Device.h"

namespace qlsn {

struct DeviceTestAccess {
  static DeviceSync &sync(Device &d) { return d.sync_; }
  static LinkState &link(Device &d) { return d.link_; }
  static ReceivePath &receivePath(Device &d) { return d.receivePath_; }
  static RequestEngine &requests(Device &d) { return d.requests_; }
  static EventQueue &events(Device &d) { return d.events_; }
  static DeviceModel &model(Device &d) { return d.model_; }
  static StreamConfig &streamConfig(Device &d) { return d.streamConfig_; }
  static FramePool &framePool(Device &d) { return d.framePool_; }
  static StreamReceiver &streamReceiver(Device &d) { return d.streamReceiver_; }
  static StreamControl &streamControl(Device &d) { return d.streamControl_; }
  static Connection &connection(Device &d) { return d.connection_; }
  static ObjectTransfer &objects(Device &d) { return d.objects_; }
  static PropertyRouter &properties(Device &d) { return d.properties_; }
  static SingleValues &values(Device &d) { return d.values_; }
};

}  // namespace qlsn

// The short name the tests use.
using Inside = qlsn::DeviceTestAccess;
