// The C++ interface's side of bench/bench_cxx.py: streams every data source
// of a device through quelvorsn::Stream as bench/stream_client.c does
// through the C interface (16 buffers, interleaved, the device's frames per
// buffer) and prints the same JSON line of timings.
//
//   qlsn_stream_client_cxx LOCATOR count|copy FRAMES [BUFFERS]
//   qlsn_stream_client_cxx LOCATOR pair FRAMES [ROUNDS]
//
// count: takes each block (the range gives it back) without reading it.
// copy:  copies every frame into one array of FRAMES frames, allocated for
//        the stream (inside the measured time).
// "frames_seconds" runs from switching streaming on to the last frame in
// hand; "total_seconds" from before the stream is set up until the device
// has reported its end. A first, unmeasured stream warms the process up.
//
// pair:  ROUNDS rounds (default 20) on one device, each a "count" stream
//        through the C client's own code (bench/stream_client.c) and one
//        through the range, in turns; prints the ratio of the two rates
//        (C++/C) of every round and their median. Side by side in one
//        process, both streams meet the same placement of the device's and
//        the program's threads on the cores, which otherwise sways a
//        stream's rate by a third from one process to the next.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <quelvorsn/quelvorsn.hpp>
#include <string>
#include <vector>

#include "stream_client.h"

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Result {
  unsigned long long have = 0, lost = 0, errors = 0, check = 0;
  bool ended = false;
  double frames_seconds = 0, total_seconds = 0;
  uint32_t frame_size = 0;
};

Result stream_once(quelvorsn::Device &dev, unsigned long long frames, uint32_t buffers, bool copy) {
  Result r;
  const double begin = now_seconds();
  quelvorsn::StreamConfig config;
  config.buffers = buffers;
  config.frames = frames;
  quelvorsn::Stream stream = dev.stream(config);
  const double started = now_seconds();
  r.frame_size = stream.frame_size();
  std::unique_ptr<std::byte[]> out;
  if (copy) out.reset(new std::byte[frames * r.frame_size]);
  double in_hand = 0;
  for (quelvorsn::Block block : stream) {
    if (out) std::memcpy(out.get() + r.have * r.frame_size, block.bytes().data(), block.size() * r.frame_size);
    if (block.lost()) ++r.lost;
    r.have += block.size();
    if (r.have == frames) in_hand = now_seconds();
  }
  const double done = now_seconds();
  // Reading the array once keeps the copies from being optimised away.
  if (out)
    for (unsigned long long i = 0; i < r.have; ++i) r.check += static_cast<unsigned char>(out[i * r.frame_size]);
  const quelvorsn::StreamStats &stats = stream.stats();
  r.errors = stats.error_count;
  r.ended = stats.end_status.has_value();
  r.frames_seconds = in_hand - started;
  r.total_seconds = done - begin;
  return r;
}

// The "pair" mode: the rates of the C client's stream and the range's, round by round.
int pair(quelvorsn::Device &dev, unsigned long long frames, int rounds) {
  // Every source, as both clients stream them.
  uint32_t frame_size = 0;
  for (const quelvorsn::Channel &channel : dev.channels())
    for (const quelvorsn::DataSource &source : channel.sources) {
      dev.select(source.channel, source.index);
      frame_size += quelvorsn::data_type_size(source.delivery_type);
    }
  const auto c_rate = [&] {
    StreamClientResult r{};
    if (const uint32_t rc = qlsn_stream_client_once(dev.handle(), frames, frame_size, 16, 0, &r))
      throw quelvorsn::Error(rc, "the C client's stream");
    if (r.have != frames || r.lost || r.errors) throw quelvorsn::Error(QL_SN_ERROR_OTHER, "the C client lost frames");
    return static_cast<double>(r.have) / r.frames_seconds;
  };
  const auto cxx_rate = [&] {
    const Result r = stream_once(dev, frames, 16, false);
    if (r.have != frames || r.lost || r.errors) throw quelvorsn::Error(QL_SN_ERROR_OTHER, "the range lost frames");
    return static_cast<double>(r.have) / r.frames_seconds;
  };
  c_rate();
  cxx_rate();
  std::vector<double> ratios, c_rates, cxx_rates;
  for (int round = 0; round < rounds; ++round) {
    double c = 0, cxx = 0;
    if (round % 2 == 0) {
      c = c_rate();
      cxx = cxx_rate();
    } else {
      cxx = cxx_rate();
      c = c_rate();
    }
    c_rates.push_back(c);
    cxx_rates.push_back(cxx);
    ratios.push_back(cxx / c);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::string list;
  for (const double r : ratios) list += (list.empty() ? "" : ", ") + std::to_string(r);
  std::printf("{\"frames\": %llu, \"rounds\": %d, \"ratio_median\": %.6f, \"c_rate_median\": %.1f, "
              "\"cxx_rate_median\": %.1f, \"ratios\": [%s]}\n",
              frames, rounds, median(ratios), median(c_rates), median(cxx_rates), list.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qlsn_stream_client_cxx LOCATOR count|copy FRAMES [BUFFERS]\n");
    return 2;
  }
  const bool copy = std::strcmp(argv[2], "copy") == 0;
  const bool paired = std::strcmp(argv[2], "pair") == 0;
  const unsigned long long frames = std::strtoull(argv[3], nullptr, 10);
  const uint32_t buffers = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 16;
  if (frames == 0 || frames > (1ull << 32) || buffers == 0 ||
      (!copy && !paired && std::strcmp(argv[2], "count") != 0)) {
    std::fprintf(stderr, "qlsn_stream_client_cxx: bad arguments\n");
    return 2;
  }
  try {
    quelvorsn::Device dev = quelvorsn::Device::open(argv[1]);
    if (paired) return pair(dev, frames, static_cast<int>(buffers == 16 && argc <= 4 ? 20 : buffers));
    // Pass 0 warms up the process as the C client's does; pass 1 is measured.
    Result r;
    for (int pass = 0; pass < 2; ++pass) r = stream_once(dev, frames, buffers, copy);
    std::printf(
        "{\"frames\": %llu, \"frame_size\": %u, \"frames_seconds\": %.6f, \"total_seconds\": %.6f, "
        "\"lost\": %llu, \"errors\": %llu, \"ended\": %d, \"check\": %llu}\n",
        r.have, r.frame_size, r.frames_seconds, r.total_seconds, r.lost, r.errors, r.ended ? 1 : 0, r.check);
    return r.lost || r.errors || r.have != frames ? 3 : 0;
  } catch (const quelvorsn::Error &e) {
    std::fprintf(stderr, "qlsn_stream_client_cxx: %s\n", e.what());
    return 1;
  }
}
