// The usb: backend over emulated USB devices (qlsn-usbemu), beside sim://
// in the same run as the reference: property round trips (median and 99th
// percentile, one caller and 32 callers) and streaming throughput from the
// unpaced "fast" profile.
//
// These figures are the emulation's: every usbfs request of libusb is a
// socket round trip to the emulator, so they say nothing of a real USB link.
// The program restarts itself under qlsn-usbemu from its own directory; it
// does nothing when the emulator was not built.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "QuelvorSN.h"
#include "UsbEmuControl.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t gSim = 0xFFFF;  // sim://demo
uint32_t gUsb = 0xFFFF;  // an emulated demo device
std::string gUsbFast;    // locator of an emulated fast device

// One device round trip per iteration: property 0x000B is not in the
// library's model, so every get goes to the device and back.
void BM_PropertyGet(benchmark::State &state) {
  const uint32_t h = state.range(0) == 0 ? gSim : gUsb;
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
BENCHMARK(BM_PropertyGet)->ArgName("usb")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime();

// Frames of 8 INT32 elements from the unpaced device into frame buffers;
// every buffer is acquired and released, and nothing may be lost.
void BM_StreamThroughput(benchmark::State &state) {
  const std::string locator = state.range(0) == 1 ? gUsbFast : "sim://fast";
  uint32_t h = 0;
  if (QL_SN_Open(&h, locator.c_str(), nullptr) != QL_SN_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (uint32_t s = 0; s < 8; ++s) QL_SN_SetProperty_i32(h, QL_SN_EPK(0x2005, 0, s), 1);
  QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF001, 0xFF, 0xFF), 16);
  // A low nominal rate gives the library a long wait for a free buffer.
  QL_SN_SetProperty_f64(h, QL_SN_EPK(0x0025, 0xFF, 0xFF), 1000.0);
  const int32_t framesPerRun = 500000;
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
BENCHMARK(BM_StreamThroughput)->ArgName("usb")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  if (!qlsn_usbemu::available()) {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string emulator = exe.substr(0, exe.rfind('/') + 1) + "qlsn-usbemu";
    if (n <= 0 || access(emulator.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "bench_transport_usb: no qlsn-usbemu beside this program; nothing measured\n");
      return 0;
    }
    std::vector<char *> args{const_cast<char *>(emulator.c_str()), const_cast<char *>("--"),
                             const_cast<char *>(exe.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(emulator.c_str(), args.data());
    std::perror("bench_transport_usb: qlsn-usbemu");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  qlsn_usbemu::Plugged demo, fast;
  std::string err;
  if (!qlsn_usbemu::add("demo", demo, err) || !qlsn_usbemu::add("fast", fast, err)) {
    std::fprintf(stderr, "bench_transport_usb: %s\n", err.c_str());
    return 1;
  }
  gUsbFast = fast.bySerial();
  if (QL_SN_Open(&gSim, "sim://demo", nullptr) != QL_SN_OK || QL_SN_Open(&gUsb, demo.bySerial().c_str(), nullptr) != QL_SN_OK) {
    std::fprintf(stderr, "bench_transport_usb: cannot open the devices\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QL_SN_Close(gSim);
  QL_SN_Close(gUsb);
  return 0;
}
