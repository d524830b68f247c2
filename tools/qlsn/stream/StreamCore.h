// The stream core: one stream from one source to its sinks. It selects the
// data sources, asks the source for the buffers, layout, delivery types and
// mode it was given, bounds the buffers' memory, starts the stream and takes
// every block and event in order: blocks go to every sink up to the frame
// limit, gaps and losses are counted, the stream is switched off at the
// frame or time limit, on Ctrl-C (SIGINT, SIGTERM) or when the output has
// gone, a stall (no data for a while) fails it, and after the stop what the
// source still delivers is drained. It ends with the summary's report.
//
// A core holds no state but its own, so one process may run several of them
// at once (each on its own thread); the only state they share is the count
// of signals received (base/Signals.h), which they all obey.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CommonOptions.h"
#include "stream/Sink.h"
#include "stream/Source.h"
#include "stream/Summary.h"

namespace qlsn::tool {

// A data source asked for with --source, with its text for messages.
struct SourceRef {
  uint32_t channel = 0;
  uint32_t source = 0;
  std::string text;
};

// What the core is asked to do: which data sources (empty: all of them),
// the source's setup (its selection is filled in by the core), the limits.
struct StreamPlan {
  std::vector<SourceRef> sources;
  StreamSetup setup;
  uint64_t frames = 0;    // stop after this many frames; 0: no limit
  double seconds = 0;     // stop after this many seconds; 0: no limit
  bool progress = false;  // a progress line on stderr
};

// The core's view of time and of the user's wish to stop, which tests
// replace: a clock that a scripted source moves on, and a count of
// interrupts.
struct CoreHooks {
  std::function<std::chrono::steady_clock::time_point()> now;  // default: the steady clock
  std::function<int()> interrupts;                              // default: Signals::count()
};

class StreamCore {
 public:
  StreamCore(StreamSource &source, StreamPlan plan, const CommonOptions &common, CoreHooks hooks = {});
  ~StreamCore();
  StreamCore(const StreamCore &) = delete;
  StreamCore &operator=(const StreamCore &) = delete;

  // Selects the data sources, sets the source up and describes the stream,
  // with the command line and the start time; nothing flows yet. Throws
  // Failure (UsageError when the buffers would take too much memory).
  const StreamDescription &prepare();

  // Streams into `sinks` (at least one; the first one's output is the
  // summary's) from begin() to close(), then closes the source. A failure
  // of the source or a sink ends the stream and is returned, not thrown;
  // what cannot be returned (the source's start or close failing) is
  // thrown as Failure.
  StreamOutcome run(const std::vector<StreamSink *> &sinks);

 private:
  class Run;
  StreamSource &source_;
  StreamPlan plan_;
  const CommonOptions &common_;
  CoreHooks hooks_;
  StreamDescription description_;
  uint32_t stallMs_ = 0;
  bool prepared_ = false;
};

}  // namespace qlsn::tool
