// The length of a gap, estimated from the host's clock and the device's
// frame rate.
//
// A block's time is when its buffer-ready event was taken: about when the
// buffer filled while the program was waiting for it, later when the
// program was behind. So every block bounds the frames the device can have
// produced by then, (time - start) x rate, where `start` is the time of the
// stream's frame 0: the earliest that one of the last blocks before a gap
// implies (the program cannot have been behind for more blocks than there
// are buffers; looking no further back keeps a small difference between the
// device's clock and the host's from adding up). The frames lost at a gap
// are at most that bound less the frames delivered; the blocks of the next
// second after the gap tighten it (a device held up by the loss catches up
// in a burst, which the first block after the gap cannot tell from frames
// lost). Python's quelvorsn.Stream estimates gaps the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace qlsn::tool {

class GapClock {
 public:
  // Seconds after a gap's block during which later blocks refine its estimate.
  static constexpr double kRefineSeconds = 1.0;

  // `rate`: the device's frame rate, if it reports one; `window`: the
  // blocks before a gap that bound the start (one more than the buffers, so
  // that one of them was taken on time however far behind the program was).
  GapClock(std::optional<double> rate, size_t window);

  // Counts a block of `frames` frames taken at `monotonic` (seconds of the
  // host's monotonic clock); `lost`: frames were lost right before it. A
  // block that follows a gap opens a new one, whose index in estimates() it
  // returns.
  std::optional<size_t> add(uint64_t frames, double monotonic, bool lost);

  // The estimated frames lost at each gap, -1 where none can be made (no
  // frame rate, or a gap before the first block). An estimate may still
  // shrink while it is not final.
  const std::vector<int64_t> &estimates() const { return estimates_; }
  bool final(size_t gap) const { return gap < finalCount_; }

  // Gaps whose estimates became final since the last call, in order.
  std::vector<size_t> takeFinal();

  // The stream ended: every estimate is final.
  void finish();

 private:
  struct Segment {
    double lost = 0;    // frames lost since the stream began, up to this segment (estimated)
    double before = 0;  // the same up to the segment before
    std::optional<double> start;  // monotonic time of frame 0 as the blocks before the gap imply
    double until = 0;   // blocks up to this time refine the estimate
    std::optional<size_t> gap;
  };
  struct Recent {
    double monotonic;
    uint64_t delivered;
    std::shared_ptr<Segment> segment;
  };

  void settle(double monotonic);

  std::optional<double> rate_;
  size_t window_;
  uint64_t delivered_ = 0;
  std::shared_ptr<Segment> segment_;
  std::deque<Recent> recent_;
  std::vector<int64_t> estimates_;
  size_t finalCount_ = 0;   // estimates_[0, finalCount_) are final
  size_t reported_ = 0;     // final ones handed out by takeFinal
};

}  // namespace qlsn::tool
