// The writing of CSV and raw sinks on threads of their own, so that the
// stream core's thread only copies each block.
#pragma once

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/OutputFile.h"
#include "sinks/RowFormat.h"
#include "stream/Stream.h"

namespace qlsn::tool {

// Formats buffers on worker threads and writes their text strictly in the
// order the buffers came, on a writer thread of its own. Buffers' frames are
// copied into one of a fixed ring of slots, so that the library's buffer is
// given back at once; a slot gathers the frames of several buffers (up to
// kSlotBytes or kSlotBuffers) before a worker takes it, which keeps the hand-overs between
// threads few. A full ring makes submit() wait, so memory stays bounded and a
// slow output slows the stream loop as a direct write would. A failure to
// write is kept and thrown from the next call on the stream loop's thread;
// the text after it is dropped. Without a row format the pipeline writes the
// frames themselves, interleaved, on its writer thread (raw files): the
// stream loop then only copies while the file takes the earlier frames.
class WritePipeline {
 public:
  WritePipeline(OutputFile &out, const RowFormat *format, const StreamDescription &r, unsigned workers)
      : out_(out), format_(format), r_(r), slots_(workers + 3) {
    if (!format_) workers = 0;
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { formatLoop(); });
    threads_.emplace_back([this] { writeLoop(); });
  }

  ~WritePipeline() { stop(); }

  // Copies the first `frames` frames of b; their text follows all earlier text.
  void submit(const Block &b, size_t frames, uint64_t firstFrame) {
    if (!filling_) {
      std::unique_lock lock(mutex_);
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
      for (size_t i = 0; i < r_.elements.size(); ++i) {
        const size_t n = frames * r_.elements[i].size;
        std::memcpy(p, b.data[i], n);
        p += n;
      }
    }
    s.pieces.push_back({at, frames, firstFrame, interleaved});
    if (s.dataUsed >= kSlotBytes || s.pieces.size() >= kSlotBuffers) queueFilling();
  }

  // What was submitted reaches the file soon, without waiting for it here.
  void requestFlush() {
    queueFilling();
    std::lock_guard lock(mutex_);
    flushWanted_ = true;
    formatted_.notify_all();
  }

  // Waits until everything submitted is written, then stops the threads;
  // throws the failure of a write, if one came.
  void finish() {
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

 private:
  // Data gathered in a slot before a worker takes it: this many bytes, or
  // this many buffers. The ring holds a few dozen buffers at most, so that
  // a stalled output still makes the library's pool run short soon, as it
  // would without the workers.
  static constexpr size_t kSlotBytes = size_t{256} << 10;
  static constexpr size_t kSlotBuffers = 8;

  enum class State { Free, Queued, Formatting, Formatted };
  // The frames of one buffer in a slot's data: interleaved frames, or one
  // element's values after the other's.
  struct Piece {
    size_t at, frames;
    uint64_t firstFrame;
    bool interleaved;
  };
  struct Slot {
    State state = State::Free;
    std::vector<uint8_t> data;
    size_t dataUsed = 0;
    std::vector<Piece> pieces;
    std::vector<char> text;
    size_t used = 0;
  };

  void queueFilling() {
    if (!filling_) return;
    filling_ = nullptr;
    std::lock_guard lock(mutex_);
    // Frames to write as they are need no worker.
    slots_[submitted_ % slots_.size()].state = format_ ? State::Queued : State::Formatted;
    ++submitted_;
    if (format_) queued_.notify_one();
    else formatted_.notify_one();
  }

  void rethrow(std::unique_lock<std::mutex> &lock) {
    if (!error_ || thrown_) return;
    thrown_ = true;
    const auto e = error_;
    lock.unlock();
    std::rethrow_exception(e);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      queued_.notify_all();
      formatted_.notify_all();
    }
    for (auto &t : threads_) t.join();
    threads_.clear();
  }

  void format(Slot &s) const {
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
      format_->append(s.text, s.used, columns.data(), piece.frames, piece.firstFrame, [] {});
    }
  }

  void formatLoop() {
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
      s.state = State::Formatted;
      formatted_.notify_one();
    }
  }

  void writeLoop() {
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

  template <typename F>
  void run(F &&f) {
    try {
      f();
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      freed_.notify_all();
    }
  }

  OutputFile &out_;
  const RowFormat *format_;  // null: the frames are written as they are
  const StreamDescription &r_;
  std::mutex mutex_;
  std::condition_variable queued_, formatted_, freed_;
  std::vector<Slot> slots_;
  Slot *filling_ = nullptr;  // the stream loop's, not yet queued
  uint64_t submitted_ = 0, taken_ = 0, written_ = 0;
  int waiting_ = 0;  // the stream loop waits for a slot to be written
  bool flushWanted_ = false, stopping_ = false, thrown_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

}  // namespace qlsn::tool
