// The device source over the simulated device inside the process
// (sim://demo): its model, the stream set up as asked and described in
// frame order, blocks that follow each other without a hole and carry the
// host's time, the stop and the drain, and property access while it
// streams.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Failure.h"
#include "sources/Sources.h"

namespace qlsn::tool {
namespace {

TEST(DeviceSource, StreamsTheSourcesAskedForInFrameOrderAndStopsCleanly) {
  CommonOptions common;
  const auto source = openSource("sim://demo", common);
  ASSERT_EQ("sim://demo", source->locator());
  EXPECT_EQ((std::vector<uint32_t>{3, 2, 3}), source->model().sourceCounts);

  StreamSetup setup;
  // Channel and source pairs: the first is named 0:2 and the second 2:1, and the description below
  // must list them in this order.
  setup.selection = {{0, 2}, {2, 1}};
  setup.buffers = 4;
  setup.framesPerBuffer = 64;
  // Only 0:2 gets a delivery type of its own. Its info.type stays INT16 while info.delivery
  // becomes FLOAT64, so its size and the offset of 2:1 are both 8, and a frame size of 16 leaves 8
  // bytes for 2:1.
  setup.types = {DeliveryType{0, 2, QL_SN_DTYPE_FLOAT64, "0:2"}};
  const StreamDescription d = source->configure(setup);
  ASSERT_EQ(2u, d.elements.size());
  EXPECT_EQ("0:2", d.elements[0].info.name());
  EXPECT_EQ(QL_SN_DTYPE_INT16, d.elements[0].info.type);
  EXPECT_EQ(QL_SN_DTYPE_FLOAT64, d.elements[0].info.delivery);
  EXPECT_EQ(8u, d.elements[0].size);
  EXPECT_EQ("2:1", d.elements[1].info.name());
  EXPECT_EQ(8u, d.elements[1].offset);
  EXPECT_EQ(16u, d.frameSize);
  EXPECT_EQ(64u, d.framesPerBuffer);
  EXPECT_EQ("1.2.0.0", d.protocol);
  EXPECT_EQ(1000.0, d.frameRate.value_or(0));
  EXPECT_FALSE(d.library.empty());

  source->start();
  const auto before = std::chrono::system_clock::now();
  uint64_t frames = 0;
  std::chrono::steady_clock::time_point last{};
  int blocks = 0;
  // The tries are bounded so that a source that only idles fails at the block count below instead
  // of looping forever.
  for (int i = 0; i < 200 && blocks < 3; ++i) {
    const SourceItem item = source->next(100);
    if (item.kind != SourceItem::Kind::Block) {
      ASSERT_EQ(SourceItem::Kind::Idle, item.kind) << "code " << item.code;
      continue;
    }
    const Block &b = item.block;
    // The running sum of frames already received is the expected start: 0, 64, then 128. A lost or
    // repeated block would break the match.
    EXPECT_EQ(frames, b.firstFrame) << "blocks follow each other";
    EXPECT_EQ(64u, b.frames);
    EXPECT_TRUE(b.interleaved());
    EXPECT_EQ(2u, b.elements);
    EXPECT_GE(b.taken.utc, before);
    EXPECT_GE(b.taken.monotonic, last);
    last = b.taken.monotonic;
    frames += b.frames;
    ++blocks;
    // Given back on each pass, as the setup asked for only 4 buffers; b refers into item, so it is
    // not used after this pass.
    EXPECT_EQ(QL_SN_OK, source->release(b));
  }
  ASSERT_EQ(3, blocks);

  // The device is there to be asked while it streams.
  ASSERT_NE(nullptr, source->control());
  std::vector<std::string> values;
  EXPECT_EQ(QL_SN_OK, source->control()->get(QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 0xFF, 0xFF), ValueType::F64, values));
  EXPECT_EQ((std::vector<std::string>{"1000"}), values);

  EXPECT_EQ(QL_SN_OK, source->stop());
  bool ended = false;
  // Blocks may still arrive after stop, so they are released until End shows up.
  for (int i = 0; i < 200 && !ended; ++i) {
    const SourceItem item = source->next(100);
    if (item.kind == SourceItem::Kind::Block) {
      EXPECT_EQ(QL_SN_OK, source->release(item.block));
    }
    ended = item.kind == SourceItem::Kind::End;
    if (ended) {
      // A missing status becomes -1 and fails, so End has to carry an explicit 0.
      EXPECT_EQ(0, item.status.value_or(-1));
    }
  }
  EXPECT_TRUE(ended);
  // Empties what is still queued before close, up to the first Idle.
  for (int i = 0; i < 1000; ++i) {
    const SourceItem item = source->nextQueued();
    if (item.kind == SourceItem::Kind::Idle) break;
    if (item.kind == SourceItem::Kind::Block) source->release(item.block);
  }
  source->close();
}

TEST(DeviceSource, ALocatorThatCannotBeOpenedFailsNamingTheCode) {
  CommonOptions common;
  try {
    openSource("nope://x", common);
    // FAIL returns from the test without throwing, so the handler below cannot swallow it.
    FAIL() << "opened";
  } catch (const Failure &e) {
    // Searching backwards from position 0 matches only a prefix, so more text may follow the code.
    EXPECT_EQ(0u, std::string(e.what()).rfind("cannot open nope://x: QL_SN_ERROR_INVALID_LOCATOR", 0)) << e.what();
  }
}

}  // namespace
}  // namespace qlsn::tool
