// Filling frame buffers: splitting packets over buffers, hand-over events in
// order, the loss of frames for want of a free buffer and its flags, the
// 16-bit counter extension, storage positions of both layouts, segment and
// stream end hand-overs, and the bounded wait for a free buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support_fixtures.h"
#include "stream_test_support.h"

namespace {

using namespace qlsn::streamtest;
using namespace std::chrono_literals;
using qlsn::DataBufferStruct;
using qlsn::streamtest::StreamRig;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirst = DataBufferStruct::FirstFrame;
constexpr uint32_t kStreamEnd = DataBufferStruct::StreamEnd;
constexpr uint32_t kSegmentEnd = DataBufferStruct::SegmentEnd;
constexpr uint32_t kInterleaved = DataBufferStruct::Interleaved;
constexpr uint32_t kLost = DataBufferStruct::DataLost;
constexpr uint32_t kPackedInvalid = DataBufferStruct::PackedInvalid;

// Packed frames of one INT32 element with the values first, first + 1, ...
Bytes int32Frames(int32_t first, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out = join({out, values<int32_t>({first + i})});
  return out;
}

const DataBufferStruct &buffer(StreamRig &d, uint32_t id) { return bufferOf(d, id); }

void acquireAndRelease(StreamRig &d, uint32_t id) {
  QL_SN_DataBuffer *b = nullptr;
  ASSERT_EQ(d.acquireBuffer(id, &b), 0u);
  ASSERT_EQ(d.releaseBuffer(id), 0u);
}

class ReceptionFilling : public ::testing::TestWithParam<bool> {
 protected:
  // One INT32 element, 10 frames a packet, buffers of 4 frames.
  void setUpInt32(uint32_t bufferCount, uint32_t encoding = 0, uint32_t framesPerBuffer = 4) {
    StreamSetup setup;
    setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, encoding}};
    setup.framesPerPacket = 10;
    setup.framesPerBuffer = framesPerBuffer;
    setup.bufferCount = bufferCount;
    setup.newNumbering = GetParam();
    setUpStream(*d, setup);
    start(*d);
  }
  std::shared_ptr<StreamRig> d = makeRig();
};

TEST_P(ReceptionFilling, APacketIsSplitOverBuffersWhichAreHandedOverInOrder) {
  setUpInt32(3);
  send(*d, StreamPacket::FullFrame, values<int32_t>({100}));
  send(*d, StreamPacket::PackedFrames, int32Frames(101, 10));
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0), readyEvent(1)}));

  for (uint32_t id : {0u, 1u}) {
    const DataBufferStruct &b = buffer(*d, id);
    EXPECT_EQ(b.state, DataBufferStruct::Ready);
    EXPECT_EQ(b.numFrames, 4u);
    EXPECT_EQ(b.flags, (id == 0 ? kFirst : 0u) | kInterleaved);
    for (uint32_t f = 0; f < 4; ++f) EXPECT_EQ(stored<int32_t>(*d, b, 0, f), int32_t(100 + 4 * id + f));
  }
  ASSERT_EQ(fillBuffer(*d), &buffer(*d, 2));
  EXPECT_EQ(fillBuffer(*d)->numFrames, 3u);
  EXPECT_EQ(framesLeft(*d), 1u);
  for (uint32_t f = 0; f < 3; ++f) EXPECT_EQ(stored<int32_t>(*d, *fillBuffer(*d), 0, f), int32_t(108 + f));
  EXPECT_EQ(under(*d, [&] { return d->pool.readyIds(); }), (std::vector<uint32_t>{0, 1}));
}

// Packets that leave room in the fill buffer go in without the mutex; the
// packet that fills the buffer exactly, whether it follows such a packet or
// one stored under the mutex, hands it over at once. A buffer of 21 frames
// is filled exactly by its second packet, one of 31 by its third.
TEST_P(ReceptionFilling, APacketThatExactlyFillsABufferHandsItOver) {
  for (const uint32_t framesPerBuffer : {21u, 31u}) {
    SCOPED_TRACE(::testing::Message() << framesPerBuffer << " frames a buffer");
    d = makeRig();
    setUpInt32(2, 0, framesPerBuffer);
    send(*d, StreamPacket::FullFrame, values<int32_t>({0}));
    int32_t next = 1;
    for (uint32_t frames = 1; frames + 10 < framesPerBuffer; frames += 10, next += 10) {
      send(*d, StreamPacket::PackedFrames, int32Frames(next, 10));
      EXPECT_TRUE(eventList(*d).empty());
    }
    send(*d, StreamPacket::PackedFrames, int32Frames(next, 10));
    EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
    const DataBufferStruct &b = buffer(*d, 0);
    EXPECT_EQ(b.state, DataBufferStruct::Ready);
    ASSERT_EQ(b.numFrames, framesPerBuffer);
    for (uint32_t f = 0; f < framesPerBuffer; ++f) EXPECT_EQ(stored<int32_t>(*d, b, 0, f), int32_t(f)) << f;
    // The next packet starts the next buffer.
    ASSERT_EQ(fillBuffer(*d), &buffer(*d, 1));
    send(*d, StreamPacket::PackedFrames, int32Frames(int32_t(framesPerBuffer), 10));
    EXPECT_EQ(fillBuffer(*d)->numFrames, 10u);
    EXPECT_EQ(stored<int32_t>(*d, *fillBuffer(*d), 0, 0), int32_t(framesPerBuffer));
  }
}

TEST_P(ReceptionFilling, WithoutAFreeBufferFramesAreDroppedAndTheShortageReportedOnce) {
  setUpInt32(1);
  send(*d, StreamPacket::FullFrame, values<int32_t>({0}));
  send(*d, StreamPacket::PackedFrames, int32Frames(1, 10));
  // Buffer 0 is full after three more frames; the take fails at once.
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0), errorEvent(QL_SN_ERROR_BUFFER_OVERFLOW)}));
  EXPECT_FALSE(fillBuffer(*d));
  EXPECT_TRUE(reception(*d).lossPending);

  // The next packet tries again, silently.
  send(*d, StreamPacket::PackedFrames, int32Frames(11, 10));
  EXPECT_TRUE(eventList(*d).empty());
  EXPECT_FALSE(fillBuffer(*d));

  // Once a buffer is free it is taken; the buffer handed over next says that
  // frames were lost before it.
  acquireAndRelease(*d, 0);
  send(*d, StreamPacket::PackedFrames, int32Frames(21, 10));
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0), errorEvent(QL_SN_ERROR_BUFFER_OVERFLOW)}));
  EXPECT_EQ(buffer(*d, 0).flags, kInterleaved | kLost);
  EXPECT_EQ(stored<int32_t>(*d, buffer(*d, 0), 0, 0), 21);
  EXPECT_EQ(stored<int32_t>(*d, buffer(*d, 0), 0, 3), 24);

  // Frames were dropped again after that hand-over: the next buffer says
  // so, although its first frame is a full one.
  acquireAndRelease(*d, 0);
  send(*d, StreamPacket::FullFrame, values<int32_t>({40}));
  EXPECT_TRUE(eventList(*d).empty());
  EXPECT_TRUE(reception(*d).lossPending);
  send(*d, StreamPacket::PackedFramesWithCount, counted(3, int32Frames(41, 3)));
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
  EXPECT_EQ(buffer(*d, 0).flags, kInterleaved | kLost);
  EXPECT_FALSE(reception(*d).lossPending);
}

// A take that fails right after a hand-over loses nothing by itself: when a
// buffer is free again before the next frame, no frame is missing, and no
// flag or error says otherwise.
TEST_P(ReceptionFilling, AFailedTakeWithoutADroppedFrameIsNoLoss) {
  setUpInt32(1, 2);
  send(*d, StreamPacket::FullFrame, values<int32_t>({0}));
  send(*d, StreamPacket::PackedFramesWithCount, counted(3, values<uint16_t>({1, 2, 3})));  // ends buffer 0
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
  EXPECT_FALSE(fillBuffer(*d));
  acquireAndRelease(*d, 0);
  send(*d, StreamPacket::PackedFrames, values<uint16_t>({4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0), errorEvent(QL_SN_ERROR_BUFFER_OVERFLOW)}));
  EXPECT_EQ(buffer(*d, 0).flags, kInterleaved);
  for (uint32_t f = 0; f < 4; ++f) EXPECT_EQ(stored<int32_t>(*d, buffer(*d, 0), 0, f), int32_t(4 + f));
}

TEST_P(ReceptionFilling, ALossMarksPackedValuesInvalidUntilTheNextFullFrame) {
  struct Case {
    uint32_t encoding;
    uint32_t afterLoss;  // flags beyond Interleaved of the first buffer handed over after the loss
    uint32_t later;      // and of the next one
  };
  for (const Case c : {Case{0, kLost, 0}, Case{2, kLost | kPackedInvalid, kPackedInvalid}}) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding);
    d = makeRig();
    StreamSetup setup;
    setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, c.encoding}};
    setup.framesPerPacket = 4;
    setup.bufferCount = 2;
    setup.newNumbering = GetParam();
    setUpStream(*d, setup);
    start(*d);
    const Bytes packed = c.encoding ? values<uint16_t>({1, 2, 3, 4}) : int32Frames(1, 4);

    send(*d, StreamPacket::FullFrame, values<int32_t>({0}));
    send(*d, StreamPacket::PackedFrames, packed);  // buffer 0 full, buffer 1 taken
    send(*d, StreamPacket::PackedFrames, packed);  // buffer 1 full, no buffer: one frame lost
    EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0), readyEvent(1), errorEvent(QL_SN_ERROR_BUFFER_OVERFLOW)}));
    acquireAndRelease(*d, 0);
    acquireAndRelease(*d, 1);

    send(*d, StreamPacket::PackedFrames, packed);  // fills buffer 0
    send(*d, StreamPacket::PackedFrames, packed);  // fills buffer 1
    EXPECT_EQ(buffer(*d, 0).flags, kInterleaved | c.afterLoss);
    EXPECT_EQ(buffer(*d, 1).flags, kInterleaved | c.later);
    takeEvents(*d);

    // A full frame clears the doubt: the next buffer is clean.
    acquireAndRelease(*d, 0);
    acquireAndRelease(*d, 1);
    send(*d, StreamPacket::FullFrame, values<int32_t>({0}));
    send(*d, StreamPacket::PackedFrames, packed);
    EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
    EXPECT_EQ(buffer(*d, 0).flags, kInterleaved);
  }
}

TEST_P(ReceptionFilling, SegmentEndHandsOverAPartBufferAndTheNextFullFrameStartsAFreshOne) {
  setUpInt32(3, 0, 10);
  if (!GetParam()) GTEST_SKIP() << "segment ends exist from protocol 1.2.0.0 on";
  send(*d, StreamPacket::FullFrame, values<int32_t>({1}));
  send(*d, StreamPacket::PackedFramesWithCount, counted(2, int32Frames(2, 2)));
  send(*d, StreamPacket::SegmentEnd);
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
  EXPECT_EQ(buffer(*d, 0).numFrames, 3u);
  EXPECT_EQ(buffer(*d, 0).flags, kFirst | kSegmentEnd | kInterleaved);
  EXPECT_TRUE(reception(*d).awaitingFullFrame);

  // Packed frames now wait for a full frame.
  send(*d, StreamPacket::PackedFramesWithCount, counted(1, int32Frames(9, 1)));
  EXPECT_EQ(eventList(*d), (std::vector{errorEvent(QL_SN_ERROR_STREAM_SEQUENCE)}));
  send(*d, StreamPacket::FullFrame, values<int32_t>({20}));
  EXPECT_TRUE(eventList(*d).empty());
  ASSERT_EQ(fillBuffer(*d), &buffer(*d, 1));
  EXPECT_EQ(fillBuffer(*d)->numFrames, 1u);
  EXPECT_EQ(fillBuffer(*d)->flags, kFirst | kInterleaved);
  EXPECT_EQ(stored<int32_t>(*d, *fillBuffer(*d), 0, 0), 20);
}

TEST_P(ReceptionFilling, StreamEndHandsOverTheLastBufferThenReportsTheStop) {
  setUpInt32(3);
  send(*d, StreamPacket::FullFrame, values<int32_t>({1}));
  send(*d, StreamPacket::PackedFramesWithCount, counted(1, int32Frames(2, 1)));
  if (GetParam()) {
    send(*d, StreamPacket::EndWithStatus, values<uint16_t>({5}));
  } else {
    send(*d, StreamPacket::End);
  }
  const auto events = eventList(*d);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], readyEvent(0));
  EXPECT_EQ(events[1].first, QL_SN_EVENT_STREAMING_STOPPED);
  EXPECT_EQ(events[1].second, GetParam() ? 5 : 0);
  EXPECT_EQ(buffer(*d, 0).numFrames, 2u);
  EXPECT_EQ(buffer(*d, 0).flags, kFirst | kStreamEnd | kInterleaved);
  EXPECT_FALSE(under(*d, [&] { return d->config.active(); }));
  // Without a status the device still counts as streaming until mode 0.
  EXPECT_EQ(under(*d, [&] { return d->config.enabled(); }), !GetParam());
  // The hand-over took the next buffer as usual.
  EXPECT_EQ(fillBuffer(*d), &buffer(*d, 1));
}

TEST_P(ReceptionFilling, TheCounterExtensionCarriesAcrossSixteenBits) {
  struct Case {
    int32_t wireType;
    int32_t frameType;
    int64_t full;         // value of the full frame
    uint16_t low;         // then the packed low half
    int64_t expected;     // stored value, as int64
  };
  const Case cases[] = {
      {QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, 0x0001FFFF, 0x0004, 0x00020004},
      {QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT64, 0x0001FFFF, 0x0004, 0x00020004},
      {QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, 0x00020002, 0xFFFE, 0x0001FFFE},
      {QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, 2, 0xFFFE, -2},
      {QL_SN_DTYPE_UINT16, QL_SN_DTYPE_UINT32, 0xFFF0, 0x0005, 0x0005},
      {QL_SN_DTYPE_INT64, QL_SN_DTYPE_INT64, 0x7FFFFFFFFFFF, 0x0001, 0x800000000001},
      {QL_SN_DTYPE_UINT32, QL_SN_DTYPE_FLOAT64, 0xFFFFFFF0, 0x0010, 0x10},  // wraps at 32 bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "wire " << c.wireType << " as " << c.frameType << ", " << c.full
                                      << " then " << c.low);
    d = makeRig();
    StreamSetup setup;
    setup.elements = {{0, 0, c.wireType, c.frameType, 2}};
    setup.framesPerPacket = 1;
    setup.framesPerBuffer = 8;
    setup.newNumbering = GetParam();
    setUpStream(*d, setup);
    start(*d);
    Bytes full(qlsn::dataTypeSize(c.wireType));
    std::memcpy(full.data(), &c.full, full.size());
    send(*d, StreamPacket::FullFrame, full);
    send(*d, StreamPacket::PackedFrames, values<uint16_t>({c.low}));
    EXPECT_TRUE(eventList(*d).empty());
    const DataBufferStruct &b = *fillBuffer(*d);
    ASSERT_EQ(b.numFrames, 2u);
    switch (c.frameType) {
      case QL_SN_DTYPE_INT32: EXPECT_EQ(stored<int32_t>(*d, b, 0, 1), c.expected); break;
      case QL_SN_DTYPE_UINT32: EXPECT_EQ(stored<uint32_t>(*d, b, 0, 1), c.expected); break;
      case QL_SN_DTYPE_FLOAT64: EXPECT_EQ(stored<double>(*d, b, 0, 1), double(c.expected)); break;
      default: EXPECT_EQ(stored<int64_t>(*d, b, 0, 1), c.expected); break;
    }
  }
}

TEST_P(ReceptionFilling, TheExtensionBaseCarriesOverToTheNextBuffer) {
  setUpInt32(3, 2);
  send(*d, StreamPacket::FullFrame, values<int32_t>({0x0000FFFD}));
  // Frames 2..4 end buffer 0; frames 5..11 go on in buffers 1 and 2, all
  // continuing the count past 0xFFFF.
  Bytes packed;
  for (uint32_t v = 0xFFFE; v < 0xFFFE + 10; ++v) packed = join({packed, values<uint16_t>({uint16_t(v)})});
  send(*d, StreamPacket::PackedFrames, packed);
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0), readyEvent(1)}));
  int32_t expected = 0xFFFD;
  for (uint32_t id = 0; id < 3; ++id) {
    const DataBufferStruct &b = buffer(*d, id);
    for (uint32_t f = 0; f < b.numFrames; ++f) EXPECT_EQ(stored<int32_t>(*d, b, 0, f), expected++);
  }
  EXPECT_EQ(expected, 0xFFFE + 10);
}

INSTANTIATE_TEST_SUITE_P(BothNumberings, ReceptionFilling, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "New" : "Old"; });

// ---- Storage positions --------------------------------------------------------

TEST(ReceptionLayout, ValuesLandAtOffsetAndStrideInBothLayouts) {
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "per element");
    auto d = makeRig();
    StreamSetup setup;
    setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}, {1, 0, QL_SN_DTYPE_INT16, QL_SN_DTYPE_INT64}};
    setup.interleaved = interleaved;
    setup.framesPerPacket = 3;
    setup.framesPerBuffer = 4;
    setUpStream(*d, setup);
    start(*d);
    send(*d, StreamPacket::FullFrame, join({values<int32_t>({10}), values<int16_t>({-10})}));
    send(*d, StreamPacket::PackedFrames,
         join({values<int32_t>({11}), values<int16_t>({-11}), values<int32_t>({12}), values<int16_t>({-12}),
               values<int32_t>({13}), values<int16_t>({-13})}));
    const DataBufferStruct &b = buffer(*d, 0);
    ASSERT_EQ(b.numFrames, 4u);
    if (interleaved) {
      ASSERT_EQ(b.storage.size(), 1u);
      EXPECT_EQ(layoutOf(*d).frameSize, 12u);
      // Frame 2: element 0 at byte 24, element 1 at byte 28.
      EXPECT_EQ(storedAt<int32_t>(b, 0, 24), 12);
      EXPECT_EQ(storedAt<int64_t>(b, 0, 28), -12);
    } else {
      ASSERT_EQ(b.storage.size(), 2u);
      // Frame 2 of the 8-byte element at byte 16 of its block.
      EXPECT_EQ(storedAt<int32_t>(b, 0, 8), 12);
      EXPECT_EQ(storedAt<int64_t>(b, 1, 16), -12);
    }
    for (uint32_t f = 0; f < 4; ++f) {
      EXPECT_EQ(stored<int32_t>(*d, b, 0, f), int32_t(10 + f));
      EXPECT_EQ(stored<int64_t>(*d, b, 1, f), -int64_t(10 + f));
    }
  }
}

// ---- Waiting for a free buffer -------------------------------------------------

class BufferWait : public ::testing::Test {
 protected:
  // One buffer of 4 frames, which the first full frame takes, and a wait
  // for a free buffer of `waitUs`.
  void setUp(uint32_t waitUs) {
    StreamSetup setup;
    setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}};
    setup.framesPerPacket = 4;
    setup.bufferCount = 1;
    setup.bufferWaitTimeoutUs = waitUs;
    setUpStream(*d, setup);
    ASSERT_EQ(layoutOf(*d).bufferWaitTimeout, waitUs);
    start(*d);
    send(*d, StreamPacket::FullFrame, values<int32_t>({1}));
  }
  std::shared_ptr<StreamRig> d = makeRig();
};

// The hand-over waits for the next buffer; that none came is reported once a
// frame finds no buffer.
TEST_F(BufferWait, ASegmentEndWaitsOutTheTimeoutForTheNextBuffer) {
  setUp(100000);
  const auto t0 = Clock::now();
  send(*d, StreamPacket::SegmentEnd);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 95ms);
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
  send(*d, StreamPacket::FullFrame, values<int32_t>({2}));
  EXPECT_EQ(eventList(*d), (std::vector{errorEvent(QL_SN_ERROR_BUFFER_OVERFLOW)}));
}

// The waits below are the longest a prepare gives (about 71 minutes): only
// what the test does can end them.
constexpr uint32_t kLongestWaitUs = 0xFFFFFFFFu;

TEST_F(BufferWait, AReleaseDuringTheWaitEndsIt) {
  setUp(kLongestWaitUs);
  std::thread application([&] {
    // The stream end hands the buffer over and waits for the next one while
    // it still holds the mutex: once the buffer can be acquired, the receive
    // thread is waiting.
    QL_SN_DataBuffer *b = nullptr;
    ASSERT_TRUE(qlsn::testing::waitUntil([&] { return d->acquireBuffer(0, &b) == 0; }));
    d->releaseBuffer(0);
  });
  send(*d, StreamPacket::EndWithStatus, values<uint16_t>({0}));
  application.join();
  const auto events = eventList(*d);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], readyEvent(0));
  EXPECT_EQ(events[1].first, QL_SN_EVENT_STREAMING_STOPPED);
  EXPECT_EQ(fillBuffer(*d), &buffer(*d, 0));
}

TEST_F(BufferWait, AClosingLinkEndsTheWait) {
  setUp(kLongestWaitUs);
  std::thread closer([&] {
    // Queued in the same hold of the mutex as the wait begins (see above).
    ASSERT_TRUE(qlsn::testing::waitUntil([&] { return under(*d, [&] { return d->events.size(); }) == 1; }));
    under(*d, [&] { d->link.close(); });
  });
  send(*d, StreamPacket::SegmentEnd);
  closer.join();
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
}

}  // namespace
