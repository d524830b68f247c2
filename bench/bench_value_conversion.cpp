// Per-value cost of decoding stream values: reading a wire value and storing
// it as the frame type, once through convertValue (switching on both codes
// for every value) and once through a converter chosen beforehand.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "values/ValueTypes.h"

namespace {

using qlsn::RawValue;

// Slots per pass; with four pairs taken in turn, each conversion runs 1024 times.
constexpr size_t kValues = 4096;

struct Pair {
  int32_t target;
  int32_t source;
};

// A mix like a typical frame: integers widened, scaled to float, copied.
const Pair kPairs[] = {{QL_SN_DTYPE_FLOAT64, QL_SN_DTYPE_INT32},
                       {QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT16},
                       {QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_UINT16},
                       {QL_SN_DTYPE_INT64, QL_SN_DTYPE_INT48}};
constexpr size_t kPairCount = sizeof kPairs / sizeof kPairs[0];

// Every value gets an 8-byte slot, wide enough for the 64-bit types, so slot i starts at i * 8
// whatever its type. The bytes run 11, 48, 85, ... modulo 256, the same on every run.
std::vector<uint8_t> wireBytes() {
  std::vector<uint8_t> bytes(kValues * 8);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

void BM_ReadAndConvertValue(benchmark::State &state) {
  const std::vector<uint8_t> wire = wireBytes();
  std::vector<uint8_t> out(kValues * 8);
  for (auto _ : state) {
    for (size_t i = 0; i < kValues; ++i) {
      // The pair changes with every value, so the type codes are not constant across the loop.
      const Pair &p = kPairs[i % kPairCount];
      const RawValue v = qlsn::readRaw(wire.data() + i * 8, p.source);
      qlsn::convertValue(out.data() + i * 8, p.target, v, p.source, 0.5f, 0.25);
    }
    // Exposes the output buffer, and the clobber below then forces the stores to really happen;
    // without them the conversions could be optimized away.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_ReadAndConvertValue);

void BM_ReadAndPreparedConverter(benchmark::State &state) {
  const std::vector<uint8_t> wire = wireBytes();
  std::vector<uint8_t> out(kValues * 8);
  qlsn::Converter converters[kPairCount];
  // Chosen before the timed loop, so the selection is not measured. Index k must match kPairs,
  // since the loop reads with kPairs[k].source.
  for (size_t k = 0; k < kPairCount; ++k) converters[k] = qlsn::converterFor(kPairs[k].target, kPairs[k].source);
  for (auto _ : state) {
    for (size_t i = 0; i < kValues; ++i) {
      const size_t k = i % kPairCount;
      const RawValue v = qlsn::readRaw(wire.data() + i * 8, kPairs[k].source);
      converters[k](out.data() + i * 8, v, 0.5f, 0.25);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_ReadAndPreparedConverter);

void BM_ExtendCounter16(benchmark::State &state) {
  std::vector<uint16_t> lows(kValues);
  // Steps of 977 wrap about every 67 values: index 67 gives 65459, index 68 gives 900.
  for (size_t i = 0; i < kValues; ++i) lows[i] = static_cast<uint16_t>(i * 977);
  for (auto _ : state) {
    RawValue last = 0;
    // Each result feeds the next call, so the calls form one dependent chain.
    for (const uint16_t low : lows) last = qlsn::extendCounter16(low, last, QL_SN_DTYPE_INT32);
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_ExtendCounter16);

}  // namespace

BENCHMARK_MAIN();
