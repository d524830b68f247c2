// The end-to-end benchmarks that every transport backend runs alike, shared
// by bench_transport (sim://, tcp://) and bench_transport_usb (usb:).
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "QuelvorSN.h"

namespace qlsn_bench {

// A qlsn-devsim started from the directory of this program, serving the
// given profiles on free loopback ports without discovery; it dies with
// this process.
class Devsim {
 public:
  explicit Devsim(const std::vector<std::string> &profiles) {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "qlsn-devsim";
    std::vector<std::string> args{path};
    for (const auto &p : profiles) args.insert(args.end(), {"-d", p});
    args.push_back("--no-discovery");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t k = read(out[0], buf, sizeof buf);
      if (k <= 0) break;
      text.append(buf, static_cast<size_t>(k));
    }
    close(out[0]);
    size_t pos = 0;
    while ((pos = text.find("device ", pos)) != std::string::npos) {
      const size_t end = text.find(' ', pos + 7);
      locators_.push_back(text.substr(pos + 7, end - pos - 7));
      pos = end;
    }
  }
  ~Devsim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Devsim(const Devsim &) = delete;
  Devsim &operator=(const Devsim &) = delete;

  // One locator per profile, in order; fewer when the server did not start.
  const std::vector<std::string> &locators() const { return locators_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> locators_;
};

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
