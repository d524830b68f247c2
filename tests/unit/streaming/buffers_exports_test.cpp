// The six buffer exports through the handle table: every result code, the
// outputs written only on success, the copy rules of both layouts (also for
// a buffer whose configuration changed while it was acquired), and refilling
// in release order.
#include <gtest/gtest.h>
#include "QuelvorSNResult.h"

#include <array>

#include "../support_fixtures.h"
#include "stream_test_support.h"

namespace {

using namespace qlsn::streamtest;
using qlsn::DataBufferStruct;

constexpr uint32_t kBadHandle = 77;
constexpr uint32_t kWhole = 0xFFFFFFFFu;
constexpr uint32_t kSentinel = 0xDEADBEEFu;

class BufferExports : public qlsn::testing::ConnectedDeviceTest {
 protected:
  // Elements INT32, INT64 (12 bytes a frame), 3 buffers of 4 frames.
  void setUp(bool interleaved) {
    connect();
    StreamSetup setup;
    setup.elements = {{0, 1, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}, {2, 3, QL_SN_DTYPE_INT64, QL_SN_DTYPE_INT64}};
    setup.interleaved = interleaved;
    setup.framesPerPacket = 4;
    setUpStream(*device, setup);
    start(*device);
  }
  // Frames with element values 10 * f + 1 and -(10 * f + 2), f counted over
  // the whole stream.
  void frames(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++next_)
      send(*device, StreamPacket::FullFrame,
           join({values<int32_t>({int32_t(10 * next_ + 1)}), values<int64_t>({-int64_t(10 * next_ + 2)})}));
  }
  // A segment end with three frames in buffer 0; it becomes Ready.
  void readySegmentOfThree() {
    frames(3);
    send(*device, StreamPacket::SegmentEnd);
    ASSERT_EQ(eventList(*device), (std::vector{readyEvent(0)}));
  }
  QL_SN_DataBuffer *acquire(uint32_t id) {
    QL_SN_DataBuffer *b = nullptr;
    EXPECT_EQ(QL_SN_AcquireBuffer(handle, id, &b), 0u);
    return b;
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
  setOpen(false);
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 0, &b), QL_SN_ERROR_NOT_OPEN);
  setOpen(true);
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
  EXPECT_TRUE(under(*device, [&] { return Inside::framePool(*device).readyIds(); }).empty());

  QL_SN_DataBuffer *again = nullptr;
  EXPECT_EQ(QL_SN_AcquireBuffer(handle, 0, &again), QL_SN_ERROR_INVALID_BUFFER_ID);
  EXPECT_EQ(again, nullptr);
}

TEST_F(BufferExports, ReadyBuffersMayBeAcquiredInAnyOrder) {
  setUp(true);
  frames(8);
  ASSERT_EQ(eventList(*device), (std::vector{readyEvent(0), readyEvent(1)}));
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
  setOpen(false);
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), QL_SN_ERROR_NOT_OPEN);
  setOpen(true);
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), 0u);
  EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), QL_SN_ERROR_BUFFER_NOT_ACQUIRED);
  EXPECT_EQ(bufferOf(*device, 0).state, DataBufferStruct::Free);
  const std::vector<uint32_t> free = under(*device, [&] { return Inside::framePool(*device).freeIds(); });
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(free.back(), 0u);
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
  setOpen(false);
  EXPECT_EQ(info(handle, 0), QL_SN_ERROR_NOT_OPEN);
  setOpen(true);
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
  setOpen(false);
  EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, kWhole, out.data(), 36), QL_SN_ERROR_NOT_OPEN);
  setOpen(true);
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
    std::function<void(qlsn::Device &)> change;
    uint32_t expected;
  };
  const Case cases[] = {
      {"elements reset", true, kWhole, [](qlsn::Device &d) { Inside::streamControl(d).resetConfiguration(); },
       QL_SN_ERROR_BUFFER_LAYOUT},
      {"layout switched to per element", true, 0, [](qlsn::Device &d) { Inside::streamConfig(d).settings().interleaved = false; },
       QL_SN_ERROR_BUFFER_LAYOUT},
      {"layout switched to interleaved", false, kWhole,
       [](qlsn::Device &d) { Inside::streamConfig(d).settings().interleaved = true; }, QL_SN_ERROR_BUFFER_LAYOUT},
      {"a third element selected", false, 2, [](qlsn::Device &d) { Inside::streamConfig(d).selectSource(5, 5, true); },
       QL_SN_ERROR_INVALID_VALUE},
      // No operation changes the sizes without replacing the pool; the copy
      // must stay inside the buffer all the same.
      {"frames grew", true, kWhole,
       [](qlsn::Device &d) { Inside::streamConfig(d).layout().frameSize = 64; },
       QL_SN_ERROR_BUFFER_LAYOUT},
      {"element grew", false, 0,
       [](qlsn::Device &d) { Inside::streamConfig(d).layout().elements[0].frameTypeSize = 16; },
       QL_SN_ERROR_BUFFER_LAYOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    next_ = 0;
    setUp(c.interleaved);
    frames(4);  // a full buffer: its valid frames reach its end
    takeEvents(*device);
    acquire(0);
    under(*device, [&] {
      // The device ended the stream by itself: the configuration may change.
      Inside::streamConfig(*device).stoppedByDevice();
      c.change(*device);
    });
    std::vector<uint8_t> out(4096, 0xCC);
    EXPECT_EQ(QL_SN_CopyBuffer(handle, 0, c.element, out.data(), out.size()), c.expected);
    EXPECT_EQ(out[0], 0xCC);
  }
}

TEST_F(BufferExports, FrameElementsMapToTheirDataSources) {
  connect(false);  // neither function needs an open device
  under(*device, [&] {
    for (auto [c, s] : {std::pair{1, 0}, {0, 3}, {0, 1}}) Inside::streamConfig(*device).selectSource(c, s, true);
  });
  uint32_t index = kSentinel;
  EXPECT_EQ(QL_SN_GetFrameElementIndex(kBadHandle, 1, 0, &index), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 0, 300, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 256 + 1, 0, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 1, 0, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(index, kSentinel);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 1, 0, &index), 0u);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 0, 1, &index), 0u);
  EXPECT_EQ(index, 0u);

  uint32_t channel = kSentinel, source = kSentinel;
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(kBadHandle, 0, &channel, &source), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 3, &channel, &source), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 0, nullptr, &source), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(channel, kSentinel);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 1, &channel, &source), 0u);
  EXPECT_EQ(channel, 0u);
  EXPECT_EQ(source, 3u);

  under(*device, [&] { Inside::streamControl(*device).resetConfiguration(); });
  EXPECT_EQ(QL_SN_GetFrameElementIndex(handle, 0, 1, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFrameElementDataSource(handle, 0, &channel, &source), QL_SN_ERROR_INVALID_VALUE);
}

TEST_F(BufferExports, BuffersAreRefilledInTheOrderTheyWereReleased) {
  setUp(true);
  // Fill all three buffers; the take after the third fails (timeout 0), but
  // no frame is lost by it.
  frames(12);
  ASSERT_EQ(eventList(*device), (std::vector{readyEvent(0), readyEvent(1), readyEvent(2)}));
  for (uint32_t id : {0u, 1u, 2u}) acquire(id);
  for (uint32_t id : {2u, 0u, 1u}) ASSERT_EQ(QL_SN_ReleaseBuffer(handle, id), 0u);
  frames(12);
  const auto events = eventList(*device);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], readyEvent(2));
  EXPECT_EQ(events[1], readyEvent(0));
  EXPECT_EQ(events[2], readyEvent(1));
  // Buffer 2 got the first frames after the failed take.
  EXPECT_EQ(stored<int32_t>(*device, bufferOf(*device, 2), 0, 0), 121);
  EXPECT_EQ(stored<int32_t>(*device, bufferOf(*device, 0), 0, 0), 161);
}

// A full event queue drops a buffer's ready record, never the buffer: it
// stays Ready and is acquired by its id.
TEST_F(BufferExports, ABufferWhoseReadyRecordFoundNoRoomIsStillAcquired) {
  setUp(true);
  under(*device, [&] {
    while (Inside::events(*device).size() < qlsn::EventQueue::kCapacity) Inside::events(*device).push(QL_SN_EVENT_BUFFER_READY, 9);
  });
  frames(4);
  const auto events = under(*device, [&] { return Inside::events(*device).queued(); });
  EXPECT_EQ(events.back().parameter, int32_t(QL_SN_ERROR_EVENTS_LOST));
  QL_SN_DataBuffer *b = acquire(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->numFrames, 4u);
}

// The loss flags as the application sees them: full frames only (as in
// streaming mode 2), one buffer of 4 frames, no wait for a free buffer, the
// frames delivered by the transport and the buffers taken through the
// exports. DataLost and 0xF00B say that frames are missing, and only then.
class LossFlags : public qlsn::testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    connect();
    StreamSetup setup;
    setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}};
    setup.framesPerPacket = 1;
    setup.framesPerBuffer = 4;
    setup.bufferCount = 1;
    setUpStream(*device, setup);
    conn->inject(streamFrame(typeOf(*device, StreamPacket::Start), {}));
  }
  void fullFrames(int32_t first, int32_t count) {
    for (int32_t v = first; v < first + count; ++v)
      conn->inject(streamFrame(typeOf(*device, StreamPacket::FullFrame), values<int32_t>({v})));
    ASSERT_TRUE(conn->waitIdle());
  }
  // The next event: 0 and its record, or the error it carries.
  uint32_t next(QL_SN_Event &ev) { return QL_SN_WaitForEvent(handle, &ev, 0); }
  // Takes the ready buffer 0: its flags and first value.
  std::pair<uint32_t, int32_t> take() {
    QL_SN_Event ev{};
    EXPECT_EQ(next(ev), 0u);
    EXPECT_EQ(ev.type, QL_SN_EVENT_BUFFER_READY);
    QL_SN_DataBuffer *b = nullptr;
    EXPECT_EQ(QL_SN_AcquireBuffer(handle, 0, &b), 0u);
    if (!b) return {};
    int32_t first = 0;
    std::memcpy(&first, b->data[0], sizeof first);
    return {b->flags & (QL_SN_BUFFER_DATA_LOST | QL_SN_BUFFER_PACKED_INVALID), first};
  }
  void release() { EXPECT_EQ(QL_SN_ReleaseBuffer(handle, 0), 0u); }
};

// The buffer filled up exactly at a frame and no buffer was free right
// after, but one was again before the next frame came: nothing was lost.
TEST_F(LossFlags, NoFlagWhenABufferIsFreeAgainBeforeTheNextFrame) {
  fullFrames(0, 4);
  EXPECT_EQ(take(), (std::pair<uint32_t, int32_t>{0, 0}));
  release();
  fullFrames(4, 4);
  EXPECT_EQ(take(), (std::pair<uint32_t, int32_t>{0, 4}));
  QL_SN_Event ev{};
  EXPECT_EQ(next(ev), QL_SN_ERROR_TIMEOUT);
}

// Frames dropped while the only buffer was held: the next buffer says so,
// although its first frame is a full one, and the one after it does not.
TEST_F(LossFlags, DataLostOnTheFirstBufferAfterDroppedFramesOnly) {
  fullFrames(0, 4);
  EXPECT_EQ(take(), (std::pair<uint32_t, int32_t>{0, 0}));
  fullFrames(4, 2);  // no buffer: both dropped, the shortage reported once
  QL_SN_Event ev{};
  EXPECT_EQ(next(ev), QL_SN_ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(next(ev), QL_SN_ERROR_TIMEOUT);
  release();
  fullFrames(6, 4);
  EXPECT_EQ(take(), (std::pair<uint32_t, int32_t>{QL_SN_BUFFER_DATA_LOST, 6}));
  release();
  fullFrames(10, 4);
  EXPECT_EQ(take(), (std::pair<uint32_t, int32_t>{0, 10}));
  EXPECT_EQ(next(ev), QL_SN_ERROR_TIMEOUT);
}

}  // namespace
