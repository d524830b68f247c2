// End-to-end figures of the shipped libraries against the simulated device:
// property round trips over sim:// and tcp:// (median and 99th percentile,
// one caller and 32 callers), and streaming throughput from the unpaced
// "fast" profile into frame buffers.
//
// The tcp:// cases start qlsn-devsim from the directory of this program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "QuelvorSN.h"
#include "TransportBench.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t gSim = 0xFFFF;  // sim://demo
uint32_t gTcp = 0xFFFF;  // tcp:// to qlsn-devsim serving demo
std::string gTcpFast;    // locator of qlsn-devsim's fast device
pid_t gServer = -1;

uint32_t handleFor(int64_t backend) { return backend == 0 ? gSim : gTcp; }

// Starts qlsn-devsim beside this program; returns its device locators.
std::vector<std::string> startServer() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + "qlsn-devsim";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t parent = getpid();
  gServer = fork();
  if (gServer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    execl(path.c_str(), path.c_str(), "-d", "demo", "-d", "fast", "--no-discovery", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (text.find("ready\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t k = read(out[0], buf, sizeof buf);
    if (k <= 0) break;
    text.append(buf, static_cast<size_t>(k));
  }
  close(out[0]);
  std::vector<std::string> locators;
  size_t pos = 0;
  while ((pos = text.find("device ", pos)) != std::string::npos) {
    const size_t end = text.find(' ', pos + 7);
    locators.push_back(text.substr(pos + 7, end - pos - 7));
    pos = end;
  }
  return locators;
}

void stopServer() {
  if (gServer > 0) {
    kill(gServer, SIGTERM);
    waitpid(gServer, nullptr, 0);
  }
}

void BM_PropertyGet(benchmark::State &state) { qlsn_bench::propertyGet(state, handleFor(state.range(0))); }
BENCHMARK(BM_PropertyGet)->ArgName("tcp")->Arg(0)->Arg(1)->Threads(1)->Threads(32)->UseRealTime();

void BM_StreamThroughput(benchmark::State &state) {
  qlsn_bench::streamThroughput(state, state.range(0) == 1 ? gTcpFast : "sim://fast", 2000000);
}
BENCHMARK(BM_StreamThroughput)->ArgName("tcp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  const auto locators = startServer();
  if (locators.size() < 2) {
    std::fprintf(stderr, "bench_transport: qlsn-devsim did not start\n");
    stopServer();
    return 1;
  }
  gTcpFast = locators[1];
  if (QL_SN_Open(&gSim, "sim://demo", nullptr) != QL_SN_OK ||
      QL_SN_Open(&gTcp, locators[0].c_str(), nullptr) != QL_SN_OK) {
    std::fprintf(stderr, "bench_transport: cannot open the simulated devices\n");
    stopServer();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QL_SN_Close(gSim);
  QL_SN_Close(gTcp);
  stopServer();
  return 0;
}
