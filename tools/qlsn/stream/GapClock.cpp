/*
 * Keeps a running total of lost frames in segments, a new one for each gap, whose estimate is the
 * total less the one before. Blocks passed to add() soon after a gap can lower its total. The next
 * gap, settle() or finish() makes the estimate final for takeFinal().
 */
#include "stream/GapClock.h"

#include <algorithm>
#include <cmath>

namespace qlsn::tool {

GapClock::GapClock(std::optional<double> rate, size_t window)
    : rate_(rate && *rate > 0 ? rate : std::nullopt), window_(std::max<size_t>(1, window)),
      segment_(std::make_shared<Segment>()) {}

std::optional<size_t> GapClock::add(uint64_t frames, double monotonic, bool lost) {
  delivered_ += frames;
  const double delivered = static_cast<double>(delivered_);
  std::optional<size_t> opened;
  if (lost) {
    // Whatever came before is as good as it gets now.
    finalCount_ = estimates_.size();
    // A new object, since entries of recent_ still point at the old segment and need its total.
    auto next = std::make_shared<Segment>();
    next->before = segment_->lost;
    next->lost = segment_->lost;
    if (rate_ && !recent_.empty()) {
      double start = recent_.front().monotonic;
      bool first = true;
      for (const auto &r : recent_) {
        const double s = r.monotonic - (static_cast<double>(r.delivered) + r.segment->lost) / *rate_;
        start = first ? s : std::min(start, s);
        first = false;
      }
      next->start = start;
      // At 1000 frames/s, start 10.0 and no earlier loss, a block at 10.5 that brings delivered to
      // 300 gives 500 - 300 = 200 lost; one at 10.55 with 400 delivered lowers that to 150.
      next->lost = std::max(segment_->lost, (monotonic - start) * *rate_ - delivered);
    }
    next->until = monotonic + kRefineSeconds;
    next->gap = estimates_.size();
    estimates_.push_back(next->start ? std::llround(next->lost - next->before) : -1);
    segment_ = std::move(next);
    opened = segment_->gap;
  } else if (segment_->start && segment_->gap) {
    if (monotonic <= segment_->until) {
      const double bound = (monotonic - *segment_->start) * *rate_ - delivered;
      if (bound < segment_->lost) {
        segment_->lost = std::max(segment_->before, bound);
        estimates_[*segment_->gap] = std::llround(segment_->lost - segment_->before);
      }
    } else {
      settle(monotonic);
    }
  } else if (segment_->gap) {
    settle(monotonic);
  }
  if (rate_) {
    // Added after the gap is handled, so that start comes from earlier blocks alone.
    recent_.push_back(Recent{monotonic, delivered_, segment_});
    if (recent_.size() > window_) recent_.pop_front();
  }
  return opened;
}

void GapClock::settle(double monotonic) {
  if (monotonic > segment_->until) finalCount_ = estimates_.size();
}

std::vector<size_t> GapClock::takeFinal() {
  std::vector<size_t> out;
  for (; reported_ < finalCount_; ++reported_) out.push_back(reported_);
  return out;
}

// Settles a last gap that no block after its until has settled.
void GapClock::finish() { finalCount_ = estimates_.size(); }

}  // namespace qlsn::tool
