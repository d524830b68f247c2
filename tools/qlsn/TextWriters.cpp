// CSV and raw output, and the buffer table beside them.
#include <cstring>

#include "Writers.h"

namespace qlsn::tool {

namespace {

// CSV: one row a frame, values in their delivery types; optionally a first
// column with the frame's index in the file, and "#" lines before the
// column names.
class CsvSink final : public FrameSink {
 public:
  CsvSink(OutputFile &out, const Recording &r, bool index, bool header)
      : out_(out), r_(r), index_(index), header_(header) {}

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
    text_.clear();
    for (size_t f = 0; f < row.frames; ++f) {
      if (index_) {
        appendUInt64(text_, row.firstFrame + f);
        text_ += ',';
      }
      for (size_t i = 0; i < r_.elements.size(); ++i) {
        if (i) text_ += ',';
        appendValue(text_, valueAt(b, r_, f, i), r_.elements[i].info.delivery);
      }
      text_ += '\n';
      if (text_.size() >= (size_t{1} << 20)) {
        out_.write(text_);
        text_.clear();
      }
    }
    out_.write(text_);
  }

  void flush() override { out_.flush(); }
  void close(const Ending &) override { out_.close(); }

 private:
  OutputFile &out_;
  const Recording &r_;
  bool index_, header_;
  std::string text_;
};

// Raw: each frame's values little-endian in element order, the bytes an
// interleaved buffer holds, whichever layout the buffer has.
class RawSink final : public FrameSink {
 public:
  RawSink(OutputFile &out, const Recording &r) : out_(out), r_(r) {}

  void begin() override {}

  void write(const QL_SN_DataBuffer &b, const BufferRow &row) override {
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

  void flush() override { out_.flush(); }
  void close(const Ending &) override { out_.close(); }

 private:
  OutputFile &out_;
  const Recording &r_;
  std::vector<uint8_t> scratch_;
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

std::unique_ptr<FrameSink> makeCsvSink(OutputFile &out, const Recording &recording, bool index, bool header) {
  return std::make_unique<CsvSink>(out, recording, index, header);
}

std::unique_ptr<FrameSink> makeRawSink(OutputFile &out, const Recording &recording) {
  return std::make_unique<RawSink>(out, recording);
}

std::unique_ptr<FrameSink> withBufferTable(std::unique_ptr<FrameSink> inner, std::unique_ptr<OutputFile> table) {
  return std::make_unique<BufferTableSink>(std::move(inner), std::move(table));
}

}  // namespace qlsn::tool
