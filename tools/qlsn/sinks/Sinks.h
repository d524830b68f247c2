// The sinks of qlsn stream: CSV, raw and HDF5 files, and the buffer table
// beside a CSV or raw file. Each is a StreamSink (stream/Sink.h) made from
// the stream's description.
#pragma once

#include <memory>
#include <string>

#include "base/OutputFile.h"
#include "stream/Sink.h"

namespace qlsn::tool {

// A CSV sink formats on `workers` threads of its own (0: on the caller's),
// writing the text strictly in block order; csvWorkers() is the default.
// With `index`, a first column with the frame's index in the file; with
// `header`, "#" lines describing the stream before the column names; with
// `time`, a column 'time' (after the index): each frame's UTC time in
// seconds since 1970, from its buffer's event time and the frame rate.
// `out` outlives the sink.
std::unique_ptr<StreamSink> makeCsvSink(OutputFile &out, const StreamDescription &description, bool index,
                                        bool header, unsigned workers, bool time = false);
unsigned csvWorkers();

// A raw sink writes each frame's values little-endian in element order, on
// a thread of its own with `writerThread` (as the CSV sink's pipeline does),
// else on the caller's. `out` outlives the sink.
std::unique_ptr<StreamSink> makeRawSink(OutputFile &out, const StreamDescription &description, bool writerThread);

// An HDF5 file at `path`, frames compressed with deflate level
// `compressLevel` (0: not compressed). Throws Failure.
std::unique_ptr<StreamSink> makeHdf5Sink(const std::string &path, const StreamDescription &description,
                                         int compressLevel);

// Writes the buffer table to `table` as CSV (first_frame, frames, flags,
// flag_names, gap_before, utc, monotonic, gap_frames_estimate) beside what
// `inner` writes.
std::unique_ptr<StreamSink> withBufferTable(std::unique_ptr<StreamSink> inner, std::unique_ptr<OutputFile> table);

// "first-frame interleaved data-lost": the names of a block's flags.
std::string flagNames(uint32_t flags);

}  // namespace qlsn::tool
