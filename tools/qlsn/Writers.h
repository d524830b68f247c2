// The output formats of qlsn stream: CSV, raw and HDF5, and the buffer
// table beside a CSV or raw file. Each is a FrameSink, which the stream loop
// hands every buffer it takes, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common.h"
#include "Output.h"
#include "QuelvorSN.h"

namespace qlsn::tool {

// One streamed data source: its description and its place in the frames of
// the library's buffers (its delivery type's size, its offset in an
// interleaved frame).
struct Element {
  SourceInfo info;
  uint32_t size = 0;
  uint32_t offset = 0;
};

// What a recording says about itself: the CSV header lines, the HDF5 file's
// attributes and element table.
struct Recording {
  std::string locator;
  std::string library;   // QL_SN_GetFullVersionString
  std::string protocol;  // "1.2.0.0"
  std::string startTime;  // UTC, ISO 8601, when streaming was switched on
  std::string commandLine;
  std::string mode;                 // "continuous", "full-frames", "segmented"
  std::optional<double> frameRate;  // when the device reports one
  std::vector<Element> elements;    // in frame order
  uint32_t frameSize = 0;           // bytes of one frame in the buffers
};

// One row of the buffer table: where the buffer's frames are in the output,
// the buffer's flags (QL_SN_BUFFER_...), and whether frames were dropped
// before it: the library flags DataLost on the first buffer handed over
// after frames were dropped, and only then.
struct BufferRow {
  uint64_t firstFrame = 0;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint8_t gapBefore = 0;
};

// How the recording ended, for HDF5's closing attributes.
struct Ending {
  std::string stopped;   // the summary's "stopped" text
  std::string endTime;   // UTC, ISO 8601
  uint64_t frames = 0;
  uint64_t gaps = 0;  // buffers with frames dropped before them
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Anything that comes before the first frame (a CSV header).
  virtual void begin() = 0;
  // The first `row.frames` frames of buffer `b` (a row with no frames is
  // still a buffer of the table).
  virtual void write(const QL_SN_DataBuffer &b, const BufferRow &row) = 0;
  // Called now and then while streaming: what was written becomes visible
  // to readers of the file.
  virtual void flush() = 0;
  // Finishes the file; a recording that was stopped by Ctrl-C or a lost
  // device is closed the same way and is complete up to its last buffer.
  virtual void close(const Ending &ending) = 0;
};

// A CSV sink formats on `workers` threads of its own (0: on the caller's),
// writing the text strictly in buffer order; csvWorkers() is the default.
std::unique_ptr<FrameSink> makeCsvSink(OutputFile &out, const Recording &recording, bool index, bool header,
                                       unsigned workers);
unsigned csvWorkers();
// A raw sink writes on a thread of its own with `writerThread` (as the CSV
// sink's pipeline does), else on the caller's.
std::unique_ptr<FrameSink> makeRawSink(OutputFile &out, const Recording &recording, bool writerThread);
std::unique_ptr<FrameSink> makeHdf5Sink(const std::string &path, const Recording &recording, int compressLevel);
// Writes the buffer table to `table` as CSV
// (first_frame,frames,flags,flag_names,gap_before) beside what `inner` writes.
std::unique_ptr<FrameSink> withBufferTable(std::unique_ptr<FrameSink> inner, std::unique_ptr<OutputFile> table);

// "first-frame interleaved data-lost": the names of a buffer's flags.
std::string flagNames(uint32_t flags);

// Points at element i's value of frame f in buffer b, whichever its layout.
inline const uint8_t *valueAt(const QL_SN_DataBuffer &b, const Recording &r, size_t frame, size_t i) {
  if (b.flags & QL_SN_BUFFER_INTERLEAVED) return b.data[0] + frame * r.frameSize + r.elements[i].offset;
  return b.data[i] + frame * r.elements[i].size;
}

}  // namespace qlsn::tool
