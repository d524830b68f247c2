// The writing of CSV and raw sinks on threads of their own, so that the
// stream core's thread only copies each block.
#pragma once

#include <condition_variable>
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
// kSlotBytes or kSlotBuffers) before a worker takes it, which keeps the
// hand-overs between threads few. A full ring makes submit() wait, so memory stays bounded and a
// slow output slows the stream loop as a direct write would. A failure to
// write is kept and thrown from the next call on the stream loop's thread;
// the text after it is dropped. Without a row format the pipeline writes the
// frames themselves, interleaved, on its writer thread (raw files): the
// stream loop then only copies while the file takes the earlier frames.
class WritePipeline {
 public:
  // Formats with `format` on `workers` threads (no format: writes the
  // frames as they are); `out`, `format` and `r` outlive the pipeline.
  WritePipeline(OutputFile &out, const RowFormat *format, const StreamDescription &r, unsigned workers);
  ~WritePipeline();

  // Copies the first `frames` frames of b; their text follows all earlier text.
  // With a time column, `times` gives the rows' times.
  void submit(const Block &b, size_t frames, uint64_t firstFrame, const RowFormat::Times &times = {});

  // What was submitted reaches the file soon, without waiting for it here.
  void requestFlush();

  // Waits until everything submitted is written, then stops the threads;
  // throws the failure of a write, if one came.
  void finish();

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
    RowFormat::Times times;
  };
  struct Slot {
    State state = State::Free;
    std::vector<uint8_t> data;
    size_t dataUsed = 0;
    std::vector<Piece> pieces;
    std::vector<char> text;
    size_t used = 0;
  };

  void queueFilling();
  void rethrow(std::unique_lock<std::mutex> &lock);
  void stop();
  void format(Slot &s) const;
  void formatLoop();
  void writeLoop();
  // Runs f; a failure of it is kept for the stream loop's thread.
  template <typename F>
  void run(F &&f);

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
