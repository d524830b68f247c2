// A recording served as a device (a replay): what was recorded, as the
// simulator needs it to build a device model and to stream the recorded
// frames again. Free of any file format: a reader of one format (the HDF5
// files of qlsn, Hdf5Recording.cpp) fills a RecordingInfo, and
// buildReplayProfile (Replay.h) checks it and turns it into a Profile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qlsn::devsim {

// One recorded data source, as the recording's element table gives it.
struct RecordedSource {
  uint32_t channel = 0;
  uint32_t source = 0;
  std::string channelName;  // empty where the recording names none
  std::string sourceName;
  std::array<int32_t, 3> identity{0, 0, 0};
  int32_t type = 0;      // data type on the wire
  int32_t delivery = 0;  // data type of the recorded values
  int32_t decimalExponent = 0;
  int32_t binaryExponent = 0;
  int32_t encoding = 0;
  // Where its value lies in a row as FrameReader::read hands rows out, and
  // how many bytes it takes there: the delivery type's size, 8 for a 48-bit
  // integer, which the recording holds widened to 64 bits.
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Frames lost while recording, before the frame at `position` (its index
// among the recorded frames): `frames` as the recording estimated them from
// time and frame rate, or -1 where it could not.
struct RecordedGap {
  uint64_t position = 0;
  int64_t frames = -1;
};

// Reads recorded frames. One reader serves one stream; it is used by one
// thread at a time.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  // Frames [first, first + count) into `to`, one row of rowSize bytes each
  // (RecordingInfo). False with a reason in `err` when the file fails.
  virtual bool read(uint64_t first, uint64_t count, uint8_t *to, std::string &err) = 0;
};

// The recorded frames, shared by every connection that replays them.
class RecordedFrames {
 public:
  virtual ~RecordedFrames() = default;
  // A reader of its own for one stream; nullptr with a reason in `err`.
  virtual std::unique_ptr<FrameReader> reader(std::string &err) const = 0;
};

// Everything a recording says about the device and its stream.
struct RecordingInfo {
  std::string path;
  std::string locator;      // the device it was recorded from
  std::string description;  // the device's own description, where recorded
  std::string serial;
  std::string protocol;     // "1.2.0.0"
  std::optional<double> frameRate;
  std::optional<uint32_t> framesPerPacket;  // the device's, where recorded
  uint32_t largestBuffer = 0;               // frames of the largest recorded buffer
  uint64_t frames = 0;
  uint32_t rowSize = 0;
  std::vector<RecordedSource> sources;  // in frame order
  std::vector<RecordedGap> gaps;        // by position
  std::shared_ptr<const RecordedFrames> data;
};

}  // namespace qlsn::devsim
