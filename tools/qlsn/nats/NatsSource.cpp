/*
 * Serves a device published in NATS to the stream core through the StreamSource interface.
 * Construction connects and makes the reader, which has the published description; model() and
 * configure() answer from that and settle which elements are delivered, so configure() has to come
 * before the first next(). From then on next() turns one chunk into one block, copying out the
 * chosen elements when not all are wanted, and keeps the message in a map until release() gives
 * the block back. close() drops what is left, then the reader, then the connection the reader
 * refers to.
 */
#include "nats/NatsSource.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "base/Failure.h"
#include "base/Signals.h"
#include "base/Text.h"
#include "nats/NatsReader.h"

namespace qlsn::nats {

using tool::Failure;
using tool::UsageError;

namespace {

// A block handed to the core, with the message that holds its frames.
struct HeldBlock {
  // Keeps the message alive: without repacking, the block's data points straight into it.
  Chunk chunk;
  std::vector<uint8_t> repacked;  // the selected elements' values, when not all are read
  // The block's data member points at this array, so a HeldBlock has to stay at one heap address
  // from next() until release().
  const uint8_t *planes[1] = {nullptr};
};

class NatsSource final : public tool::StreamSource {
 public:
  NatsSource(const std::string &locator, const tool::CommonOptions &common, NatsSourceArgs args)
      : locator_(locator), common_(common), args_(std::move(args)) {
    std::string prefix, device;
    parseNatsSource(locator_, args_, prefix, device);
    checkNatsArgs(args_.nats);
    // Core NATS stores nothing, and a start from now has nothing stored to run out, so neither has
    // an end to stop at: both follow.
    if (!args_.nats.jetstream || args_.from.kind == From::Now) args_.follow = true;
    ConnectOptions connect = args_.nats.connect;
    if (connect.name.empty()) connect.name = "qlsn stream";
    connection_ = std::make_unique<Connection>(connect);
    // The reader keeps references to the connection, args_ and common_, so args_ is settled first
    // and all three have to outlive it.
    reader_ = std::make_unique<NatsReader>(*connection_, args_, Subjects{prefix, device}, common_);
  }

  const std::string &locator() const override { return locator_; }

  tool::SourceModel model() override {
    tool::SourceModel m;
    for (const auto &e : reader_->meta().description.elements) {
      // Grows the list to the highest channel seen and keeps the highest source index plus one:
      // elements 0:0, 0:2 and 2:0 give {3, 0, 1}, with holes counted as sources.
      if (m.sourceCounts.size() <= e.info.channel) m.sourceCounts.resize(e.info.channel + 1, 0);
      m.sourceCounts[e.info.channel] = std::max(m.sourceCounts[e.info.channel], e.info.source + 1);
    }
    return m;
  }

  tool::StreamDescription configure(const tool::StreamSetup &setup) override {
    if (!setup.types.empty())
      throw UsageError("--type: a published device comes in the types it was published with");
    const tool::StreamDescription &published = reader_->meta().description;
    published_ = published;
    size_t modelCount = 0;
    for (const uint32_t n : model().sourceCounts) modelCount += n;
    std::set<std::pair<uint32_t, uint32_t>> wanted(setup.selection.begin(), setup.selection.end());
    // Every source of the model is what the core asks for when no --source
    // was given: every published element then.
    const bool all = wanted.size() == modelCount;
    tool::StreamDescription d = published;
    d.locator = locator_;
    d.framesPerBuffer = 0;
    d.interleaved = true;
    d.elements.clear();
    offsets_.clear();
    uint32_t offset = 0;
    for (const auto &e : published.elements) {
      // erase() both tests for an element and ticks it off, so what is left in wanted after the
      // loop was asked for but not published.
      if (!all && !wanted.erase({e.info.channel, e.info.source})) continue;
      tool::Element x = e;
      // The offset in the published frame is kept for reading, while the element gets its offset
      // in the packed frame. Picking the second and third of sizes 4, 4 and 2 gives offsets_ {4,
      // 8}, new offsets 0 and 4, and a frame of 6 bytes.
      offsets_.push_back(e.offset);
      x.offset = offset;
      offset += x.size;
      d.elements.push_back(x);
    }
    if (!all && !wanted.empty()) {
      const auto [ch, src] = *wanted.begin();
      throw Failure("--source " + std::to_string(ch) + ":" + std::to_string(src) +
                    ": not among the elements the device was published with");
    }
    d.frameSize = offset;
    // The chosen elements are a subset in published order, so an equal count means the whole
    // frame, which needs no copying.
    repack_ = d.elements.size() != published.elements.size();
    description_ = d;
    return d;
  }

  void start() override {}

  tool::SourceItem next(uint32_t waitMs) override {
    tool::SourceItem item;
    if (stopRequested_) return endItem("read stopped");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto held = std::make_unique<HeldBlock>();
    bool got = false;
    try {
      got = reader_->next(held->chunk, [&] { return stopRequested_ || std::chrono::steady_clock::now() >= deadline; });
    } catch (const BadMessage &e) {
      throw Failure(std::string("bad message: ") + e.what());
    }
    if (!got) {
      // An empty end text means that the wait ran out, not the stream.
      if (!reader_->endText().empty()) return endItem(reader_->endText());
      return item;  // Idle
    }
    const FrameHeaders &h = held->chunk.headers;
    const uint8_t *data = held->chunk.data();
    if (repack_) {
      held->repacked.resize(size_t{h.frames} * description_.frameSize);
      uint8_t *p = held->repacked.data();
      for (uint32_t f = 0; f < h.frames; ++f)
        for (size_t i = 0; i < description_.elements.size(); ++i) {
          std::memcpy(p, data + size_t{f} * published_.frameSize + offsets_[i], description_.elements[i].size);
          p += description_.elements[i].size;
        }
      data = held->repacked.data();
    }
    held->planes[0] = data;
    item.kind = tool::SourceItem::Kind::Block;
    tool::Block &b = item.block;
    b.id = nextId_++;
    b.data = held->planes;
    b.elements = static_cast<uint32_t>(description_.elements.size());
    b.frames = h.frames;
    b.lostBefore = held->chunk.gapBefore;
    b.flags = h.flags | QL_SN_BUFFER_INTERLEAVED | (b.lostBefore ? QL_SN_BUFFER_DATA_LOST : 0);
    // Counts the frames handed on from 0, unlike h.firstFrame, which is the publisher's own index.
    b.firstFrame = framesDelivered_;
    framesDelivered_ += h.frames;
    // Stands as it is when the publisher's time does not parse; otherwise its utc part is
    // replaced.
    b.taken = tool::HostTime::now();
    // The host time the publisher took the device's buffer at.
    if (const auto ns = parseUtc(h.time))
      b.taken.utc = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*ns)));
    if (held->chunk.gapBefore)
      tool::note(common_, "frames missing before frame " + std::to_string(h.firstFrame) + " of the publisher's" +
                              (held->chunk.missingBefore ? " (" + std::to_string(held->chunk.missingBefore) + ")" : ""));
    // Moving the unique_ptr leaves the HeldBlock where it is, so the pointers in the block stay
    // valid.
    blocks_[b.id] = std::move(held);
    return item;
  }

  tool::SourceItem nextQueued() override { return {}; }

  uint32_t release(const tool::Block &block) override {
    const auto it = blocks_.find(block.id);
    if (it == blocks_.end()) return QL_SN_ERROR_INVALID_VALUE;
    reader_->done(it->second->chunk);
    blocks_.erase(it);
    return QL_SN_OK;
  }

  uint32_t stop() override {
    stopRequested_ = true;
    return QL_SN_OK;
  }

  void close() override {
    if (reader_ && reader_->duplicates())
      tool::note(common_, std::to_string(reader_->duplicates()) + " frames stored twice, written once");
    // Blocks not given back by now are dropped without done(), so they are not acknowledged here.
    blocks_.clear();
    reader_.reset();
    connection_.reset();
  }

 private:
  static tool::SourceItem endItem(const std::string &why) {
    tool::SourceItem item;
    item.kind = tool::SourceItem::Kind::End;
    item.endText = why;
    return item;
  }

  // While the source is open, Ctrl-C stops the stream cleanly.
  tool::Signals::Stoppable stoppable_;
  std::string locator_;
  const tool::CommonOptions &common_;
  NatsSourceArgs args_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<NatsReader> reader_;
  tool::StreamDescription published_, description_;
  std::vector<uint32_t> offsets_;  // of the selected elements in a published frame
  bool repack_ = false;
  std::atomic<bool> stopRequested_{false};
  std::map<uint32_t, std::unique_ptr<HeldBlock>> blocks_;
  uint32_t nextId_ = 1;
  uint64_t framesDelivered_ = 0;
};

}  // namespace

std::unique_ptr<tool::StreamSource> openNatsSource(const std::string &locator, const tool::CommonOptions &common,
                                                   const tool::SourceOptions *options) {
  NatsSourceArgs args = options ? options->nats : NatsSourceArgs{};
  return std::make_unique<NatsSource>(locator, common, std::move(args));
}

}  // namespace qlsn::nats
