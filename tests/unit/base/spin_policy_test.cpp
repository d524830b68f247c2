// SpinPolicy: the budget follows the waits that a spin of at most the
// policy's longest would have served, and falls away when waits take longer.
#include <gtest/gtest.h>

#include "base/Spin.h"

namespace {

using qlsn::SpinPolicy;
using us = std::chrono::microseconds;

TEST(SpinPolicy, BudgetFollowsShortWaitsUpToItsLongestSpin) {
  struct Case {
    us maxSpin;
    us waited;
    us budget;  // after recording `waited` once, from no budget
  } const cases[] = {
      {us(50), us(40), us(50)},     // 40 + a quarter, capped at the longest spin
      {us(50), us(20), us(25)},
      {us(50), us(60), us(0)},      // longer than a spin could serve
      {us(200), us(60), us(75)},    // a round trip that the reply policy spins through
      {us(200), us(180), us(200)},
      {us(200), us(250), us(0)},
  };
  for (const Case &c : cases) {
    SpinPolicy p(c.maxSpin);
    p.record(c.waited);
    EXPECT_EQ(SpinPolicy::Clock::duration(c.budget), p.budget())
        << "longest " << c.maxSpin.count() << " us, waited " << c.waited.count() << " us";
  }
}

TEST(SpinPolicy, LongWaitsHalveTheBudgetAndNoBudgetMeansNoSpin) {
  SpinPolicy p(us(200));
  p.record(us(160));
  ASSERT_EQ(SpinPolicy::Clock::duration(us(200)), p.budget());
  p.record(us(900));
  EXPECT_EQ(SpinPolicy::Clock::duration(us(100)), p.budget());
  for (int i = 0; i < 40; ++i) p.record(us(900));
  EXPECT_EQ(SpinPolicy::Clock::duration::zero(), p.budget());

  // Without a budget the condition is looked at once and the wait goes on
  // to block.
  int looks = 0;
  EXPECT_FALSE(p.spin([&] { return ++looks > 100; }, SpinPolicy::Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(1, looks);
}

}  // namespace
