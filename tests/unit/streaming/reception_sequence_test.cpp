// Stream packets against the reception state: which packet each state takes
// and which it refuses with 0xF00A, in both numberings; the length checks of
// each handler; the wire sizes of full and packed frames.
#include <gtest/gtest.h>

#include <thread>

#include "stream_test_support.h"

namespace {

using namespace qlsn::streamtest;
using qlsn::DataBufferStruct;
using qlsn::streamtest::StreamRig;
namespace protocol = qlsn::protocol;

enum class State { Prepared, Waiting, Running };

const char *name(State s) {
  switch (s) {
    case State::Prepared: return "prepared";
    case State::Waiting: return "waiting for a full frame";
    default: return "running";
  }
}
const char *name(StreamPacket p) {
  switch (p) {
    case StreamPacket::Start: return "start";
    case StreamPacket::FullFrame: return "full frame";
    case StreamPacket::PackedFrames: return "packed frames";
    case StreamPacket::PackedFramesWithCount: return "packed frames with count";
    case StreamPacket::SegmentEnd: return "segment end";
    case StreamPacket::EndWithStatus: return "stream end with status";
    case StreamPacket::End: return "stream end";
    default: return "none";
  }
}

// One INT32 element, 4 frames a packet, buffers of 10 frames: no hand-over
// happens within these tests unless a stream or segment end asks for it.
StreamSetup oneElement(bool newNumbering) {
  StreamSetup setup;
  setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}};
  setup.framesPerPacket = 4;
  setup.framesPerBuffer = 10;
  setup.newNumbering = newNumbering;
  return setup;
}

Bytes payloadFor(StreamPacket p) {
  switch (p) {
    case StreamPacket::FullFrame: return values<int32_t>({7});
    case StreamPacket::PackedFrames: return values<int32_t>({1, 2, 3, 4});
    case StreamPacket::PackedFramesWithCount: return counted(2, values<int32_t>({1, 2}));
    case StreamPacket::EndWithStatus: return values<uint16_t>({9});
    default: return {};
  }
}

// Brings a freshly prepared stream into a state with the packets that lead
// there. Running leaves one frame in the fill buffer, so hand-overs are
// visible. In the old numbering a stream waits for a full frame after it
// started only when its first full frame found no free buffer: that state is
// entered on a stream set up without buffers.
void enter(StreamRig &d, State s, bool newNumbering) {
  if (s == State::Prepared) return;
  if (newNumbering) send(d, StreamPacket::Start);
  if (s == State::Running || !newNumbering) send(d, StreamPacket::FullFrame, values<int32_t>({0}));
  takeEvents(d);
}

struct Snapshot {
  bool started, awaiting, active;
  uint32_t frames;
  std::size_t ready;
};
Snapshot snapshot(StreamRig &d) {
  return under(d, [&] {
    const qlsn::StreamReceiver::Reception r = d.receiver.reception();
    const qlsn::FramePool &pool = d.pool;
    return Snapshot{r.streamStarted, r.awaitingFullFrame, d.config.active(),
                    pool.filling() ? pool.filling()->numFrames : 0u, pool.readyIds().size()};
  });
}

struct Row {
  bool newNumbering;
  State state;
  StreamPacket packet;
  bool accepted;
};

// The reception state table, row by row, for both numberings.
const Row kRows[] = {
    {true, State::Prepared, StreamPacket::Start, true},
    {true, State::Prepared, StreamPacket::FullFrame, false},
    {true, State::Prepared, StreamPacket::PackedFrames, false},
    {true, State::Prepared, StreamPacket::PackedFramesWithCount, false},
    {true, State::Prepared, StreamPacket::SegmentEnd, false},
    {true, State::Prepared, StreamPacket::EndWithStatus, false},
    {true, State::Waiting, StreamPacket::Start, false},
    {true, State::Waiting, StreamPacket::FullFrame, true},
    {true, State::Waiting, StreamPacket::PackedFrames, false},
    {true, State::Waiting, StreamPacket::PackedFramesWithCount, false},
    {true, State::Waiting, StreamPacket::SegmentEnd, false},
    {true, State::Waiting, StreamPacket::EndWithStatus, true},
    {true, State::Running, StreamPacket::Start, false},
    {true, State::Running, StreamPacket::FullFrame, true},
    {true, State::Running, StreamPacket::PackedFrames, true},
    {true, State::Running, StreamPacket::PackedFramesWithCount, true},
    {true, State::Running, StreamPacket::SegmentEnd, true},
    {true, State::Running, StreamPacket::EndWithStatus, true},
    {false, State::Prepared, StreamPacket::FullFrame, true},  // starts the stream
    {false, State::Prepared, StreamPacket::PackedFrames, false},
    {false, State::Prepared, StreamPacket::PackedFramesWithCount, false},
    {false, State::Prepared, StreamPacket::End, false},
    {false, State::Waiting, StreamPacket::FullFrame, true},
    {false, State::Waiting, StreamPacket::PackedFrames, false},
    {false, State::Waiting, StreamPacket::PackedFramesWithCount, false},
    {false, State::Waiting, StreamPacket::End, true},
    {false, State::Running, StreamPacket::FullFrame, true},
    {false, State::Running, StreamPacket::PackedFrames, true},
    {false, State::Running, StreamPacket::PackedFramesWithCount, true},
    {false, State::Running, StreamPacket::End, true},
};

TEST(ReceptionSequence, EveryStateTakesOrRefusesEveryPacketAsTheTableSays) {
  for (const Row &r : kRows) {
    SCOPED_TRACE(::testing::Message() << (r.newNumbering ? "new" : "old") << " numbering, " << name(r.state)
                                      << ", " << name(r.packet));
    const bool withoutBuffers = !r.newNumbering && r.state == State::Waiting;
    auto d = makeRig();
    StreamSetup setup = oneElement(r.newNumbering);
    if (withoutBuffers) setup.bufferCount = 0;
    setUpStream(*d, setup);
    enter(*d, r.state, r.newNumbering);
    const Snapshot before = snapshot(*d);
    ASSERT_EQ(before.started, r.state != State::Prepared);
    ASSERT_EQ(before.awaiting, r.state != State::Running);
    send(*d, r.packet, payloadFor(r.packet));
    const Snapshot after = snapshot(*d);
    const auto events = eventList(*d);

    if (!r.accepted) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], errorEvent(QL_SN_ERROR_STREAM_SEQUENCE));
      EXPECT_EQ(after.started, before.started);
      EXPECT_EQ(after.awaiting, before.awaiting);
      EXPECT_EQ(after.frames, before.frames);
      EXPECT_EQ(after.ready, before.ready);
      EXPECT_TRUE(after.active);
      continue;
    }
    for (const auto &e : events) EXPECT_NE(e.first, QL_SN_EVENT_ERROR) << "code " << e.second;
    switch (r.packet) {
      case StreamPacket::Start:
        EXPECT_TRUE(after.started);
        break;
      case StreamPacket::FullFrame:
        EXPECT_TRUE(after.started);
        if (withoutBuffers) {
          // Taken, but there is no buffer to store it in.
          EXPECT_TRUE(after.awaiting);
          EXPECT_EQ(after.frames, before.frames);
        } else {
          EXPECT_FALSE(after.awaiting);
          EXPECT_EQ(after.frames, before.frames + 1);
        }
        break;
      case StreamPacket::PackedFrames:
        EXPECT_EQ(after.frames, before.frames + 4);
        break;
      case StreamPacket::PackedFramesWithCount:
        EXPECT_EQ(after.frames, before.frames + 2);
        break;
      case StreamPacket::SegmentEnd:
        EXPECT_TRUE(after.awaiting);
        EXPECT_EQ(after.ready, before.ready + 1);
        break;
      default:  // stream ends
        EXPECT_FALSE(after.active);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().first, QL_SN_EVENT_STREAMING_STOPPED);
        EXPECT_EQ(events.back().second, r.packet == StreamPacket::EndWithStatus ? 9 : 0);
        // Only a running stream has a fill buffer to hand over.
        EXPECT_EQ(after.ready, before.ready + (r.state == State::Running ? 1u : 0u));
        break;
    }
  }
}

// Packed frames that leave room in the fill buffer go in without the device
// mutex, through what the packet before them left in place. Whatever changes
// the state meanwhile must still decide the next packet: a segment end, a
// buffer handed over, a new prepare (on whichever thread it runs).
TEST(ReceptionSequence, PackedFramesAfterAnEarlierPacketStillMeetEveryChangeOfState) {
  auto d = makeRig();
  StreamSetup setup = oneElement(true);
  setup.framesPerBuffer = 12;
  setUpStream(*d, setup);
  const Bytes four = values<int32_t>({1, 2, 3, 4});
  send(*d, StreamPacket::Start);
  send(*d, StreamPacket::FullFrame, values<int32_t>({0}));
  send(*d, StreamPacket::PackedFrames, four);
  send(*d, StreamPacket::PackedFrames, four);
  EXPECT_EQ(fillBuffer(*d)->numFrames, 9u);
  // The next packet fills the buffer: it is handed over, the rest of the
  // packet goes to the next one.
  send(*d, StreamPacket::PackedFrames, four);
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(0)}));
  EXPECT_EQ(fillBuffer(*d)->numFrames, 1u);
  send(*d, StreamPacket::PackedFrames, four);
  send(*d, StreamPacket::SegmentEnd);
  send(*d, StreamPacket::PackedFrames, four);
  EXPECT_EQ(eventList(*d), (std::vector{readyEvent(1), errorEvent(QL_SN_ERROR_STREAM_SEQUENCE)}));
  EXPECT_EQ(fillBuffer(*d)->numFrames, 0u);

  // Running again, then prepared anew on another thread: the next packet
  // belongs to no started stream and touches none of the new buffers.
  send(*d, StreamPacket::FullFrame, values<int32_t>({7}));
  send(*d, StreamPacket::PackedFrames, four);
  std::thread([&] { setUpStream(*d, setup); }).join();
  send(*d, StreamPacket::PackedFrames, four);
  EXPECT_EQ(eventList(*d), (std::vector{errorEvent(QL_SN_ERROR_STREAM_SEQUENCE)}));
  for (uint32_t id = 0; id < setup.bufferCount; ++id) EXPECT_EQ(bufferOf(*d, id).numFrames, 0u);
  EXPECT_EQ(fillBuffer(*d), nullptr);
}

TEST(ReceptionSequence, ASecondStreamStartIsRefusedUntilTheNextPrepare) {
  auto d = makeRig();
  setUpStream(*d, oneElement(true));
  send(*d, StreamPacket::Start);
  send(*d, StreamPacket::Start);
  EXPECT_EQ(eventList(*d), (std::vector{errorEvent(QL_SN_ERROR_STREAM_SEQUENCE)}));
  // A stream end leaves the flag: the next stream needs a prepare.
  send(*d, StreamPacket::EndWithStatus, values<uint16_t>({0}));
  send(*d, StreamPacket::Start);
  const auto events = eventList(*d);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, QL_SN_EVENT_STREAMING_STOPPED);
  EXPECT_EQ(events[1], errorEvent(QL_SN_ERROR_STREAM_SEQUENCE));
}

TEST(ReceptionSequence, AFullFrameBeforeTheStartTakesABufferButStoresNothing) {
  auto d = makeRig();
  setUpStream(*d, oneElement(true));
  send(*d, StreamPacket::FullFrame, values<int32_t>({5}));
  EXPECT_EQ(eventList(*d), (std::vector{errorEvent(QL_SN_ERROR_STREAM_SEQUENCE)}));
  const DataBufferStruct *fill = fillBuffer(*d);
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->numFrames, 0u);
  EXPECT_EQ(fill->state, DataBufferStruct::Filling);
  EXPECT_EQ(under(*d, [&] { return d->pool.freeIds().size(); }), 2u);
}

TEST(ReceptionSequence, SegmentAndStreamEndCodesMeanNothingInTheOldNumbering) {
  auto d = makeRig();
  setUpStream(*d, oneElement(false));
  send(*d, StreamPacket::FullFrame, values<int32_t>({1}));
  const Snapshot before = snapshot(*d);
  for (uint8_t type : {uint8_t{0x94}, uint8_t{0x95}}) receive(*d, streamFrame(type, values<uint16_t>({3})));
  const Snapshot after = snapshot(*d);
  EXPECT_TRUE(eventList(*d).empty());
  EXPECT_EQ(after.awaiting, before.awaiting);
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_TRUE(after.active);
}

// ---- Length checks ------------------------------------------------------------

class ReceptionLengths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    StreamSetup setup;
    setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}, {0, 1, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}};
    setup.framesPerPacket = 4;
    setup.framesPerBuffer = 10;
    setup.newNumbering = GetParam();
    setUpStream(*d, setup);
    start(*d);
    send(*d, StreamPacket::FullFrame, values<int32_t>({1, 2}));
    ASSERT_TRUE(takeEvents(*d).empty());
    ASSERT_EQ(fillBuffer(*d)->numFrames, 1u);
  }
  uint32_t frames() {
    const DataBufferStruct *fill = fillBuffer(*d);
    return fill ? fill->numFrames : 0;
  }

  std::shared_ptr<StreamRig> d = makeRig();
};

TEST_P(ReceptionLengths, ShortPacketsAreDroppedWithTheirCode) {
  struct Case {
    const char *what;
    StreamPacket packet;
    Bytes payload;
    uint32_t code;
  };
  const Case cases[] = {
      {"full frame without payload", StreamPacket::FullFrame, {}, QL_SN_ERROR_PROTOCOL},
      {"full frame with one of two values", StreamPacket::FullFrame, values<int32_t>({1}), QL_SN_ERROR_STREAM_PACKET},
      {"count missing", StreamPacket::PackedFramesWithCount, {}, QL_SN_ERROR_PROTOCOL},
      {"count above frames per packet", StreamPacket::PackedFramesWithCount,
       counted(5, values<int32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), QL_SN_ERROR_STREAM_PACKET},
      {"count beyond the payload", StreamPacket::PackedFramesWithCount, counted(2, values<int32_t>({1, 2, 3})),
       QL_SN_ERROR_STREAM_PACKET},
      {"fewer than frames per packet", StreamPacket::PackedFrames, values<int32_t>({1, 2, 3, 4, 5, 6}),
       QL_SN_ERROR_STREAM_PACKET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    send(*d, c.packet, c.payload);
    EXPECT_EQ(eventList(*d), (std::vector{errorEvent(c.code)}));
    EXPECT_EQ(frames(), 1u);
  }
  if (GetParam()) {
    send(*d, StreamPacket::EndWithStatus, {});
    EXPECT_EQ(eventList(*d), (std::vector{errorEvent(QL_SN_ERROR_PROTOCOL)}));
    EXPECT_TRUE(under(*d, [&] { return d->config.active(); }));
  }
}

TEST_P(ReceptionLengths, FillBytesAndEmptyCountsAreHarmless) {
  // Count 0 stores nothing and reports nothing.
  send(*d, StreamPacket::PackedFramesWithCount, counted(0, {}));
  EXPECT_TRUE(eventList(*d).empty());
  EXPECT_EQ(frames(), 1u);
  // Bytes past the frame are fill and ignored.
  send(*d, StreamPacket::FullFrame, join({values<int32_t>({3, 4}), Bytes(7, 0xEE)}));
  send(*d, StreamPacket::PackedFramesWithCount, counted(1, join({values<int32_t>({5, 6}), Bytes(5, 0xEE)})));
  EXPECT_TRUE(eventList(*d).empty());
  ASSERT_EQ(frames(), 3u);
  EXPECT_EQ(stored<int32_t>(*d, *fillBuffer(*d), 0, 1), 3);
  EXPECT_EQ(stored<int32_t>(*d, *fillBuffer(*d), 1, 1), 4);
  EXPECT_EQ(stored<int32_t>(*d, *fillBuffer(*d), 0, 2), 5);
  EXPECT_EQ(stored<int32_t>(*d, *fillBuffer(*d), 1, 2), 6);
}

INSTANTIATE_TEST_SUITE_P(BothNumberings, ReceptionLengths, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "New" : "Old"; });

TEST(ReceptionLengths, FullAndPackedFramesHaveTheirWireSizes) {
  // INT32 in full and INT64 as low 16 bits: 12 bytes a full frame, 6 packed.
  auto d = makeRig();
  StreamSetup setup;
  setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, 0},
                   {0, 1, QL_SN_DTYPE_INT64, QL_SN_DTYPE_INT64, 2}};
  setup.framesPerPacket = 3;
  setup.framesPerBuffer = 10;
  setUpStream(*d, setup);
  EXPECT_EQ(layoutOf(*d).fullFrameSize, 12u);
  EXPECT_EQ(layoutOf(*d).packedFrameSize, 6u);

  const Bytes full = streamFrame(0x91, join({values<int32_t>({-1}), values<int64_t>({0x123456789})}));
  EXPECT_EQ(full.size(), 16u);
  EXPECT_EQ(protocol::getU16(full.data() + 1), 13u);
  Bytes packedFrames;
  for (int f = 0; f < 3; ++f)
    packedFrames = join({packedFrames, values<int32_t>({10 + f}), values<uint16_t>({uint16_t(0x6789 + f)})});
  const Bytes packed = streamFrame(0x93, counted(3, packedFrames));
  EXPECT_EQ(packed.size(), 28u);
  EXPECT_EQ(protocol::getU16(packed.data() + 1), 25u);

  start(*d);
  receive(*d, full);
  receive(*d, packed);
  EXPECT_TRUE(eventList(*d).empty());
  const DataBufferStruct &b = *fillBuffer(*d);
  ASSERT_EQ(b.numFrames, 4u);
  EXPECT_EQ(stored<int32_t>(*d, b, 0, 0), -1);
  EXPECT_EQ(stored<int64_t>(*d, b, 1, 0), 0x123456789);
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(stored<int32_t>(*d, b, 0, 1 + f), 10 + f);
    EXPECT_EQ(stored<int64_t>(*d, b, 1, 1 + f), 0x123456789 + f);
  }
}

}  // namespace
