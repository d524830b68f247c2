// CSV and raw output, and the buffer table beside them.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "TextFormat.h"
#include "Writers.h"

namespace qlsn::tool {

namespace {

// How the rows of a CSV file are written: a writer per element chosen once
// from its delivery type, and whole rows with the value text inline when all
// elements share one type (the common case), so that no call or switch is
// made per value.
class RowFormat {
 public:
  // Where one element's values are: value f at base + f * stride.
  struct Column {
    const uint8_t *base = nullptr;
    size_t stride = 0;
  };

  RowFormat(const Recording &r, bool index) : index_(index) {
    rowMax_ = index ? 21 : 0;  // 20 digits and a comma
    for (const Element &e : r.elements) {
      writers_.push_back(pick(e.info.delivery).first);
      rowMax_ += text::kMaxValueText + 1;
    }
    rowMax_ += 1;  // the end of a row with no element
    if (!r.elements.empty()) {
      const int32_t code = r.elements.front().info.delivery;
      bool same = true;
      for (const Element &e : r.elements) same = same && e.info.delivery == code;
      if (same) uniform_ = pick(code).second;
    }
  }

  // Bytes one row may take at most.
  size_t rowMax() const { return rowMax_; }

  // Rows [f, f + n) at p; `frame` is the index of row f in the file and is
  // advanced past the rows. Returns the end of the text.
  char *rows(char *p, const Column *columns, size_t f, size_t n, uint64_t &frame) const {
    uint64_t *index = index_ ? &frame : nullptr;
    if (uniform_) return uniform_(p, columns, writers_.size(), f, n, index);
    for (size_t end = f + n; f < end; ++f) {
      if (index) {
        p = text::writeUInt64(p, (*index)++);
        *p++ = ',';
      }
      for (size_t i = 0; i < writers_.size(); ++i) {
        p = writers_[i](p, columns[i].base + f * columns[i].stride);
        *p++ = ',';
      }
      // The last comma becomes the end of the row; a frame with no element
      // at all is still a row, after its index if there is one.
      if (writers_.empty()) *p++ = '\n';
      else p[-1] = '\n';
    }
    return p;
  }

  // The rows of frames [0, frames) appended to `text` (used bytes of it
  // `used`, grown as needed; `room` is called first whenever the next rows
  // might not fit and may empty the text).
  template <typename Room>
  void append(std::vector<char> &text, size_t &used, const Column *columns, size_t frames, uint64_t frame,
              Room &&room) const {
    size_t f = 0;
    while (f < frames) {
      size_t fit = (text.size() - used) / rowMax_;
      if (fit == 0) {
        room();
        if (text.size() - used < rowMax_) text.resize(std::max(2 * text.size(), used + 64 * rowMax_));
        fit = (text.size() - used) / rowMax_;
      }
      const size_t n = std::min(fit, frames - f);
      char *end = rows(text.data() + used, columns, f, n, frame);
      used = static_cast<size_t>(end - text.data());
      f += n;
    }
  }

 private:
  using ValueWriter = char *(*)(char *, const uint8_t *);
  using RowsWriter = char *(*)(char *, const Column *, size_t, size_t, size_t, uint64_t *);

  template <int32_t Code>
  static char *uniformRows(char *p, const Column *columns, size_t count, size_t f, size_t n, uint64_t *index) {
    for (size_t end = f + n; f < end; ++f) {
      if (index) {
        p = text::writeUInt64(p, (*index)++);
        *p++ = ',';
      }
      for (size_t i = 0; i < count; ++i) {
        p = text::writeValue<Code>(p, columns[i].base + f * columns[i].stride);
        *p++ = ',';
      }
      p[-1] = '\n';
    }
    return p;
  }

  static char *writeNothing(char *p, const uint8_t *) { return p; }

  // The writers of a delivery type: one value, and whole rows of it.
  static std::pair<ValueWriter, RowsWriter> pick(int32_t code) {
    switch (code) {
#define QLSN_CSV_TYPE(c) \
  case c: return {&text::writeValue<c>, &uniformRows<c>};
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT8)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT8)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT16)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT16)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT32)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT32)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT48)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT48)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT64)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT64)
      QLSN_CSV_TYPE(QL_SN_DTYPE_FLOAT32)
      QLSN_CSV_TYPE(QL_SN_DTYPE_FLOAT64)
#undef QLSN_CSV_TYPE
      // A type of no size is refused before streaming starts; its cell
      // would stay empty.
      default: return {&writeNothing, nullptr};
    }
  }

  bool index_;
  size_t rowMax_ = 1;
  std::vector<ValueWriter> writers_;
  RowsWriter uniform_ = nullptr;
};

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
class CsvPipeline {
 public:
  CsvPipeline(OutputFile &out, const RowFormat *format, const Recording &r, unsigned workers)
      : out_(out), format_(format), r_(r), slots_(workers + 3) {
    if (!format_) workers = 0;
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { formatLoop(); });
    threads_.emplace_back([this] { writeLoop(); });
  }

  ~CsvPipeline() { stop(); }

  // Copies the first `frames` frames of b; their text follows all earlier text.
  void submit(const QL_SN_DataBuffer &b, size_t frames, uint64_t firstFrame) {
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
  const Recording &r_;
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

// CSV: one row a frame, values in their delivery types; optionally a first
// column with the frame's index in the file, and "#" lines before the
// column names. With worker threads, buffers are formatted in parallel (see
// CsvPipeline); without, on the caller's thread into one large block that
// goes to the file whole.
class CsvSink final : public FrameSink {
 public:
  CsvSink(OutputFile &out, const Recording &r, bool index, bool header, unsigned workers)
      : out_(out), r_(r), index_(index), header_(header), format_(r, index), workers_(workers),
        columns_(r.elements.size()), block_(std::max<size_t>(kBlockSize, 4 * format_.rowMax())) {}

  void begin() override {
    std::string text;
    if (header_) {
      text += "# qlsn stream, " + printable(r_.commandLine) + "\n";
      text += "# locator " + printable(r_.locator) + "\n";
      text += "# library " + r_.library + "\n";
      text += "# protocol " + r_.protocol + "\n";
      text += "# start_time " + r_.startTime + "\n";
      text += "# mode " + r_.mode + "\n";
      if (r_.frameRate) {
        text += "# frame_rate ";
        appendFloat64(text, *r_.frameRate);
        text += "\n";
      }
      text += "# source identity type delivery dec.exp scale encoding\n";
      for (const auto &e : r_.elements) {
        const SourceInfo &s = e.info;
        text += "# " + s.name() + " " + std::to_string(s.identity[0]) + "," + std::to_string(s.identity[1]) + "," +
                std::to_string(s.identity[2]) + " " + typeText(s.type) + " " + typeText(s.delivery) + " " +
                std::to_string(s.decimalExponent) + " ";
        appendFloat64(text, s.scale);
        text += " " + std::to_string(s.encoding) + "\n";
      }
    }
    if (index_) text += "frame";
    for (size_t i = 0; i < r_.elements.size(); ++i) {
      if (i || index_) text += ',';
      text += r_.elements[i].info.name();
    }
    text += '\n';
    out_.write(text);
  }

  void write(const QL_SN_DataBuffer &b, const BufferRow &row) override {
    if (row.frames == 0) return;
    // Buffers of a size the slots can copy at small cost go to the pipeline.
    if (workers_ > 0 && size_t{row.frames} * r_.frameSize <= kMaxCopied) {
      if (!pipeline_) {
        pushBlock();
        pipeline_ = std::make_unique<CsvPipeline>(out_, &format_, r_, workers_);
      }
      pipeline_->submit(b, row.frames, row.firstFrame);
      return;
    }
    if (pipeline_) finishPipeline();
    const bool interleaved = (b.flags & QL_SN_BUFFER_INTERLEAVED) != 0;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Element &e = r_.elements[i];
      columns_[i].base = interleaved ? b.data[0] + e.offset : b.data[i];
      columns_[i].stride = interleaved ? r_.frameSize : e.size;
    }
    // Full blocks go out on the way; what is left waits for more rows.
    format_.append(block_, used_, columns_.data(), row.frames, row.firstFrame, [this] { pushBlock(); });
  }

  void flush() override {
    if (pipeline_) {
      pipeline_->requestFlush();
      return;
    }
    pushBlock();
    out_.flush();
  }

  void close(const Ending &) override {
    if (pipeline_) finishPipeline();
    pushBlock();
    out_.close();
  }

 private:
  // The text gathered so far goes to the file.
  void pushBlock() {
    if (used_ == 0) return;
    const size_t n = used_;
    used_ = 0;
    out_.write(block_.data(), n);
  }

  void finishPipeline() {
    auto p = std::move(pipeline_);
    p->finish();
  }

  static constexpr size_t kBlockSize = size_t{1} << 20;
  // The largest buffer (frames to write x frame size) copied for the pipeline.
  static constexpr size_t kMaxCopied = size_t{1} << 20;

  OutputFile &out_;
  const Recording &r_;
  bool index_, header_;
  RowFormat format_;
  unsigned workers_;
  std::vector<RowFormat::Column> columns_;
  std::vector<char> block_;
  size_t used_ = 0;
  std::unique_ptr<CsvPipeline> pipeline_;
};

// Raw: each frame's values little-endian in element order, the bytes an
// interleaved buffer holds, whichever layout the buffer has.
class RawSink final : public FrameSink {
 public:
  RawSink(OutputFile &out, const Recording &r, bool writerThread) : out_(out), r_(r), writerThread_(writerThread) {}

  void begin() override {}

  void write(const QL_SN_DataBuffer &b, const BufferRow &row) override {
    if (row.frames == 0) return;
    // Buffers of a size the slots can copy at small cost are written on the
    // pipeline's writer thread; larger ones here, after what it still holds.
    if (writerThread_ && size_t{row.frames} * r_.frameSize <= kMaxCopied) {
      if (!pipeline_) pipeline_ = std::make_unique<CsvPipeline>(out_, nullptr, r_, 0);
      pipeline_->submit(b, row.frames, row.firstFrame);
      return;
    }
    if (pipeline_) finishPipeline();
    if (b.flags & QL_SN_BUFFER_INTERLEAVED) {
      out_.write(b.data[0], size_t{row.frames} * r_.frameSize);
      return;
    }
    scratch_.resize(size_t{row.frames} * r_.frameSize);
    uint8_t *p = scratch_.data();
    for (size_t f = 0; f < row.frames; ++f)
      for (size_t i = 0; i < r_.elements.size(); ++i) {
        std::memcpy(p, valueAt(b, r_, f, i), r_.elements[i].size);
        p += r_.elements[i].size;
      }
    out_.write(scratch_.data(), scratch_.size());
  }

  void flush() override {
    if (pipeline_) pipeline_->requestFlush();
    else out_.flush();
  }
  void close(const Ending &) override {
    if (pipeline_) finishPipeline();
    out_.close();
  }

 private:
  void finishPipeline() {
    auto p = std::move(pipeline_);
    p->finish();
  }

  static constexpr size_t kMaxCopied = size_t{1} << 20;

  OutputFile &out_;
  const Recording &r_;
  bool writerThread_;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<CsvPipeline> pipeline_;
};

class BufferTableSink final : public FrameSink {
 public:
  BufferTableSink(std::unique_ptr<FrameSink> inner, std::unique_ptr<OutputFile> table)
      : inner_(std::move(inner)), table_(std::move(table)) {}

  void begin() override {
    table_->write(std::string_view("first_frame,frames,flags,flag_names,gap_before\n"));
    inner_->begin();
  }
  void write(const QL_SN_DataBuffer &b, const BufferRow &row) override {
    inner_->write(b, row);
    std::string line;
    appendUInt64(line, row.firstFrame);
    line += ',' + std::to_string(row.frames) + ',' + std::to_string(row.flags) + ',' + flagNames(row.flags) + ',' +
            std::to_string(row.gapBefore) + '\n';
    table_->write(line);
  }
  void flush() override {
    inner_->flush();
    table_->flush();
  }
  void close(const Ending &ending) override {
    inner_->close(ending);
    table_->close();
  }

 private:
  std::unique_ptr<FrameSink> inner_;
  std::unique_ptr<OutputFile> table_;
};

}  // namespace

std::string flagNames(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char *name;
  } kFlags[] = {
      {QL_SN_BUFFER_FIRST_FRAME, "first-frame"}, {QL_SN_BUFFER_STREAM_END, "stream-end"},
      {QL_SN_BUFFER_SEGMENT_END, "segment-end"}, {QL_SN_BUFFER_INTERLEAVED, "interleaved"},
      {QL_SN_BUFFER_DATA_LOST, "data-lost"},     {QL_SN_BUFFER_PACKED_INVALID, "packed-invalid"},
  };
  std::string out;
  for (const auto &f : kFlags)
    if (flags & f.bit) out += (out.empty() ? "" : " ") + std::string(f.name);
  return out;
}

std::unique_ptr<FrameSink> makeCsvSink(OutputFile &out, const Recording &recording, bool index, bool header,
                                       unsigned workers) {
  return std::make_unique<CsvSink>(out, recording, index, header, workers);
}

unsigned csvWorkers() {
  // The cores this process may run on, which taskset or a container limits.
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // The device's receive thread and the stream loop need a core each; the
  // writer thread mostly waits in the kernel. Formatting on the stream
  // loop's own thread is best when nothing is left for workers.
  if (cores < 4) return 0;
  return static_cast<unsigned>(std::min(cores - 2, 4));
}

std::unique_ptr<FrameSink> makeRawSink(OutputFile &out, const Recording &recording, bool writerThread) {
  return std::make_unique<RawSink>(out, recording, writerThread);
}

std::unique_ptr<FrameSink> withBufferTable(std::unique_ptr<FrameSink> inner, std::unique_ptr<OutputFile> table) {
  return std::make_unique<BufferTableSink>(std::move(inner), std::move(table));
}

}  // namespace qlsn::tool
