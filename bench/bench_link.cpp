// The device link's hot paths:
//  * receive path throughput over long streams of 0x82 string replies
//    (parsed, scanned, dropped under the mutex as replies to no pending
//    request) and
//    of frames of an ignored type, 64 B and 4 KiB frames, delivered in 64 KiB
//    and in 1 B pieces, CRC off and on, beside memcpy of the same bytes in the
//    same pieces;
//  * the request round trip of a get-property through the request engine against a
//    fake device answering on its own thread, from 1 and from 32 callers:
//    median latency and requests per second;
//  * the frame CRC over 36-byte and 64 KiB frames beside its table method,
//    zlib's crc32 and memcpy.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "FakeIo.h"
#include "device/Device.h"
#include "../tests/unit/DeviceTestAccess.h"
#include "protocol/Crc.h"
#include "protocol/PropertyPackets.h"

namespace {

using qlsn::Device;
namespace protocol = qlsn::protocol;
using Bytes = std::vector<uint8_t>;

void setRate(benchmark::State &state, double bytesPerIteration) {
  state.counters["GB/s"] =
      benchmark::Counter(bytesPerIteration * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// Receive path

enum FrameKind : int64_t { kReply = 0, kIgnored = 1 };

// About `total` bytes of frames of `frameSize` bytes each.
Bytes makeStream(FrameKind kind, std::size_t frameSize, bool withCrc, std::size_t total) {
  Bytes one(frameSize, 0);
  const std::size_t body = frameSize - (withCrc ? 4 : 0);
  one[0] = protocol::kStartByte;
  protocol::putU16(one.data() + 1, static_cast<uint16_t>(body - 3));
  if (kind == kReply) {
    // A string value filling the frame (the handler scans all of it): id 3,
    // type STRING, a key, then text ending in its NUL.
    one[3] = protocol::kPropertyReply;
    one[4] = 3;
    one[5] = QL_SN_DTYPE_STRING;
    protocol::putU32(one.data() + 6, 0x00420000u);
    for (std::size_t i = 10; i + 1 < body; ++i) one[i] = static_cast<uint8_t>('a' + i % 26);
    one[body - 1] = 0;
  } else {
    one[3] = 0x7E;
    for (std::size_t i = 4; i < body; ++i) one[i] = static_cast<uint8_t>(i);
  }
  if (withCrc) {
    protocol::putU16(one.data() + 1, static_cast<uint16_t>(frameSize - 3));
    protocol::putU32(one.data() + body, qlsn::protocol::frameCrc(one.data(), body));
  }
  Bytes stream;
  stream.reserve(total + frameSize);
  while (stream.size() < total) stream.insert(stream.end(), one.begin(), one.end());
  return stream;
}

std::size_t streamBytes(std::size_t piece) { return piece == 1 ? (1u << 20) : (8u << 20); }

// Args: frame kind, frame size, piece size, CRC mode.
void BM_Receive(benchmark::State &state) {
  const auto kind = static_cast<FrameKind>(state.range(0));
  const auto frameSize = static_cast<std::size_t>(state.range(1));
  const auto piece = static_cast<std::size_t>(state.range(2));
  const bool withCrc = state.range(3) != 0;
  const Bytes stream = makeStream(kind, frameSize, withCrc, streamBytes(piece));
  auto d = std::make_shared<Device>();
  Inside::link(*d).setCrcEnabled(withCrc);
  qlsn::ReceivePath &path = Inside::receivePath(*d);
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += piece)
      path.receive(stream.data() + at, std::min(piece, stream.size() - at));
  }
  qlsn::DeviceLock lock(Inside::sync(*d).mutex);
  if (!Inside::events(*d).queued().empty()) state.SkipWithError("the stream produced error events");
  setRate(state, static_cast<double>(stream.size()));
}

// The reference: memcpy of the same stream in the same pieces into a buffer
// that stays in cache, as rxBuffer does.
void BM_ReceiveMemcpy(benchmark::State &state) {
  const auto frameSize = static_cast<std::size_t>(state.range(1));
  const auto piece = static_cast<std::size_t>(state.range(2));
  const Bytes stream = makeStream(kIgnored, frameSize, false, streamBytes(piece));
  Bytes sink(65536 + 8);
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      std::memcpy(sink.data(), stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  benchmark::DoNotOptimize(sink.data());
  setRate(state, static_cast<double>(stream.size()));
}

void receiveArgs(benchmark::internal::Benchmark *b, bool withKinds) {
  b->ArgNames({"kind", "frame", "piece", "crc"});
  for (int64_t kind : withKinds ? std::vector<int64_t>{kReply, kIgnored} : std::vector<int64_t>{kIgnored})
    for (int64_t frame : {64, 4096})
      for (int64_t piece : {65536, 1})
        for (int64_t crc : withKinds ? std::vector<int64_t>{0, 1} : std::vector<int64_t>{0})
          b->Args({kind, frame, piece, crc});
}
BENCHMARK(BM_Receive)->Apply([](benchmark::internal::Benchmark *b) { receiveArgs(b, true); });
BENCHMARK(BM_ReceiveMemcpy)->Apply([](benchmark::internal::Benchmark *b) { receiveArgs(b, false); });

// ---------------------------------------------------------------------------
// Request round trip

constexpr uint32_t kKey = 0x0042FFFFu;

// A Device on a fake connection whose device thread answers every get
// property at once by handing the reply straight to the receive callback.
// Only that thread delivers, so callbacks never overlap.
struct FakeLink {
  std::shared_ptr<Device> device = std::make_shared<Device>();
  bool ok = false;

  FakeLink() {
    fakeio::reset();
    uint32_t io = 0;
    if (QL_IO_Open(&io, "fake:bench", nullptr, device.get(), &Device::onReceive, &Device::onLink) != 0) return;
    fakeio::Connection *conn = fakeio::connection(io);
    conn->setHandler([](fakeio::Connection &c, const fakeio::Frame &f) {
      if (f.type() != protocol::kGetProperty) return false;
      const Bytes reply = fakeio::finish(fakeio::propertyReplyI32(f.requestId(), f.key(), 4711), false);
      Device::onReceive(c.context(), reply.data(), reply.size());
      return true;
    });
    qlsn::DeviceLock lock(Inside::sync(*device).mutex);
    Inside::link(*device).attach(io);
    Inside::link(*device).markOpen();
    Inside::link(*device).setProtocolVersion({1, 2, 0, 0});
    ok = true;
  }
  ~FakeLink() {
    // Connection first, so no callback reaches the device while it goes.
    fakeio::reset();
    qlsn::DeviceLock lock(Inside::sync(*device).mutex);
    Inside::link(*device).detach();
  }
};

bool getOnce(Device &d) {
  qlsn::DeviceLock lock(Inside::sync(d).mutex);
  qlsn::RequestFrame f;
  protocol::encodeGetProperty(f.writer(), kKey);
  const qlsn::Reply reply = Inside::requests(d).request(f);
  if (!reply.answered()) return false;
  const qlsn::RequestSlot &slot = reply.slot();
  return slot.replyType == protocol::kPropertyReply && slot.key == kKey;
}

// Arg: number of callers. One iteration is a round of kRounds requests by
// every caller, all started together; its wall time is the iteration time.
void BM_RequestRoundTrip(benchmark::State &state) {
  constexpr int kRounds = 200;
  const int callers = static_cast<int>(state.range(0));
  FakeLink link;
  if (!link.ok) {
    state.SkipWithError("QL_IO_Open failed");
    return;
  }
  std::vector<double> latencies;
  latencies.reserve(1u << 20);
  std::atomic<int64_t> failures{0};
  std::vector<std::vector<double>> perCaller(static_cast<std::size_t>(callers));
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        auto &mine = perCaller[static_cast<std::size_t>(c)];
        mine.clear();
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          if (!getOnce(*link.device)) failures.fetch_add(1);
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    while (ready.load() < callers) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto &t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto &mine : perCaller) latencies.insert(latencies.end(), mine.begin(), mine.end());
    // fakeio records every frame; keep that record short.
    for (fakeio::Connection *c : fakeio::connections()) c->clearSent();
  }
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2),
                   latencies.end());
  state.counters["median_us"] = latencies.empty() ? 0.0 : latencies[latencies.size() / 2];
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * callers * kRounds, benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures.load());
}
BENCHMARK(BM_RequestRoundTrip)->ArgName("callers")->Arg(1)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Frame CRC

// Arg: frame size. One iteration runs every method over the same frames in
// turn (4096 distinct frames of 36 bytes, or one of 64 KiB), so their ratios
// come from the same moments of a busy machine: the frame CRC as the library
// computes it ("ours"), the table method it falls back to without ISA-L
// ("portable"), zlib's crc32 and memcpy of the same bytes. Counters: GB/s of
// each, and ours against each of the others.
void BM_Crc(benchmark::State &state) {
  const auto frameSize = static_cast<std::size_t>(state.range(0));
  const std::size_t frames = frameSize < 4096 ? 4096 : 1;
  Bytes data(frameSize * frames);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131u + 7u);
  Bytes sink(data.size());
  for (std::size_t f = 0; f < frames; ++f) {
    const uint8_t *p = data.data() + f * frameSize;
    if (protocol::frameCrc(p, frameSize) != crc32(0, p, static_cast<uInt>(frameSize)) ||
        ~protocol::crcUpdateWordsPortable(0xFFFFFFFFu, p, frameSize / 4) != crc32(0, p, static_cast<uInt>(frameSize))) {
      state.SkipWithError("a CRC method differs from zlib");
      return;
    }
  }
  enum { kOurs, kPortable, kZlib, kMemcpy, kMethods };
  const auto run = [&](int method) {
    uint32_t acc = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const uint8_t *p = data.data() + f * frameSize;
      switch (method) {
        case kOurs: acc ^= protocol::frameCrc(p, frameSize); break;
        case kPortable: acc ^= protocol::crcUpdateWordsPortable(0xFFFFFFFFu, p, frameSize / 4); break;
        case kZlib: acc ^= static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(frameSize))); break;
        default: std::memcpy(sink.data() + f * frameSize, p, frameSize); break;
      }
    }
    benchmark::DoNotOptimize(acc);
    benchmark::ClobberMemory();
  };
  double seconds[kMethods] = {};
  for (auto _ : state) {
    for (int m = 0; m < kMethods; ++m) {
      const auto t0 = std::chrono::steady_clock::now();
      // Enough passes that a turn lasts about 100 microseconds.
      for (int pass = 0; pass < (frameSize < 4096 ? 2 : 8); ++pass) run(m);
      seconds[m] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  const double bytes = static_cast<double>(data.size()) * (frameSize < 4096 ? 2 : 8) * static_cast<double>(state.iterations());
  const char *names[kMethods] = {"ours", "portable", "zlib", "memcpy"};
  for (int m = 0; m < kMethods; ++m) state.counters[std::string(names[m]) + "_GBps"] = bytes / seconds[m] / 1e9;
  for (int m = 1; m < kMethods; ++m) state.counters[std::string("ours_vs_") + names[m]] = seconds[m] / seconds[kOurs];
  state.SetLabel(protocol::crcMethod());
}
BENCHMARK(BM_Crc)->ArgName("bytes")->Arg(36)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
