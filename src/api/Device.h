// One device connection and every operation on it.
//
// Locking: `mutex` guards everything shared between application threads and
// the transport's callback threads, except `rxBuffer`/`rxCount` (owned by the
// receive callback alone) and
// `crcEnabled`/`protocolVersion` (written only during the open sequence, read
// by the receive path without the lock). `cond` is the only condition
// variable: every wait in the library waits on it and every change a waiter
// may wait for is followed by a broadcast. Lock order: the handle table mutex
// before a device mutex, never the other way round.
//
// Operations taking a `Lock &` are called with the device mutex held through
// that lock; they may release it while sending or waiting and hold it again
// when they return. Operations without it that say "mutex held" do not wait.
// Packet handlers (`handle...`) run on the receive thread without the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuelvorSN.h"
#include "connection/DataSourceInfo.h"
#include "dataobjects/ObjectTransfer.h"
#include "events/EventQueue.h"
#include "link/RequestFrame.h"
#include "link/RequestSlot.h"
#include "protocol/Keys.h"
#include "protocol/PacketTypes.h"
#include "streaming/StreamState.h"

namespace qlsn {

using Lock = std::unique_lock<std::mutex>;

// Timeouts of the request engine, in milliseconds.
inline constexpr uint32_t kRequestTimeoutMs = 2000;
inline constexpr uint32_t kStreamingOffTimeoutMs = 5000;

class Device {
 public:
  Device();
  virtual ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // ---- Members, in declaration order -------------------------------------
  std::vector<uint8_t> rxBuffer;  // receive callback only
  uint64_t rxCount = 0;           // receive callback only
  std::shared_ptr<DataBufferStruct> fillBuffer;
  StreamState stream;
  std::mutex mutex;
  std::condition_variable cond;
  bool handshakeDone = false;
  uint16_t handshakeStatus = 0;
  uint32_t ioHandle = 0;
  bool isOpen = false;
  std::vector<RequestSlot> requestSlots;
  uint32_t activeRequests = 0;
  DeviceModel channels;
  std::vector<int32_t> protocolVersion;  // most significant first
  EventQueue events;
  std::atomic<bool> crcEnabled{false};  // read by the receive path without the lock
  bool cancelRequested = false;
  bool streamingStopped = false;
  bool linkClosed = false;
  bool streamActive = false;
  std::vector<std::pair<uint8_t, uint8_t>> frameElements;  // (channel, source) per element
  ObjectTransfer objectTransfer;
  bool streamingEnabled = false;
  uint32_t streamingMode = 0;
  // Link callbacks still running on a transport thread; destruction waits for
  // them to return (guarded by `mutex`).
  uint32_t callbacksInProgress = 0;
  // The stream packet numbering class of `protocolVersion`, kept where the
  // receive path can read it without the lock while the open sequence runs.
  std::atomic<bool> newStreamNumbering{false};
  // The connection failed (link callback); set with its error event.
  bool linkLost = false;

  // ---- Request engine (link/RequestEngine.cpp) ----------------------------
  // Sends the request and waits up to timeoutMs for its reply. On 0 the slot
  // `requestId` is answered and belongs to the caller, who must release it
  // (SlotGuard). Otherwise no slot is kept and requestId is 0xFF.
  uint32_t transact(RequestFrame &frame, uint8_t &requestId, uint32_t timeoutMs, Lock &lock);
  void releaseSlot(uint8_t requestId);  // mutex held
  void failSlot(uint8_t requestId);     // takes the mutex
  void handleStatusReply(const uint8_t *frame, std::size_t n);
  void handlePropertyReply(const uint8_t *frame, std::size_t n);

  // ---- Receive path (link/ReceivePath.cpp) --------------------------------
  static void onReceive(void *context, const uint8_t *bytes, uint64_t count);
  static void onLink(void *context, int32_t state);
  void receiveBytes(const uint8_t *bytes, uint64_t count);
  void dispatch(const uint8_t *frame, std::size_t n);
  void linkFailed(int32_t state);
  // True for protocol 1.2.0.0 and above (the new stream packet numbering).
  bool newNumbering() const { return newStreamNumbering.load(std::memory_order_acquire); }
  // Stores the protocol version and its numbering class (mutex held).
  void setProtocolVersion(std::vector<int32_t> version);

  // ---- Events (events/Events.cpp) -----------------------------------------
  void pushEvent(uint32_t type, int32_t parameter);  // mutex held
  void postError(uint32_t code);                     // mutex held
  void reportError(uint32_t code);                   // takes the mutex
  void handleDeviceEvent(const uint8_t *frame, std::size_t n);
  uint32_t waitForEvent(QL_SN_Event *event, uint32_t timeout);  // takes the mutex

  // ---- Property access (properties/PropertyAccess.cpp) --------------------
  uint32_t readPropertyI32(uint32_t key, std::vector<int32_t> &values, Lock &lock);
  uint32_t readPropertyI32Single(uint32_t key, int32_t &value, Lock &lock);
  uint32_t readPropertyI64(uint32_t key, std::vector<int64_t> &values, Lock &lock);
  uint32_t readPropertyF32(uint32_t key, std::vector<float> &values, Lock &lock);
  uint32_t readPropertyF64(uint32_t key, std::vector<double> &values, Lock &lock);
  uint32_t readPropertyF64Single(uint32_t key, double &value, Lock &lock);
  uint32_t readPropertyString(uint32_t key, std::string &value, Lock &lock);
  uint32_t writePropertyI32(uint32_t key, int32_t value, bool skipOpenCheck, Lock &lock);
  uint32_t writePropertyI64(uint32_t key, int64_t value, Lock &lock);
  uint32_t writePropertyF32(uint32_t key, float value, Lock &lock);
  uint32_t writePropertyF64(uint32_t key, double value, Lock &lock);
  uint32_t writePropertyString(uint32_t key, const std::string &value, Lock &lock);

  // ---- Device model (connection/DeviceModel.cpp), mutex held --------------
  // Local read: returns false when the key is declined (it goes to the
  // device); true with `result` set (0 and `value`, or a result code).
  bool localRead(uint32_t key, int32_t &value, uint32_t &result);
  uint32_t localWrite(uint32_t key, int32_t value);
  // After the device accepted 0x2004 or 0x2008 for a valid channel and source.
  void modelUpdate(uint32_t code, uint32_t channel, uint32_t source, int32_t value);
  bool validSource(uint32_t channel, uint32_t source) const;

  // ---- Model loading (connection/ModelLoading.cpp) ------------------------
  uint32_t loadModel(Lock &lock);

  // ---- Open and close (connection/OpenClose.cpp) --------------------------
  uint32_t openDevice(const char *locator, const char *options, Lock &lock);
  void closeLink(uint32_t closeFlag);  // takes the mutex itself
  uint32_t cancel();                   // takes the mutex itself
  uint32_t handshake(Lock &lock);
  void handleHandshakeReply(const uint8_t *frame, std::size_t n);

  // ---- Streaming configuration (streaming/StreamConfig.cpp) ---------------
  // Library keys 0xF001..0xF003 (mutex held).
  uint32_t streamKeyRead(uint32_t code, int32_t &value);
  uint32_t streamKeyWrite(uint32_t code, int32_t value);
  // Check before sending device property 0x0040 or 0x2005, and update after
  // the device accepted 0x0040, 0x0041 or 0x2005.
  uint32_t streamingCheck(uint32_t code, int32_t value, Lock &lock);
  uint32_t streamingUpdate(uint32_t code, uint32_t channel, uint32_t source, int32_t value);
  void selectStreamSource(uint32_t channel, uint32_t source, bool on);
  uint32_t resetStreamingConfiguration(Lock &lock);
  uint32_t prepareStreaming(bool on, Lock &lock);
  // The part of prepareStreaming(on) after the device's packet parameters are
  // read: lays out the elements, fixes the buffer size and wait, and replaces
  // the buffer pool (mutex held; nothing changes on failure).
  uint32_t installStreamLayout();
  void allocateBuffer();
  uint32_t setStreamingMode(uint32_t mode, Lock &lock);
  // Back to the defaults of a new connection (open sequence step 1).
  void resetStreamState();

  // ---- Stream reception (streaming/StreamReception.cpp) -------------------
  void handleStreamStart();
  void handleFullFrame(const uint8_t *frame, std::size_t n);
  void handlePackedFrames(const uint8_t *frame, std::size_t n, bool withCount);
  void handleSegmentEnd();
  void handleStreamEnd(const uint8_t *frame, std::size_t n, bool withStatus);
  uint32_t takeNextBuffer(Lock &lock);
  void handOverBuffer(Lock &lock);

  // ---- Frame buffers (streaming/FrameBuffers.cpp), take the mutex ---------
  uint32_t acquireBuffer(uint32_t bufferId, QL_SN_DataBuffer **buffer);
  uint32_t releaseBuffer(uint32_t bufferId);
  uint32_t getBufferInfo(uint32_t bufferId, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                         uint32_t *flags);
  uint32_t getFrameElementIndex(uint32_t channelIndex, uint32_t sourceIndex, uint32_t *elementIndex);
  uint32_t getFrameElementDataSource(uint32_t elementIndex, uint32_t *channelIndex, uint32_t *sourceIndex);
  uint32_t copyBuffer(uint32_t bufferId, uint32_t elementIndex, void *destination, uint32_t size);

  // ---- Single values (values/SingleValues.cpp), take the mutex ------------
  uint32_t getDataSource(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t *channelIndex,
                         uint32_t *dataSourceIndex);
  uint32_t getValueI64(uint32_t channelIndex, uint32_t dataSourceIndex, int64_t *value);
  uint32_t getValueF64(uint32_t channelIndex, uint32_t dataSourceIndex, double *value);
  void handleValueReply(const uint8_t *frame, std::size_t n);

  // ---- Data objects (dataobjects/DataObjects.cpp), take the mutex ---------
  uint32_t readDataObject(const char *name, void *data, uint64_t *size);
  uint32_t writeDataObject(const char *name, const void *data, uint64_t size);
  uint32_t endTransfer(uint8_t objectHandle, Lock &lock);
  void handleTransferReply(const uint8_t *frame, std::size_t n);
  void handleChunkReply(const uint8_t *frame, std::size_t n);
};

// Releases an answered request slot when the caller's scope ends; the device
// mutex must be held at that point (callers keep their Lock alive longer).
class SlotGuard {
 public:
  SlotGuard(Device &device, uint8_t requestId) : device_(device), id_(requestId) {}
  ~SlotGuard() {
    if (id_ != kNoRequestId) device_.releaseSlot(id_);
  }
  SlotGuard(const SlotGuard &) = delete;
  SlotGuard &operator=(const SlotGuard &) = delete;

 private:
  Device &device_;
  uint8_t id_;
};

using protocol::keyChannel;
using protocol::keyCode;
using protocol::keySource;
using protocol::makeKey;

}  // namespace qlsn
