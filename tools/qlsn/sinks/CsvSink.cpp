// CSV files of qlsn stream.
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "base/Text.h"
#include "device/DataTypes.h"
#include "sinks/RowFormat.h"
#include "sinks/Sinks.h"
#include "sinks/WritePipeline.h"

namespace qlsn::tool {

namespace {

// CSV: one row a frame, values in their delivery types; optionally a first
// column with the frame's index in the file, and "#" lines before the
// column names. With worker threads, buffers are formatted in parallel (see
// WritePipeline); without, on the caller's thread into one large block that
// goes to the file whole.
class CsvSink final : public StreamSink {
 public:
  CsvSink(OutputFile &out, const StreamDescription &r, bool index, bool header, bool time, unsigned workers)
      : out_(out), r_(r), index_(index), header_(header), time_(time), format_(r, index, time), workers_(workers),
        columns_(r.elements.size()), block_(std::max<size_t>(kBlockSize, 4 * format_.rowMax())) {}

  SinkInfo info() const override { return {out_.name(), "csv"}; }

  void begin() override {
    std::string text;
    // Built by appending only: GCC 12's -Wrestrict takes a short string
    // inserted at the front of a temporary (as "# " + name does) for an
    // overlapping copy in an optimised build.
    const auto add = [&text](std::initializer_list<std::string_view> parts) {
      for (const std::string_view part : parts) text += part;
    };
    if (header_) {
      add({"# qlsn stream, ", printable(r_.commandLine), "\n"});
      add({"# locator ", printable(r_.locator), "\n"});
      if (!r_.deviceName.empty()) add({"# device ", r_.deviceName, "\n"});
      if (!r_.serial.empty()) add({"# serial ", r_.serial, "\n"});
      add({"# library ", r_.library, "\n"});
      add({"# protocol ", r_.protocol, "\n"});
      add({"# start_time ", r_.startTime, "\n"});
      add({"# mode ", r_.mode, "\n"});
      if (r_.frameRate) {
        text += "# frame_rate ";
        appendFloat64(text, *r_.frameRate);
        text += "\n";
      }
      // The names last: they may hold blanks (a name the device does not
      // serve is "-").
      text += "# source identity type delivery dec.exp scale encoding unit channel_name source_name\n";
      const auto word = [](const std::string &name) { return name.empty() ? std::string("-") : name; };
      for (const auto &e : r_.elements) {
        const SourceInfo &s = e.info;
        add({"# ", s.name(), " ", std::to_string(s.identity[0]), ",", std::to_string(s.identity[1]), ",",
             std::to_string(s.identity[2]), " ", typeText(s.type), " ", typeText(s.delivery), " ",
             std::to_string(s.decimalExponent), " "});
        appendFloat64(text, s.scale);
        add({" ", std::to_string(s.encoding), " ", word(s.unit), " ", word(s.channelName), " ", word(s.sourceName),
             "\n"});
      }
    }
    if (index_) text += "frame";
    if (time_) text += index_ ? ",time" : "time";
    for (size_t i = 0; i < r_.elements.size(); ++i) {
      if (i || index_ || time_) text += ',';
      text += r_.elements[i].info.name();
    }
    text += '\n';
    out_.write(text);
  }

  void write(const Block &b, const BufferRow &row) override {
    if (row.frames == 0) return;
    const RowFormat::Times times = time_ ? timesOf(b, row) : RowFormat::Times{};
    // Buffers of a size the slots can copy at small cost go to the pipeline.
    if (workers_ > 0 && size_t{row.frames} * r_.frameSize <= kMaxCopied) {
      if (!pipeline_) {
        pushBlock();
        pipeline_ = std::make_unique<WritePipeline>(out_, &format_, r_, workers_);
      }
      pipeline_->submit(b, row.frames, row.firstFrame, times);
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
    format_.append(block_, used_, columns_.data(), row.frames, row.firstFrame, [this] { pushBlock(); }, &times);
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
  // The UTC times of a block's rows: its last frame came about when its
  // buffer-ready event was taken, the others one frame period apart before
  // it (all at that time without a frame rate); never earlier than the rows
  // before, so that the column does not run backwards when an event was
  // taken late.
  RowFormat::Times timesOf(const Block &b, const BufferRow &row) {
    const double step = r_.frameRate ? 1.0 / *r_.frameRate : 0.0;
    const double last = utcSeconds(row.taken);
    double first = last - step * static_cast<double>(b.frames > 0 ? b.frames - 1 : 0);
    if (haveTime_) first = std::max(first, lastTime_ + step);
    haveTime_ = true;
    lastTime_ = first + step * static_cast<double>(row.frames - 1);
    return {first, step};
  }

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
  const StreamDescription r_;
  bool index_, header_, time_;
  bool haveTime_ = false;
  double lastTime_ = 0;  // of the last row written
  RowFormat format_;
  unsigned workers_;
  std::vector<RowFormat::Column> columns_;
  std::vector<char> block_;
  size_t used_ = 0;
  std::unique_ptr<WritePipeline> pipeline_;
};

}  // namespace

std::unique_ptr<StreamSink> makeCsvSink(OutputFile &out, const StreamDescription &description, bool index,
                                        bool header, unsigned workers, bool time) {
  return std::make_unique<CsvSink>(out, description, index, header, time, workers);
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

}  // namespace qlsn::tool
