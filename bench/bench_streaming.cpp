// The whole stream receive path, from the receive callback to values in frame
// buffers, while a consumer thread waits for buffer-ready events, acquires and
// releases every buffer (the receive thread waits for it rather than drop
// frames, and any loss fails the run). The byte stream arrives in 64 KiB
// pieces, as a transport would hand it over. In the same run the same bytes
// are copied with memcpy in the same pieces, and with CRC mode on the frame
// CRC alone is run over them, giving the ratios `vs_memcpy` and `vs_crc`.
// The ratios compare CPU time of the receiving thread, so that they stay
// meaningful on a busy machine; bytes_per_second and frames/s are wall time.
//
// Scenarios:
//   a: 8 INT32 elements stored as INT32, interleaved, packed frames of 64
//   b: 8 INT16 elements stored as FLOAT32 with a scale factor, per element
//   c: 16 INT32 elements with 16-bit packed values, stored as INT64
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/unit/streaming/stream_test_support.h"
#include "protocol/Crc.h"

namespace {

using namespace qlsn::streamtest;

constexpr uint32_t kFramesPerPacket = 64;
constexpr uint32_t kFramesPerBuffer = 1024;
constexpr uint32_t kBufferCount = 32;
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kStreamBytes = 8 * 1024 * 1024;

struct Scenario {
  const char *name;
  int elements;
  int32_t wireType;
  int32_t frameType;
  uint32_t encoding;
  bool interleaved;
};

const Scenario kScenarios[] = {
    {"a_int32_interleaved", 8, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, 0, true},
    {"b_int16_as_float32_per_element", 8, QL_SN_DTYPE_INT16, QL_SN_DTYPE_FLOAT32, 0, false},
    {"c_int32_packed16_as_int64", 16, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT64, 2, true},
};

StreamSetup setupOf(const Scenario &s) {
  StreamSetup setup;
  for (int i = 0; i < s.elements; ++i)
    setup.elements.push_back({0, uint32_t(i), s.wireType, s.frameType, s.encoding, 0.125f, 0.125});
  setup.interleaved = s.interleaved;
  setup.framesPerPacket = kFramesPerPacket;
  setup.framesPerBuffer = kFramesPerBuffer;
  setup.bufferCount = kBufferCount;
  setup.bufferWaitTimeoutUs = 5000000;  // wait for the consumer rather than drop
  return setup;
}

// Packed-frames packets (without count) of changing values, back to back,
// about kStreamBytes; `frames` receives their number of frames.
std::vector<uint8_t> packedStream(qlsn::Device &d, const Scenario &s, bool crc, uint64_t &frames) {
  const std::size_t valueSize = s.encoding == 2 ? 2 : qlsn::dataTypeSize(s.wireType);
  Bytes payload(kFramesPerPacket * s.elements * valueSize);
  std::vector<uint8_t> out;
  frames = 0;
  uint32_t counter = 1;
  while (out.size() < kStreamBytes) {
    for (std::size_t i = 0; i < payload.size(); i += valueSize) {
      // Slowly rising values, so 16-bit packed values extend as a counter would.
      const uint32_t v = counter++ / 3;
      std::memcpy(payload.data() + i, &v, valueSize);
    }
    const Bytes f = streamFrame(typeOf(d, StreamPacket::PackedFrames), payload, crc);
    out.insert(out.end(), f.begin(), f.end());
    frames += kFramesPerPacket;
  }
  return out;
}

// CPU time of the calling thread, in seconds.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Bytes per CPU second of one pass of `work` over `bytes`, over >= 50 ms.
template <typename F>
double rateOf(std::size_t bytes, F &&work) {
  work();  // warm up
  uint64_t passes = 0;
  const double t0 = threadSeconds();
  double t1 = t0;
  do {
    work();
    ++passes;
    t1 = threadSeconds();
  } while (t1 - t0 < 0.05);
  return double(bytes) * double(passes) / (t1 - t0);
}

// memcpy of the stream in the same pieces, into a region as large as the
// buffer pool (cycled), as the receive path fills the pool.
double memcpyRate(const std::vector<uint8_t> &stream, std::size_t poolBytes) {
  std::vector<uint8_t> dst(std::max(poolBytes, kPiece));
  return rateOf(stream.size(), [&] {
    std::size_t at = 0;
    for (std::size_t i = 0; i < stream.size(); i += kPiece) {
      const std::size_t n = std::min(kPiece, stream.size() - i);
      if (at + n > dst.size()) at = 0;
      std::memcpy(dst.data() + at, stream.data() + i, n);
      at += n;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
}

// The frame CRC check alone over every frame of the stream.
double crcRate(const std::vector<uint8_t> &stream) {
  return rateOf(stream.size(), [&] {
    std::size_t at = 0;
    bool ok = true;
    while (at + 3 <= stream.size()) {
      const std::size_t n = qlsn::protocol::getU16(stream.data() + at + 1) + 3;
      ok &= qlsn::protocol::crcOk(stream.data() + at, n);
      at += n;
    }
    benchmark::DoNotOptimize(ok);
  });
}

void BM_StreamReceive(benchmark::State &state, const Scenario &scenario, bool crc) {
  auto d = makeDevice();
  setUpStream(*d, setupOf(scenario));
  Inside::link(*d).setCrcEnabled(crc);
  // Start the stream with one full frame; the measured bytes are packed.
  start(*d);
  {
    const std::size_t valueSize = qlsn::dataTypeSize(scenario.wireType);
    send(*d, StreamPacket::FullFrame, Bytes(scenario.elements * valueSize, 0));
  }
  uint64_t framesPerPass = 0;
  const std::vector<uint8_t> stream = packedStream(*d, scenario, crc, framesPerPass);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> failure{0};
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      QL_SN_Event ev{};
      const uint32_t rc = d->waitForEvent(&ev, 20);
      if (rc == QL_SN_ERROR_TIMEOUT) continue;
      if (rc != 0) {
        failure = rc;  // an error event: 0xF00B would mean lost frames
        continue;
      }
      if (ev.type != QL_SN_EVENT_BUFFER_READY) continue;
      QL_SN_DataBuffer *b = nullptr;
      const uint32_t id = static_cast<uint32_t>(ev.parameter);
      if (d->acquireBuffer(id, &b) != 0 || d->releaseBuffer(id) != 0) failure = 0x7FFF;
    }
  });

  const double cpu0 = threadSeconds();
  for (auto _ : state) {
    for (std::size_t i = 0; i < stream.size(); i += kPiece)
      qlsn::Device::onReceive(d.get(), stream.data() + i, std::min(kPiece, stream.size() - i));
  }
  const double cpu = threadSeconds() - cpu0;
  stop = true;
  consumer.join();
  if (failure != 0) state.SkipWithError("frames were lost or a buffer operation failed");

  const std::size_t poolBytes = std::size_t{kBufferCount} * kFramesPerBuffer * layoutOf(*d).frameSize;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()) * double(framesPerPass), benchmark::Counter::kIsRate);
  const double receiveRate = double(state.iterations()) * double(stream.size()) / cpu;
  state.counters["cpu_bytes/s"] = receiveRate;
  state.counters["vs_memcpy"] = receiveRate / memcpyRate(stream, poolBytes);
  if (crc) state.counters["vs_crc"] = receiveRate / crcRate(stream);
}

void BM_Memcpy(benchmark::State &state, const Scenario &scenario, bool crc) {
  auto d = makeDevice();
  setUpStream(*d, setupOf(scenario));
  uint64_t frames = 0;
  const std::vector<uint8_t> stream = packedStream(*d, scenario, crc, frames);
  std::vector<uint8_t> dst(std::size_t{kBufferCount} * kFramesPerBuffer * layoutOf(*d).frameSize);
  for (auto _ : state) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < stream.size(); i += kPiece) {
      const std::size_t n = std::min(kPiece, stream.size() - i);
      if (at + n > dst.size()) at = 0;
      std::memcpy(dst.data() + at, stream.data() + i, n);
      at += n;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void BM_FrameCrc(benchmark::State &state, const Scenario &scenario) {
  auto d = makeDevice();
  setUpStream(*d, setupOf(scenario));
  uint64_t frames = 0;
  const std::vector<uint8_t> stream = packedStream(*d, scenario, true, frames);
  for (auto _ : state) {
    std::size_t at = 0;
    bool ok = true;
    while (at + 3 <= stream.size()) {
      const std::size_t n = qlsn::protocol::getU16(stream.data() + at + 1) + 3;
      ok &= qlsn::protocol::crcOk(stream.data() + at, n);
      at += n;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

const int kRegistered = [] {
  for (const Scenario &s : kScenarios) {
    for (bool crc : {false, true}) {
      const std::string suffix = std::string(s.name) + (crc ? "/crc" : "/no_crc");
      benchmark::RegisterBenchmark(("BM_StreamReceive/" + suffix).c_str(), BM_StreamReceive, s, crc)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Memcpy/" + suffix).c_str(), BM_Memcpy, s, crc)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark((std::string("BM_FrameCrc/") + s.name).c_str(), BM_FrameCrc, s)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
