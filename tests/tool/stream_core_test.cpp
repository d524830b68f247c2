// The stream core over a scripted source and a recording sink: selection and
// setup, the frame and time limits, gaps and losses before and after the
// limit, Ctrl-C, a stall, the drain, a failing sink or source, the summary
// text, and two cores in one process. The clock is the test's: it moves only
// when the script says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuelvorSN.h"
#include "base/Failure.h"
#include "stream/StreamCore.h"

namespace qlsn::tool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time as the core sees it; starts well away from zero, which the core
// takes for "not set".
struct TestClock {
  std::atomic<int64_t> ms{1000000};
  Clock::time_point now() const { return Clock::time_point(std::chrono::milliseconds(ms.load())); }
  void advance(int64_t by) { ms += by; }
};

// One step of a source's script: what next() returns, and what happens to
// the clock and the interrupt count when it is returned.
struct Step {
  SourceItem item;
  int64_t advanceMs = 0;
  int interruptsAfter = -1;  // >= 0: the interrupt count from now on
};

// A source of one channel with `sources` INT32 data sources, whose blocks
// hold frame k's value k in each element (interleaved) and are checked to
// be given back exactly once.
class ScriptedSource final : public StreamSource {
 public:
  ScriptedSource(TestClock &clock, std::atomic<int> &interrupts, uint32_t sources = 2)
      : clock_(clock), interrupts_(interrupts), sources_(sources) {}

  // A block of `frames` frames with `flags` (interleaved added), its frames
  // counted on from the blocks made before.
  Step block(uint32_t frames, uint32_t flags = 0) {
    const uint32_t elements = static_cast<uint32_t>(setup.selection.empty() ? sources_ : setup.selection.size());
    auto &mem = memory_.emplace_back();
    mem.bytes.resize(size_t{frames} * elements * 4 + 4);
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t e = 0; e < elements; ++e) {
        const auto v = static_cast<int32_t>(made_ + f);
        std::memcpy(mem.bytes.data() + (size_t{f} * elements + e) * 4, &v, 4);
      }
    mem.pointer = mem.bytes.data();
    Step s;
    s.item.kind = SourceItem::Kind::Block;
    Block &b = s.item.block;
    b.id = nextId_++;
    b.data = &mem.pointer;
    b.elements = elements;
    b.frames = frames;
    b.flags = flags | QL_SN_BUFFER_INTERLEAVED;
    b.firstFrame = made_;
    b.lostBefore = (flags & QL_SN_BUFFER_DATA_LOST) != 0;
    b.taken.utc = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + b.id));
    made_ += frames;
    return s;
  }
  static Step item(SourceItem::Kind kind, uint32_t code = 0) {
    Step s;
    s.item.kind = kind;
    s.item.code = code;
    return s;
  }
  static Step idle(int64_t advanceMs) {
    Step s;
    s.advanceMs = advanceMs;
    return s;
  }

  // What next() returns before the stop, after it, and what nextQueued()
  // returns; after the steps of the stop, the end (with `endStatus`)
  // unless `endAfterStop` is false, in which case nothing more comes.
  std::deque<Step> script, afterStop, queued;
  bool endAfterStop = true;
  int32_t endStatus = 0;
  uint32_t stopResult = QL_SN_OK;
  uint32_t releaseResult = QL_SN_OK;
  SourceModel modelAnswer{{2}};
  uint32_t framesPerBuffer = 0;
  std::optional<double> frameRate;

  // What the core did to the source.
  StreamSetup setup;
  bool started = false, closed = false;
  std::atomic<int> stops{0};
  std::vector<uint32_t> released;

  const std::string &locator() const override { return locator_; }
  SourceModel model() override { return modelAnswer; }
  StreamDescription configure(const StreamSetup &s) override {
    setup = s;
    StreamDescription d;
    d.locator = locator_;
    d.mode = s.modeName;
    d.frameRate = frameRate;
    d.framesPerBuffer = framesPerBuffer;
    for (const auto &[ch, src] : s.selection) {
      Element e;
      e.info.channel = ch;
      e.info.source = src;
      e.info.delivery = QL_SN_DTYPE_INT32;
      e.size = 4;
      e.offset = d.frameSize;
      d.frameSize += 4;
      d.elements.push_back(e);
    }
    return d;
  }
  void start() override { started = true; }
  SourceItem next(uint32_t waitMs) override {
    std::unique_lock lock(mutex_);
    std::deque<Step> *from = &script;
    if (script.empty()) {
      // Nothing is scripted before the stop: the core is about to ask for
      // it, from a thread of its own.
      stopped_.wait_for(lock, 10s, [&] { return stops > 0; });
      from = &afterStop;
    }
    if (from->empty()) {
      if (stops > 0 && endAfterStop && !endSent_) {
        endSent_ = true;
        SourceItem end;
        end.kind = SourceItem::Kind::End;
        end.status = endStatus;
        return end;
      }
      clock_.advance(waitMs);
      return SourceItem{};
    }
    Step s = from->front();
    from->pop_front();
    clock_.advance(s.advanceMs);
    if (s.interruptsAfter >= 0) interrupts_ = s.interruptsAfter;
    return s.item;
  }
  SourceItem nextQueued() override {
    if (queued.empty()) return SourceItem{};
    Step s = queued.front();
    queued.pop_front();
    return s.item;
  }
  uint32_t release(const Block &b) override {
    released.push_back(b.id);
    return releaseResult;
  }
  uint32_t stop() override {
    std::lock_guard lock(mutex_);
    ++stops;
    stopped_.notify_all();
    return stopResult;
  }
  void close() override { closed = true; }

  uint32_t blocksMade() const { return nextId_; }

 private:
  struct Memory {
    std::vector<uint8_t> bytes;
    const uint8_t *pointer = nullptr;
  };
  TestClock &clock_;
  std::atomic<int> &interrupts_;
  uint32_t sources_;
  std::string locator_ = "sim://scripted";
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::deque<Memory> memory_;
  uint32_t nextId_ = 0;
  uint64_t made_ = 0;
  bool endSent_ = false;
};

// A sink that records what it is handed (checking each block's first value
// while it is valid) and fails where it is told to.
class RecordingSink final : public StreamSink {
 public:
  struct Write {
    BufferRow row;
    uint64_t firstFrame;
    int32_t firstValue;
    std::chrono::system_clock::time_point taken;
  };
  std::vector<std::string> calls;
  std::vector<Write> writes;
  std::vector<StreamEvent> events;
  Ending ending;
  int failWrite = -1;      // the write (0, 1, ...) that throws Failure
  int closeOutput = -1;    // the write that throws OutputClosed
  bool failClose = false;  // close() throws Failure

  SinkInfo info() const override { return {"out.csv", "csv"}; }
  void begin() override { calls.push_back("begin"); }
  void write(const Block &b, const BufferRow &row) override {
    const int n = static_cast<int>(writes.size());
    int32_t first = -1;
    if (row.frames > 0) std::memcpy(&first, b.data[0], 4);
    writes.push_back({row, b.firstFrame, first, b.taken.utc});
    calls.push_back("write");
    if (n == failWrite) throw Failure("cannot write out.csv: disk full");
    if (n == closeOutput) throw OutputClosed();
  }
  void event(const StreamEvent &e) override { events.push_back(e); }
  void flush() override { calls.push_back("flush"); }
  void close(const Ending &e) override {
    calls.push_back("close");
    ending = e;
    if (failClose) throw Failure("cannot write out.csv: closing failed");
  }
};

class StreamCoreTest : public testing::Test {
 protected:
  StreamOutcome run(StreamPlan plan) {
    StreamCore core(source, std::move(plan), common, hooks());
    core.prepare();
    return core.run({&sink});
  }
  CoreHooks hooks() {
    return CoreHooks{[this] { return clock.now(); }, [this] { return interrupts.load(); }};
  }
  static StreamPlan limit(uint64_t frames) {
    StreamPlan p;
    p.frames = frames;
    return p;
  }
  void expectAllReleased() {
    std::vector<uint32_t> want(source.blocksMade());
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    std::vector<uint32_t> got = source.released;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got) << "every block is given back once";
  }

  TestClock clock;
  std::atomic<int> interrupts{0};
  CommonOptions common;
  ScriptedSource source{clock, interrupts};
  RecordingSink sink;
};

TEST_F(StreamCoreTest, SelectsEverySourceOrTheOnesAskedForSortedOnce) {
  source.modelAnswer = SourceModel{{2, 3}};
  StreamPlan plan = limit(1);
  plan.sources = {{1, 2, "1:2"}, {0, 1, "0:1"}, {1, 2, "0x1:2"}};
  plan.setup.buffers = 7;
  plan.setup.interleaved = false;
  StreamCore core(source, plan, common, hooks());
  const StreamDescription &d = core.prepare();
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ((Pairs{{0, 1}, {1, 2}}), source.setup.selection);
  EXPECT_EQ(7u, source.setup.buffers);
  EXPECT_FALSE(source.setup.interleaved);
  EXPECT_EQ(2u, d.elements.size());
  EXPECT_FALSE(d.startTime.empty());

  ScriptedSource all(clock, interrupts);
  all.modelAnswer = SourceModel{{2, 3}};
  StreamCore everything(all, limit(1), common, hooks());
  everything.prepare();
  EXPECT_EQ((Pairs{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}), all.setup.selection);
}

TEST_F(StreamCoreTest, ASourceTheDeviceLacksFailsNamingItBeforeTheSetup) {
  struct Case {
    SourceRef ref;
    std::string message;
  } cases[] = {
      {{2, 0, "2:0"}, "--source 2:0: QL_SN_ERROR_INVALID_CHANNEL"},
      {{0, 5, "0:5"}, "--source 0:5: QL_SN_ERROR_INVALID_DATA_SOURCE"},
  };
  for (const auto &c : cases) {
    ScriptedSource s(clock, interrupts);
    StreamPlan plan;
    plan.sources = {c.ref};
    StreamCore core(s, plan, common, hooks());
    try {
      core.prepare();
      ADD_FAILURE() << "no failure for " << c.ref.text;
    } catch (const Failure &e) {
      EXPECT_EQ(0u, std::string(e.what()).rfind(c.message, 0)) << e.what();
      EXPECT_EQ(kExitFailure, e.exitStatus());
    }
    EXPECT_TRUE(s.setup.selection.empty()) << "nothing was set up";
  }
}

TEST_F(StreamCoreTest, BuffersBeyondOneGibibyteAreAUsageError) {
  source.framesPerBuffer = 1u << 20;
  StreamPlan plan;
  plan.setup.buffers = 255;
  StreamCore core(source, plan, common, hooks());
  try {
    core.prepare();
    FAIL() << "no failure";
  } catch (const UsageError &e) {
    EXPECT_STREQ("--buffers 255 of 1048576 frames of 8 bytes need 2040.0 MiB; all buffers together may take at most "
                 "1024 MiB",
                 e.what());
  }
}

// Blocks up to the frame limit go to the sink, the last one cut short;
// what comes after the limit is taken, given back and counted apart; the
// stream is switched off once and drained after its end.
TEST_F(StreamCoreTest, TheFrameLimitCutsTheLastBlockAndWhatFollowsIsOnlyCounted) {
  source.script = {source.block(100), source.block(100), source.block(100)};
  source.afterStop = {source.block(100, QL_SN_BUFFER_DATA_LOST),
                      ScriptedSource::item(SourceItem::Kind::Error, QL_SN_ERROR_BUFFER_OVERFLOW)};
  source.queued = {source.block(50)};
  const StreamOutcome out = run(limit(250));

  ASSERT_EQ(3u, sink.writes.size());
  EXPECT_EQ(0u, sink.writes[0].row.firstFrame);
  EXPECT_EQ(200u, sink.writes[2].row.firstFrame);
  EXPECT_EQ(50u, sink.writes[2].row.frames);
  EXPECT_EQ(200, sink.writes[2].firstValue);
  EXPECT_EQ(1, source.stops.load());
  EXPECT_TRUE(source.closed);
  expectAllReleased();

  const Tally &t = out.report.tally;
  EXPECT_EQ(StopReason::FrameLimit, out.report.reason);
  EXPECT_EQ(250u, t.framesWritten);
  EXPECT_EQ(450u, t.framesReceived);
  EXPECT_EQ(5u, t.buffers);
  EXPECT_EQ(0u, t.gapCount);
  EXPECT_EQ(1u, t.lateDataLost);
  EXPECT_EQ(1u, t.lateErrorEvents.at(QL_SN_ERROR_BUFFER_OVERFLOW));
  EXPECT_TRUE(t.errorEvents.empty());
  EXPECT_TRUE(t.endReported);
  EXPECT_FALSE(out.failure);
  EXPECT_FALSE(incomplete(out.report));
  EXPECT_EQ("frame limit reached; stream end reported, status 0x0000", sink.ending.stopped);
  EXPECT_EQ(250u, sink.ending.frames);
  EXPECT_EQ("begin", sink.calls.front());
  EXPECT_EQ("close", sink.calls.back());
}

TEST_F(StreamCoreTest, GapsAreCountedWhereTheOutputContinuesAndReachTheSink) {
  source.script = {source.block(10), source.block(10, QL_SN_BUFFER_DATA_LOST), source.block(10),
                   source.block(10, QL_SN_BUFFER_DATA_LOST | QL_SN_BUFFER_PACKED_INVALID)};
  const StreamOutcome out = run(limit(40));
  const Tally &t = out.report.tally;
  EXPECT_EQ(2u, t.gapCount);
  EXPECT_EQ((std::vector<uint64_t>{10, 30}), t.gaps);
  EXPECT_EQ(1u, t.packedInvalid);
  ASSERT_EQ(4u, sink.writes.size());
  EXPECT_EQ(1, sink.writes[1].row.gapBefore);
  EXPECT_EQ(0, sink.writes[2].row.gapBefore);
  EXPECT_EQ(2u, sink.ending.gaps);
  EXPECT_TRUE(incomplete(out.report));
  EXPECT_EQ(kExitIncomplete, finishStream(out, CommonOptions{{}, false, 5000, true, false, false, ""}));
}

// The host time at which the source took each block reaches the sink with
// the block.
TEST_F(StreamCoreTest, EachBlockCarriesTheHostTimeItWasTakenAt) {
  source.script = {source.block(5), source.block(5)};
  run(limit(10));
  ASSERT_EQ(2u, sink.writes.size());
  EXPECT_EQ(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), sink.writes[0].taken);
  EXPECT_EQ(std::chrono::system_clock::time_point(std::chrono::seconds(1700000001)), sink.writes[1].taken);
  EXPECT_EQ(5u, sink.writes[1].firstFrame);
}

TEST_F(StreamCoreTest, TheTimeLimitStopsTheStreamAfterItsSeconds) {
  source.script = {source.block(10), ScriptedSource::idle(600), source.block(10), ScriptedSource::idle(600),
                   source.block(10)};
  StreamPlan plan;
  plan.seconds = 1;
  const StreamOutcome out = run(plan);
  EXPECT_EQ(StopReason::TimeLimit, out.report.reason);
  // The block taken while the stream stops is still written: only the frame
  // limit leaves frames out.
  EXPECT_EQ(30u, out.report.tally.framesWritten);
  EXPECT_DOUBLE_EQ(1.2, out.report.elapsedSeconds);
  EXPECT_EQ(1, source.stops.load());
}

TEST_F(StreamCoreTest, CtrlCStopsCleanlyAndASecondGivesUpTheRestOfTheStream) {
  {
    source.script = {source.block(10)};
    source.script.back().interruptsAfter = 1;
    source.afterStop = {source.block(10)};
    const StreamOutcome out = run(StreamPlan{});
    EXPECT_EQ(StopReason::Interrupted, out.report.reason);
    EXPECT_EQ(20u, out.report.tally.framesWritten) << "what arrives while stopping is kept";
    EXPECT_TRUE(out.report.tally.endReported);
  }
  {
    ScriptedSource s(clock, interrupts);
    RecordingSink k;
    interrupts = 0;
    s.script = {s.block(10)};
    s.script.back().interruptsAfter = 2;
    s.endAfterStop = false;
    StreamCore core(s, StreamPlan{}, common, hooks());
    core.prepare();
    const StreamOutcome out = core.run({&k});
    EXPECT_EQ(StopReason::Interrupted, out.report.reason);
    EXPECT_TRUE(out.report.tally.endMissing);
    EXPECT_EQ("interrupted; no end of stream reported within 5000 ms", stoppedText(out.report));
  }
}

TEST_F(StreamCoreTest, AStreamThatNeverEndsAfterTheStopIsGivenUpAfterTheTimeout) {
  common.timeoutMs = 300;
  source.script = {source.block(10)};
  source.endAfterStop = false;
  const StreamOutcome out = run(limit(10));
  EXPECT_TRUE(out.report.tally.endMissing);
  EXPECT_TRUE(incomplete(out.report));
  EXPECT_FALSE(out.failure);
}

// No data for longer than the stall time fails the stream; a device that
// hands over a buffer seldom (4 buffer periods) is given longer.
TEST_F(StreamCoreTest, AStallFailsTheStreamAfterTheLongerOfTimeoutAndFourBufferPeriods) {
  struct Case {
    std::optional<double> rate;
    uint32_t framesPerBuffer;
    int64_t quietMs;
    std::string failure;  // empty: no stall
  } cases[] = {
      {std::nullopt, 0, 5001, "no data from sim://scripted for 5000 ms: QL_SN_ERROR_TIMEOUT (0x0004)"},
      {1000.0, 100, 5001, "no data from sim://scripted for 5000 ms: QL_SN_ERROR_TIMEOUT (0x0004)"},
      {10.0, 1000, 5001, ""},
      {10.0, 1000, 400001, "no data from sim://scripted for 400000 ms: QL_SN_ERROR_TIMEOUT (0x0004)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.quietMs);
    ScriptedSource s(clock, interrupts);
    RecordingSink k;
    s.frameRate = c.rate;
    s.framesPerBuffer = c.framesPerBuffer;
    s.script = {s.block(10), ScriptedSource::idle(c.quietMs), s.block(10)};
    StreamCore core(s, limit(20), common, hooks());
    core.prepare();
    const StreamOutcome out = core.run({&k});
    if (c.failure.empty()) {
      EXPECT_FALSE(out.failure);
      EXPECT_EQ(20u, out.report.tally.framesWritten);
    } else {
      EXPECT_EQ(c.failure, out.failure.value_or(""));
      EXPECT_EQ(StopReason::Failed, out.report.reason);
      EXPECT_EQ(0, s.stops.load()) << "a stalled stream is not asked to stop";
    }
    EXPECT_TRUE(s.closed);
  }
}

// The first failure of a sink ends the stream at once and is the one
// reported; the sink is still closed and every block given back.
TEST_F(StreamCoreTest, AFailingSinkEndsTheStreamAndIsReportedOnce) {
  source.script = {source.block(10), source.block(10), source.block(10)};
  sink.failWrite = 1;
  sink.failClose = true;
  const StreamOutcome out = run(limit(100));
  EXPECT_EQ("cannot write out.csv: disk full", out.failure.value_or(""));
  EXPECT_EQ(StopReason::Failed, out.report.reason);
  EXPECT_EQ(10u, out.report.tally.framesWritten);
  EXPECT_EQ(2u, sink.writes.size());
  EXPECT_EQ("close", sink.calls.back());
  EXPECT_TRUE(source.closed);
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), source.released);
  common.quiet = true;
  try {
    finishStream(out, common);
    FAIL() << "no failure";
  } catch (const Failure &e) {
    EXPECT_STREQ("cannot write out.csv: disk full", e.what());
  }
}

// A reader that goes away: the stream is switched off, what still comes is
// given back unwritten, and the command ends quietly.
TEST_F(StreamCoreTest, AClosedOutputStopsTheStreamQuietly) {
  source.script = {source.block(10), source.block(10)};
  source.afterStop = {source.block(10)};
  sink.closeOutput = 0;
  const StreamOutcome out = run(StreamPlan{});
  EXPECT_TRUE(out.outputGone);
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(StopReason::OutputClosed, out.report.reason);
  EXPECT_EQ(1u, sink.writes.size());
  EXPECT_EQ(1, source.stops.load());
  expectAllReleased();
  EXPECT_EQ(kExitOk, finishStream(out, common));
}

TEST_F(StreamCoreTest, WhatTheSourceReportsEndsOrMarksTheStream) {
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::string failure;
    StopReason reason;
    bool incomplete;
  };
  const auto lost = [](uint32_t code, bool counts) {
    Step s = ScriptedSource::item(SourceItem::Kind::Lost, code);
    s.item.countsAsError = counts;
    return s;
  };
  const auto deviceEvent = [](uint32_t type, bool ends) {
    Step s = ScriptedSource::item(SourceItem::Kind::DeviceEvent, type);
    s.item.endsStream = ends;
    return s;
  };
  const auto end = [](int32_t status) {
    Step s = ScriptedSource::item(SourceItem::Kind::End);
    s.item.status = status;
    return s;
  };
  const Case cases[] = {
      {"lost", {lost(QL_SN_ERROR_NOT_OPEN, false)},
       "connection to sim://scripted lost while streaming: QL_SN_ERROR_NOT_OPEN (0xF003)", StopReason::Failed, false},
      {"lost with its error event", {lost(QL_SN_ERROR_COMMUNICATION, true)},
       "connection to sim://scripted lost while streaming: QL_SN_ERROR_COMMUNICATION (0xF004)", StopReason::Failed,
       true},
      {"device's own end", {deviceEvent(1, true)}, "", StopReason::DeviceEnded, false},
      {"end with a status", {end(0x44)}, "", StopReason::DeviceEnded, true},
      {"error event", {ScriptedSource::item(SourceItem::Kind::Error, QL_SN_ERROR_BUFFER_OVERFLOW), end(0)}, "",
       StopReason::DeviceEnded, true},
      {"failed call", {ScriptedSource::item(SourceItem::Kind::CallFailed, QL_SN_ERROR_INVALID_BUFFER_ID), end(0)}, "",
       StopReason::DeviceEnded, true},
      {"other device event", {deviceEvent(0x1234, false), end(0)}, "", StopReason::DeviceEnded, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource s(clock, interrupts);
    RecordingSink k;
    s.script = {s.block(10)};
    for (const Step &step : c.steps) s.script.push_back(step);
    StreamCore core(s, StreamPlan{}, common, hooks());
    core.prepare();
    const StreamOutcome out = core.run({&k});
    EXPECT_EQ(c.failure, out.failure.value_or(""));
    EXPECT_EQ(c.reason, out.report.reason);
    EXPECT_EQ(c.incomplete, incomplete(out.report));
    EXPECT_EQ(0, s.stops.load()) << "a stream that ended is not asked to stop";
    EXPECT_TRUE(s.closed);
  }
}

// The layout of a block must be the description's; the block is still
// given back.
TEST_F(StreamCoreTest, ABlockOfAnotherLayoutFailsTheStream) {
  source.script = {source.block(10), source.block(10)};
  source.script.back().item.block.elements = 3;
  const StreamOutcome out = run(StreamPlan{});
  EXPECT_EQ("buffer 1 does not match the frame layout (3 elements, 2 expected)", out.failure.value_or(""));
  expectAllReleased();
}

TEST_F(StreamCoreTest, AFailedReleaseOrStopIsCountedOrReported) {
  source.releaseResult = QL_SN_ERROR_BUFFER_NOT_ACQUIRED;
  source.stopResult = QL_SN_ERROR_TIMEOUT;
  source.script = {source.block(10)};
  source.endAfterStop = false;
  const StreamOutcome out = run(limit(10));
  EXPECT_EQ(1u, out.report.tally.callFailures.at(QL_SN_ERROR_BUFFER_NOT_ACQUIRED));
  EXPECT_EQ("cannot stop streaming: QL_SN_ERROR_TIMEOUT (0x0004)", out.failure.value_or(""));
}

TEST_F(StreamCoreTest, DeviceAndErrorEventsReachTheSinks) {
  Step e = ScriptedSource::item(SourceItem::Kind::DeviceEvent, 0x20);
  e.item.parameter = 7;
  source.script = {source.block(10), e, ScriptedSource::item(SourceItem::Kind::Error, QL_SN_ERROR_BUFFER_OVERFLOW)};
  run(limit(10));
  ASSERT_EQ(2u, sink.events.size());
  EXPECT_EQ(StreamEvent::Kind::Device, sink.events[0].kind);
  EXPECT_EQ(0x20u, sink.events[0].code);
  EXPECT_EQ(7, sink.events[0].parameter);
  EXPECT_EQ(StreamEvent::Kind::Error, sink.events[1].kind);
}

// The summary, byte for byte, of a run whose every count and time the
// script fixes.
TEST_F(StreamCoreTest, TheSummaryNamesEveryCount) {
  source.script = {source.block(100), ScriptedSource::idle(250), source.block(100, QL_SN_BUFFER_DATA_LOST),
                   ScriptedSource::item(SourceItem::Kind::Error, QL_SN_ERROR_BUFFER_OVERFLOW),
                   ScriptedSource::idle(250), source.block(100, QL_SN_BUFFER_SEGMENT_END)};
  source.afterStop = {source.block(100, QL_SN_BUFFER_PACKED_INVALID)};
  Step e = ScriptedSource::item(SourceItem::Kind::DeviceEvent, 0x21);
  source.queued = {e, e};
  source.endStatus = 0;
  const StreamOutcome out = run(limit(250));
  EXPECT_EQ("qlsn: stream summary\n"
            "  locator   sim://scripted\n"
            "  output    out.csv (csv, 2 columns, 8 bytes a frame)\n"
            "  frames    250 written, 150 more received after the limit\n"
            "  buffers   4 (1 segment end)\n"
            "  elapsed   0.500 s\n"
            "  rate      500.0 frames/s, 0.004 MB/s\n"
            "  stopped   frame limit reached; stream end reported, status 0x0000\n"
            "  losses    DataLost in 1 buffer; error event QL_SN_ERROR_BUFFER_OVERFLOW (0xF00B) x1 (more --buffers "
            "or --frames-per-buffer, or a faster output)\n"
            "  gaps      1 gap, frames missing before frame 100\n"
            "  unwritten PackedInvalid in 1 buffer (past the frame limit, no frame of the file affected)\n"
            "  events    0x0021 x2\n",
            summaryText(out.report));
  const std::string json = summaryJson(out.report);
  for (const char *field : {"\"frames_written\": 250", "\"frames_after_limit\": 150", "\"gaps_before_frames\": [\n    100\n  ]",
                            "\"complete\": false", "\"elapsed_s\": 0.5", "\"end_status\": 0"})
    EXPECT_NE(std::string::npos, json.find(field)) << field << " in\n" << json;
}

// With more than one sink, each gets every block in turn, and each is
// closed even when another fails to close; the summary names the first.
TEST_F(StreamCoreTest, EverySinkGetsEveryBlockAndIsClosed) {
  RecordingSink second;
  sink.failClose = true;
  source.script = {source.block(10), source.block(10)};
  StreamCore core(source, limit(20), common, hooks());
  core.prepare();
  const StreamOutcome out = core.run({&sink, &second});
  EXPECT_EQ(2u, sink.writes.size());
  EXPECT_EQ(2u, second.writes.size());
  EXPECT_EQ("close", second.calls.back());
  EXPECT_EQ("cannot write out.csv: closing failed", out.failure.value_or(""));
  EXPECT_EQ("out.csv", out.report.output.output);
}

// Cores hold no state of their own outside themselves: two run at once in
// one process, each with its own source and sink.
TEST_F(StreamCoreTest, TwoCoresRunAtOnceInOneProcess) {
  TestClock clocks[2];
  std::atomic<int> none{0};
  std::vector<std::unique_ptr<ScriptedSource>> sources;
  RecordingSink sinks[2];
  StreamOutcome outcomes[2];
  for (int i = 0; i < 2; ++i) {
    sources.push_back(std::make_unique<ScriptedSource>(clocks[i], none));
    for (int b = 0; b < 50; ++b) sources[i]->script.push_back(sources[i]->block(10 + i));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      StreamCore core(*sources[i], limit(500), common,
                      CoreHooks{[&clocks, i] { return clocks[i].now(); }, [&none] { return none.load(); }});
      core.prepare();
      outcomes[i] = core.run({&sinks[i]});
    });
  for (auto &t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(500u, outcomes[i].report.tally.framesWritten);
    EXPECT_EQ(StopReason::FrameLimit, outcomes[i].report.reason);
    EXPECT_EQ(1, sources[i]->stops.load());
  }
}

}  // namespace
}  // namespace qlsn::tool
