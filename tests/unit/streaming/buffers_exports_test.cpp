// The six buffer exports through the handle table: every result code, the
// outputs written only on success, the copy rules of both layouts (also for
// a buffer whose configuration changed while it was acquired), and refilling
// in release order.
#include <gtest/gtest.h>
#include "QuelvorSNResult.h"

#include <array>
#include <functional>
#include <memory>

#include "../support_fixtures.h"
#include "stream_test_support.h"

namespace {

using namespace qlsn::streamtest;
using qlsn::DataBufferStruct;
using qlsn::testing::drainEvents;
using fakeio::key;

constexpr uint32_t kBadHandle = 77;
constexpr uint32_t kWhole = 0xFFFFFFFFu;
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr uint32_t kFramesPerPacketKey = 0x0023FFFFu;
constexpr uint32_t kRateKey = 0x0025FFFFu;

// A stream prepared and started through the exports, on a device whose
// transport hands every frame to it before the call returns.
class StreamingDevice : public ::testing::Test {
 protected:
  // A model with INT32 sources, and an INT64 source at (2, 3): channel 0
  // with four sources, channel 1 with one, channel 2 with four.
  static fakeio::Model model() {
    fakeio::Model m(3);
    m[0].sources.resize(4);
    m[1].sources.resize(1);
    m[2].sources.resize(4);
    m[2].sources[3].dataType = QL_SN_DTYPE_INT64;
    return m;
  }
  // Opens the device: `framesPerPacket` from the device, and a packet rate
  // so high that the receive path never waits for a free buffer.
  void open(int32_t framesPerPacket) {
    d.reset();  // one synchronous transport at a time
    d = std::make_unique<qlsn::testing::SyncDevice>();
    d->io.device().setModel(model());
    d->io.device().putI32(kFramesPerPacketKey, framesPerPacket);
    d->io.device().putF64(kRateKey, 1e300);
    ASSERT_EQ(d->open(), 0u);
    handle = d->handle;
  }
  uint32_t select(uint32_t channel, uint32_t source, int32_t on = 1) {
    return QL_SN_SetProperty_i32(handle, key(0x2005, channel, source), on);
  }
  // Starts streaming with `buffers` buffers.
  void start(uint32_t buffers, bool interleaved) {
    ASSERT_EQ(QL_SN_SetProperty_i32(handle, key(0xF001), static_cast<int32_t>(buffers)), 0u);
    ASSERT_EQ(QL_SN_SetProperty_i32(handle, key(0xF002), interleaved ? 1 : 0), 0u);
    ASSERT_EQ(QL_SN_SetStreamingMode(handle, 1), 0u);
    send(StreamPacket::Start);
  }
  // A stream packet as the device sends it.
  void send(StreamPacket packet, const Bytes &payload = {}) {
    d->io.deliver(fakeio::streamPacket(qlsn::protocol::streamPacketType(packet, true), payload));
  }
  QL_SN_DataBuffer *acquire(uint32_t id) {
    QL_SN_DataBuffer *b = nullptr;
    EXPECT_EQ(QL_SN_AcquireBuffer(handle, id, &b), 0u);
    return b;
  }

  std::unique_ptr<qlsn::testing::SyncDevice> d;
  uint32_t handle = 0;
};

class BufferExports : public StreamingDevice {
 protected:
  // Elements INT32, INT64 (12 bytes a frame), 3 buffers of 4 frames.
  void setUp(bool interleaved) {
    next_ = 0;
    open(4);
    ASSERT_EQ(select(0, 1), 0u);
    ASSERT_EQ(select(2, 3), 0u);
    start(3, interleaved);
  }
  // Frames with element values 10 * f + 1 and -(10 * f + 2), f counted over
  // the whole stream.
  void frames(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++next_)
      send(StreamPacket::FullFrame,
           join({values<int32_t>({int32_t(10 * next_ + 1)}), values<int64_t>({-int64_t(10 * next_ + 2)})}));
  }
  // A segment end with three frames in buffer 0; it becomes Ready.
  void readySegmentOfThree() {
    frames(3);
    send(StreamPacket::SegmentEnd);
    ASSERT_EQ(drainEvents(handle), (std::vector{readyEvent(0)}));
  }

  uint32_t next_ = 0;
};

TEST_F(BufferExports, AcquireTakesOnlyReadyBuffers) {
  setUp(true);
  readySegmentOfThree();
  QL_SN_DataBuffer *b = nullptr;
  EXPECT_EQ(QL_SN_AcquireBuffer(kBadHandle, 0, &b), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 0, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 1, &b), QL_SN_ERROR_INVALID_BUFFER_ID);  // Filling
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 2, &b), QL_SN_ERROR_INVALID_BUFFER_ID);  // Free
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 3, &b), QL_SN_ERROR_INVALID_BUFFER_ID);  // not in the pool
  EXPECT_EQ(b, nullptr);

  ASSERT_EQ(QL_SN_AcquireBuffer(handle, 0, &b), 0u);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bufferId, 0u);
  EXPECT_EQ(b->reserved, 0u);
  EXPECT_EQ(b->numElements, 2u);
  EXPECT_EQ(b->numFrames, 3u);
  EXPECT_EQ(b->flags, QL_SN_BUFFER_FIRST_FRAME | QL_SN_BUFFER_SEGMENT_END | QL_SN_BUFFER_INTERLEAVED);
  // Read in place: frame 2 of the 12-byte frames.
  int32_t v0 = 0;
  int64_t v1 = 0;
  std::memcpy(&v0, b->data[0] + 24, 4);
  std::memcpy(&v1, b->data[0] + 28, 8);
  EXPECT_EQ(v0, 21);
  EXPECT_EQ(v1, -22);

  QL_SN_DataBuffer *again = nullptr;
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 0, &again), QL_SN_ERROR_INVALID_BUFFER_ID);
  EXPECT_EQ(again, nullptr);
}

TEST_F(BufferExports, ReadyBuffersMayBeAcquiredInAnyOrder) {
  setUp(true);
  frames(8);
  ASSERT_EQ(drainEvents(handle), (std::vector{readyEvent(0), readyEvent(1)}));
  EXPECT_EQ(acquire(1)->bufferId, 1u);
  EXPECT_EQ(acquire(0)->bufferId, 0u);
}

TEST_F(BufferExports, ReleaseGivesBackOnlyAcquiredBuffers) {
  setUp(true);
  readySegmentOfThree();
  EXPECT_EQ(QL_SN_ReleaseBuffer(kBadHandle, 0), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), QL_SN_ERROR_BUFFER_NOT_ACQUIRED);  // Ready
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 7), QL_SN_ERROR_INVALID_BUFFER_ID);
  acquire(0);
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), 0u);
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), QL_SN_ERROR_BUFFER_NOT_ACQUIRED);
  // Free again, at the tail of the free buffers: buffer 1 (filling) and
  // buffer 2 fill first.
  frames(12);
  EXPECT_EQ(drainEvents(handle), (std::vector{readyEvent(1), readyEvent(2), readyEvent(0)}));
}

TEST_F(BufferExports, BufferInfoOfAnAcquiredBufferOnly) {
  setUp(true);
  readySegmentOfThree();
  uint32_t out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  auto info = [&](uint32_t h, uint32_t id) { return QL_SN_GetBufferInfo(h, id, &out[0], &out[1], &out[2], &out[3]); };
  EXPECT_EQ(info(kBadHandle, 0), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(info(handle, 0), QL_SN_ERROR_BUFFER_NOT_ACQUIRED);
  EXPECT_EQ(info(handle, 3), QL_SN_ERROR_INVALID_BUFFER_ID);
  EXPECT_EQ(QL_SN_GetBufferInfo(handle, 0, &out[0], nullptr, &out[2], &out[3]), QL_SN_ERROR_BUFFER_TOO_SMALL);
  acquire(0);
  EXPECT_EQ(out[0], kSentinel);
  EXPECT_EQ(out[1], kSentinel);
  EXPECT_EQ(out[2], kSentinel);
  EXPECT_EQ(out[3], kSentinel);

  ASSERT_EQ(info(handle, 0), 0u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 2u);
  EXPECT_EQ(out[2], 3u);
  EXPECT_EQ(out[3], QL_SN_BUFFER_FIRST_FRAME | QL_SN_BUFFER_SEGMENT_END | QL_SN_BUFFER_INTERLEAVED);
}

// A lost link leaves the device not open: every buffer call says so and
// writes nothing, the buffers held or ready as they were.
TEST_F(BufferExports, EveryBufferCallNeedsAnOpenDevice) {
  setUp(true);
  readySegmentOfThree();
  acquire(0);
  frames(4);
  ASSERT_EQ(drainEvents(handle), (std::vector{readyEvent(1)}));
  d->io.fail();
  QL_SN_DataBuffer *b = nullptr;
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 1, &b), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), QL_SN_ERROR_NOT_OPEN);
  uint32_t out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  EXPECT_EQ(QL_SN_GetBufferInfo(handle, 0, &out[0], &out[1], &out[2], &out[3]), QL_SN_ERROR_NOT_OPEN);
  for (uint32_t v : out) EXPECT_EQ(v, kSentinel);
  std::array<uint8_t, 64> bytes{};
  bytes.fill(0xCC);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, bytes.data(), bytes.size()), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(bytes[0], 0xCC);
}

TEST_F(BufferExports, CopyOfAnInterleavedBuffer) {
  setUp(true);
  readySegmentOfThree();
  std::array<uint8_t, 64> out{};
  out.fill(0xCC);
  EXPECT_EQ(QL_SN_CopyBuffer(kBadHandle, 0, kWhole, out.data(), 36), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, out.data(), 36), QL_SN_ERROR_BUFFER_NOT_ACQUIRED);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 3, kWhole, out.data(), 36), QL_SN_ERROR_INVALID_BUFFER_ID);
  QL_SN_DataBuffer *b = acquire(0);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, nullptr, 36), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, out.data(), 35), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, 0, out.data(), 36), QL_SN_ERROR_BUFFER_LAYOUT);
  EXPECT_EQ(out[0], 0xCC);

  // Exactly the valid frames, nothing after them.
  ASSERT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, out.data(), out.size()), 0u);
  EXPECT_EQ(0, std::memcmp(out.data(), b->data[0], 36));
  EXPECT_EQ(out[36], 0xCC);
  ASSERT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, out.data(), 36), 0u);
}

TEST_F(BufferExports, CopyOfAPerElementBuffer) {
  setUp(false);
  readySegmentOfThree();
  acquire(0);
  std::array<uint8_t, 64> out{};
  out.fill(0xCC);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, out.data(), 64), QL_SN_ERROR_BUFFER_LAYOUT);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, 2, out.data(), 64), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, 1, out.data(), 23), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 0xCC);

  ASSERT_EQ(QL_SN_CopyBuffer(handle, 0, 1, out.data(), 24), 0u);
  for (int f = 0; f < 3; ++f) {
    int64_t v = 0;
    std::memcpy(&v, out.data() + 8 * f, 8);
    EXPECT_EQ(v, -(10 * f + 2));
  }
  out.fill(0xCC);
  ASSERT_EQ(QL_SN_CopyBuffer(handle, 0, 0, out.data(), 64), 0u);
  for (int f = 0; f < 3; ++f) {
    int32_t v = 0;
    std::memcpy(&v, out.data() + 4 * f, 4);
    EXPECT_EQ(v, 10 * f + 1);
  }
  EXPECT_EQ(out[12], 0xCC);
}

// After a change of the configuration the buffer's own record decides: a
// request it cannot serve as asked is refused, and nothing beyond its blocks
// is read (the sanitizer builds check the latter).
TEST_F(BufferExports, CopyAfterTheConfigurationChangedStaysInsideTheBuffer) {
  struct Case {
    const char *what;
    bool interleaved;
    uint32_t element;
    std::function<void(uint32_t)> change;
    uint32_t expected;
  };
  const Case cases[] = {
      {"elements reset", true, kWhole, [](uint32_t h) { ASSERT_EQ(QL_SN_ResetStreamingConfiguration(h), 0u); },
       QL_SN_ERROR_BUFFER_LAYOUT},
      {"layout switched to per element", true, 0,
       [](uint32_t h) { ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF002), 0), 0u); }, QL_SN_ERROR_BUFFER_LAYOUT},
      {"layout switched to interleaved", false, kWhole,
       [](uint32_t h) { ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF002), 1), 0u); }, QL_SN_ERROR_BUFFER_LAYOUT},
      {"a third element selected", false, 2,
       [](uint32_t h) { ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0x2005, 0, 0), 1), 0u); }, QL_SN_ERROR_INVALID_VALUE},
      // No operation changes the sizes without replacing the pool; the copy
      // must stay inside the buffer all the same.
      {"frames grew", true, kWhole, [](uint32_t h) { qlsn::testing::changeLayoutInPlace(h, [](qlsn::StreamLayout &l) { l.frameSize = 64; }); },
       QL_SN_ERROR_BUFFER_LAYOUT},
      {"element grew", false, 0,
       [](uint32_t h) { qlsn::testing::changeLayoutInPlace(h, [](qlsn::StreamLayout &l) { l.elements[0].frameTypeSize = 16; }); },
       QL_SN_ERROR_BUFFER_LAYOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setUp(c.interleaved);
    frames(4);  // a full buffer: its valid frames reach its end
    drainEvents(handle);
    acquire(0);
    // The device ended the stream by itself: the configuration may change.
    d->io.deliver(fakeio::deviceEvent(1, 0));
    c.change(handle);
    std::vector<uint8_t> out(4096, 0xCC);
    EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, c.element, out.data(), out.size()), c.expected);
    EXPECT_EQ(out[0], 0xCC);
  }
}

TEST_F(BufferExports, FrameElementsMapToTheirDataSources) {
  open(4);
  const auto selectThree = [&] {
    for (auto [c, s] : {std::pair{1u, 0u}, {0u, 3u}, {0u, 1u}}) ASSERT_EQ(select(c, s), 0u);
  };
  selectThree();
  uint32_t index = kSentinel;
  uint32_t channel = kSentinel, source = kSentinel;
  ASSERT_EQ(QL_SN_ResetStreamingConfiguration(handle), 0u);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 0, 1, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 0, &channel, &source), QL_SN_ERROR_INVALID_VALUE);

  // Neither function needs an open device.
  selectThree();
  d->io.fail();
  EXPECT_EQ(QL_SN_GetFrameElementIndex(kBadHandle, 1, 0, &index), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 0, 300, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 256 + 1, 0, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 1, 0, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(index, kSentinel);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 1, 0, &index), 0u);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 0, 1, &index), 0u);
  EXPECT_EQ(index, 0u);

  EXPECT_EQ(QL_SN_GetFrameElementDataSource(kBadHandle, 0, &channel, &source), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 3, &channel, &source), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 0, nullptr, &source), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(channel, kSentinel);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 1, &channel, &source), 0u);
  EXPECT_EQ(channel, 0u);
  EXPECT_EQ(source, 3u);
}

TEST_F(BufferExports, BuffersAreRefilledInTheOrderTheyWereReleased) {
  setUp(true);
  // Fill all three buffers; the take after the third fails (timeout 0), but
  // no frame is lost by it.
  frames(12);
  ASSERT_EQ(drainEvents(handle), (std::vector{readyEvent(0), readyEvent(1), readyEvent(2)}));
  for (uint32_t id : {0u, 1u, 2u}) acquire(id);
  for (uint32_t id : {2u, 0u, 1u}) ASSERT_EQ(QL_SN_ReleaseBuffer(handle, id), 0u);
  frames(12);
  const auto events = drainEvents(handle);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], readyEvent(2));
  EXPECT_EQ(events[1], readyEvent(0));
  EXPECT_EQ(events[2], readyEvent(1));
  // Buffer 2 got the first frames after the failed take.
  const auto firstValue = [&](uint32_t id) {
    int32_t v = 0;
    const QL_SN_DataBuffer *b = acquire(id);
    if (b) std::memcpy(&v, b->data[0], sizeof v);
    return v;
  };
  EXPECT_EQ(firstValue(2), 121);
  EXPECT_EQ(firstValue(0), 161);
}

// A full event queue drops a buffer's ready record, never the buffer: it
// stays Ready and is acquired by its id.
TEST(BufferPool, ABufferWhoseReadyRecordFoundNoRoomIsStillAcquired) {
  StreamRig r;
  StreamSetup setup;
  setup.elements = {{0, 1, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}};
  setup.framesPerPacket = 4;
  setUpStream(r, setup);
  start(r);
  under(r, [&] {
    while (r.events.size() < qlsn::EventQueue::kCapacity) r.events.push(QL_SN_EVENT_BUFFER_READY, 9);
  });
  for (int32_t f = 0; f < 4; ++f) send(r, StreamPacket::FullFrame, values<int32_t>({f}));
  const auto events = under(r, [&] { return r.events.queued(); });
  EXPECT_EQ(events.back().parameter, int32_t(QL_SN_ERROR_EVENTS_LOST));
  QL_SN_DataBuffer *b = nullptr;
  ASSERT_EQ(r.acquireBuffer(0, &b), 0u);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->numFrames, 4u);
}

// The loss flags as the application sees them: full frames only (as in
// streaming mode 2), two buffers of 4 frames, no wait for a free buffer, the
// frames delivered by the transport and the buffers taken through the
// exports. DataLost and 0xF00B say that frames are missing, and only then.
class LossFlags : public StreamingDevice {
 protected:
  void SetUp() override {
    open(4);
    ASSERT_EQ(select(0, 0), 0u);
    start(2, true);
  }
  void fullFrames(int32_t first, int32_t count) {
    for (int32_t v = first; v < first + count; ++v) send(StreamPacket::FullFrame, values<int32_t>({v}));
  }
  // The next event: 0 and its record, or the error it carries.
  uint32_t next(QL_SN_Event &ev) { return QL_SN_WaitForEvent(handle, &ev, 0); }
  // Takes the next ready buffer: its id, flags and first value.
  struct Taken {
    uint32_t id, flags;
    int32_t first;
    bool operator==(const Taken &) const = default;
  };
  Taken take() {
    QL_SN_Event ev{};
    EXPECT_EQ(next(ev), 0u);
    EXPECT_EQ(ev.type, QL_SN_EVENT_BUFFER_READY);
    QL_SN_DataBuffer *b = nullptr;
    EXPECT_EQ(QL_SN_AcquireBuffer(handle, static_cast<uint32_t>(ev.parameter), &b), 0u);
    if (!b) return {};
    int32_t first = 0;
    std::memcpy(&first, b->data[0], sizeof first);
    return {b->bufferId, b->flags & (QL_SN_BUFFER_DATA_LOST | QL_SN_BUFFER_PACKED_INVALID), first};
  }
  void release(uint32_t id) { EXPECT_EQ(QL_SN_ReleaseBuffer(handle, id), 0u); }
};

// Both buffers filled up exactly at a frame and no buffer was free right
// after, but one was again before the next frame came: nothing was lost.
TEST_F(LossFlags, NoFlagWhenABufferIsFreeAgainBeforeTheNextFrame) {
  fullFrames(0, 8);
  EXPECT_EQ(take(), (Taken{0, 0, 0}));
  EXPECT_EQ(take(), (Taken{1, 0, 4}));
  release(0);
  fullFrames(8, 4);
  EXPECT_EQ(take(), (Taken{0, 0, 8}));
  QL_SN_Event ev{};
  EXPECT_EQ(next(ev), QL_SN_ERROR_TIMEOUT);
}

// Frames dropped while both buffers were held: the next buffer says so,
// although its first frame is a full one, and the one after it does not.
TEST_F(LossFlags, DataLostOnTheFirstBufferAfterDroppedFramesOnly) {
  fullFrames(0, 8);
  EXPECT_EQ(take(), (Taken{0, 0, 0}));
  EXPECT_EQ(take(), (Taken{1, 0, 4}));
  fullFrames(8, 2);  // no buffer: both dropped, the shortage reported once
  QL_SN_Event ev{};
  EXPECT_EQ(next(ev), QL_SN_ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(next(ev), QL_SN_ERROR_TIMEOUT);
  release(0);
  fullFrames(10, 4);
  EXPECT_EQ(take(), (Taken{0, QL_SN_BUFFER_DATA_LOST, 10}));
  release(1);
  fullFrames(14, 4);
  EXPECT_EQ(take(), (Taken{1, 0, 14}));
  EXPECT_EQ(next(ev), QL_SN_ERROR_TIMEOUT);
}

}  // namespace
