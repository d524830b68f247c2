// Property traffic through the fake transport: get round trips per second
// from one and from 32 threads on one device, and the time a full model load
// of 255 channels of 255 sources takes against a device answering on its own
// thread (1 + 255 + 8 x 65025 = 520,456 requests, one at a time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeIo.h"
#include "QuelvorSN.h"

#include "device/Device.h"
#include "../tests/unit/DeviceTestAccess.h"

namespace {

constexpr uint32_t kBenchKey = fakeio::key(0x0042);

// One device opened through the exports, shared by every get benchmark.
uint32_t openedDevice() {
  static uint32_t handle = [] {
    fakeio::reset();
    fakeio::device().setModel(fakeio::simpleModel({1}));
    fakeio::device().putI32(kBenchKey, 4711);
    uint32_t h = 0;
    const uint32_t rc = QL_SN_Open(&h, "fake:bench", nullptr);
    if (rc != 0) std::fprintf(stderr, "QL_SN_Open failed: 0x%X\n", rc);
    return h;
  }();
  return handle;
}

void BM_PropertyGetRoundTrip(benchmark::State &state) {
  const uint32_t handle = openedDevice();
  int64_t failures = 0;
  for (auto _ : state) {
    int32_t value = 0;
    if (QL_SN_GetProperty_i32(handle, kBenchKey, &value, nullptr) != 0 || value != 4711) ++failures;
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PropertyGetRoundTrip)->Threads(1)->Threads(32)->UseRealTime();

// A model key read while open: answered by the device model, no round trip.
void BM_PropertyGetLocal(benchmark::State &state) {
  const uint32_t handle = openedDevice();
  for (auto _ : state) {
    int32_t value = 0;
    benchmark::DoNotOptimize(QL_SN_GetProperty_i32(handle, fakeio::key(0x2002, 0, 0), &value, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyGetLocal)->Threads(1)->Threads(32)->UseRealTime();

// A Device on its own fake connection, loading a model of 255 x 255 sources.
void BM_LoadModelFull(benchmark::State &state) {
  std::vector<std::size_t> shape(255, 255);
  const fakeio::Model model = fakeio::simpleModel(shape);
  int64_t failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto device = std::make_shared<qlsn::Device>();
    uint32_t io = 0;
    if (QL_IO_Open(&io, "fake:load", nullptr, device.get(), &qlsn::Device::onReceive, &qlsn::Device::onLink) != 0) {
      state.SkipWithError("QL_IO_Open failed");
      break;
    }
    fakeio::Connection *conn = fakeio::connection(io);
    conn->device().setModel(model);
    {
      qlsn::DeviceLock lock(Inside::sync(*device).mutex);
      Inside::link(*device).attach(io);
      state.ResumeTiming();
      const uint32_t rc = Inside::connection(*device).loadModel();
      state.PauseTiming();
      const qlsn::DeviceModel &m = Inside::model(*device);
      if (rc != 0 || m.channelCount() != 255 || m.sourceCount(254) != 255) ++failures;
    }
    state.counters["requests"] = static_cast<double>(conn->count(0x01));
    // Close the connection before the device goes.
    QL_IO_Close(io, 0);
    {
      qlsn::DeviceLock lock(Inside::sync(*device).mutex);
      Inside::link(*device).detach();
    }
    device.reset();
    state.ResumeTiming();
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_LoadModelFull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
