#include "stream/StreamCore.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "base/Args.h"
#include "base/Failure.h"
#include "base/Signals.h"
#include "base/Text.h"
#include "device/DataTypes.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

StreamCore::StreamCore(StreamSource &source, StreamPlan plan, const CommonOptions &common, CoreHooks hooks)
    : source_(source), plan_(std::move(plan)), common_(common), hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
  if (!hooks_.interrupts) hooks_.interrupts = [] { return Signals::count(); };
}

StreamCore::~StreamCore() = default;

const StreamDescription &StreamCore::prepare() {
  const SourceModel model = source_.model();
  const auto channels = static_cast<uint32_t>(model.sourceCounts.size());
  std::set<std::pair<uint32_t, uint32_t>> selection;
  if (plan_.sources.empty()) {
    for (uint32_t ch = 0; ch < channels; ++ch)
      for (uint32_t src = 0; src < model.sourceCounts[ch]; ++src) selection.insert({ch, src});
  }
  for (const SourceRef &ref : plan_.sources) {
    if (ref.channel >= channels) check(QL_SN_ERROR_INVALID_CHANNEL, "--source " + ref.text);
    if (ref.source >= model.sourceCounts[ref.channel]) check(QL_SN_ERROR_INVALID_DATA_SOURCE, "--source " + ref.text);
    selection.insert({ref.channel, ref.source});
  }
  plan_.setup.selection.assign(selection.begin(), selection.end());

  description_ = source_.configure(plan_.setup);
  description_.commandLine = common_.commandLine;

  // A slow device hands over a buffer seldom: wait for data at least four
  // buffer periods before calling the stream stalled.
  stallMs_ = common_.timeoutMs;
  const uint32_t framesPerBuffer = description_.framesPerBuffer;
  if (framesPerBuffer > 0 && description_.frameRate) {
    const double periodMs = 1000.0 * framesPerBuffer / *description_.frameRate;
    stallMs_ = static_cast<uint32_t>(std::clamp(4.0 * periodMs, static_cast<double>(common_.timeoutMs), 3600000.0));
  }
  // All buffers together are bounded before the library creates them.
  const uint64_t perBuffer = framesPerBuffer > 0 ? framesPerBuffer : 1;
  const uint32_t buffers = plan_.setup.buffers;
  const uint64_t pool = uint64_t{buffers} * perBuffer * description_.frameSize;
  if (pool > kMaxPoolBytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(pool) / (1 << 20));
    throw UsageError("--buffers " + std::to_string(buffers) + " of " + std::to_string(perBuffer) + " frames of " +
                     std::to_string(description_.frameSize) + " bytes need " + text +
                     "; all buffers together may take at most 1024 MiB");
  }
  note(common_, "streaming " + plural(description_.elements.size(), "source") + ", " + plural(buffers, "buffer") +
                    " of " + std::to_string(perBuffer) + " frames of " + std::to_string(description_.frameSize) +
                    " bytes, mode " + plan_.setup.modeName);

  // The outputs are created only now that the source is ready to stream, so
  // that a failed open leaves an existing file alone.
  description_.startTime = utcNow();
  prepared_ = true;
  return description_;
}

// One run of the stream: its tallies and its state from start to close.
class StreamCore::Run {
 public:
  Run(StreamCore &core, const std::vector<StreamSink *> &sinks)
      : core_(core), source_(core.source_), plan_(core.plan_), common_(core.common_), hooks_(core.hooks_),
        d_(core.description_), sinks_(sinks) {}

  StreamOutcome run();

 private:
  bool frameLimitReached() const { return plan_.frames != 0 && tally_.framesWritten >= plan_.frames; }
  // Whether what comes now concerns no frame of the output: past the frame
  // limit, or after the output has gone.
  bool late() const { return frameLimitReached() || discard_; }
  void handle(SourceItem &item, bool &ended);
  void handleBlock(const Block &block);
  void noteError(uint32_t rc, const HostTime &taken);
  void sendEvent(const StreamEvent &event);
  void drainQueued();
  void progress(bool force);
  StreamReport report() const;
  std::string lostText(uint32_t rc) const {
    return "connection to " + printable(source_.locator()) + " lost while streaming: " + resultText(rc);
  }

  StreamCore &core_;
  StreamSource &source_;
  const StreamPlan &plan_;
  const CommonOptions &common_;
  const CoreHooks &hooks_;
  const StreamDescription &d_;
  const std::vector<StreamSink *> &sinks_;
  Tally tally_;
  StopReason reason_ = StopReason::None;
  bool discard_ = false;  // the output has gone: blocks are taken and given back only
  Clock::time_point start_{}, stop_{}, lastData_{}, lastProgress_{};
};

StreamReport StreamCore::Run::report() const {
  StreamReport r;
  r.locator = source_.locator();
  r.output = sinks_.front()->info();
  r.columns = d_.elements.size();
  r.frameSize = d_.frameSize;
  r.frameLimit = plan_.frames;
  r.timeoutMs = common_.timeoutMs;
  r.elapsedSeconds = seconds(stop_ - start_);
  r.reason = reason_;
  r.tally = tally_;
  r.framesCommitted = sinks_.front()->committedFrames();
  return r;
}

void StreamCore::Run::handleBlock(const Block &block) {
  // Give the block back on every path, also when writing fails.
  struct Release {
    StreamSource &source;
    const Block &block;
    Tally &tally;
    ~Release() {
      const uint32_t rc = source.release(block);
      if (rc != QL_SN_OK) ++tally.callFailures[rc];
    }
  } release{source_, block, tally_};

  const size_t elements = d_.elements.size();
  const bool interleaved = block.interleaved();
  bool usable = block.elements == elements && block.data != nullptr && block.data[0] != nullptr;
  for (size_t i = 1; usable && !interleaved && i < elements; ++i) usable = block.data[i] != nullptr;
  if (!usable)
    throw Failure("buffer " + std::to_string(block.id) + " does not match the frame layout (" +
                  std::to_string(block.elements) + " elements, " + std::to_string(elements) + " expected)");

  ++tally_.buffers;
  tally_.framesReceived += block.frames;
  if (block.flags & QL_SN_BUFFER_SEGMENT_END) ++tally_.segmentEnds;
  lastData_ = hooks_.now();
  // A block's loss flags concern the frames handed over before it and its
  // own; for a block wholly past the frame limit, none of them is written.
  if (late()) {
    if (block.flags & QL_SN_BUFFER_DATA_LOST) ++tally_.lateDataLost;
    if (block.flags & QL_SN_BUFFER_PACKED_INVALID) ++tally_.latePackedInvalid;
    return;
  }
  const bool gap = (block.flags & QL_SN_BUFFER_DATA_LOST) != 0;
  if (gap) {
    ++tally_.dataLost;
    ++tally_.gapCount;
    if (tally_.gaps.size() < kGapsKept) tally_.gaps.push_back(tally_.framesWritten);
    note(common_, "frames missing before frame " + std::to_string(tally_.framesWritten));
  }
  if (block.flags & QL_SN_BUFFER_PACKED_INVALID) ++tally_.packedInvalid;

  uint64_t frames = block.frames;
  if (plan_.frames != 0) frames = std::min<uint64_t>(frames, plan_.frames - tally_.framesWritten);
  const BufferRow row{tally_.framesWritten, static_cast<uint32_t>(frames), block.flags,
                      static_cast<uint8_t>(gap ? 1 : 0)};
  try {
    for (StreamSink *sink : sinks_) sink->write(block, row);
  } catch (const OutputClosed &) {
    discard_ = true;
    throw;
  }
  tally_.framesWritten += frames;
}

void StreamCore::Run::sendEvent(const StreamEvent &event) {
  for (StreamSink *sink : sinks_) sink->event(event);
}

void StreamCore::Run::handle(SourceItem &item, bool &ended) {
  switch (item.kind) {
    case SourceItem::Kind::Block:
      handleBlock(item.block);
      return;
    case SourceItem::Kind::CallFailed:
      ++tally_.callFailures[item.code];
      return;
    case SourceItem::Kind::End:
      if (item.endText.empty()) tally_.endReported = true;
      else tally_.endText = item.endText;
      if (item.status) tally_.endStatus = *item.status;
      ended = true;
      return;
    case SourceItem::Kind::DeviceEvent:
      ++tally_.deviceEvents[item.code];
      if (item.endsStream) {
        tally_.endReported = true;
        ended = true;
      }
      sendEvent(StreamEvent{StreamEvent::Kind::Device, item.code, item.parameter, item.taken});
      return;
    case SourceItem::Kind::Error:
      noteError(item.code, item.taken);
      return;
    case SourceItem::Kind::Lost:
      if (item.countsAsError) noteError(item.code, item.taken);
      return;
    case SourceItem::Kind::Idle:
      return;
  }
}

// Error events arrive in queue order with the blocks: one taken after the
// block that completed the frame limit was posted after that block was
// handed over, so it concerns no frame of the file.
void StreamCore::Run::noteError(uint32_t rc, const HostTime &taken) {
  const bool isLate = late();
  ++(isLate ? tally_.lateErrorEvents : tally_.errorEvents)[rc];
  if (!isLate) note(common_, "error event " + resultText(rc) + " after frame " + std::to_string(tally_.framesWritten));
  sendEvent(StreamEvent{StreamEvent::Kind::Error, rc, 0, taken});
}

// After the end of the stream: whatever is still queued, without waiting.
void StreamCore::Run::drainQueued() {
  for (int i = 0; i < 100000; ++i) {
    SourceItem item = source_.nextQueued();
    if (item.kind == SourceItem::Kind::Idle) return;
    // A connection lost now ends nothing that has not ended already.
    if (item.kind == SourceItem::Kind::Lost) {
      if (item.countsAsError) noteError(item.code, item.taken);
      return;
    }
    if (item.kind == SourceItem::Kind::Error) {
      noteError(item.code, item.taken);
      continue;
    }
    bool ended = false;
    try {
      handle(item, ended);
    } catch (const OutputClosed &) {
      reason_ = StopReason::OutputClosed;
    }
  }
}

void StreamCore::Run::progress(bool force) {
  if (!plan_.progress) return;
  const auto now = hooks_.now();
  if (!force && now - lastProgress_ < std::chrono::milliseconds(250)) return;
  lastProgress_ = now;
  const double elapsed = seconds(now - start_);
  char line[160];
  std::snprintf(line, sizeof line, "\r%14llu frames  %12.0f frames/s  %8.1f s",
                static_cast<unsigned long long>(tally_.framesWritten),
                elapsed > 0 ? static_cast<double>(tally_.framesWritten) / elapsed : 0.0, elapsed);
  std::fputs(line, stderr);
  std::fflush(stderr);
}

StreamOutcome StreamCore::Run::run() {
  for (StreamSink *sink : sinks_) sink->begin();

  std::optional<std::string> failure;
  source_.start();
  start_ = lastData_ = hooks_.now();
  bool stopping = false;
  Clock::time_point drainDeadline{};
  // The stream is switched off on a thread of its own: the request may take
  // a while to be answered, and meanwhile the device goes on sending. This
  // thread keeps taking and giving back blocks, so that none of the
  // device's buffers runs short while it stops.
  std::atomic<bool> stopDone{false};
  std::atomic<uint32_t> stopResult{QL_SN_OK};
  std::jthread stopper;
  Clock::time_point lastFlush = start_;
  const uint32_t stallMs = core_.stallMs_;
  for (;;) {
    try {
      const auto now = hooks_.now();
      uint32_t waitMs = 100;
      if (!stopping) {
        StopReason want = StopReason::None;
        if (discard_) want = StopReason::OutputClosed;
        else if (hooks_.interrupts() > 0) want = StopReason::Interrupted;
        else if (frameLimitReached()) want = StopReason::FrameLimit;
        else if (plan_.seconds > 0 && seconds(now - start_) >= plan_.seconds) want = StopReason::TimeLimit;
        if (want != StopReason::None) {
          reason_ = want;
          stop_ = now;
          stopping = true;
          note(common_, "switching streaming off: " + stoppedText(report()));
          stopper = std::jthread([this, &stopDone, &stopResult] {
            stopResult = source_.stop();
            stopDone = true;
          });
        } else if (now - lastData_ > std::chrono::milliseconds(stallMs)) {
          reason_ = StopReason::Failed;
          stop_ = now;
          failure = "no data from " + printable(source_.locator()) + " for " + std::to_string(stallMs) +
                    " ms: " + resultText(QL_SN_ERROR_TIMEOUT);
          break;
        } else if (plan_.seconds > 0) {
          const double left = plan_.seconds - seconds(now - start_);
          waitMs = static_cast<uint32_t>(std::clamp(std::ceil(left * 1000.0), 1.0, 100.0));
        }
      } else if (stopDone) {
        if (stopResult != QL_SN_OK) {
          failure = "cannot stop streaming: " + resultText(stopResult);
          break;
        }
        // The source has accepted the stop: what it still sends comes soon.
        if (drainDeadline == Clock::time_point{})
          drainDeadline = now + std::chrono::milliseconds(common_.timeoutMs);
        // A second Ctrl-C gives up waiting for the rest of the stream.
        if (hooks_.interrupts() > 1 || now >= drainDeadline) {
          tally_.endMissing = true;
          break;
        }
      }

      SourceItem item = source_.next(waitMs);
      progress(false);
      // What has arrived reaches the file (or a reading pipe) within a
      // fraction of a second, not only when the write buffer is full.
      if (!discard_ && hooks_.now() - lastFlush >= std::chrono::milliseconds(200)) {
        lastFlush = hooks_.now();
        for (StreamSink *sink : sinks_) sink->flush();
      }
      if (item.kind == SourceItem::Kind::Idle) continue;
      if (item.kind == SourceItem::Kind::Lost) {
        if (item.countsAsError) noteError(item.code, item.taken);
        failure = lostText(item.code);
        break;
      }
      bool ended = false;
      handle(item, ended);
      if (ended) {
        if (!stopping) {
          reason_ = StopReason::DeviceEnded;
          stop_ = hooks_.now();
        }
        drainQueued();
        break;
      }
    } catch (const OutputClosed &) {
      // The reader has gone: the stream is switched off as for any other
      // stop, and what still comes is taken and given back unwritten.
      discard_ = true;
      if (reason_ == StopReason::None) reason_ = StopReason::OutputClosed;
    } catch (const Failure &e) {
      failure = e.what();
      break;
    }
  }
  // The source bounds the stop request's wait for its answer.
  if (stopper.joinable()) stopper.join();
  if (!failure && stopping && stopResult != QL_SN_OK) failure = "cannot stop streaming: " + resultText(stopResult);
  if (failure) {
    if (reason_ == StopReason::None) reason_ = StopReason::Failed;
    if (stop_ == Clock::time_point{}) stop_ = hooks_.now();
  }
  if (plan_.progress) {
    progress(true);
    std::fputs("\r\x1b[K", stderr);
  }

  // Every sink is closed, also after another one failed to close.
  const Ending ending{stoppedText(report()), utcNow(), tally_.framesWritten, tally_.gapCount};
  for (StreamSink *sink : sinks_) {
    try {
      sink->close(ending);
    } catch (const OutputClosed &) {
      discard_ = true;
    } catch (const Failure &e) {
      if (!failure) failure = e.what();
    }
  }
  source_.close();
  return StreamOutcome{report(), failure, discard_};
}

StreamOutcome StreamCore::run(const std::vector<StreamSink *> &sinks) {
  // The sinks are made from the description, so prepare() has run.
  if (!prepared_ || sinks.empty()) throw Failure("a stream runs only prepared and into at least one sink");
  Run run(*this, sinks);
  return run.run();
}

}  // namespace qlsn::tool
