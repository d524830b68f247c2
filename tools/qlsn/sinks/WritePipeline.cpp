/*
 * Carries frames from the stream loop to the output file through a ring of slots. submit() fills a
 * slot, formatLoop() turns its values into CSV text if there is a format, and writeLoop(), on one
 * thread, writes slots in the order they were queued. The running counts submitted_, taken_ and
 * written_, modulo the slot count, pick each side's next slot, and a slot's state, changed under
 * mutex_, says whose turn it is. finish() must come before destruction for all frames to reach the
 * file.
 */
#include "sinks/WritePipeline.h"

#include <algorithm>
#include <cstring>

namespace qlsn::tool {

// With a format, at least one worker is needed, as only formatLoop() moves a slot on from Queued.
// Two workers get five slots.
WritePipeline::WritePipeline(OutputFile &out, const RowFormat *format, const StreamDescription &r, unsigned workers)
    : out_(out), format_(format), r_(r), slots_(workers + 3) {
  if (!format_) workers = 0;
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { formatLoop(); });
  threads_.emplace_back([this] { writeLoop(); });
}

WritePipeline::~WritePipeline() { stop(); }

// Must be called with mutex_ unlocked, since the handler locks it. Waiters are woken because after
// a failure their slot may not come free.
template <typename F>
void WritePipeline::run(F &&f) {
  try {
    f();
  } catch (...) {
    std::lock_guard lock(mutex_);
    error_ = std::current_exception();
    freed_.notify_all();
  }
}

void WritePipeline::submit(const Block &b, size_t frames, uint64_t firstFrame, const RowFormat::Times &times) {
  if (!filling_) {
    std::unique_lock lock(mutex_);
    // The ring's oldest slot: if it is not Free, all are in use and the stream loop waits for the
    // writer.
    Slot &s = slots_[submitted_ % slots_.size()];
    if (s.state != State::Free && !error_) {
      ++waiting_;
      freed_.wait(lock, [&] { return s.state == State::Free || error_; });
      --waiting_;
    }
    // After a failure nothing more is written: the frames are dropped.
    if (error_) {
      rethrow(lock);
      return;
    }
    // The slot is the stream loop's alone until it is queued.
    filling_ = &s;
    s.pieces.clear();
    s.dataUsed = 0;
  }
  Slot &s = *filling_;
  const bool interleaved = (b.flags & QL_SN_BUFFER_INTERLEAVED) != 0;
  // Kept as an offset, since the resize below may move the bytes.
  const size_t at = s.dataUsed;
  s.dataUsed += frames * r_.frameSize;
  // A slot's data only grows, so that its bytes are not cleared again and again.
  if (s.data.size() < s.dataUsed) s.data.resize(std::max(s.dataUsed, kSlotBytes + kSlotBytes / 2));
  uint8_t *p = s.data.data() + at;
  if (interleaved) {
    std::memcpy(p, b.data[0], frames * r_.frameSize);
  } else if (!format_) {
    for (size_t f = 0; f < frames; ++f)
      for (size_t i = 0; i < r_.elements.size(); ++i) {
        std::memcpy(p, b.data[i] + f * r_.elements[i].size, r_.elements[i].size);
        p += r_.elements[i].size;
      }
  } else {
    // Values stay grouped by element: 3 frames of sizes 2 and 4 give 6 bytes, then 12. format()
    // steps through them the same way.
    for (size_t i = 0; i < r_.elements.size(); ++i) {
      const size_t n = frames * r_.elements[i].size;
      std::memcpy(p, b.data[i], n);
      p += n;
    }
  }
  s.pieces.push_back({at, frames, firstFrame, interleaved, times});
  if (s.dataUsed >= kSlotBytes || s.pieces.size() >= kSlotBuffers) queueFilling();
}

void WritePipeline::requestFlush() {
  queueFilling();
  std::lock_guard lock(mutex_);
  flushWanted_ = true;
  formatted_.notify_all();
}

// The wait comes before stop() because workers leave on stopping_ even if slots are still queued.
void WritePipeline::finish() {
  queueFilling();
  {
    std::unique_lock lock(mutex_);
    ++waiting_;
    freed_.wait(lock, [&] { return written_ == submitted_ || error_; });
    --waiting_;
  }
  stop();
  std::unique_lock lock(mutex_);
  rethrow(lock);
}

void WritePipeline::queueFilling() {
  if (!filling_) return;
  filling_ = nullptr;
  std::lock_guard lock(mutex_);
  // Frames to write as they are need no worker.
  slots_[submitted_ % slots_.size()].state = format_ ? State::Queued : State::Formatted;
  ++submitted_;
  if (format_) queued_.notify_one();
  else formatted_.notify_one();
}

void WritePipeline::rethrow(std::unique_lock<std::mutex> &lock) {
  if (!error_ || thrown_) return;
  thrown_ = true;
  // Copied under the lock, as a later failure on another thread may replace error_.
  const auto e = error_;
  lock.unlock();
  std::rethrow_exception(e);
}

void WritePipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    queued_.notify_all();
    formatted_.notify_all();
  }
  // Joined with mutex_ released, since the threads need it to see stopping_ and leave.
  for (auto &t : threads_) t.join();
  threads_.clear();
}

void WritePipeline::format(Slot &s) const {
  std::vector<RowFormat::Column> columns(r_.elements.size());
  s.used = 0;
  for (const Piece &piece : s.pieces) {
    const uint8_t *base = s.data.data() + piece.at;
    for (size_t i = 0; i < columns.size(); ++i) {
      const Element &e = r_.elements[i];
      columns[i] = piece.interleaved ? RowFormat::Column{base + e.offset, r_.frameSize}
                                     : RowFormat::Column{base, e.size};
      if (!piece.interleaved) base += piece.frames * e.size;
    }
    // The room callback does nothing, so the text grows until it holds the whole slot.
    format_->append(s.text, s.used, columns.data(), piece.frames, piece.firstFrame, [] {}, &piece.times);
  }
}

void WritePipeline::formatLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || slots_[taken_ % slots_.size()].state == State::Queued; });
    if (stopping_) return;
    Slot &s = slots_[taken_ % slots_.size()];
    ++taken_;
    s.state = State::Formatting;
    lock.unlock();
    run([&] { format(s); });
    lock.lock();
    // Set even after a failure, so that the writer can pass this slot. Slots may finish out of
    // order; the writer still waits for its next one.
    s.state = State::Formatted;
    formatted_.notify_one();
  }
}

void WritePipeline::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Slot &s = slots_[written_ % slots_.size()];
    // A flush waits until every slot queued before it is written.
    const auto flushNow = [&] { return flushWanted_ && written_ == submitted_; };
    formatted_.wait(lock, [&] { return stopping_ || s.state == State::Formatted || flushNow(); });
    if (s.state != State::Formatted) {
      if (stopping_) return;
      // All is written: it becomes visible to readers of the file.
      flushWanted_ = false;
      if (!error_) {
        lock.unlock();
        run([&] { out_.flush(); });
        lock.lock();
      }
      continue;
    }
    // After a failure slots are freed unwritten, so written_ still catches up with submitted_.
    if (!error_) {
      lock.unlock();
      // Large text goes to the file in one call, not through its buffer.
      if (format_) run([&] { out_.write(s.text.data(), s.used, s.used >= kSlotBytes / 4); });
      else run([&] { out_.write(s.data.data(), s.dataUsed, s.dataUsed >= kSlotBytes / 4); });
      lock.lock();
    }
    s.state = State::Free;
    ++written_;
    if (waiting_) freed_.notify_all();
  }
}

}  // namespace qlsn::tool
