// qlsn stream: selects data sources, configures the library's buffers,
// switches streaming on in the chosen mode and writes every frame of every
// buffer to a CSV, raw or HDF5 file, then switches streaming off and drains
// what the device still sends.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Args.h"
#include "Commands.h"
#include "Output.h"
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "Writers.h"

namespace qlsn::tool {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

enum class StopReason { None, FrameLimit, TimeLimit, Interrupted, DeviceEnded, OutputClosed, Failed };

// The frame index in the output after each gap is kept for this many gaps;
// later ones are counted only.
constexpr size_t kGapsKept = 1000;
// The text summary names this many of them.
constexpr size_t kGapsShown = 10;

struct Tally {
  uint64_t framesReceived = 0;
  uint64_t framesWritten = 0;
  uint64_t buffers = 0;
  uint64_t dataLost = 0;       // buffers flagged DataLost
  // Gaps: buffers with frames dropped before them, which the library flags
  // DataLost (on the first buffer handed over after the loss, and only then).
  uint64_t gapCount = 0;
  std::vector<uint64_t> gaps;  // frame index in the output after each gap (the first kGapsKept)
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

std::string formatName(Format f) {
  switch (f) {
    case Format::Csv: return "csv";
    case Format::Raw: return "raw";
    case Format::Hdf5: return "hdf5";
  }
  return "?";
}

// What to do about an error event while streaming, where the fix is known.
std::string eventHint(uint32_t rc) {
  if (rc == QL_SN_ERROR_BUFFER_OVERFLOW) return " (more --buffers or --frames-per-buffer, or a faster output)";
  return "";
}

class Streamer {
 public:
  Streamer(const CommonOptions &common, const StreamArgs &args) : common_(common), args_(args) {}
  int run();

 private:
  void configure(OpenDevice &dev);
  void checkPoolSize(OpenDevice &dev);
  void openOutput();
  void handleBuffer(uint32_t bufferId);
  void handleEvent(const QL_SN_Event &event, bool &ended);
  void noteError(uint32_t rc);
  bool frameLimitReached() const { return args_.frames != 0 && tally_.framesWritten >= args_.frames; }
  void drainQueued();
  void progress(bool force);
  std::string stoppedText() const;
  void printSummary() const;
  void printJsonSummary() const;
  bool incomplete() const;

  const CommonOptions &common_;
  const StreamArgs &args_;
  uint32_t handle_ = 0;
  Recording recording_;
  std::unique_ptr<OutputFile> file_;  // a CSV or raw file; standard output is not owned
  OutputFile *out_ = nullptr;
  std::unique_ptr<FrameSink> sink_;
  std::string outputName_;
  bool discard_ = false;  // the output has gone: buffers are taken and given back only
  Tally tally_;
  StopReason reason_ = StopReason::None;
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
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, noIndex, noIndex),
                              static_cast<int32_t>(args_.buffers)),
        "cannot set the buffer count to " + std::to_string(args_.buffers));
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_INTERLEAVED, noIndex, noIndex), args_.interleaved ? 1 : 0),
        "cannot set the buffer layout");
  if (args_.framesPerBuffer)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_FRAMES_PER_BUFFER, noIndex, noIndex),
                                static_cast<int32_t>(*args_.framesPerBuffer)),
          "cannot set the frames per buffer to " + std::to_string(*args_.framesPerBuffer));
  for (const auto &text : args_.types) {
    const size_t eq = text.find('=');
    const auto pair = parseSourcePair(text.substr(0, eq), "--type");
    const auto type = parseTypeName(text.substr(eq + 1));
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_OUTPUT_DATA_TYPE, pair.first, pair.second), *type),
          "cannot deliver source " + text.substr(0, eq) + " as " + typeText(*type));
  }
  for (const auto &[ch, src] : selection)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_STREAMED, ch, src), 1),
          "cannot select source " + std::to_string(ch) + ":" + std::to_string(src) + " for streaming");

  // The frame layout as the library fixed it: elements in frame order.
  recording_.locator = args_.locator;
  recording_.library = QL_SN_GetFullVersionString();
  recording_.protocol = dev.protocolVersion();
  recording_.commandLine = common_.commandLine;
  recording_.mode = args_.modeName;
  recording_.frameRate = dev.frameRate();
  uint32_t offset = 0;
  for (uint32_t i = 0; i < selection.size(); ++i) {
    uint32_t ch = 0, src = 0;
    check(QL_SN_GetFrameElementDataSource(h, i, &ch, &src), "cannot map frame element " + std::to_string(i));
    Element e;
    e.info = describeSource(dev, ch, src);
    e.size = typeSize(e.info.delivery);
    if (e.size == 0)
      throw Failure("source " + e.info.name() + " is delivered as " + typeText(e.info.delivery) + ", which has no size");
    e.offset = offset;
    offset += e.size;
    recording_.elements.push_back(e);
  }
  recording_.frameSize = offset;

  // A slow device hands over a buffer seldom: wait for data at least four
  // buffer periods before calling the stream stalled.
  stallMs_ = common_.timeoutMs;
  int32_t framesPerBuffer = args_.framesPerBuffer ? static_cast<int32_t>(*args_.framesPerBuffer) : 0;
  if (framesPerBuffer == 0) {
    int32_t perPacket = 0;
    uint32_t count = 1;
    if (QL_SN_GetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_FRAMES_PER_PACKET, noIndex, noIndex), &perPacket, &count) ==
            QL_SN_OK &&
        count == 1)
      framesPerBuffer = perPacket;
  }
  if (framesPerBuffer > 0 && recording_.frameRate) {
    const double periodMs = 1000.0 * framesPerBuffer / *recording_.frameRate;
    stallMs_ = static_cast<uint32_t>(std::clamp(4.0 * periodMs, static_cast<double>(common_.timeoutMs), 3600000.0));
  }
  // All buffers together are bounded before the library creates them.
  const uint64_t perBuffer = framesPerBuffer > 0 ? static_cast<uint64_t>(framesPerBuffer) : 1;
  const uint64_t pool = uint64_t{args_.buffers} * perBuffer * recording_.frameSize;
  if (pool > kMaxPoolBytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(pool) / (1 << 20));
    throw UsageError("--buffers " + std::to_string(args_.buffers) + " of " + std::to_string(perBuffer) +
                     " frames of " + std::to_string(recording_.frameSize) + " bytes need " + text +
                     "; all buffers together may take at most 1024 MiB");
  }
  note(common_, "streaming " + plural(recording_.elements.size(), "source") + ", " + plural(args_.buffers, "buffer") +
                    " of " + std::to_string(perBuffer) + " frames of " + std::to_string(recording_.frameSize) +
                    " bytes, mode " + args_.modeName);
}

void Streamer::openOutput() {
  const bool toStdout = args_.output.empty() || args_.output == "-";
  if (args_.format == Format::Hdf5) {
    outputName_ = args_.output;
    sink_ = makeHdf5Sink(args_.output, recording_, args_.compress);
  } else {
    if (toStdout) {
      out_ = &standardOutput();
    } else {
      file_ = std::make_unique<OutputFile>(args_.output);
      out_ = file_.get();
    }
    outputName_ = out_->name();
    if (args_.format == Format::Csv) sink_ = makeCsvSink(*out_, recording_, args_.index, args_.header, csvWorkers());
    else sink_ = makeRawSink(*out_, recording_, csvWorkers() > 0);
  }
  if (!args_.bufferTable.empty())
    sink_ = withBufferTable(std::move(sink_), std::make_unique<OutputFile>(args_.bufferTable));
  sink_->begin();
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

  const size_t elements = recording_.elements.size();
  const bool interleaved = (b->flags & QL_SN_BUFFER_INTERLEAVED) != 0;
  bool usable = b->numElements == elements && b->data != nullptr && b->data[0] != nullptr;
  for (size_t i = 1; usable && !interleaved && i < elements; ++i) usable = b->data[i] != nullptr;
  if (!usable)
    throw Failure("buffer " + std::to_string(bufferId) + " does not match the frame layout (" +
                  std::to_string(b->numElements) + " elements, " + std::to_string(elements) + " expected)");

  ++tally_.buffers;
  tally_.framesReceived += b->numFrames;
  if (b->flags & QL_SN_BUFFER_SEGMENT_END) ++tally_.segmentEnds;
  lastData_ = Clock::now();
  // A buffer's loss flags concern the frames handed over before it and its
  // own; for a buffer wholly past the frame limit, none of them is written.
  if (frameLimitReached() || discard_) {
    if (b->flags & QL_SN_BUFFER_DATA_LOST) ++tally_.lateDataLost;
    if (b->flags & QL_SN_BUFFER_PACKED_INVALID) ++tally_.latePackedInvalid;
    return;
  }
  const bool gap = (b->flags & QL_SN_BUFFER_DATA_LOST) != 0;
  if (gap) {
    ++tally_.dataLost;
    ++tally_.gapCount;
    if (tally_.gaps.size() < kGapsKept) tally_.gaps.push_back(tally_.framesWritten);
    note(common_, "frames missing before frame " + std::to_string(tally_.framesWritten));
  }
  if (b->flags & QL_SN_BUFFER_PACKED_INVALID) ++tally_.packedInvalid;

  uint64_t frames = b->numFrames;
  if (args_.frames != 0) frames = std::min<uint64_t>(frames, args_.frames - tally_.framesWritten);
  BufferRow row{tally_.framesWritten, static_cast<uint32_t>(frames), b->flags, static_cast<uint8_t>(gap ? 1 : 0)};
  try {
    sink_->write(*b, row);
  } catch (const OutputClosed &) {
    discard_ = true;
    throw;
  }
  tally_.framesWritten += frames;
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
  const bool late = frameLimitReached() || discard_;
  ++(late ? tally_.lateErrorEvents : tally_.errorEvents)[rc];
  if (!late) note(common_, "error event " + resultText(rc) + " after frame " + std::to_string(tally_.framesWritten));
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
    try {
      handleEvent(event, ended);
    } catch (const OutputClosed &) {
      reason_ = StopReason::OutputClosed;
    }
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
  if (tally_.gapCount || tally_.dataLost || tally_.packedInvalid || !tally_.errorEvents.empty() || !tally_.callFailures.empty() ||
      tally_.endMissing)
    return true;
  if (tally_.endReported && tally_.endStatus != 0) return true;
  return args_.frames != 0 && tally_.framesWritten < args_.frames;
}

std::string Streamer::stoppedText() const {
  std::string stopped;
  switch (reason_) {
    case StopReason::FrameLimit: stopped = "frame limit reached"; break;
    case StopReason::TimeLimit: stopped = "time limit reached"; break;
    case StopReason::Interrupted: stopped = "interrupted"; break;
    case StopReason::DeviceEnded: stopped = "ended by the device"; break;
    case StopReason::OutputClosed: stopped = "output closed"; break;
    case StopReason::Failed: stopped = "failed"; break;
    case StopReason::None: stopped = "not started"; break;
  }
  if (tally_.endReported)
    stopped += "; stream end reported, status " + statusText(tally_.endStatus);
  else if (tally_.endMissing)
    stopped += "; no end of stream reported within " + std::to_string(common_.timeoutMs) + " ms";
  if (args_.frames != 0 && tally_.framesWritten < args_.frames)
    stopped += "; " + std::to_string(tally_.framesWritten) + " of " + std::to_string(args_.frames) + " frames";
  return stopped;
}

void Streamer::printSummary() const {
  const double elapsed = seconds(stop_ - start_);
  const double rate = elapsed > 0 ? static_cast<double>(tally_.framesWritten) / elapsed : 0.0;
  const uint32_t frameSize = recording_.frameSize;
  std::string out = "qlsn: stream summary\n";
  char line[256];
  const auto add = [&](const char *label, const std::string &text) {
    out += "  ";
    out += label;
    out.append(label[0] && std::strlen(label) < 10 ? 10 - std::strlen(label) : 1, ' ');
    out += text + "\n";
  };
  add("locator", printable(args_.locator));
  add("output", outputName_ + " (" + formatName(args_.format) + ", " + plural(recording_.elements.size(), "column") +
                    ", " + std::to_string(frameSize) + " bytes a frame)");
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
  add("stopped", stoppedText());

  std::string losses;
  const auto note = [&](const std::string &s) { losses += (losses.empty() ? "" : "; ") + s; };
  if (tally_.dataLost) note("DataLost in " + plural(tally_.dataLost, "buffer"));
  if (tally_.packedInvalid) note("PackedInvalid in " + plural(tally_.packedInvalid, "buffer"));
  for (const auto &[code, n] : tally_.errorEvents)
    note("error event " + resultText(code) + " x" + std::to_string(n) + eventHint(code));
  for (const auto &[code, n] : tally_.callFailures) note("buffer call failed " + resultText(code) + " x" + std::to_string(n));
  add("losses", losses.empty() ? "none" : losses);
  if (tally_.gapCount) {
    // Where the gaps are: the index in the output of the first frame after each.
    std::string gaps = plural(tally_.gapCount, "gap") + ", frames missing before frame";
    gaps += tally_.gapCount == 1 ? " " : "s ";
    for (size_t i = 0; i < tally_.gaps.size() && i < kGapsShown; ++i) gaps += (i ? ", " : "") + std::to_string(tally_.gaps[i]);
    if (tally_.gapCount > kGapsShown) gaps += ", ... (" + std::to_string(tally_.gapCount - kGapsShown) + " more)";
    add("gaps", gaps);
  }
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

void Streamer::printJsonSummary() const {
  const double elapsed = seconds(stop_ - start_);
  const double rate = elapsed > 0 ? static_cast<double>(tally_.framesWritten) / elapsed : 0.0;
  const auto codes = [](const std::map<uint32_t, uint64_t> &m) {
    Json list = Json::array();
    for (const auto &[code, n] : m) list.push_back(Json{{"code", code}, {"name", resultText(code)}, {"count", n}});
    return list;
  };
  Json deviceEvents = Json::array();
  for (const auto &[type, n] : tally_.deviceEvents) deviceEvents.push_back(Json{{"type", type}, {"count", n}});
  Json j{
      {"locator", args_.locator},
      {"output", outputName_},
      {"format", formatName(args_.format)},
      {"columns", recording_.elements.size()},
      {"frame_size", recording_.frameSize},
      {"frames_written", tally_.framesWritten},
      {"frames_after_limit", tally_.framesReceived - std::min(tally_.framesReceived, tally_.framesWritten)},
      {"buffers", tally_.buffers},
      {"segment_ends", tally_.segmentEnds},
      {"elapsed_s", elapsed},
      {"frames_per_s", rate},
      {"stopped", stoppedText()},
      {"end_status", tally_.endReported ? Json(tally_.endStatus) : Json(nullptr)},
      {"complete", !incomplete()},
      {"gaps", tally_.gapCount},
      {"gaps_before_frames", tally_.gaps},
      {"data_lost_buffers", tally_.dataLost},
      {"packed_invalid_buffers", tally_.packedInvalid},
      {"error_events", codes(tally_.errorEvents)},
      {"buffer_call_failures", codes(tally_.callFailures)},
      {"unwritten",
       Json{{"data_lost_buffers", tally_.lateDataLost},
            {"packed_invalid_buffers", tally_.latePackedInvalid},
            {"error_events", codes(tally_.lateErrorEvents)}}},
      {"device_events", deviceEvents},
  };
  const std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fputs(text.c_str(), stderr);
}

int Streamer::run() {
  const bool toStdout = args_.output.empty() || args_.output == "-";
  if (args_.format == Format::Raw && toStdout && ::isatty(STDOUT_FILENO) == 1)
    throw UsageError("raw frames are not written to a terminal; give --output FILE");

  OpenDevice dev(args_.locator, common_);
  handle_ = dev.handle();
  configure(dev);

  // The file is created only once the device is ready to stream, so that a
  // failed open leaves an existing file alone.
  recording_.startTime = utcNow();
  openOutput();
  // Progress on a terminal, unless it would mix with frames on the same one.
  showProgress_ = !common_.quiet && ::isatty(STDERR_FILENO) == 1 && !(toStdout && ::isatty(STDOUT_FILENO) == 1);

  std::optional<std::string> failure;
  check(QL_SN_SetStreamingMode(handle_, args_.mode), "cannot start streaming on " + printable(args_.locator));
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
  for (;;) {
    try {
      const auto now = Clock::now();
      uint32_t waitMs = 100;
      if (!stopping) {
        StopReason want = StopReason::None;
        if (discard_) want = StopReason::OutputClosed;
        else if (Signals::count() > 0) want = StopReason::Interrupted;
        else if (frameLimitReached()) want = StopReason::FrameLimit;
        else if (args_.seconds > 0 && seconds(now - start_) >= args_.seconds) want = StopReason::TimeLimit;
        if (want != StopReason::None) {
          reason_ = want;
          stop_ = now;
          stopping = true;
          note(common_, "switching streaming off: " + stoppedText());
          stopper = std::jthread([this, &stopDone, &stopResult] {
            stopResult = QL_SN_SetStreamingMode(handle_, 0);
            stopDone = true;
          });
        } else if (now - lastData_ > std::chrono::milliseconds(stallMs_)) {
          reason_ = StopReason::Failed;
          stop_ = now;
          failure = "no data from " + printable(args_.locator) + " for " + std::to_string(stallMs_) +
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
        if (Signals::count() > 1 || now >= drainDeadline) {
          tally_.endMissing = true;
          break;
        }
      }

      QL_SN_Event event{};
      const uint32_t rc = QL_SN_WaitForEvent(handle_, &event, waitMs);
      progress(false);
      // What has arrived reaches the file (or a reading pipe) within a
      // fraction of a second, not only when the write buffer is full.
      if (!discard_ && Clock::now() - lastFlush >= std::chrono::milliseconds(200)) {
        lastFlush = Clock::now();
        sink_->flush();
      }
      if (rc == QL_SN_ERROR_TIMEOUT) continue;
      if (cancelled.retry(rc)) continue;
      if (rc == QL_SN_ERROR_NOT_OPEN || rc == QL_SN_ERROR_CANCELED) {
        failure = "connection to " + printable(args_.locator) + " lost while streaming: " + resultText(rc);
        break;
      }
      if (rc != QL_SN_OK) {
        noteError(rc);
        if (rc == QL_SN_ERROR_COMMUNICATION) {
          failure = "connection to " + printable(args_.locator) + " lost while streaming: " + resultText(rc);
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
    } catch (const OutputClosed &) {
      // The reader has gone: streaming is switched off as for any other
      // stop, and what still comes is taken and given back unwritten.
      discard_ = true;
      if (reason_ == StopReason::None) reason_ = StopReason::OutputClosed;
    } catch (const Failure &e) {
      failure = e.what();
      break;
    }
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
    Ending ending{stoppedText(), utcNow(), tally_.framesWritten, tally_.gapCount};
    sink_->close(ending);
  } catch (const OutputClosed &) {
    discard_ = true;
  } catch (const Failure &e) {
    if (!failure) failure = e.what();
  }
  dev.close();
  // A closed pipe is the reader's way to say "enough": no summary, no error.
  if (discard_ && !failure) return kExitOk;
  if (!common_.quiet) {
    if (common_.json) printJsonSummary();
    else printSummary();
  }
  if (failure) throw Failure(*failure);
  return incomplete() ? kExitIncomplete : kExitOk;
}

}  // namespace

int runStream(const CommonOptions &common, const StreamArgs &args) {
  Streamer streamer(common, args);
  return streamer.run();
}

}  // namespace qlsn::tool
