// What the stream core counts while a stream runs, and the summary it makes
// of that at the end: the text on stderr, or with --json one JSON object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/CommonOptions.h"
#include "stream/Sink.h"

namespace qlsn::tool {

enum class StopReason { None, FrameLimit, TimeLimit, Interrupted, DeviceEnded, OutputClosed, Failed };

// The frame index in the output after each gap is kept for this many gaps;
// later ones are counted only.
inline constexpr size_t kGapsKept = 1000;
// The text summary names this many of them.
inline constexpr size_t kGapsShown = 10;

struct Tally {
  uint64_t framesReceived = 0;
  uint64_t framesWritten = 0;
  uint64_t buffers = 0;
  uint64_t dataLost = 0;  // buffers flagged DataLost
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
  std::string endText;  // the source's own words for its end, where it gave some
  int32_t endStatus = 0;
  bool endMissing = false;  // mode 0 accepted, but no end seen in time
};

// Everything the summary says.
struct StreamReport {
  std::string locator;
  SinkInfo output;          // the first sink's
  size_t columns = 0;       // streamed elements
  uint32_t frameSize = 0;   // bytes a frame
  uint64_t frameLimit = 0;  // --frames, 0 for none
  uint32_t timeoutMs = 0;   // --timeout: the wait for the end of the stream
  double elapsedSeconds = 0;
  StopReason reason = StopReason::None;
  Tally tally;
  // Frames the first sink says reached its output for good, where it keeps
  // count (StreamSink::committedFrames); the summary does not show it yet.
  std::optional<uint64_t> framesCommitted;
};

// "frame limit reached; stream end reported, status 0x0000": why and how
// the stream stopped.
std::string stoppedText(const StreamReport &report);
// Losses, errors, a short stream or a non-zero end status: exit status 3.
bool incomplete(const StreamReport &report);
// "qlsn: stream summary\n  locator   ...\n": the text summary.
std::string summaryText(const StreamReport &report);
// The JSON summary, indented, with a final newline.
std::string summaryJson(const StreamReport &report);

// How a stream ended, as the stream core returns it.
struct StreamOutcome {
  StreamReport report;
  std::optional<std::string> failure;  // the one failure to report
  // The reader of the output went away: no summary, no error, status 0.
  bool outputGone = false;
};

// Ends a streaming command as qlsn does: the summary on stderr (unless -q;
// JSON with --json), then the failure thrown as Failure, else the exit
// status (0, or 3 for an incomplete stream).
int finishStream(const StreamOutcome &outcome, const CommonOptions &common);

}  // namespace qlsn::tool
