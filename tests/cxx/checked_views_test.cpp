// Views that outlive their block: with QUELVORSN_CHECK_VIEWS (debug builds;
// this program is built with it in every configuration) using one ends the
// program with a message naming the block, instead of reading a buffer the
// library may be refilling or may have freed.
#include "CxxSupport.h"

namespace qlsn_cxx {
namespace {

// Without the checks, the death tests below would touch released buffers instead of ending with a
// message, so a wrongly configured build must stop at compile time.
static_assert(QUELVORSN_CHECK_VIEWS == 1, "this test is built with the checks on");

constexpr const char *kOutlived = "quelvorsn: a view of stream block [0-9]+ was used after the block was released";

class CxxCheckedViews : public testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test program again for each death statement, so SetUp also
    // runs in the child, which opens its own device.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dev_ = qs::Device::open("sim://demo");
  }
  qs::Stream stream(qs::Layout layout) {
    qs::StreamConfig config;
    config.layout = layout;
    // The expected numbers below depend on this size: 50 ramp values from -500 end at -451, and 50
    // is the first invalid index.
    config.frames_per_buffer = 50;
    return dev_.stream(config);
  }
  qs::Device dev_;
};

TEST_F(CxxCheckedViews, ViewsOfTheBlockInHandWork) {
  qs::Stream s = stream(qs::Layout::per_element);
  const qs::Block block = s.next();
  const qs::ElementView<int32_t> ramp = block.values<int32_t>(0);
  EXPECT_EQ(-500, ramp[0]);
  EXPECT_EQ(-500, ramp.front());
  EXPECT_EQ(-451, ramp.back());
  int64_t sum = 0;
  for (const int32_t v : ramp) sum += v;
  // The offsets 0 to 49 add up to 49 * 25 = 1225, so the sum is -25000 + 1225 = -23775.
  EXPECT_EQ(50 * -500 + 49 * 25, sum);
  const std::span<const int32_t> span = ramp;
  EXPECT_EQ(ramp.data(), span.data());
  EXPECT_EQ(-499, *(ramp.begin() + 1));
}

// The first Block object is still in scope at the failing access; taking the next block is what
// ends it.
TEST_F(CxxCheckedViews, AViewUsedAfterTheNextBlockIsTaken) {
  EXPECT_DEATH(
      {
        qs::Stream s = stream(qs::Layout::interleaved);
        const qs::Block first = s.next();
        const qs::StridedView<int32_t> ramp = first.strided<int32_t>(0);
        (void)s.next();
        (void)ramp[0];
      },
      kOutlived);
}

// The view is a temporary here, so the iterator must carry the check by itself.
TEST_F(CxxCheckedViews, AnIteratorUsedAfterItsBlockEnded) {
  EXPECT_DEATH(
      {
        qs::Stream s = stream(qs::Layout::per_element);
        qs::ElementView<int32_t>::iterator it;
        {
          const qs::Block block = s.next();
          it = block.values<int32_t>(0).begin();
        }
        (void)*it;
      },
      kOutlived);
}

// Asking for data() already counts as use, even though no byte is read.
TEST_F(CxxCheckedViews, AViewUsedAfterRelease) {
  EXPECT_DEATH(
      {
        qs::Stream s = stream(qs::Layout::per_element);
        qs::Block block = s.next();
        const auto bytes = block.bytes(1);
        block.release();
        (void)bytes.data();
      },
      kOutlived);
}

// The stream is destroyed together with the block, so the check must still work without it.
TEST_F(CxxCheckedViews, AViewUsedAfterItsStreamIsGone) {
  EXPECT_DEATH(
      {
        qs::StridedView<double> temperature;
        {
          qs::Stream s = stream(qs::Layout::interleaved);
          const qs::Block block = s.next();
          temperature = block.strided<double>(6);
        }
        (void)temperature.front();
      },
      kOutlived);
}

// The block is still held, so only the index can end the program.
TEST_F(CxxCheckedViews, AnIndexPastTheEnd) {
  EXPECT_DEATH(
      {
        qs::Stream s = stream(qs::Layout::per_element);
        const qs::Block block = s.next();
        const auto ramp = block.values<int32_t>(0);
        (void)ramp[ramp.size()];
      },
      "quelvorsn: view index 50 out of range");
}

}  // namespace
}  // namespace qlsn_cxx
