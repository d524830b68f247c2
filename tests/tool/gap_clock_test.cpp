// The estimate of a gap's lost frames from the host's times of the blocks
// and the device's frame rate, on made-up timelines: a device at 1000
// frames/s in blocks of 50, a program that falls behind, so that the device's
// buffers run out and frames are lost, and catches up.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "stream/GapClock.h"

namespace {

using qlsn::tool::GapClock;

constexpr double kRate = 1000;
constexpr uint64_t kBlock = 50;

struct Timeline {
  GapClock clock{kRate, 5};  // four buffers
  uint64_t frame = 0;  // the device's frame index of the next block's first frame
  // A block whose last frame the device sent at frame / rate, taken `late`
  // seconds after that.
  std::optional<size_t> block(double late = 0, bool lost = false) {
    frame += kBlock;
    return clock.add(kBlock, static_cast<double>(frame) / kRate + late, lost);
  }
};

TEST(GapClock, AGapIsEstimatedFromTheTimeItTookAndRefinedByTheNextSecond) {
  struct Case {
    const char *name;
    double stall;       // seconds the program was behind
    uint64_t lost;      // frames the device's buffers could not take meanwhile
  };
  const Case cases[] = {{"short", 0.3, 100}, {"long", 2.0, 1800}, {"several buffers", 0.6, 400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Timeline t;
    for (int i = 0; i < 20; ++i) t.block();
    // Behind: the four buffers filled meanwhile are taken at once when the
    // program comes back; then frames were lost; the first block after the
    // loss fills while the program waits again.
    const double back = static_cast<double>(t.frame) / kRate + c.stall;
    for (int i = 0; i < 4; ++i) {
      t.frame += kBlock;
      t.clock.add(kBlock, back, false);
    }
    t.frame += c.lost;
    const auto gap = t.block(0, true);
    ASSERT_TRUE(gap);
    EXPECT_EQ(0u, *gap);
    ASSERT_EQ(1u, t.clock.estimates().size());
    EXPECT_FALSE(t.clock.final(0));
    // The next second of blocks on time; the estimate settles within two
    // blocks of the truth and is final once that second has passed.
    for (int i = 0; i < 25; ++i) t.block();
    EXPECT_TRUE(t.clock.final(0));
    EXPECT_EQ(std::vector<size_t>{0}, t.clock.takeFinal());
    EXPECT_TRUE(t.clock.takeFinal().empty());
    EXPECT_NEAR(static_cast<double>(c.lost), static_cast<double>(t.clock.estimates()[0]), 2.0 * kBlock);
  }
}

TEST(GapClock, NoEstimateWithoutARateOrBeforeTheFirstBlock) {
  GapClock noRate(std::nullopt, 4);
  noRate.add(50, 0.05, false);
  ASSERT_TRUE(noRate.add(50, 0.5, true));
  EXPECT_EQ(-1, noRate.estimates()[0]);
  GapClock first(kRate, 4);
  ASSERT_TRUE(first.add(50, 0.05, true));
  EXPECT_EQ(-1, first.estimates()[0]);
  // The stream's end makes every estimate final.
  first.finish();
  EXPECT_TRUE(first.final(0));
  EXPECT_EQ(std::vector<size_t>{0}, first.takeFinal());
}

TEST(GapClock, EachGapCountsOnlyItsOwnFrames) {
  Timeline t;
  for (int i = 0; i < 20; ++i) t.block();
  t.frame += 500;
  ASSERT_TRUE(t.block(0, true));
  for (int i = 0; i < 25; ++i) t.block();
  t.frame += 120;
  ASSERT_EQ(std::optional<size_t>{1}, t.block(0, true));
  for (int i = 0; i < 25; ++i) t.block();
  ASSERT_EQ(2u, t.clock.estimates().size());
  EXPECT_EQ(500, t.clock.estimates()[0]);
  EXPECT_EQ(120, t.clock.estimates()[1]);
  EXPECT_EQ((std::vector<size_t>{0, 1}), t.clock.takeFinal());
}

}  // namespace
