// Property reads through the C++ interface against the same reads through
// the C interface, on one device of the in-process simulator: a library key
// (answered by the library from its own settings) and the frame rate (asked
// of the simulated device). BM_Get*_C and BM_Get*_Cxx time each side alone;
// BM_GetPaired takes turns between the two in short stretches within one
// run and reports the ratio of their times as the counter "cxx_over_c", so
// that whatever else the machine does weighs on both alike
// (bench/bench_cxx.py prints its median and range over the repetitions).
#include <benchmark/benchmark.h>

#include <chrono>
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

// One stretch of `calls` reads through the C interface or through Device::get.
template <bool Cxx, class Read>
double stretch(int calls, Read &&read) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(read(std::bool_constant<Cxx>{}));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): 0 the library key, 1 the frame rate from the device.
void BM_GetPaired(benchmark::State &state) {
  const quelvorsn::Device &dev = device();
  const uint32_t h = dev.handle();
  const bool from_device = state.range(0) == 1;
  // Stretches of about 0.2 ms: long against the clock's reading, short against the machine's moods.
  const int calls = from_device ? 12 : 5000;
  const auto read = [&](auto cxx) -> double {
    if constexpr (decltype(cxx)::value) {
      return from_device ? dev.get(quelvorsn::prop<QL_SN_PROP_FRAME_RATE>)
                         : dev.get(quelvorsn::prop<QL_SN_KEY_BUFFER_COUNT>);
    } else {
      uint32_t count = 1;
      if (from_device) {
        double value = 0;
        QL_SN_GetProperty_f64(h, QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 0xFF, 0xFF), &value, &count);
        return value;
      }
      int32_t value = 0;
      QL_SN_GetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, 0xFF, 0xFF), &value, &count);
      return value;
    }
  };
  double c = 0, cxx = 0;
  bool cxx_first = false;
  for (auto _ : state) {
    // Which side goes first alternates, so that neither always follows the other.
    if (cxx_first) {
      cxx += stretch<true>(calls, read);
      c += stretch<false>(calls, read);
    } else {
      c += stretch<false>(calls, read);
      cxx += stretch<true>(calls, read);
    }
    cxx_first = !cxx_first;
  }
  state.SetItemsProcessed(state.iterations() * calls * 2);
  state.counters["cxx_over_c"] = c > 0 ? cxx / c : 0;
  state.counters["c_ns"] = c * 1e9 / (static_cast<double>(state.iterations()) * calls);
  state.counters["cxx_ns"] = cxx * 1e9 / (static_cast<double>(state.iterations()) * calls);
}
BENCHMARK(BM_GetPaired)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
