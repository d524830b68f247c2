// Raw files of qlsn stream.
#include <cstring>

#include "sinks/Sinks.h"
#include "sinks/WritePipeline.h"

namespace qlsn::tool {

namespace {

// Raw: each frame's values little-endian in element order, the bytes an
// interleaved buffer holds, whichever layout the buffer has.
class RawSink final : public StreamSink {
 public:
  RawSink(OutputFile &out, const StreamDescription &r, bool writerThread) : out_(out), r_(r), writerThread_(writerThread) {}

  SinkInfo info() const override { return {out_.name(), "raw"}; }

  void begin() override {}

  void write(const Block &b, const BufferRow &row) override {
    if (row.frames == 0) return;
    // Buffers of a size the slots can copy at small cost are written on the
    // pipeline's writer thread; larger ones here, after what it still holds.
    if (writerThread_ && size_t{row.frames} * r_.frameSize <= kMaxCopied) {
      if (!pipeline_) pipeline_ = std::make_unique<WritePipeline>(out_, nullptr, r_, 0);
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
  const StreamDescription r_;
  bool writerThread_;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<WritePipeline> pipeline_;
};

}  // namespace

std::unique_ptr<StreamSink> makeRawSink(OutputFile &out, const StreamDescription &description, bool writerThread) {
  return std::make_unique<RawSink>(out, description, writerThread);
}

}  // namespace qlsn::tool
