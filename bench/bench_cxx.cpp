// Property reads through the C++ interface against the same reads through
// the C interface, on one device of the in-process simulator: a library key
// (answered by the library from its own settings) and the frame rate (asked
// of the simulated device). bench/bench_cxx.py pairs each C++ run with the C
// run of the same round (random interleaving) and prints the ratios.
#include <benchmark/benchmark.h>

#include <quelvorsn/quelvorsn.hpp>

namespace {

quelvorsn::Device &device() {
  static quelvorsn::Device dev = quelvorsn::Device::open("sim://demo");
  return dev;
}

void BM_GetLibraryKey_C(benchmark::State &state) {
  const uint32_t h = device().handle();
  const uint32_t key = QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, 0xFF, 0xFF);
  for (auto _ : state) {
    int32_t value = 0;
    uint32_t count = 1;
    if (QL_SN_GetProperty_i32(h, key, &value, &count) != QL_SN_OK) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetLibraryKey_C);

void BM_GetLibraryKey_Cxx(benchmark::State &state) {
  const quelvorsn::Device &dev = device();
  for (auto _ : state) {
    int32_t value = dev.get(quelvorsn::prop<QL_SN_KEY_BUFFER_COUNT>);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetLibraryKey_Cxx);

void BM_GetFrameRate_C(benchmark::State &state) {
  const uint32_t h = device().handle();
  const uint32_t key = QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 0xFF, 0xFF);
  for (auto _ : state) {
    double value = 0;
    uint32_t count = 1;
    if (QL_SN_GetProperty_f64(h, key, &value, &count) != QL_SN_OK) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetFrameRate_C);

void BM_GetFrameRate_Cxx(benchmark::State &state) {
  const quelvorsn::Device &dev = device();
  for (auto _ : state) {
    double value = dev.get(quelvorsn::prop<QL_SN_PROP_FRAME_RATE>);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetFrameRate_Cxx);

}  // namespace

BENCHMARK_MAIN();
