// The streaming configuration of a device: which data sources are streamed
// (the element list, kept sorted), the library's buffer settings, the frame
// layout a prepare fixed, the streaming mode and the flags that say whether
// the configuration may change, with the rules of how each changes and the
// property hooks that follow them (StreamProperties.cpp). The prepare step
// that lays the elements out and the commands are StreamControl's; the
// buffers are FramePool's; the reception is StreamReceiver's.
//
// Invariants:
// - The layout's prepared fields change only in the prepare step
//   (StreamControl), only while neither streamingEnabled nor streamActive is
//   set, and together with a new pool.
// - elements and frameElements have the same length and the same (channel,
//   source) pair at every index.
// - epoch() moves on with every new layout and pool (advanceEpoch) and with
//   reset(): the receive thread's state that depends on them (its shortcut,
//   its reception flags) retires itself when it sees it changed.
//
// Everything is guarded by the device mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Mutex.h"
#include "model/DeviceModel.h"
#include "streaming/StreamLayout.h"

namespace qlsn {

class StreamConfig {
 public:
  explicit StreamConfig(const DeviceModel &model) : model_(model) {}
  StreamConfig(const StreamConfig &) = delete;
  StreamConfig &operator=(const StreamConfig &) = delete;

  // Back to the defaults of a new connection: no elements, default
  // settings, streaming off.
  void reset() REQUIRES(deviceMutex);

  // ---- Selection and layout ---------------------------------------------

  // Adds or removes one (channel, source) pair of the sorted element list.
  void selectSource(uint32_t channel, uint32_t source, bool on) REQUIRES(deviceMutex);
  // Empties the element list.
  void clearSelection() REQUIRES(deviceMutex);

  StreamSettings &settings() REQUIRES(deviceMutex) { return settings_; }
  const StreamSettings &settings() const REQUIRES(deviceMutex) { return settings_; }
  // Written by the prepare step, and by the receive thread's decode plan,
  // which carries the elements' running 16-bit extension bases from one
  // buffer to the next.
  StreamLayout &layout() REQUIRES(deviceMutex) { return layout_; }
  const StreamLayout &layout() const REQUIRES(deviceMutex) { return layout_; }
  const DeviceModel &model() const { return model_; }

  // Moves on with every new layout and pool and with reset() (see above).
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  void advanceEpoch() REQUIRES(deviceMutex) { epoch_.fetch_add(1, std::memory_order_release); }

  // QL_SN_GetFrameElementIndex and QL_SN_GetFrameElementDataSource.
  uint32_t getFrameElementIndex(uint32_t channelIndex, uint32_t sourceIndex, uint32_t *elementIndex) const
      REQUIRES(deviceMutex);
  uint32_t getFrameElementDataSource(uint32_t elementIndex, uint32_t *channelIndex, uint32_t *sourceIndex) const
      REQUIRES(deviceMutex);

  // ---- The state flags: whether a mode is set, whether the device runs a
  // stream, whether a stop was asked for, and how each changes

  bool enabled() const REQUIRES(deviceMutex) { return streamingEnabled_; }
  bool active() const REQUIRES(deviceMutex) { return streamActive_; }
  bool stopped() const REQUIRES(deviceMutex) { return streamingStopped_; }
  uint32_t mode() const REQUIRES(deviceMutex) { return streamingMode_; }
  // Whether the configuration may not change now.
  bool busy() const REQUIRES(deviceMutex) { return streamingEnabled_ || streamActive_; }

  // A prepare for streaming on clears the stop; one for streaming off sets it.
  void markStopped(bool stopped) REQUIRES(deviceMutex) { streamingStopped_ = stopped; }
  // The device accepted streaming mode `mode` (the command's status 0): the
  // flags follow. Mode 0 leaves streamActive set until the device reports
  // the end of the stream.
  void modeAccepted(uint32_t mode) REQUIRES(deviceMutex);
  // The device reports that it stopped streaming by itself (device event 1).
  void stoppedByDevice() REQUIRES(deviceMutex);
  // The device ended the stream (a stream end packet): the stream no longer
  // runs, and with a status the mode is off too; devices below 1.2.0.0 send
  // no status and leave the mode set until mode 0 is set.
  void endedByDevice(bool withStatus) REQUIRES(deviceMutex);

  // ---- Property hooks (StreamProperties.cpp) --------------------------------

  // Checks before a value is sent: the selection (0x2005) and the library's
  // settings are refused with 0x21 while a stream may run, a source's
  // delivery type (0xF000) while a mode is set.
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

 private:
  const DeviceModel &model_;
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
  // Written under the mutex; the receive thread reads it without.
  std::atomic<uint64_t> epoch_{0};
};

}  // namespace qlsn
