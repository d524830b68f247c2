// A recording replayed as a device. buildReplayProfile checks what a
// recording says (RecordingInfo, Recording.h) and makes the device model of
// it: the recorded channels and sources with their names, identities, data
// types, exponents and encodings, the recorded frame rate and protocol
// version. A Session of that profile streams the recorded frames instead of
// signals (ReplayStream), paced at the recorded rate times the speed or as
// fast as the host takes them, from the start again with `loop`; where the
// recording lost frames it lets the time of the lost frames pass and sends
// the device event QL_SN_DEVICE_EVENT_FRAMES_LOST before the next frame.
//
// A source that the recording holds no values of but whose channel and index
// lie below a recorded one (a recording of 0:2 alone) is part of the model,
// so that the recorded ones keep their indices, with the name
// "(not recorded)"; a stream that selects it is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Recording.h"
#include "Signals.h"

namespace qlsn::devsim {

struct ReplaySettings {
  double speed = 1.0;  // the recorded frame rate times this
  bool paced = true;   // false: as fast as the host takes the frames
  bool loop = false;   // at the end, from the first frame again
};

// Shared by every session of a replay profile; never changed once built.
struct ReplaySource {
  RecordingInfo info;
  ReplaySettings settings;
  // For each channel and source of the model, the index of the source in
  // info.sources, or -1 where it was not recorded.
  std::vector<std::vector<int32_t>> recorded;
};

inline constexpr const char *kNotRecordedName = "(not recorded)";

// Makes `p` the device of the recording; false with the reason in `err`
// when the recording describes nothing the simulator can serve.
bool buildReplayProfile(RecordingInfo info, const ReplaySettings &settings, Profile &p, std::string &err);

// "2", "0.5", "max": a replay speed (max: unpaced); false for anything else.
bool parseReplaySpeed(const std::string &text, ReplaySettings &settings);

// The recorded frames of one stream, handed out packet by packet. Frames are
// read from the recording in blocks ahead of the packets.
class ReplayStream {
 public:
  struct Element {
    uint32_t recorded = 0;  // index in info.sources
    uint32_t wireSize = 0;
    bool packed16 = false;  // sent as its low 16 bits in packed frames
  };

  // A stream of `elements` from frame `first` of the recording on, in
  // packets of at most `packetFrames` frames.
  ReplayStream(std::shared_ptr<const ReplaySource> source, std::vector<Element> elements, uint64_t first,
               uint32_t packetFrames);

  // Whether the reader could be set up; error() says why not.
  bool ok() const { return reader_ != nullptr && error_.empty(); }
  const std::string &error() const { return error_; }

  // No frame is left to send: the recording ended (without loop), or reading
  // it failed (error() is then set).
  bool ended();

  // The frames lost before the next frame, when the recording lost frames
  // there and this has not been asked yet: their estimated count (-1 when
  // unknown). The caller sends the device event and a full frame next.
  bool takeGap(int64_t &frames);

  // The next frame cannot follow the last one in a packed-frames packet: it
  // is the first after a gap or after the end of a loop, or a 16-bit packed
  // value would not extend to it.
  bool needsFullFrame();

  // How many of the next `wanted` frames one packet may carry: up to the
  // next gap or the end of the recording, and, in packed form, up to a frame
  // that needsFullFrame; at least 1. 0 when reading the recording failed
  // (error() says why). The frames counted are read and ready for writing.
  uint64_t packetFrames(uint64_t wanted, bool packed);

  // Writes the next frame as a full frame (every element's full value), or
  // the next `count` frames in packed form, `stride` bytes apart: frames
  // packetFrames counted.
  void writeFull(uint8_t *to);
  void writePacked(uint8_t *to, size_t stride, uint64_t count);

  // Estimated frames lost at the gaps passed so far, for the pacing.
  uint64_t skipped() const { return skipped_; }

 private:
  // Makes frames [position_, position_ + count) readable in the block;
  // false when the file failed.
  bool ensure(uint64_t count);
  const uint8_t *row(uint64_t position) const { return block_.data() + (position - blockFirst_) * rowSize_; }
  bool extends(const Element &e, const uint8_t *from, const uint8_t *to) const;
  void advance(uint64_t count);

  std::shared_ptr<const ReplaySource> source_;
  std::vector<Element> elements_;
  std::unique_ptr<FrameReader> reader_;
  std::string error_;
  uint64_t frames_ = 0;
  uint32_t rowSize_ = 0;
  uint64_t position_ = 0;   // the next frame to send
  bool full_ = true;        // the next frame must be a full frame
  bool anyPacked_ = false;
  bool wholeRows_ = false;  // a packed frame is a recorded row byte for byte
  std::vector<uint8_t> block_;
  uint64_t blockFirst_ = 0;
  uint64_t blockCount_ = 0;
  uint64_t blockRows_ = 0;  // rows the block holds at most
  std::vector<uint8_t> last_;  // the last frame sent, one row
  size_t nextGap_ = 0;         // first gap not passed yet
  bool gapTaken_ = false;      // the gap at position_ was announced
  uint64_t skipped_ = 0;
};

}  // namespace qlsn::devsim
