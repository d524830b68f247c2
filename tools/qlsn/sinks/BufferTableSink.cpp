// The buffer table beside a CSV or raw file of qlsn stream.
#include <cstdint>
#include <cstdio>
#include <deque>

#include "base/Text.h"
#include "sinks/Sinks.h"

namespace qlsn::tool {

namespace {

// Rows from the first gap whose estimate is not final yet are held back
// (about a second of them) and written once it is, so that each row shows
// the final estimate.
class BufferTableSink final : public StreamSink {
 public:
  BufferTableSink(std::unique_ptr<StreamSink> inner, std::unique_ptr<OutputFile> table)
      : inner_(std::move(inner)), table_(std::move(table)) {}

  SinkInfo info() const override { return inner_->info(); }

  void begin() override {
    table_->write(std::string_view("first_frame,frames,flags,flag_names,gap_before,utc,monotonic,gap_frames_estimate\n"));
    inner_->begin();
  }
  void write(const Block &b, const BufferRow &row) override {
    inner_->write(b, row);
    held_.push_back(Held{row, row.gapBefore ? gaps_++ : kNoGap, !row.gapBefore});
    writeHeld();
  }
  void event(const StreamEvent &event) override { inner_->event(event); }
  void gapEstimated(size_t gap, int64_t frames) override {
    inner_->gapEstimated(gap, frames);
    for (Held &h : held_) {
      if (h.gap != gap) continue;
      h.row.gapFrames = frames;
      h.final = true;
      break;
    }
    writeHeld();
  }
  void flush() override {
    inner_->flush();
    table_->flush();
  }
  void close(const Ending &ending) override {
    for (Held &h : held_) h.final = true;
    writeHeld();
    inner_->close(ending);
    table_->close();
  }
  std::optional<uint64_t> committedFrames() const override { return inner_->committedFrames(); }

 private:
  static constexpr size_t kNoGap = SIZE_MAX;
  struct Held {
    BufferRow row;
    size_t gap;  // its gap's number, or kNoGap
    bool final;  // its estimate is final (a row after no gap always)
  };

  // Writes the held rows up to the first whose estimate is not final.
  void writeHeld() {
    std::string lines;
    while (!held_.empty() && held_.front().final) {
      const BufferRow &row = held_.front().row;
      appendUInt64(lines, row.firstFrame);
      lines += ',' + std::to_string(row.frames) + ',' + std::to_string(row.flags) + ',' + flagNames(row.flags) + ',' +
               std::to_string(row.gapBefore) + ',';
      appendFixed6(lines, utcSeconds(row.taken));
      lines += ',';
      appendFixed6(lines, monotonicSeconds(row.taken));
      lines += ',' + std::to_string(row.gapFrames) + '\n';
      held_.pop_front();
    }
    if (!lines.empty()) table_->write(lines);
  }

  static void appendFixed6(std::string &out, double seconds) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    out += text;
  }

  std::unique_ptr<StreamSink> inner_;
  std::unique_ptr<OutputFile> table_;
  std::deque<Held> held_;
  size_t gaps_ = 0;  // gaps seen so far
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
  for (const auto &f : kFlags) {
    if (!(flags & f.bit)) continue;
    if (!out.empty()) out += ' ';
    out += f.name;
  }
  return out;
}

std::unique_ptr<StreamSink> withBufferTable(std::unique_ptr<StreamSink> inner, std::unique_ptr<OutputFile> table) {
  return std::make_unique<BufferTableSink>(std::move(inner), std::move(table));
}

}  // namespace qlsn::tool
