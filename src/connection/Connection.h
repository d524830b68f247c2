// Opening and closing a device's connection: the open sequence (transport
// connection, handshake with CRC negotiation, protocol version check, model
// loading, streaming reset), the close-link sequence shared by destruction,
// the link callback and unload, cancel, and the handshake with its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "QuelvorIO.h"
#include "base/Mutex.h"
#include "base/Timeouts.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/RequestEngine.h"
#include "model/DeviceModel.h"
#include "properties/DeviceProperties.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamControl.h"

namespace qlsn {

class Connection {
 public:
  // What the transport is to call back, for the whole life of the connection.
  struct Callbacks {
    void *context = nullptr;
    QL_IO_ReceiveCallback onReceive = nullptr;
    QL_IO_LinkCallback onLink = nullptr;
  };

  Connection(DeviceSync &sync, LinkState &link, EventQueue &events, RequestEngine &requests,
             DeviceProperties &properties, DeviceModel &model, const StreamConfig &streamConfig,
             StreamControl &streaming, const Timeouts &timeouts)
      : sync_(sync),
        link_(link),
        events_(events),
        requests_(requests),
        properties_(properties),
        model_(model),
        streamConfig_(streamConfig),
        streaming_(streaming),
        timeouts_(timeouts) {}
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // The open sequence on a fresh device. On any failure after the transport
  // connection was made, that connection is closed again (flag 1). The
  // whole sequence is bounded by the open bound of the timeouts, or by the
  // one the option text names ("open-timeout MS"): an open past it ends
  // with 4.
  uint32_t open(const char *locator, const char *options, const Callbacks &callbacks) REQUIRES(deviceMutex);

  // The close-link sequence: streaming off unless already stopped, waits
  // cancelled, the link marked closed, then the transport connection closed
  // with `closeFlag` if the device was open (the mutex released for that
  // call, as for every request before it).
  void closeLink(uint32_t closeFlag) REQUIRES(deviceMutex);

  // Cancels the waits of the device: 0, or 0xF003 when it is not open.
  uint32_t cancel() REQUIRES(deviceMutex);

  // The link callback reported a failure: error event 0xF004, then the
  // close-link sequence with flag 0. Destruction waits for it to return.
  void linkFailed() EXCLUDES(deviceMutex);

  // Sends the handshake and waits for its reply: 0, 0x7FFD (the device
  // refused the CRC mode), 0x7FFF (another refusal), 4 (no reply in time, or
  // the open's bound has passed) or 0xF004.
  uint32_t handshake() REQUIRES(deviceMutex);
  void onHandshakeReply(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);

  // Reads the device's channels and data sources and installs them as the
  // model once every read has succeeded; the model stays as it was otherwise.
  uint32_t loadModel() REQUIRES(deviceMutex);

 private:
  uint32_t initialise(const std::string &options) REQUIRES(deviceMutex);

  DeviceSync &sync_;
  LinkState &link_;
  EventQueue &events_;
  RequestEngine &requests_;
  DeviceProperties &properties_;
  DeviceModel &model_;
  const StreamConfig &streamConfig_;
  StreamControl &streaming_;
  const Timeouts &timeouts_;
  // The handshake reply: set by its handler, cleared before each handshake.
  bool handshakeDone_ GUARDED_BY(deviceMutex) = false;
  uint16_t handshakeStatus_ GUARDED_BY(deviceMutex) = 0;
  // The end of the open's bound while an open runs, else the latest time
  // there is.
  DeviceCondition::Clock::time_point openDeadline_ GUARDED_BY(deviceMutex) = DeviceCondition::Clock::time_point::max();
};

}  // namespace qlsn
