// The stream writer of the simulator's signals: for every kind of signal and
// every data type, the values written for a run of frames are the low bytes
// of signalBits of each frame index, whichever method the writer chose
// (running sums, a table of one period, per-frame computation), across
// period wraps, from any first frame, also when the table budget is spent.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "SignalColumn.h"
#include "Signals.h"

namespace {

namespace sim = qlsn::devsim;

const int32_t kTypes[] = {QL_SN_DTYPE_INT8,   QL_SN_DTYPE_UINT8,  QL_SN_DTYPE_INT16,  QL_SN_DTYPE_UINT16,
                          QL_SN_DTYPE_INT32,  QL_SN_DTYPE_UINT32, QL_SN_DTYPE_INT48,  QL_SN_DTYPE_UINT48,
                          QL_SN_DTYPE_INT64,  QL_SN_DTYPE_UINT64, QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_FLOAT64};

sim::Signal signal(sim::SignalKind kind, double offset, double step, double amplitude, uint64_t period) {
  sim::Signal s;
  s.kind = kind;
  s.offset = offset;
  s.step = step;
  s.amplitude = amplitude;
  s.period = period;
  return s;
}

TEST(SignalColumn, WritesTheBitsOfSignalBitsForEveryKindAndType) {
  using K = sim::SignalKind;
  const sim::Signal signals[] = {
      signal(K::Constant, 123456.6, 1, 0, 1000),
      signal(K::Constant, -2.5, 1, 0, 1000),
      signal(K::Counter, 2147483000, 1, 0, 1000),   // runs over INT32's top
      signal(K::Counter, -7, -3.4, 0, 1000),         // step rounded, negative
      signal(K::Counter, 0.5, 0.25, 0, 1000),        // fractions: float types keep them
      signal(K::Ramp, -1000, 1, 0, 7),               // short period, wraps often
      signal(K::Ramp, 3, 2.5, 0, 0),                 // period 0 counts as 1
      signal(K::Ramp, 0, 5, 0, 100000),              // beyond the table's period
      signal(K::Sine, 0, 1, 100000, 4096),
      signal(K::Sine, 10.25, 1, 3.5, 5),
      signal(K::Sine, 0, 1, 1e6, 200000),            // beyond the table's period
  };
  const uint64_t firsts[] = {0, 1, 4095, 99999, 1ull << 33};
  for (const sim::Signal &s : signals) {
    for (int32_t type : kTypes) {
      const uint32_t size = sim::dataTypeSize(type);
      for (uint64_t budget : {uint64_t{1} << 20, uint64_t{0}}) {
        uint64_t left = budget;
        const sim::SignalColumn column(s, type, left);
        EXPECT_LE(left, budget);
        for (uint32_t written : {size, 2u}) {
          if (written > size) continue;
          for (uint64_t k0 : firsts) {
            SCOPED_TRACE(::testing::Message() << sim::signalKindName(s.kind) << " offset " << s.offset << " step "
                                              << s.step << " period " << s.period << ", type " << type << ", "
                                              << written << " bytes, budget " << budget << ", from frame " << k0);
            // Frames 13 bytes apart, so the writes are unaligned and apart.
            constexpr uint64_t kFrames = 300;
            constexpr std::size_t kStride = 13;
            std::vector<uint8_t> out(kFrames * kStride, 0xEE);
            column.write(out.data() + 3, kStride, k0, kFrames, written);
            for (uint64_t f = 0; f < kFrames; ++f) {
              std::vector<uint8_t> want(written);
              qlsn::protocol::putLow(want.data(), sim::signalBits(s, type, k0 + f), written);
              const uint8_t *at = out.data() + 3 + f * kStride;
              ASSERT_EQ(std::vector<uint8_t>(at, at + written), want) << "frame " << k0 + f;
              // Nothing is written beyond the value.
              if (f + 1 < kFrames) {
                EXPECT_EQ(at[written], 0xEE);
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
