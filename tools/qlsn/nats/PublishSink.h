// The sink of qlsn publish: every block's frames (interleaved) into a
// FramePublisher's window, device and error events onto the events subject.
// It only copies and returns: a block that does not fit the window is
// dropped there and counted, never waited for.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "device/Results.h"
#include "nats/FramePublisher.h"
#include "stream/Sink.h"

namespace qlsn::nats {

inline int64_t nanosOf(const tool::HostTime &t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.utc.time_since_epoch()).count();
}

class PublishSink final : public tool::StreamSink {
 public:
  PublishSink(FramePublisher &publisher, const tool::StreamDescription &d, std::string subject)
      : publisher_(publisher), d_(d), subject_(std::move(subject)) {}

  tool::SinkInfo info() const override { return {subject_, "nats"}; }
  void begin() override {}

  void write(const tool::Block &block, const tool::BufferRow &row) override {
    if (row.frames == 0) return;
    const uint8_t *data = block.data[0];
    if (!block.interleaved()) {
      scratch_.resize(size_t{row.frames} * d_.frameSize);
      uint8_t *p = scratch_.data();
      for (size_t f = 0; f < row.frames; ++f)
        for (size_t i = 0; i < d_.elements.size(); ++i) {
          std::memcpy(p, tool::valueAt(block, d_, f, i), d_.elements[i].size);
          p += d_.elements[i].size;
        }
      data = scratch_.data();
    }
    publisher_.offer(data, row.frames, block.flags, nanosOf(block.taken));
    frames_ += row.frames;
  }

  void event(const tool::StreamEvent &e) override {
    if (e.kind == tool::StreamEvent::Kind::Error)
      publisher_.event(Json{{"type", "error"}, {"code", e.code}, {"name", tool::resultText(e.code, false)}});
    else
      publisher_.event(Json{{"type", "device-event"}, {"event", e.code}, {"parameter", e.parameter}});
  }

  void flush() override {}
  void close(const tool::Ending &ending) override {
    publisher_.event(Json{{"type", "stream-end"}, {"stopped", ending.stopped}, {"frames", ending.frames}});
  }
  uint64_t frames() const { return frames_; }

 private:
  FramePublisher &publisher_;
  tool::StreamDescription d_;
  std::string subject_;
  std::vector<uint8_t> scratch_;
  uint64_t frames_ = 0;
};

}  // namespace qlsn::nats
