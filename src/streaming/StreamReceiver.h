// The reception of stream packets: the handlers of the stream packets, which
// the receive path calls on the transport's receive thread, and the state
// only that thread uses. The handlers store frames into the pool's fill
// buffer through the decode plan, hand full buffers over and report what
// went wrong as error events.
//
// Ownership, as the compiler checks it: the decode plan and the shortcut
// are GUARDED_BY(receiveThread), a role only the receive callback holds
// (base/ThreadRole.h), so no other thread can touch them, with or without
// the device mutex; the reception flags are GUARDED_BY(deviceMutex) and
// belong to one configuration epoch. The storage of the fill buffer is the
// receive thread's too, by the pool's rule that only it touches a Filling
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"
#include "base/ThreadRole.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "streaming/FrameDecoding.h"
#include "streaming/FramePool.h"
#include "streaming/StreamConfig.h"

namespace qlsn {

class StreamReceiver {
 public:
  StreamReceiver(DeviceSync &sync, const LinkState &link, EventQueue &events, StreamConfig &config, FramePool &pool)
      : sync_(sync), link_(link), events_(events), config_(config), pool_(pool) {}
  StreamReceiver(const StreamReceiver &) = delete;
  StreamReceiver &operator=(const StreamReceiver &) = delete;

  // ---- The stream packet handlers -------------------------------------------

  void onStreamStart(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) EXCLUDES(deviceMutex);
  void onFullFrame(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) EXCLUDES(deviceMutex);
  void onPackedFrames(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) EXCLUDES(deviceMutex) {
    packedFrames(frame, n, false);
  }
  void onPackedFramesWithCount(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) EXCLUDES(deviceMutex) {
    packedFrames(frame, n, true);
  }
  void onSegmentEnd(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) EXCLUDES(deviceMutex);
  void onStreamEndWithStatus(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) EXCLUDES(deviceMutex) {
    streamEnd(frame, n, true);
  }
  void onStreamEnd(const uint8_t *frame, std::size_t n) REQUIRES(receiveThread) EXCLUDES(deviceMutex) {
    streamEnd(frame, n, false);
  }

  // ---- The reception state, as it is now ------------------------------------

  struct Reception {
    bool streamStarted = false;     // a stream start (or, below 1.2.0.0, a full frame) seen since prepare
    bool awaitingFullFrame = true;  // packed frames are refused until a full frame arrives
    bool lossPending = false;       // frames were dropped for want of a free buffer since the last hand-over
    bool packedDataInvalid = false;  // values of encoding 2 may be wrong: a loss and no full frame since
    bool overflowReported = false;  // 0xF00B has been posted for the current shortage (cleared by a take)
  };
  // The flags of the current configuration epoch (fresh ones after a prepare).
  Reception reception() const REQUIRES(deviceMutex) {
    return reception_.epoch == config_.epoch() ? reception_.flags : Reception{};
  }
  // Frames still free in the fill buffer (0 without one).
  uint32_t framesLeft() const REQUIRES(receiveThread, deviceMutex);

 private:
  // The flags, made fresh when a packet of a new epoch comes.
  Reception &flags() REQUIRES(deviceMutex);

  void packedFrames(const uint8_t *frame, std::size_t n, bool withCount) REQUIRES(receiveThread) EXCLUDES(deviceMutex);
  void streamEnd(const uint8_t *frame, std::size_t n, bool withStatus) REQUIRES(receiveThread) EXCLUDES(deviceMutex);
  // Takes the next free buffer for filling, waiting up to the layout's buffer
  // wait for one, and builds the decode plan for it; false when none came
  // (nothing is posted: no frame is lost until one arrives without a buffer).
  bool takeNextBuffer() REQUIRES(receiveThread, deviceMutex);
  // Frames arrived while no buffer was free and were dropped: DataLost on the
  // next buffer handed over, packed values in doubt until a full frame, and
  // 0xF00B posted once per shortage.
  void framesDropped() REQUIRES(deviceMutex);
  // Hands the fill buffer over (ready list, buffer-ready event), then takes
  // the next one.
  void handOverBuffer() REQUIRES(receiveThread, deviceMutex);
  // Whether the decode plan was built for the pool's fill buffer: false when
  // the configuration changed after this buffer was taken.
  bool planFitsFillBuffer() const REQUIRES(receiveThread, deviceMutex) {
    return plan_.valid && plan_.target == pool_.filling().get();
  }

  DeviceSync &sync_;
  const LinkState &link_;
  EventQueue &events_;
  StreamConfig &config_;
  FramePool &pool_;

  struct EpochFlags {
    uint64_t epoch = 0;
    Reception flags;
  } reception_ GUARDED_BY(deviceMutex);
  // How packets are stored into the fill buffer, rebuilt for each buffer the
  // receive thread takes, with the mutex held; used with or without it.
  DecodePlan plan_ GUARDED_BY(receiveThread);
  // What a packed-frames packet needs to go straight into the fill buffer
  // without the mutex, as the last packet handled under it left things: the
  // fill buffer (the stream running, the plan its own) and the frames per
  // packet. A packet that fills the buffer, or fails a check, takes the
  // mutex as before. The handlers that change what this depends on clear it;
  // a prepare or reset on another thread moves the configuration's epoch on,
  // which retires it.
  struct Shortcut {
    BufferRef buffer;
    uint32_t framesPerPacket = 0;
    uint64_t epoch = 0;
  } shortcut_ GUARDED_BY(receiveThread);
};

}  // namespace qlsn
