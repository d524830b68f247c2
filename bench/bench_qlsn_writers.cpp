// qlsn stream's CSV writer alone: buffers of the fast profile (8 INT32 a
// frame, the values of its signals, 1024 frames a buffer) formatted and
// written to /dev/null, on the caller's thread (workers 0) and on N worker
// threads with the writer thread of its own. items_per_second counts values
// (8 a frame), wall time; `vs_raw` is the rate against the raw writer's
// frames/s over the same buffers in the same run (the cost of a frame as
// text against the cost of handing its bytes over), and `Mvalues` the
// values a second in millions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/OutputFile.h"
#include "QuelvorSN.h"
#include "sinks/Sinks.h"

namespace {

using namespace qlsn::tool;

constexpr uint32_t kFrames = 1024;
constexpr int kBuffers = 64;  // different buffers in turn, as the pool hands them over

StreamDescription fastRecording() {
  StreamDescription r;
  for (uint32_t i = 0; i < 8; ++i) {
    Element e;
    e.info.source = i;
    e.info.delivery = QL_SN_DTYPE_INT32;
    e.size = 4;
    e.offset = 4 * i;
    r.elements.push_back(e);
  }
  r.frameSize = 32;
  return r;
}

// The fast profile's eight signals at frame k (a sine of amplitude 1000).
void fastFrame(int32_t *v, uint64_t k) {
  v[0] = static_cast<int32_t>(k);
  v[1] = static_cast<int32_t>(100 + 2 * k);
  v[2] = static_cast<int32_t>(-7 - 3 * static_cast<int64_t>(k));
  v[3] = static_cast<int32_t>(5 * (k % 977));
  v[4] = static_cast<int32_t>(-1000 + static_cast<int64_t>(k % 2000));
  v[5] = static_cast<int32_t>(std::lround(1000 * std::sin(static_cast<double>(k) * 0.01)));
  v[6] = 123456;
  v[7] = static_cast<int32_t>(2147483000 + k);
}

struct Buffers {
  std::vector<std::vector<int32_t>> frames;
  std::vector<uint8_t *> pointers;
  std::vector<Block> buffers;
  Buffers() : frames(kBuffers, std::vector<int32_t>(kFrames * 8)), pointers(kBuffers), buffers(kBuffers) {
    uint64_t k = 0;
    for (int b = 0; b < kBuffers; ++b) {
      for (uint32_t f = 0; f < kFrames; ++f) fastFrame(&frames[b][f * 8], k++);
      pointers[b] = reinterpret_cast<uint8_t *>(frames[b].data());
      buffers[b].data = &pointers[b];
      buffers[b].elements = 8;
      buffers[b].frames = kFrames;
      buffers[b].flags = QL_SN_BUFFER_INTERLEAVED;
    }
  }
};

// Seconds for `rounds` passes over the buffers through one sink.
template <typename Make>
double timeSink(const Buffers &in, int rounds, Make make) {
  OutputFile out("/dev/null");
  auto sink = make(out);
  sink->begin();
  const auto start = std::chrono::steady_clock::now();
  uint64_t first = 0;
  for (int r = 0; r < rounds; ++r)
    for (const auto &b : in.buffers) {
      sink->write(b, BufferRow{first, kFrames, b.flags, 0});
      first += kFrames;
    }
  sink->close(Ending{});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CsvWriter(benchmark::State &state) {
  const unsigned workers = static_cast<unsigned>(state.range(0));
  const StreamDescription r = fastRecording();
  static const Buffers in;
  constexpr int kRounds = 32;  // 2,097,152 frames a pass
  double csv = 0, raw = 0;
  for (auto _ : state) {
    const double t = timeSink(in, kRounds, [&](OutputFile &out) { return makeCsvSink(out, r, false, false, workers); });
    csv += t;
    state.SetIterationTime(t);
    raw += timeSink(in, kRounds, [&](OutputFile &out) { return makeRawSink(out, r, false); });
  }
  const double values = static_cast<double>(state.iterations()) * kRounds * kBuffers * kFrames * 8;
  state.SetItemsProcessed(static_cast<int64_t>(values));
  state.counters["Mvalues"] = values / csv / 1e6;
  state.counters["vs_raw"] = raw / csv;
}
BENCHMARK(BM_CsvWriter)->ArgName("workers")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(12)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
