// The C++ interface's side of bench/bench_cxx.py: streams every data source
// of a device through quelvorsn::Stream as bench/stream_client.c does
// through the C interface (16 buffers, interleaved, the device's frames per
// buffer) and prints the same JSON line of timings.
//
//   qlsn_stream_client_cxx LOCATOR count|copy FRAMES [BUFFERS]
//
// count: takes each block (the range gives it back) without reading it.
// copy:  copies every frame into one array of FRAMES frames, allocated for
//        the stream (inside the measured time).
// "frames_seconds" runs from switching streaming on to the last frame in
// hand; "total_seconds" from before the stream is set up until the device
// has reported its end. A first, unmeasured stream warms the process up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <quelvorsn/quelvorsn.hpp>
#include <string>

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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qlsn_stream_client_cxx LOCATOR count|copy FRAMES [BUFFERS]\n");
    return 2;
  }
  const bool copy = std::strcmp(argv[2], "copy") == 0;
  const unsigned long long frames = std::strtoull(argv[3], nullptr, 10);
  const uint32_t buffers = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 16;
  if (frames == 0 || frames > (1ull << 32) || (!copy && std::strcmp(argv[2], "count") != 0)) {
    std::fprintf(stderr, "qlsn_stream_client_cxx: bad arguments\n");
    return 2;
  }
  try {
    quelvorsn::Device dev = quelvorsn::Device::open(argv[1]);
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
