// Single-value and data-object traffic through the fake transport: get-value
// round trips, and the throughput of reading and writing a 4 MiB object at a
// device chunk size of 4096 bytes and at the largest chunk a frame carries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "FakeIo.h"
#include "QuelvorSN.h"

namespace {

constexpr std::size_t kObjectSize = 4u << 20;

// One device opened through the exports, shared by every benchmark; each
// benchmark sets the device behaviour it needs on the live connection.
uint32_t openedDevice() {
  static uint32_t handle = [] {
    fakeio::reset();
    fakeio::device().setModel(fakeio::simpleModel({1}));
    uint32_t h = 0;
    const uint32_t rc = QL_SN_Open(&h, "fake:bench", nullptr);
    if (rc != 0) std::fprintf(stderr, "QL_SN_Open failed: 0x%X\n", rc);
    fakeio::lastConnection().device().setSourceValue(0, 0, QL_SN_DTYPE_INT32, fakeio::le<int32_t>(-4711));
    fakeio::lastConnection().device().putObject("bench", std::vector<uint8_t>(kObjectSize, 0x5A));
    return h;
  }();
  return handle;
}

void BM_GetValueRoundTrip(benchmark::State &state) {
  const uint32_t handle = openedDevice();
  int64_t failures = 0;
  for (auto _ : state) {
    double value = 0;
    if (QL_SN_GetValue_f64(handle, 0, 0, &value) != 0 || value != -4711.0) ++failures;
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_GetValueRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReadDataObject(benchmark::State &state) {
  const uint32_t handle = openedDevice();
  fakeio::Connection &conn = fakeio::lastConnection();
  conn.device().setChunkSize(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> buffer(kObjectSize);
  int64_t failures = 0;
  for (auto _ : state) {
    uint64_t size = buffer.size();
    if (QL_SN_ReadDataObject(handle, "bench", buffer.data(), &size) != 0 || size != kObjectSize) ++failures;
    // The fake keeps every frame it saw; forget them so memory stays flat.
    conn.clearSent();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ReadDataObject)->Arg(4096)->Arg(65520)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteDataObject(benchmark::State &state) {
  const uint32_t handle = openedDevice();
  fakeio::Connection &conn = fakeio::lastConnection();
  conn.device().putI32(0x0008FFFFu, static_cast<int32_t>(state.range(0)));
  const std::vector<uint8_t> data(kObjectSize, 0xA5);
  int64_t failures = 0;
  for (auto _ : state) {
    if (QL_SN_WriteDataObject(handle, "bench-out", data.data(), data.size()) != 0) ++failures;
    conn.clearSent();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_WriteDataObject)->Arg(4096)->Arg(65527)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
