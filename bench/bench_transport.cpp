// End-to-end figures of the shipped libraries against the simulated device:
// property round trips over sim:// and tcp:// (median and 99th percentile,
// one caller and 32 callers), and streaming throughput from the unpaced
// "fast" profile into frame buffers.
//
// The tcp:// cases start qlsn-devsim from the directory of this program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "QuelvorSN.h"
#include "TransportBench.h"

namespace {

uint32_t gSim = 0xFFFF;  // sim://demo
uint32_t gTcp = 0xFFFF;  // tcp:// to qlsn-devsim serving demo
std::string gTcpFast;    // locator of qlsn-devsim's fast device

uint32_t handleFor(int64_t backend) { return backend == 0 ? gSim : gTcp; }

void BM_PropertyGet(benchmark::State &state) { qlsn_bench::propertyGet(state, handleFor(state.range(0))); }
BENCHMARK(BM_PropertyGet)->ArgName("tcp")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime();

void BM_StreamThroughput(benchmark::State &state) {
  qlsn_bench::streamThroughput(state, state.range(0) == 1 ? gTcpFast : "sim://fast", 2000000);
}
BENCHMARK(BM_StreamThroughput)->ArgName("tcp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  qlsn_bench::Devsim server({"demo", "fast"});
  const auto &locators = server.locators();
  if (locators.size() < 2) {
    std::fprintf(stderr, "bench_transport: qlsn-devsim did not start\n");
    return 1;
  }
  gTcpFast = locators[1];
  if (QL_SN_Open(&gSim, "sim://demo", nullptr) != QL_SN_OK ||
      QL_SN_Open(&gTcp, locators[0].c_str(), nullptr) != QL_SN_OK) {
    std::fprintf(stderr, "bench_transport: cannot open the simulated devices\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QL_SN_Close(gSim);
  QL_SN_Close(gTcp);
  return 0;
}
