// Reception and the application at full speed on two threads: the receive
// thread stores packed frames while the application waits for buffer-ready
// events, reads and copies each buffer and releases it. No frame may be lost
// or misplaced, and the sanitizer builds check that the two sides never touch
// the same memory unordered.
#include <gtest/gtest.h>

#include <thread>

#include "stream_test_support.h"

namespace {

using namespace qlsn::streamtest;

TEST(ReceptionConcurrency, EveryFrameReachesTheApplicationInOrder) {
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "per element");
    auto d = makeRig();
    StreamSetup setup;
    setup.elements = {{0, 0, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32}, {0, 1, QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT64, 2}};
    setup.interleaved = interleaved;
    setup.framesPerPacket = 16;
    setup.framesPerBuffer = 40;  // packets straddle buffers
    setup.bufferCount = 3;
    setup.bufferWaitTimeoutUs = 2000000;  // wait for the application, never drop
    setUpStream(*d, setup);
    start(*d);
    send(*d, StreamPacket::FullFrame, join({values<int32_t>({0}), values<int32_t>({0})}));

    constexpr uint32_t kPackets = 300;
    constexpr uint32_t kFrames = 1 + kPackets * 16;
    uint32_t seen = 0;
    uint32_t failures = 0;
    std::thread application([&] {
      std::vector<uint8_t> copy(40 * 12);
      while (seen < kFrames - kFrames % 40 && failures == 0) {
        QL_SN_Event ev{};
        const uint32_t rc = d->waitForEvent(&ev, 2000);
        if (rc != 0 || ev.type != QL_SN_EVENT_BUFFER_READY) {
          ++failures;
          break;
        }
        QL_SN_DataBuffer *b = nullptr;
        const uint32_t id = static_cast<uint32_t>(ev.parameter);
        if (d->acquireBuffer(id, &b) != 0) {
          ++failures;
          break;
        }
        for (uint32_t f = 0; f < b->numFrames; ++f, ++seen) {
          int32_t a = 0;
          int64_t c = 0;
          if (interleaved) {
            std::memcpy(&a, b->data[0] + 12 * f, 4);
            std::memcpy(&c, b->data[0] + 12 * f + 4, 8);
          } else {
            std::memcpy(&a, b->data[0] + 4 * f, 4);
            std::memcpy(&c, b->data[1] + 8 * f, 8);
          }
          if (a != int32_t(seen) || c != int64_t(seen) * 3) ++failures;
        }
        d->copyBuffer(id, interleaved ? 0xFFFFFFFFu : 1u, copy.data(), uint32_t(copy.size()));
        if (d->releaseBuffer(id) != 0) ++failures;
      }
    });

    for (uint32_t p = 0; p < kPackets; ++p) {
      Bytes frames;
      for (uint32_t f = 1 + 16 * p; f < 1 + 16 * (p + 1); ++f)
        frames = join({frames, values<int32_t>({int32_t(f)}), values<uint16_t>({uint16_t(3 * f)})});
      send(*d, StreamPacket::PackedFrames, frames);
    }
    application.join();
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(seen, kFrames - kFrames % 40);
    EXPECT_EQ(fillBuffer(*d)->numFrames, kFrames % 40);
  }
}

}  // namespace
