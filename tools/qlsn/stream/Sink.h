// Where a stream goes. The stream core hands every sink the same calls, in
// the order of the sinks:
//
//   begin()      once, before the first block
//   write()      every block up to the frame limit, in order, while the
//                block's memory is valid (a sink keeps nothing of it)
//   event()      device and error events as they are taken
//   gapEstimated()  the final estimate of a gap's lost frames, after its row
//   flush()      now and then (about every 200 ms) while streaming
//   close()      once at the end, also after Ctrl-C, a lost device or a
//                failure of another sink
//
// A sink reports a failure by throwing Failure (OutputClosed when the reader
// of a pipe has gone); the core stops on the first one and reports it once.
// Every call comes from the thread that runs the stream core, which is also
// the thread that takes the device's buffers: a sink that cannot keep up
// must either slow the stream down on purpose (a file) or drop and count
// (a live view), never wait on someone else. A sink is made from the
// stream's description (stream/Stream.h) and keeps its own copy of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stream/Stream.h"

namespace qlsn::tool {

// What the summary says about a sink's output.
struct SinkInfo {
  std::string output;  // "standard output", or the file's path
  std::string format;  // "csv", "raw", "hdf5"
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;

  virtual SinkInfo info() const = 0;

  // Anything that comes before the first frame (a CSV header).
  virtual void begin() = 0;

  // The first `row.frames` frames of `block`, at `row.firstFrame` in the
  // output (a row with no frames is still a block of the buffer table).
  virtual void write(const Block &block, const BufferRow &row) = 0;

  // A device or error event of the stream; ignored unless a sink shows it.
  virtual void event(const StreamEvent &) {}

  // The final estimate of the frames lost at gap `gap` (the gaps counted
  // from 0 in the order of the rows with gapBefore set; -1: no estimate).
  // It comes after the gap's row, at the latest before close(); a sink that
  // shows the estimate with the row may hold the row back until then.
  virtual void gapEstimated(size_t /*gap*/, int64_t /*frames*/) {}

  // What was written becomes visible to readers of the output.
  virtual void flush() = 0;

  // Finishes the output; a stream stopped by Ctrl-C or a lost device is
  // closed the same way and is complete up to its last block.
  virtual void close(const Ending &ending) = 0;

  // Frames known to have reached the output for good, where the sink keeps
  // count; unset: the core knows only the frames it handed over.
  virtual std::optional<uint64_t> committedFrames() const { return std::nullopt; }
};

}  // namespace qlsn::tool
