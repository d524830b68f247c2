// One device connection: the composition of the components that own its
// state, each with its own members, invariants and locking comments.
//
// Locking, shared by all components: one device mutex (DeviceSync). Every
// member a component shares between application threads and the transport's
// callback threads is GUARDED_BY the device mutex; the receive path's
// reassembly state and the stream receiver's decode plan belong to the
// receive callback alone (the receive thread's role); the CRC mode and the numbering class are written only during the open sequence
// and read by the receive path without the lock. Each kind of wait has its
// own condition variable (a reply's caller, event waits, the receive path's
// wait for a free buffer, ...) and every change wakes those who wait for it;
// a closing link wakes every waiter of the device. Lock order: the handle
// table's mutex before a device mutex, never the other way round; two device
// mutexes are never held together.
//
// The members are declared in the order their state is constructed in and,
// reversed, destroyed in. Whoever lets a device go closes its link first
// (closeLink: streaming off, waits cancelled, transport connection closed;
// the exports do it as they drop the last reference); the destructor then
// only waits for a link callback still returning on a transport thread, so
// no component goes while a callback may still touch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QuelvorSN.h"
#include "base/Mutex.h"
#include "base/Timeouts.h"
#include "connection/Connection.h"
#include "dataobjects/ObjectTransfer.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/ReceivePath.h"
#include "link/RequestEngine.h"
#include "model/DeviceModel.h"
#include "properties/DeviceProperties.h"
#include "properties/PropertyRouter.h"
#include "sources/SingleValues.h"
#include "streaming/FramePool.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamControl.h"
#include "streaming/StreamReceiver.h"

namespace qlsn {

class Device {
 public:
  // A device with the library's current default timeouts, calling the
  // linked transport.
  Device();
  // `transport` must outlive the device.
  explicit Device(const Timeouts &timeouts, const Transport &transport = linkedTransport());
  // The link must be closed (closeLink) or never opened.
  virtual ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // The transport's callbacks; the context is the Device.
  static void onReceive(void *context, const uint8_t *bytes, uint64_t count);
  static void onLink(void *context, int32_t state);

  // ---- The operations behind the exports --------------------------------
  // One per export family. Each takes the device mutex once and calls the
  // components, which require it, under it; a component releases it only
  // where it waits (a request in flight, an event wait, a send).

  uint32_t open(const char *locator, const char *options) EXCLUDES(deviceMutex);
  uint32_t cancel() EXCLUDES(deviceMutex);
  // The close-link sequence: streaming off unless already stopped, waits
  // cancelled, the link marked closed, then the transport connection closed
  // with `closeFlag` if the device was open.
  void closeLink(uint32_t closeFlag) EXCLUDES(deviceMutex);

  uint32_t getProperty(uint32_t key, std::vector<int32_t> &values) EXCLUDES(deviceMutex);
  uint32_t getProperty(uint32_t key, std::vector<int64_t> &values) EXCLUDES(deviceMutex);
  uint32_t getProperty(uint32_t key, std::vector<float> &values) EXCLUDES(deviceMutex);
  uint32_t getProperty(uint32_t key, std::vector<double> &values) EXCLUDES(deviceMutex);
  uint32_t getProperty(uint32_t key, std::string &value) EXCLUDES(deviceMutex);
  uint32_t setProperty(uint32_t key, int32_t value) EXCLUDES(deviceMutex);
  uint32_t setProperty(uint32_t key, int64_t value) EXCLUDES(deviceMutex);
  uint32_t setProperty(uint32_t key, float value) EXCLUDES(deviceMutex);
  uint32_t setProperty(uint32_t key, double value) EXCLUDES(deviceMutex);
  uint32_t setProperty(uint32_t key, const std::string &value) EXCLUDES(deviceMutex);

  uint32_t getDataSource(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t *channelIndex,
                         uint32_t *dataSourceIndex) EXCLUDES(deviceMutex);
  uint32_t getValue(uint32_t channelIndex, uint32_t dataSourceIndex, int64_t *value) EXCLUDES(deviceMutex);
  uint32_t getValue(uint32_t channelIndex, uint32_t dataSourceIndex, double *value) EXCLUDES(deviceMutex);

  uint32_t resetStreamingConfiguration() EXCLUDES(deviceMutex);
  uint32_t setStreamingMode(uint32_t mode) EXCLUDES(deviceMutex);
  uint32_t acquireBuffer(uint32_t bufferId, QL_SN_DataBuffer **buffer) EXCLUDES(deviceMutex);
  uint32_t releaseBuffer(uint32_t bufferId) EXCLUDES(deviceMutex);
  uint32_t getBufferInfo(uint32_t bufferId, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                         uint32_t *flags) EXCLUDES(deviceMutex);
  uint32_t getFrameElementIndex(uint32_t channelIndex, uint32_t sourceIndex, uint32_t *elementIndex)
      EXCLUDES(deviceMutex);
  uint32_t getFrameElementDataSource(uint32_t elementIndex, uint32_t *channelIndex, uint32_t *sourceIndex)
      EXCLUDES(deviceMutex);
  uint32_t copyBuffer(uint32_t bufferId, uint32_t elementIndex, void *destination, uint32_t size)
      EXCLUDES(deviceMutex);

  uint32_t waitForEvent(QL_SN_Event *event, uint32_t timeoutMs) EXCLUDES(deviceMutex);

  uint32_t readDataObject(const char *name, void *data, uint64_t *size) EXCLUDES(deviceMutex);
  uint32_t writeDataObject(const char *name, const void *data, uint64_t size) EXCLUDES(deviceMutex);

 private:
  // The one inside view for tests (tests/unit/DeviceTestAccess.h).
  friend struct DeviceTestAccess;

  // Every device event is queued; QL_SN_DEVICE_EVENT_STREAM_END, the device
  // ending streaming on its own, also marks streaming off.
  void onDeviceEvent(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);

  const Timeouts timeouts_;
  // The device mutex and the condition variables of its waits: first, so
  // that the components enrol their condition variables in it as they are
  // built and it outlives every one of them.
  DeviceSync sync_;
  // The frame being assembled (receive callback only).
  ReceivePath receivePath_;
  // Streaming: its configuration, the buffer pool, the reception on the
  // receive thread, and the prepare step and commands.
  StreamConfig streamConfig_;
  FramePool framePool_;
  StreamReceiver streamReceiver_;
  StreamControl streamControl_;
  // Handshake state (and the open and close sequences).
  Connection connection_;
  // Connection handle, open/closed/lost, CRC mode, protocol version.
  LinkState link_;
  // The 32 request slots.
  RequestEngine requests_;
  // Channels and data sources.
  DeviceModel model_;
  EventQueue events_;
  // The running data-object read.
  ObjectTransfer objects_;
  // Operations without state of their own.
  DeviceProperties deviceProperties_;
  PropertyRouter properties_;
  SingleValues values_;
};

}  // namespace qlsn
