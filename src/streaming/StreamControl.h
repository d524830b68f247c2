// The streaming commands and the prepare step: resetting the streaming
// configuration, setting the streaming mode (preparing the stream first),
// and the prepare itself, which asks the device for its packet parameters,
// lays the selected sources out and replaces the pool of frame buffers.
//
// The receive path decodes stream packets into the fill buffer through the
// layout fixed here and the buffers created here. Both change only in
// installLayout(), only while neither `streamingEnabled` nor `streamActive`
// is set, and always together: a prepare that fails leaves the previous
// layout and pool as a matching pair, so no packet can ever be stored
// through a layout into buffers that were not made for it.
//
// Called with the device mutex held; the commands release it while a
// request is in flight.
#pragma once

#include <cstdint>

#include "base/Mutex.h"
#include "base/Timeouts.h"
#include "link/LinkState.h"
#include "link/RequestEngine.h"
#include "properties/DeviceProperties.h"
#include "streaming/FramePool.h"
#include "streaming/StreamConfig.h"

namespace qlsn {

class StreamControl {
 public:
  StreamControl(DeviceSync &sync, const LinkState &link, RequestEngine &requests, DeviceProperties &properties,
                StreamConfig &config, FramePool &pool, const Timeouts &timeouts)
      : sync_(sync),
        link_(link),
        requests_(requests),
        properties_(properties),
        config_(config),
        pool_(pool),
        timeouts_(timeouts) {}
  StreamControl(const StreamControl &) = delete;
  StreamControl &operator=(const StreamControl &) = delete;

  // Back to the defaults of a new connection: no elements, default settings,
  // no buffers, streaming off.
  void resetState() REQUIRES(deviceMutex);

  // The reset-streaming-configuration command: empties the element list,
  // then asks the device (0xF002 when the request engine fails).
  uint32_t resetConfiguration() REQUIRES(deviceMutex);

  // The set-streaming-mode command, preparing the stream first for a mode
  // other than 0; the device's status or a failure code.
  uint32_t setMode(uint32_t mode) REQUIRES(deviceMutex);

  // prepare(false) marks streaming stopped. prepare(true) reads the device's
  // packet parameters and installs the layout and a new pool.
  uint32_t prepare(bool on) REQUIRES(deviceMutex);

  // The device's packet parameters as a prepare reads them.
  struct PacketParameters {
    uint32_t framesPerPacket = 1;  // device property 0x0023
    float packetRate = 0.0f;       // packets per second
  };
  // The part of prepare(true) after the device has been asked: lays the
  // elements out from the model, fixes the buffer size and wait, replaces
  // the pool. Nothing changes on failure.
  uint32_t installLayout(PacketParameters parameters) REQUIRES(deviceMutex);

  // The check before 0x0040 is sent (a property hook): a non-zero value
  // prepares, 0 marks streaming stopped.
  uint32_t prepareForWrite(uint32_t, int32_t value) REQUIRES(deviceMutex) { return prepare(value != 0); }

 private:
  DeviceSync &sync_;
  const LinkState &link_;
  RequestEngine &requests_;
  DeviceProperties &properties_;
  StreamConfig &config_;
  FramePool &pool_;
  const Timeouts &timeouts_;
};

}  // namespace qlsn
