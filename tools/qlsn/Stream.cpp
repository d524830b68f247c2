// qlsn stream: selects data sources, configures the library's buffers,
// streams with mode 1 and writes every frame of every buffer to a CSV or raw
// file, then stops with mode 0 and drains what the device still sends.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "QuelvorSN.h"

namespace qlsn::tool {

namespace {

using Clock = std::chrono::steady_clock;

// One streamed data source: its place in the frame and its delivery type.
struct Element {
  uint32_t channel = 0;
  uint32_t source = 0;
  int32_t type = 0;
  uint32_t size = 0;
  uint32_t offset = 0;  // within an interleaved frame
};

// Writes frames of acquired buffers. CSV: one row a frame, values in their
// delivery type. Raw: each frame's values little-endian in element order,
// the bytes an interleaved buffer holds, whichever layout the buffer has.
class FrameWriter {
 public:
  FrameWriter(OutputFile &out, std::vector<Element> elements, bool csv)
      : out_(out), elements_(std::move(elements)), csv_(csv) {
    for (const auto &e : elements_) frameSize_ += e.size;
  }

  uint32_t frameSize() const { return frameSize_; }

  void writeHeader() {
    if (!csv_) return;
    std::string line;
    for (size_t i = 0; i < elements_.size(); ++i) {
      if (i) line += ',';
      line += std::to_string(elements_[i].channel) + ":" + std::to_string(elements_[i].source);
    }
    line += '\n';
    out_.write(line.data(), line.size());
  }

  // Writes the first `count` frames of `b`, which the caller has checked.
  void write(const QL_SN_DataBuffer &b, uint32_t count) {
    const bool interleaved = (b.flags & QL_SN_BUFFER_INTERLEAVED) != 0;
    const auto valueAt = [&](size_t frame, size_t i) -> const uint8_t * {
      return interleaved ? b.data[0] + frame * frameSize_ + elements_[i].offset : b.data[i] + frame * elements_[i].size;
    };
    if (csv_) {
      text_.clear();
      for (size_t f = 0; f < count; ++f) {
        for (size_t i = 0; i < elements_.size(); ++i) {
          if (i) text_ += ',';
          appendValue(text_, valueAt(f, i), elements_[i].type);
        }
        text_ += '\n';
        if (text_.size() >= (size_t{1} << 20)) {
          out_.write(text_.data(), text_.size());
          text_.clear();
        }
      }
      out_.write(text_.data(), text_.size());
    } else if (interleaved) {
      out_.write(b.data[0], size_t{count} * frameSize_);
    } else {
      scratch_.resize(size_t{count} * frameSize_);
      uint8_t *p = scratch_.data();
      for (size_t f = 0; f < count; ++f)
        for (size_t i = 0; i < elements_.size(); ++i) {
          std::memcpy(p, valueAt(f, i), elements_[i].size);
          p += elements_[i].size;
        }
      out_.write(scratch_.data(), scratch_.size());
    }
  }

 private:
  OutputFile &out_;
  std::vector<Element> elements_;
  bool csv_;
  uint32_t frameSize_ = 0;
  std::string text_;
  std::vector<uint8_t> scratch_;
};

enum class StopReason { None, FrameLimit, TimeLimit, Interrupted, DeviceEnded, Failed };

struct Tally {
  uint64_t framesReceived = 0;
  uint64_t framesWritten = 0;
  uint64_t buffers = 0;
  uint64_t dataLost = 0;       // buffers flagged DataLost
  uint64_t packedInvalid = 0;  // buffers flagged PackedInvalid
  uint64_t segmentEnds = 0;
  std::map<uint32_t, uint64_t> errorEvents;   // result code -> count
  std::map<uint32_t, uint64_t> callFailures;  // acquire/release codes -> count
  std::map<uint32_t, uint64_t> deviceEvents;  // device event type -> count
  // With --frames: what happened once every frame to write was in hand (the
  // device goes on sending until it has stopped). Losses there leave the
  // file untouched and are shown apart.
  uint64_t lateDataLost = 0;
  uint64_t latePackedInvalid = 0;
  std::map<uint32_t, uint64_t> lateErrorEvents;
  bool endReported = false;
  int32_t endStatus = 0;
  bool endMissing = false;  // mode 0 accepted, but no end seen in time
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string plural(uint64_t n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string statusText(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status) & 0xFFFFu);
  return text;
}

class Streamer {
 public:
  Streamer(const CommonOptions &common, const StreamArgs &args) : common_(common), args_(args) {}
  int run();

 private:
  void configure(OpenDevice &dev);
  void handleBuffer(uint32_t bufferId);
  void handleEvent(const QL_SN_Event &event, bool &ended);
  void noteError(uint32_t rc);
  bool frameLimitReached() const { return args_.frames != 0 && tally_.framesWritten >= args_.frames; }
  void drainQueued();
  void progress(bool force);
  void printSummary() const;
  bool incomplete() const;

  const CommonOptions &common_;
  const StreamArgs &args_;
  uint32_t handle_ = 0;
  std::vector<Element> elements_;
  std::optional<FrameWriter> writer_;
  Tally tally_;
  StopReason reason_ = StopReason::None;
  std::string outputName_;
  uint32_t stallMs_ = 5000;
  Clock::time_point start_{}, stop_{}, lastData_{}, lastProgress_{};
  bool showProgress_ = false;
};

void Streamer::configure(OpenDevice &dev) {
  const uint32_t h = dev.handle();
  const uint32_t channels = dev.channelCount();
  std::vector<uint32_t> counts(channels);
  for (uint32_t ch = 0; ch < channels; ++ch) counts[ch] = dev.sourceCount(ch);

  std::set<std::pair<uint32_t, uint32_t>> selection;
  if (args_.sources.empty()) {
    for (uint32_t ch = 0; ch < channels; ++ch)
      for (uint32_t src = 0; src < counts[ch]; ++src) selection.insert({ch, src});
  }
  for (const auto &text : args_.sources) {
    const auto pair = parseSourcePair(text, "--source");
    if (pair.first >= channels) check(QL_SN_ERROR_INVALID_CHANNEL, "--source " + text);
    if (pair.second >= counts[pair.first]) check(QL_SN_ERROR_INVALID_DATA_SOURCE, "--source " + text);
    selection.insert(pair);
  }

  const uint32_t noIndex = 0xFF;
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF001, noIndex, noIndex), static_cast<int32_t>(args_.buffers)),
        "cannot set the buffer count to " + std::to_string(args_.buffers));
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF002, noIndex, noIndex), args_.layout == "interleaved" ? 1 : 0),
        "cannot set the buffer layout");
  if (args_.framesPerBuffer)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF003, noIndex, noIndex), static_cast<int32_t>(*args_.framesPerBuffer)),
          "cannot set the frames per buffer to " + std::to_string(*args_.framesPerBuffer));
  for (const auto &text : args_.types) {
    const size_t eq = text.find('=');
    const auto pair = parseSourcePair(text.substr(0, eq), "--type");
    const auto type = eq == std::string::npos ? std::nullopt : parseTypeName(text.substr(eq + 1));
    if (!type) throw UsageError("--type '" + printable(text) + "': expected CH:SRC=TYPE, TYPE a name such as float64");
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF000, pair.first, pair.second), *type),
          "cannot deliver source " + text.substr(0, eq) + " as " + typeText(*type));
  }
  for (const auto &[ch, src] : selection)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(0x2005, ch, src), 1),
          "cannot select source " + std::to_string(ch) + ":" + std::to_string(src) + " for streaming");

  // The frame layout as the library fixed it: elements in frame order.
  uint32_t offset = 0;
  for (uint32_t i = 0; i < selection.size(); ++i) {
    Element e;
    check(QL_SN_GetFrameElementDataSource(h, i, &e.channel, &e.source), "cannot map frame element " + std::to_string(i));
    const std::string where = std::to_string(e.channel) + ":" + std::to_string(e.source);
    e.type = dev.readI32(QL_SN_EPK(0xF000, e.channel, e.source), "cannot read the delivery type of source " + where);
    e.size = typeSize(e.type);
    if (e.size == 0) throw Failure("source " + where + " is delivered as " + typeText(e.type) + ", which has no size");
    e.offset = offset;
    offset += e.size;
    elements_.push_back(e);
  }

  // A slow device hands over a buffer seldom: wait for data at least four
  // buffer periods before calling the stream stalled.
  stallMs_ = common_.timeoutMs;
  int32_t framesPerBuffer = args_.framesPerBuffer ? static_cast<int32_t>(*args_.framesPerBuffer) : 0;
  if (framesPerBuffer == 0) {
    int32_t perPacket = 0;
    uint32_t count = 1;
    if (QL_SN_GetProperty_i32(h, QL_SN_EPK(0x0023, noIndex, noIndex), &perPacket, &count) == QL_SN_OK && count == 1)
      framesPerBuffer = perPacket;
  }
  double rate = 0;
  uint32_t count = 1;
  if (framesPerBuffer > 0 &&
      QL_SN_GetProperty_f64(h, QL_SN_EPK(0x0025, noIndex, noIndex), &rate, &count) == QL_SN_OK && count == 1 &&
      rate > 0) {
    const double periodMs = 1000.0 * framesPerBuffer / rate;
    stallMs_ = static_cast<uint32_t>(std::clamp(4.0 * periodMs, static_cast<double>(common_.timeoutMs), 3600000.0));
  }
}

void Streamer::handleBuffer(uint32_t bufferId) {
  QL_SN_DataBuffer *b = nullptr;
  const uint32_t rc = QL_SN_AcquireBuffer(handle_, bufferId, &b);
  if (rc != QL_SN_OK || b == nullptr) {
    ++tally_.callFailures[rc];
    return;
  }
  // Give the buffer back on every path, also when writing fails.
  struct Release {
    uint32_t handle, id;
    Tally &tally;
    ~Release() {
      const uint32_t rc = QL_SN_ReleaseBuffer(handle, id);
      if (rc != QL_SN_OK) ++tally.callFailures[rc];
    }
  } release{handle_, bufferId, tally_};

  const bool interleaved = (b->flags & QL_SN_BUFFER_INTERLEAVED) != 0;
  bool usable = b->numElements == elements_.size() && b->data != nullptr && b->data[0] != nullptr;
  for (size_t i = 1; usable && !interleaved && i < elements_.size(); ++i) usable = b->data[i] != nullptr;
  if (!usable)
    throw Failure("buffer " + std::to_string(bufferId) + " does not match the frame layout (" +
                  std::to_string(b->numElements) + " elements, " + std::to_string(elements_.size()) + " expected)");

  ++tally_.buffers;
  tally_.framesReceived += b->numFrames;
  if (b->flags & QL_SN_BUFFER_SEGMENT_END) ++tally_.segmentEnds;
  // A buffer's loss flags concern the frames handed over before it and its
  // own; for a buffer wholly past the frame limit, none of them is written.
  const bool late = frameLimitReached();
  if (b->flags & QL_SN_BUFFER_DATA_LOST) ++(late ? tally_.lateDataLost : tally_.dataLost);
  if (b->flags & QL_SN_BUFFER_PACKED_INVALID) ++(late ? tally_.latePackedInvalid : tally_.packedInvalid);

  uint64_t frames = b->numFrames;
  if (args_.frames != 0) frames = std::min<uint64_t>(frames, args_.frames - std::min(args_.frames, tally_.framesWritten));
  if (frames > 0) {
    writer_->write(*b, static_cast<uint32_t>(frames));
    tally_.framesWritten += frames;
  }
  lastData_ = Clock::now();
}

void Streamer::handleEvent(const QL_SN_Event &event, bool &ended) {
  switch (event.type) {
    case QL_SN_EVENT_BUFFER_READY:
      handleBuffer(static_cast<uint32_t>(event.parameter));
      return;
    case QL_SN_EVENT_STREAMING_STOPPED:
      tally_.endReported = true;
      tally_.endStatus = event.parameter;
      ended = true;
      return;
    default:
      ++tally_.deviceEvents[event.type];
      // Device event 1 is the device's own end of streaming.
      if (event.type == 1) {
        tally_.endReported = true;
        ended = true;
      }
      return;
  }
}

// Error events arrive in queue order with the buffers: one taken after the
// buffer that completed the frame limit was posted after that buffer was
// handed over, so it concerns no frame of the file.
void Streamer::noteError(uint32_t rc) {
  ++(frameLimitReached() ? tally_.lateErrorEvents : tally_.errorEvents)[rc];
}

// After the end of the stream: whatever is still queued, without waiting.
void Streamer::drainQueued() {
  for (int i = 0; i < 100000; ++i) {
    QL_SN_Event event{};
    const uint32_t rc = QL_SN_WaitForEvent(handle_, &event, 0);
    if (rc == QL_SN_ERROR_TIMEOUT || rc == QL_SN_ERROR_NOT_OPEN || rc == QL_SN_ERROR_CANCELED) return;
    if (rc != QL_SN_OK) {
      noteError(rc);
      continue;
    }
    bool ended = false;
    handleEvent(event, ended);
  }
}

void Streamer::progress(bool force) {
  if (!showProgress_) return;
  const auto now = Clock::now();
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

bool Streamer::incomplete() const {
  if (tally_.dataLost || tally_.packedInvalid || !tally_.errorEvents.empty() || !tally_.callFailures.empty() ||
      tally_.endMissing)
    return true;
  if (tally_.endReported && tally_.endStatus != 0) return true;
  return args_.frames != 0 && tally_.framesWritten < args_.frames;
}

void Streamer::printSummary() const {
  const double elapsed = seconds(stop_ - start_);
  const double rate = elapsed > 0 ? static_cast<double>(tally_.framesWritten) / elapsed : 0.0;
  const uint32_t frameSize = writer_ ? writer_->frameSize() : 0;
  std::string out = "qlsn: stream summary\n";
  char line[256];
  const auto add = [&](const char *label, const std::string &text) {
    std::snprintf(line, sizeof line, "  %-9s %s\n", label, text.c_str());
    out += line;
  };
  add("locator", args_.locator);
  add("output", outputName_ + " (" + args_.format + ", " + plural(elements_.size(), "column") + ", " +
                    std::to_string(frameSize) + " bytes a frame)");
  std::string frames = std::to_string(tally_.framesWritten) + " written";
  if (tally_.framesReceived > tally_.framesWritten)
    frames += ", " + std::to_string(tally_.framesReceived - tally_.framesWritten) + " more received after the limit";
  add("frames", frames);
  std::string buffers = std::to_string(tally_.buffers);
  if (tally_.segmentEnds) buffers += " (" + plural(tally_.segmentEnds, "segment end") + ")";
  add("buffers", buffers);
  std::snprintf(line, sizeof line, "%.3f s", elapsed);
  add("elapsed", line);
  std::snprintf(line, sizeof line, "%.1f frames/s, %.3f MB/s", rate, rate * frameSize / 1e6);
  add("rate", line);

  std::string stopped;
  switch (reason_) {
    case StopReason::FrameLimit: stopped = "frame limit reached"; break;
    case StopReason::TimeLimit: stopped = "time limit reached"; break;
    case StopReason::Interrupted: stopped = "interrupted"; break;
    case StopReason::DeviceEnded: stopped = "ended by the device"; break;
    case StopReason::Failed: stopped = "failed"; break;
    case StopReason::None: stopped = "not started"; break;
  }
  if (tally_.endReported)
    stopped += "; stream end reported, status " + statusText(tally_.endStatus);
  else if (tally_.endMissing)
    stopped += "; no end of stream reported within " + std::to_string(common_.timeoutMs) + " ms";
  if (args_.frames != 0 && tally_.framesWritten < args_.frames)
    stopped += "; " + std::to_string(tally_.framesWritten) + " of " + std::to_string(args_.frames) + " frames";
  add("stopped", stopped);

  std::string losses;
  const auto note = [&](const std::string &s) { losses += (losses.empty() ? "" : "; ") + s; };
  if (tally_.dataLost) note("DataLost in " + plural(tally_.dataLost, "buffer"));
  if (tally_.packedInvalid) note("PackedInvalid in " + plural(tally_.packedInvalid, "buffer"));
  for (const auto &[code, n] : tally_.errorEvents) note("error event " + resultText(code) + " x" + std::to_string(n));
  for (const auto &[code, n] : tally_.callFailures) note("buffer call failed " + resultText(code) + " x" + std::to_string(n));
  add("losses", losses.empty() ? "none" : losses);
  std::string late;
  const auto lateNote = [&](const std::string &s) { late += (late.empty() ? "" : "; ") + s; };
  if (tally_.lateDataLost) lateNote("DataLost in " + plural(tally_.lateDataLost, "buffer"));
  if (tally_.latePackedInvalid) lateNote("PackedInvalid in " + plural(tally_.latePackedInvalid, "buffer"));
  for (const auto &[code, n] : tally_.lateErrorEvents)
    lateNote("error event " + resultText(code) + " x" + std::to_string(n));
  if (!late.empty()) add("unwritten", late + " (past the frame limit, no frame of the file affected)");
  if (!tally_.deviceEvents.empty()) {
    std::string events;
    for (const auto &[type, n] : tally_.deviceEvents) {
      std::snprintf(line, sizeof line, "%s0x%04X x%llu", events.empty() ? "" : ", ", static_cast<unsigned>(type),
                    static_cast<unsigned long long>(n));
      events += line;
    }
    add("events", events);
  }
  std::fputs(out.c_str(), stderr);
}

int Streamer::run() {
  const bool csv = args_.format == "csv";
  if (!csv && (args_.output.empty() || args_.output == "-") && ::isatty(STDOUT_FILENO) == 1)
    throw UsageError("raw frames are not written to a terminal; give --output FILE");

  OpenDevice dev(args_.locator, common_);
  handle_ = dev.handle();
  configure(dev);

  // The file is created only once the device is ready to stream, so that a
  // failed open leaves an existing file alone.
  OutputFile out(args_.output);
  outputName_ = out.name();
  writer_.emplace(out, elements_, csv);
  writer_->writeHeader();
  showProgress_ = ::isatty(STDERR_FILENO) == 1;

  std::optional<std::string> failure;
  StopSignal stop;
  check(QL_SN_SetStreamingMode(handle_, 1), "cannot start streaming on " + args_.locator);
  start_ = lastData_ = Clock::now();
  bool stopping = false;
  Clock::time_point drainDeadline{};
  CancelledWaits cancelled;
  // Streaming is switched off on a thread of its own: the request may take
  // a while to be answered, and meanwhile the device goes on sending. This
  // thread keeps taking and giving back buffers, so that none of them runs
  // short while the device stops.
  std::atomic<bool> stopDone{false};
  std::atomic<uint32_t> stopResult{QL_SN_OK};
  std::jthread stopper;
  Clock::time_point lastFlush = start_;
  try {
    for (;;) {
      const auto now = Clock::now();
      uint32_t waitMs = 100;
      if (!stopping) {
        StopReason want = StopReason::None;
        if (StopSignal::count() > 0) want = StopReason::Interrupted;
        else if (frameLimitReached()) want = StopReason::FrameLimit;
        else if (args_.seconds > 0 && seconds(now - start_) >= args_.seconds) want = StopReason::TimeLimit;
        if (want != StopReason::None) {
          reason_ = want;
          stop_ = now;
          stopping = true;
          stopper = std::jthread([this, &stopDone, &stopResult] {
            stopResult = QL_SN_SetStreamingMode(handle_, 0);
            stopDone = true;
          });
        } else if (now - lastData_ > std::chrono::milliseconds(stallMs_)) {
          reason_ = StopReason::Failed;
          stop_ = now;
          failure = "no data from " + args_.locator + " for " + std::to_string(stallMs_) +
                    " ms: " + resultText(QL_SN_ERROR_TIMEOUT);
          break;
        } else if (args_.seconds > 0) {
          const double left = args_.seconds - seconds(now - start_);
          waitMs = static_cast<uint32_t>(std::clamp(std::ceil(left * 1000.0), 1.0, 100.0));
        }
      } else if (stopDone) {
        if (stopResult != QL_SN_OK) {
          failure = "cannot stop streaming: " + resultText(stopResult);
          break;
        }
        // The device has accepted the stop: what it still sends comes soon.
        if (drainDeadline == Clock::time_point{})
          drainDeadline = now + std::chrono::milliseconds(common_.timeoutMs);
        // A second Ctrl-C gives up waiting for the rest of the stream.
        if (StopSignal::count() > 1 || now >= drainDeadline) {
          tally_.endMissing = true;
          break;
        }
      }

      QL_SN_Event event{};
      const uint32_t rc = QL_SN_WaitForEvent(handle_, &event, waitMs);
      progress(false);
      // What has arrived reaches the file (or a reading pipe) within a
      // fraction of a second, not only when the write buffer is full.
      if (Clock::now() - lastFlush >= std::chrono::milliseconds(200)) {
        out.flush();
        lastFlush = Clock::now();
      }
      if (rc == QL_SN_ERROR_TIMEOUT) continue;
      if (cancelled.retry(rc)) continue;
      if (rc == QL_SN_ERROR_NOT_OPEN || rc == QL_SN_ERROR_CANCELED) {
        failure = "connection to " + args_.locator + " lost while streaming: " + resultText(rc);
        break;
      }
      if (rc != QL_SN_OK) {
        noteError(rc);
        if (rc == QL_SN_ERROR_COMMUNICATION) {
          failure = "connection to " + args_.locator + " lost while streaming: " + resultText(rc);
          break;
        }
        continue;
      }
      bool ended = false;
      handleEvent(event, ended);
      if (ended) {
        if (!stopping) {
          reason_ = StopReason::DeviceEnded;
          stop_ = Clock::now();
        }
        drainQueued();
        break;
      }
    }
  } catch (const Failure &e) {
    failure = e.what();
  }
  // The library bounds the stop request's wait for its answer.
  if (stopper.joinable()) stopper.join();
  if (!failure && stopping && stopResult != QL_SN_OK) failure = "cannot stop streaming: " + resultText(stopResult);
  if (failure) {
    if (reason_ == StopReason::None) reason_ = StopReason::Failed;
    if (stop_ == Clock::time_point{}) stop_ = Clock::now();
  }
  if (showProgress_) {
    progress(true);
    std::fputs("\r\x1b[K", stderr);
  }

  try {
    out.close();
  } catch (const Failure &e) {
    if (!failure) failure = e.what();
  }
  dev.close();
  printSummary();
  if (failure) throw Failure(*failure);
  return incomplete() ? kExitIncomplete : kExitOk;
}

}  // namespace

int runStream(const CommonOptions &common, const StreamArgs &args) {
  if (args.format != "csv" && args.format != "raw")
    throw UsageError("unknown format '" + printable(args.format) + "' (csv or raw)");
  if (args.layout != "interleaved" && args.layout != "per-element")
    throw UsageError("unknown layout '" + printable(args.layout) + "' (interleaved or per-element)");
  for (const auto &text : args.sources) parseSourcePair(text, "--source");
  Streamer streamer(common, args);
  return streamer.run();
}

}  // namespace qlsn::tool
