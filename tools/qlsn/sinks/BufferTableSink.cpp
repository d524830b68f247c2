// The buffer table beside a CSV or raw file of qlsn stream.
#include "base/Text.h"
#include "sinks/Sinks.h"

namespace qlsn::tool {

namespace {

class BufferTableSink final : public StreamSink {
 public:
  BufferTableSink(std::unique_ptr<StreamSink> inner, std::unique_ptr<OutputFile> table)
      : inner_(std::move(inner)), table_(std::move(table)) {}

  SinkInfo info() const override { return inner_->info(); }

  void begin() override {
    table_->write(std::string_view("first_frame,frames,flags,flag_names,gap_before\n"));
    inner_->begin();
  }
  void write(const Block &b, const BufferRow &row) override {
    inner_->write(b, row);
    std::string line;
    appendUInt64(line, row.firstFrame);
    line += ',' + std::to_string(row.frames) + ',' + std::to_string(row.flags) + ',' + flagNames(row.flags) + ',' +
            std::to_string(row.gapBefore) + '\n';
    table_->write(line);
  }
  void event(const StreamEvent &event) override { inner_->event(event); }
  void flush() override {
    inner_->flush();
    table_->flush();
  }
  void close(const Ending &ending) override {
    inner_->close(ending);
    table_->close();
  }
  std::optional<uint64_t> committedFrames() const override { return inner_->committedFrames(); }

 private:
  std::unique_ptr<StreamSink> inner_;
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
