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

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "QuelvorSN.h"
#include "TransportBench.h"
#include "UsbEmuControl.h"

namespace {

uint32_t gSim = 0xFFFF;  // sim://demo
uint32_t gUsb = 0xFFFF;  // an emulated demo device
std::string gUsbFast;    // locator of an emulated fast device

void BM_PropertyGet(benchmark::State &state) { qlsn_bench::propertyGet(state, state.range(0) == 0 ? gSim : gUsb); }
BENCHMARK(BM_PropertyGet)->ArgName("usb")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime();

// Smaller runs than bench_transport's: the emulated link is slower.
void BM_StreamThroughput(benchmark::State &state) {
  qlsn_bench::streamThroughput(state, state.range(0) == 1 ? gUsbFast : "sim://fast", 500000);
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
