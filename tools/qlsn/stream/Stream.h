// What flows through a qlsn stream, from a source through the stream core
// to the sinks: the description of the stream, its blocks of frames, its
// events, and how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuelvorSN.h"
#include "device/SourceInfo.h"

namespace qlsn::tool {

// One streamed data source: its description and its place in the frames of
// a block (its delivery type's size, its offset in an interleaved frame).
struct Element {
  SourceInfo info;
  uint32_t size = 0;
  uint32_t offset = 0;
};

// What a stream says about itself before its first frame: the CSV header
// lines, the HDF5 file's attributes and element table.
struct StreamDescription {
  std::string locator;
  // The device's own name and serial number, empty where unknown.
  std::string deviceName;
  std::string serial;
  std::string library;    // QL_SN_GetFullVersionString
  std::string protocol;   // "1.2.0.0"
  std::string startTime;  // UTC, ISO 8601, when the stream core was ready to start
  std::string commandLine;
  std::string mode;                 // "continuous", "full-frames", "segmented"
  std::optional<double> frameRate;  // when the device reports one
  bool interleaved = true;          // the layout blocks are asked for
  uint32_t framesPerBuffer = 0;     // frames one block holds at most; 0: not known
  std::optional<uint32_t> framesPerPacket;  // the device's, when it reports them
  std::vector<Element> elements;    // in frame order
  uint32_t frameSize = 0;           // bytes of one frame in an interleaved block
};

// A moment on the host: the wall clock (UTC) and the monotonic clock, read
// together.
struct HostTime {
  std::chrono::system_clock::time_point utc{};
  std::chrono::steady_clock::time_point monotonic{};
  static HostTime now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

// One block of frames as a source hands it over, in the library's buffer
// layout: with QL_SN_BUFFER_INTERLEAVED in `flags`, data[0] holds `frames`
// whole frames of the description's frame size; otherwise data[i] holds
// element i's `frames` values, each of its size. The memory stays valid
// until the block is given back to its source.
struct Block {
  uint32_t id = 0;  // the source's name for it (the library's buffer id)
  const uint8_t *const *data = nullptr;
  uint32_t elements = 0;
  uint32_t frames = 0;
  uint32_t flags = 0;       // QL_SN_BUFFER_...
  uint64_t firstFrame = 0;  // index of its first frame among the frames the stream delivered
  // Frames were lost right before the first one (the library flags the
  // first buffer it hands over after dropping frames DataLost, and only
  // that one).
  bool lostBefore = false;
  HostTime taken;  // when the source took the buffer-ready event

  bool interleaved() const { return (flags & QL_SN_BUFFER_INTERLEAVED) != 0; }
};

// Where the stream core puts a block in the output: its first frame's
// index in the output, the frames of it to write (the first ones; fewer
// than the block's at the frame limit), the block's flags, and whether
// frames were dropped before it. The HDF5 file's buffer table stores these
// rows as they are.
//
// Beside them, when its buffer-ready event was taken, and for a block after
// a gap the frames lost there as estimated so far from the host's time and
// the frame rate (GapClock; -1: no estimate can be made, 0 for a block
// after no gap). The estimate may still shrink until the core hands the
// sinks the final one (StreamSink::gapEstimated).
struct BufferRow {
  uint64_t firstFrame = 0;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint8_t gapBefore = 0;
  HostTime taken;
  int64_t gapFrames = 0;
};

// Seconds since 1970 (UTC) and of the host's monotonic clock (the one
// Python's time.monotonic() reads), as the outputs give times.
inline double utcSeconds(const HostTime &t) {
  return std::chrono::duration<double>(t.utc.time_since_epoch()).count();
}
inline double monotonicSeconds(const HostTime &t) {
  return std::chrono::duration<double>(t.monotonic.time_since_epoch()).count();
}

// A device event or an error event of the stream, as the core hands it to
// its sinks.
struct StreamEvent {
  enum class Kind { Device, Error };
  Kind kind = Kind::Device;
  uint32_t code = 0;       // Device: the event type; Error: the result code
  int32_t parameter = 0;   // Device: the event's parameter
  HostTime taken;
};

// How the stream ended, for the sinks' closing (HDF5's closing attributes).
struct Ending {
  std::string stopped;  // the summary's "stopped" text
  std::string endTime;  // UTC, ISO 8601
  uint64_t frames = 0;  // frames written
  uint64_t gaps = 0;    // blocks with frames dropped before them
};

// Points at element i's value of frame f of block b, whichever its layout.
inline const uint8_t *valueAt(const Block &b, const StreamDescription &d, size_t frame, size_t i) {
  if (b.interleaved()) return b.data[0] + frame * d.frameSize + d.elements[i].offset;
  return b.data[i] + frame * d.elements[i].size;
}

}  // namespace qlsn::tool
