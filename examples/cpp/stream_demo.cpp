// Opens a device, streams every data source it has for a few seconds (or
// until Ctrl-C) and prints what arrived. Written against the C++ interface
// only.
//
//   example_cpp_stream_demo [LOCATOR] [SECONDS]     (default sim://demo, 3)
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <quelvorsn/quelvorsn.hpp>
#include <stop_token>
#include <thread>

int main(int argc, char **argv) {
  const char *locator = argc > 1 ? argv[1] : "sim://demo";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;

  // Ctrl-C and SIGTERM are taken by a thread of their own, which asks the
  // stream to stop: streaming is switched off before the program ends.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::stop_source interrupt;
  std::jthread watcher([&](std::stop_token done) {
    const timespec slice{0, 100'000'000};
    while (!done.stop_requested())
      if (sigtimedwait(&signals, nullptr, &slice) > 0) {
        interrupt.request_stop();
        return;
      }
  });

  try {
    std::printf("QuelvorSN %s\n", quelvorsn::library_version().data());
    quelvorsn::Device dev = quelvorsn::Device::open(locator);
    for (const quelvorsn::Channel &channel : dev.channels()) {
      std::printf("channel %u %s:", channel.index, channel.name.c_str());
      for (const quelvorsn::DataSource &source : channel.sources)
        std::printf(" %s %s (%s)", source.id().c_str(), source.name.c_str(),
                    quelvorsn::data_type_name(source.delivery_type).data());
      std::printf("\n");
    }

    quelvorsn::StreamConfig config;  // every source, 16 interleaved buffers
    config.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    config.stop = interrupt.get_token();
    const auto start = std::chrono::steady_clock::now();
    quelvorsn::Stream stream = dev.stream(config);
    std::printf("streaming %zu sources, %u bytes a frame\n", stream.elements().size(), stream.frame_size());
    uint64_t frames = 0;
    for (quelvorsn::Block block : stream) frames += block.size();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const quelvorsn::StreamStats &stats = stream.stats();
    std::printf("%llu frames in %llu blocks in %.2f s (%.0f frames/s), %llu error events%s\n",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(stats.blocks), elapsed,
                elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0,
                static_cast<unsigned long long>(stats.error_count),
                stats.reason == quelvorsn::StopReason::stopped ? ", stopped by a signal" : "");
    return frames > 0 ? 0 : 1;
  } catch (const quelvorsn::Error &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
