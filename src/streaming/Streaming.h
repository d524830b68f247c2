// The streaming engine of a device: its configuration (the selected data
// sources, the library's settings, the streaming mode and the flags that say
// whether the configuration may change), the pool of frame buffers created
// at prepare, the reception of stream packets into those buffers on the
// receive thread, and the application's side of the buffers.
//
// Invariants:
// - The layout (elements' prepared fields, sizes, framesPerBuffer) and the
//   pool change only in installLayout(), which prepare(on) calls only while
//   neither streamingEnabled nor streamActive is set, and always together:
//   a failed prepare leaves the previous layout and pool as a matching pair.
// - elements and frameElements have the same length and the same (channel,
//   source) pair at every index.
// - A buffer is in exactly one of freeBuffers_ (Free), fillBuffer_
//   (Filling), readyBuffers_ (Ready), or in none of them but allBuffers_
//   (Acquired); allBuffers_ holds every buffer of the pool, index = id.
//
// Locking: everything below is guarded by the device mutex, except the
// decode plan and the storage of the buffer being filled, which belong to
// the receive thread: the packet handlers store frame values into the fill
// buffer with the mutex released, relying on the layout and the pool not
// changing while a stream runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "QuelvorSN.h"
#include "base/Mutex.h"
#include "base/Timeouts.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/RequestEngine.h"
#include "model/DeviceModel.h"
#include "properties/DeviceProperties.h"
#include "streaming/DataBuffer.h"
#include "streaming/FrameDecoding.h"
#include "streaming/StreamLayout.h"

namespace qlsn {

using BufferRef = std::shared_ptr<DataBufferStruct>;

class Streaming {
 public:
  Streaming(DeviceSync &sync, LinkState &link, EventQueue &events, RequestEngine &requests,
            DeviceProperties &properties, const DeviceModel &model, const Timeouts &timeouts)
      : sync_(sync),
        link_(link),
        events_(events),
        requests_(requests),
        properties_(properties),
        model_(model),
        timeouts_(timeouts) {
    sync_.enrol(bufferFree_);
  }
  // Buffers the application still holds acquired are not freed with the
  // device: they stay valid until the process ends (see FrameBuffers.cpp).
  ~Streaming();
  Streaming(const Streaming &) = delete;
  Streaming &operator=(const Streaming &) = delete;

  // ---- Configuration (device mutex held; the commands release it while a
  // request is in flight) ------------------------------------------------------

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

  // The device accepted streaming mode `mode` (the command's status 0): the
  // flags follow. Mode 0 leaves streamActive set until the device reports
  // the end of the stream.
  void modeAccepted(uint32_t mode) REQUIRES(deviceMutex);

  // Adds or removes one (channel, source) pair of the sorted element list.
  void selectSource(uint32_t channel, uint32_t source, bool on) REQUIRES(deviceMutex);

  // ---- Property hooks (StreamProperties.cpp; the router's checks, writers,
  // readers and appliers) ------------------------------------------------------

  // Checks before a value is sent: 0x0040 prepares (a non-zero value) or
  // marks streaming stopped; the selection (0x2005) and the library's
  // settings are refused with 0x21 while a stream may run, a source's
  // delivery type (0xF000) while a mode is set.
  uint32_t prepareForWrite(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t refuseWhileBusy(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t refuseWhileEnabled(uint32_t key, int32_t value) REQUIRES(deviceMutex);

  // Once the device accepted a value: 0x0040 sets the flags, 0x0041 the mode
  // and 0x2005 the selection, each answering 0x7FFF when a running stream
  // (or a source outside the model) keeps the library from following; a
  // running stream also keeps the encoding and the factors it was prepared
  // with (0x2004, 0x2008).
  uint32_t streamingAccepted(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t streamingModeAccepted(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t streamedAccepted(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t keepPreparedSources(uint32_t key, int32_t value) REQUIRES(deviceMutex);

  // The library's settings, library keys answered here: 0xF001 the number of
  // buffers (2..255), 0xF002 the layout (1 interleaved, 0 one block per
  // element), 0xF003 frames per buffer (0: the device's frames per packet, or
  // 32 and more); 0x13 for another value. They take effect at the next
  // prepare.
  uint32_t readBufferCount(uint32_t key, int32_t &value) REQUIRES(deviceMutex);
  uint32_t writeBufferCount(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t readInterleaved(uint32_t key, int32_t &value) REQUIRES(deviceMutex);
  uint32_t writeInterleaved(uint32_t key, int32_t value) REQUIRES(deviceMutex);
  uint32_t readFramesPerBuffer(uint32_t key, int32_t &value) REQUIRES(deviceMutex);
  uint32_t writeFramesPerBuffer(uint32_t key, int32_t value) REQUIRES(deviceMutex);

  // The device reports that it stopped streaming by itself (device event 1).
  void stoppedByDevice() REQUIRES(deviceMutex);
  // The device ended the stream (a stream end packet): the stream no longer
  // runs, and with a status the mode is off too; devices below 1.2.0.0 send
  // no status and leave the mode set until mode 0 is set.
  void endedByDevice(bool withStatus) REQUIRES(deviceMutex);

  // The state flags (see the state table of the streaming configuration).
  bool enabled() const REQUIRES(deviceMutex) { return streamingEnabled_; }
  bool active() const REQUIRES(deviceMutex) { return streamActive_; }
  bool stopped() const REQUIRES(deviceMutex) { return streamingStopped_; }
  uint32_t mode() const REQUIRES(deviceMutex) { return streamingMode_; }
  // Whether the configuration may not change now.
  bool busy() const REQUIRES(deviceMutex) { return streamingEnabled_ || streamActive_; }

  StreamSettings &settings() REQUIRES(deviceMutex) { return settings_; }
  const StreamSettings &settings() const REQUIRES(deviceMutex) { return settings_; }
  const StreamLayout &layout() const REQUIRES(deviceMutex) { return layout_; }

  // ---- Frame buffers, the application's side (never wait) ------------------

  uint32_t acquireBuffer(uint32_t bufferId, QL_SN_DataBuffer **buffer) REQUIRES(deviceMutex);
  uint32_t releaseBuffer(uint32_t bufferId) REQUIRES(deviceMutex);
  uint32_t getBufferInfo(uint32_t bufferId, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                         uint32_t *flags) REQUIRES(deviceMutex);
  uint32_t getFrameElementIndex(uint32_t channelIndex, uint32_t sourceIndex, uint32_t *elementIndex)
      REQUIRES(deviceMutex);
  uint32_t getFrameElementDataSource(uint32_t elementIndex, uint32_t *channelIndex, uint32_t *sourceIndex)
      REQUIRES(deviceMutex);
  uint32_t copyBuffer(uint32_t bufferId, uint32_t elementIndex, void *destination, uint32_t size)
      REQUIRES(deviceMutex);

  // ---- Reception: the stream packet handlers, on the receive thread -------

  void onStreamStart(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);
  void onFullFrame(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);
  void onPackedFrames(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex) { packedFrames(frame, n, false); }
  void onPackedFramesWithCount(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex) {
    packedFrames(frame, n, true);
  }
  void onSegmentEnd(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);
  void onStreamEndWithStatus(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex) { streamEnd(frame, n, true); }
  void onStreamEnd(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex) { streamEnd(frame, n, false); }

  // ---- The pool and the reception state, as they are now -----------------

  struct Reception {
    bool streamStarted = false;     // a stream start (or, below 1.2.0.0, a full frame) seen since prepare
    bool awaitingFullFrame = true;  // packed frames are refused until a full frame arrives
    bool lossPending = false;       // frames were dropped for want of a free buffer since the last hand-over
    bool packedDataInvalid = false;  // values of encoding 2 may be wrong: a loss and no full frame since
    bool overflowReported = false;  // 0xF00B has been posted for the current shortage (cleared by a take)
  };
  const Reception &reception() const REQUIRES(deviceMutex) { return reception_; }
  // Frames still free in the fill buffer (0 without one).
  uint32_t framesLeft() const REQUIRES(deviceMutex) {
    return fillBuffer_ && fillBuffer_->numFrames < layout_.framesPerBuffer
               ? layout_.framesPerBuffer - fillBuffer_->numFrames
               : 0;
  }
  // Every buffer of the pool, index = id; null past its end.
  const DataBufferStruct *buffer(uint32_t bufferId) const REQUIRES(deviceMutex) {
    return bufferId < allBuffers_.size() ? allBuffers_[bufferId].get() : nullptr;
  }
  std::size_t bufferCount() const REQUIRES(deviceMutex) { return allBuffers_.size(); }
  // The buffer being filled, or null.
  const DataBufferStruct *fillBuffer() const REQUIRES(deviceMutex) { return fillBuffer_.get(); }
  std::vector<uint32_t> readyBufferIds() const REQUIRES(deviceMutex);
  std::vector<uint32_t> freeBufferIds() const REQUIRES(deviceMutex);

 private:
  // Tests of states that no sequence of operations reaches (a layout that
  // changed under a buffer of its own pool) reach the layout through it.
  friend struct StreamingTestAccess;

  void packedFrames(const uint8_t *frame, std::size_t n, bool withCount) EXCLUDES(deviceMutex);
  void streamEnd(const uint8_t *frame, std::size_t n, bool withStatus) EXCLUDES(deviceMutex);
  // Takes the head of the free buffers for filling, waiting up to the
  // buffer wait for one; 0xF00B when none came (nothing is posted: no frame
  // is lost until one arrives without a buffer).
  uint32_t takeNextBuffer() REQUIRES(deviceMutex);
  // Frames arrived while no buffer was free and were dropped: DataLost on the
  // next buffer handed over, packed values in doubt until a full frame, and
  // 0xF00B posted once per shortage.
  void framesDropped() REQUIRES(deviceMutex);
  // Hands the fill buffer over (ready list, buffer-ready event), then takes
  // the next one.
  void handOverBuffer() REQUIRES(deviceMutex);
  void allocateBuffer() REQUIRES(deviceMutex);

  DeviceSync &sync_;
  LinkState &link_;
  EventQueue &events_;
  RequestEngine &requests_;
  DeviceProperties &properties_;
  const DeviceModel &model_;
  const Timeouts &timeouts_;

  // Configuration.
  StreamSettings settings_ GUARDED_BY(deviceMutex);
  StreamLayout layout_ GUARDED_BY(deviceMutex);
  // A stop has been requested since the last prepare (closing reads it).
  bool streamingStopped_ GUARDED_BY(deviceMutex) = false;
  // The device runs a stream: set when it accepts a non-zero mode, cleared
  // when it reports the stream's end.
  bool streamActive_ GUARDED_BY(deviceMutex) = false;
  // The mode the device accepted last is non-zero.
  bool streamingEnabled_ GUARDED_BY(deviceMutex) = false;
  uint32_t streamingMode_ GUARDED_BY(deviceMutex) = 0;

  // The pool.
  uint32_t nextBufferId_ GUARDED_BY(deviceMutex) = 0;
  std::vector<BufferRef> allBuffers_ GUARDED_BY(deviceMutex);
  std::deque<BufferRef> freeBuffers_ GUARDED_BY(deviceMutex);
  std::vector<BufferRef> readyBuffers_ GUARDED_BY(deviceMutex);  // in hand-over order
  BufferRef fillBuffer_ GUARDED_BY(deviceMutex);

  // The receive path's wait for a free buffer waits here; a release wakes it.
  DeviceCondition bufferFree_;

  // Reception. The frames still free in the fill buffer are its
  // framesPerBuffer less its numFrames.
  Reception reception_ GUARDED_BY(deviceMutex);
  // How packets are stored into the fill buffer, rebuilt by takeNextBuffer
  // for each buffer it takes. Receive thread only: built there with the
  // mutex held, used there with or without it.
  DecodePlan decodePlan_;
  // Receive thread only: what a packed-frames packet needs to go straight
  // into the fill buffer without the mutex, as the last packet handled under
  // it left things: the fill buffer (the stream running, the plan its own)
  // and the frames per packet. A packet that fills the buffer, or fails a
  // check, takes the mutex as before. The receive thread's handlers that
  // change what this depends on clear it; a prepare or reset on another
  // thread moves configEpoch_ on, which retires it.
  struct Shortcut {
    BufferRef buffer;
    uint32_t framesPerPacket = 0;
    uint64_t epoch = 0;
  } shortcut_;
  std::atomic<uint64_t> configEpoch_{0};
};

}  // namespace qlsn
