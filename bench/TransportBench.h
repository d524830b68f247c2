// The end-to-end benchmarks that every transport backend runs alike, shared
// by bench_transport (sim://, tcp://) and bench_transport_usb (usb:).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "QuelvorSN.h"

namespace qlsn_bench {

// One device round trip per iteration: property 0x000B is not in the
// library's model, so every get goes to the device and back.
inline void propertyGet(benchmark::State &state, uint32_t h) {
  using Clock = std::chrono::steady_clock;
  const uint32_t key = QL_SN_EPK(0x000B, 0xFF, 0xFF);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    int32_t v = 0;
    uint32_t n = 1;
    const auto t0 = Clock::now();
    const uint32_t rc = QL_SN_GetProperty_i32(h, key, &v, &n);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (rc != QL_SN_OK) {
      state.SkipWithError("property get failed");
      break;
    }
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
}

// Frames of 8 INT32 elements from an unpaced "fast" device into frame
// buffers, framesPerRun an iteration; every buffer is acquired and released,
// and nothing may be lost.
inline void streamThroughput(benchmark::State &state, const std::string &locator, int32_t framesPerRun) {
  uint32_t h = 0;
  if (QL_SN_Open(&h, locator.c_str(), nullptr) != QL_SN_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (uint32_t s = 0; s < 8; ++s) QL_SN_SetProperty_i32(h, QL_SN_EPK(0x2005, 0, s), 1);
  QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF001, 0xFF, 0xFF), 16);
  // A low nominal rate gives the library a long wait for a free buffer.
  QL_SN_SetProperty_f64(h, QL_SN_EPK(0x0025, 0xFF, 0xFF), 1000.0);
  QL_SN_SetProperty_i32(h, QL_SN_EPK(0x0026, 0xFF, 0xFF), framesPerRun);
  uint64_t frames = 0, lost = 0, errors = 0;
  for (auto _ : state) {
    if (QL_SN_SetStreamingMode(h, 1) != QL_SN_OK) {
      state.SkipWithError("streaming mode refused");
      break;
    }
    bool stopped = false;
    while (!stopped) {
      QL_SN_Event ev{};
      const uint32_t rc = QL_SN_WaitForEvent(h, &ev, 10000);
      if (rc != QL_SN_OK) {
        ++errors;
        if (rc == QL_SN_ERROR_TIMEOUT || rc == QL_SN_ERROR_NOT_OPEN) break;
        continue;
      }
      if (ev.type == QL_SN_EVENT_STREAMING_STOPPED) stopped = true;
      if (ev.type != QL_SN_EVENT_BUFFER_READY) continue;
      QL_SN_DataBuffer *b = nullptr;
      if (QL_SN_AcquireBuffer(h, static_cast<uint32_t>(ev.parameter), &b) != QL_SN_OK) continue;
      frames += b->numFrames;
      if (b->flags & QL_SN_BUFFER_DATA_LOST) ++lost;
      benchmark::DoNotOptimize(b->data[0][0]);
      QL_SN_ReleaseBuffer(h, b->bufferId);
    }
    QL_SN_SetStreamingMode(h, 0);
  }
  QL_SN_Close(h);
  if (lost || errors || frames != static_cast<uint64_t>(framesPerRun) * state.iterations())
    state.SkipWithError("frames were lost");
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(frames) * 32.0 / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace qlsn_bench
