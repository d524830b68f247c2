// The handle table and the call frame every handle-taking export runs in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "../connection/open_close_fixture.h"
#include "QuelvorSNProperties.h"

namespace {

// The tests count on starting with an empty handle table: the first open is expected to give
// handle 0, and the bad-argument test expects no connections at all at its end.
class HandleTableTest : public qlsn::testing::OpenedDeviceTest {};

// Outputs of every handle-taking export, filled with sentinels that must
// survive a refused call untouched.
struct Outputs {
  // The patterns are nonzero, so an export that merely clears its output is caught as well as one
  // that fills it in. The size of 2 matches the two elements of each numeric array.
  int32_t i32[2] = {0x5A5A5A5A, 0x5A5A5A5A};
  int64_t i64[2] = {0x5A5A5A5A5A5A5A5A, 0x5A5A5A5A5A5A5A5A};
  float f32[2] = {-7.5f, -7.5f};
  double f64[2] = {-7.5, -7.5};
  char text[8] = "sentin";
  uint32_t size = 2;
  uint32_t u[4] = {0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u};
  // This pointer is only compared, never dereferenced; it stands for a value no export should have
  // replaced.
  QL_SN_DataBuffer *buffer = reinterpret_cast<QL_SN_DataBuffer *>(0x1234);
  QL_SN_Event event{0xA5A5A5A5u, 0x5A5A5A5A, {}};
  uint8_t bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  uint64_t size64 = 8;

  // Arrays are compared byte by byte, so a float or double counts as unchanged only if its bits
  // are the same. A field added to the struct must be added here too, or a write to it would go
  // unnoticed.
  bool operator==(const Outputs &o) const {
    return std::memcmp(i32, o.i32, sizeof i32) == 0 && std::memcmp(i64, o.i64, sizeof i64) == 0 &&
           std::memcmp(f32, o.f32, sizeof f32) == 0 && std::memcmp(f64, o.f64, sizeof f64) == 0 &&
           std::memcmp(text, o.text, sizeof text) == 0 && size == o.size && std::memcmp(u, o.u, sizeof u) == 0 &&
           buffer == o.buffer && std::memcmp(&event, &o.event, sizeof event) == 0 &&
           std::memcmp(bytes, o.bytes, sizeof bytes) == 0 && size64 == o.size64;
  }
};

using HandleCall = std::function<uint32_t(uint32_t, Outputs &)>;

// The 26 exports that take a handle; Close last, as it frees a valid entry.
std::vector<std::pair<const char *, HandleCall>> handleCalls() {
  // All ten property calls share this key. The handle is expected to be refused whatever the key
  // and value type are.
  constexpr uint32_t k = 0x0042FFFFu;
  return {
      {"Cancel", [](uint32_t h, Outputs &) { return QL_SN_Cancel(h); }},
      {"GetProperty_i32", [](uint32_t h, Outputs &o) { return QL_SN_GetProperty_i32(h, k, o.i32, &o.size); }},
      {"GetProperty_i64", [](uint32_t h, Outputs &o) { return QL_SN_GetProperty_i64(h, k, o.i64, &o.size); }},
      {"GetProperty_f32", [](uint32_t h, Outputs &o) { return QL_SN_GetProperty_f32(h, k, o.f32, &o.size); }},
      {"GetProperty_f64", [](uint32_t h, Outputs &o) { return QL_SN_GetProperty_f64(h, k, o.f64, &o.size); }},
      {"GetProperty_s", [](uint32_t h, Outputs &o) { return QL_SN_GetProperty_s(h, k, o.text, &o.size); }},
      {"SetProperty_i32", [](uint32_t h, Outputs &) { return QL_SN_SetProperty_i32(h, k, 1); }},
      {"SetProperty_i64", [](uint32_t h, Outputs &) { return QL_SN_SetProperty_i64(h, k, 1); }},
      {"SetProperty_f32", [](uint32_t h, Outputs &) { return QL_SN_SetProperty_f32(h, k, 1.0f); }},
      {"SetProperty_f64", [](uint32_t h, Outputs &) { return QL_SN_SetProperty_f64(h, k, 1.0); }},
      {"SetProperty_s", [](uint32_t h, Outputs &) { return QL_SN_SetProperty_s(h, k, "x"); }},
      {"GetDataSource", [](uint32_t h, Outputs &o) { return QL_SN_GetDataSource(h, 0, 0, 1, &o.u[0], &o.u[1]); }},
      {"GetValue_i64", [](uint32_t h, Outputs &o) { return QL_SN_GetValue_i64(h, 0, 0, o.i64); }},
      {"GetValue_f64", [](uint32_t h, Outputs &o) { return QL_SN_GetValue_f64(h, 0, 0, o.f64); }},
      {"ResetStreamingConfiguration", [](uint32_t h, Outputs &) { return QL_SN_ResetStreamingConfiguration(h); }},
      {"SetStreamingMode", [](uint32_t h, Outputs &) { return QL_SN_SetStreamingMode(h, 0); }},
      {"AcquireBuffer", [](uint32_t h, Outputs &o) { return QL_SN_AcquireBuffer(h, 0, &o.buffer); }},
      {"ReleaseBuffer", [](uint32_t h, Outputs &) { return QL_SN_ReleaseBuffer(h, 0); }},
      {"GetBufferInfo",
       [](uint32_t h, Outputs &o) { return QL_SN_GetBufferInfo(h, 0, &o.u[0], &o.u[1], &o.u[2], &o.u[3]); }},
      {"GetFrameElementIndex", [](uint32_t h, Outputs &o) { return QL_SN_GetFrameElementIndex(h, 0, 0, &o.u[0]); }},
      {"GetFrameElementDataSource",
       [](uint32_t h, Outputs &o) { return QL_SN_GetFrameElementDataSource(h, 0, &o.u[0], &o.u[1]); }},
      {"CopyBuffer", [](uint32_t h, Outputs &o) { return QL_SN_CopyBuffer(h, 0, 0, o.bytes, sizeof o.bytes); }},
      {"WaitForEvent", [](uint32_t h, Outputs &o) { return QL_SN_WaitForEvent(h, &o.event, 0); }},
      {"ReadDataObject", [](uint32_t h, Outputs &o) { return QL_SN_ReadDataObject(h, "obj", o.bytes, &o.size64); }},
      {"WriteDataObject",
       [](uint32_t h, Outputs &o) { return QL_SN_WriteDataObject(h, "obj", o.bytes, sizeof o.bytes); }},
      {"Close", [](uint32_t h, Outputs &) { return QL_SN_Close(h); }},
  };
}

TEST_F(HandleTableTest, InvalidHandlesAnswerInvalidHandleAndTouchNothing) {
  // One device open at handle 0, so a never-used handle is a free entry
  // beside a taken one.
  uint32_t open = 9;
  // The variable starts at 9, so the 0 checked next must have been written by the open.
  ASSERT_EQ(QL_SN_Open(&open, "fake:unit", nullptr), 0u);
  ASSERT_EQ(open, 0u);
  // Counted after the open, so that the open's own transport calls don't show up as a difference
  // at the end.
  const std::size_t callsBefore = fakeio::calls().size();

  const auto exports = handleCalls();
  // Guards against an entry dropped from the list by mistake; a newly added export still has to be
  // entered there by hand.
  EXPECT_EQ(exports.size(), 26u);
  // 128 is the first index past the table and 0xFFFFFFFF the largest value the type holds, while 5
  // and 1 lie inside the table but were never opened.
  for (uint32_t handle : {128u, 0xFFFFFFFFu, 5u, 1u}) {
    for (const auto &[name, call] : exports) {
      SCOPED_TRACE(std::string(name) + " handle " + std::to_string(handle));
      // Fresh sentinels for each call, so a stray write is reported under the export and handle
      // named in the trace.
      Outputs out;
      EXPECT_EQ(call(handle, out), QL_SN_ERROR_INVALID_HANDLE);
      EXPECT_TRUE(out == Outputs{});
    }
  }
  // Nothing reached the transport, and the open device is still there.
  EXPECT_EQ(fakeio::calls().size(), callsBefore);
  EXPECT_EQ(QL_SN_Cancel(0), 0u);
}

TEST_F(HandleTableTest, VersionStringIsOneConstantText) {
  const char *first = QL_SN_GetFullVersionString();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "2.0.8.62182");
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  // Compares addresses, not text: the same pointer must come back while a device is open and after
  // it is closed, so a caller may keep it.
  EXPECT_EQ(QL_SN_GetFullVersionString(), first);
  ASSERT_EQ(QL_SN_Close(h), 0u);
  EXPECT_EQ(QL_SN_GetFullVersionString(), first);
}

TEST_F(HandleTableTest, FullTableRefusesTheNextOpenAndReusesFreedHandles) {
  // Handles are given out in ascending order from 0; resetting h to 999 each time shows that the
  // open wrote it.
  for (uint32_t i = 0; i < qlsn::kHandleCount; ++i) {
    uint32_t h = 999;
    ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u) << i;
    ASSERT_EQ(h, i);
  }

  // The 129th device opens its connection, finds no entry and is destroyed,
  // which switches streaming off and closes that connection again.
  uint32_t h = 999;
  // A refused open sets the handle to 0, which is also the valid handle of the first device here.
  // Only the status tells the two apart.
  EXPECT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), QL_SN_ERROR_NO_FREE_HANDLE);
  EXPECT_EQ(h, 0u);
  fakeio::Connection &refused = fakeio::lastConnection();
  EXPECT_TRUE(refused.closed());
  EXPECT_EQ(refused.closeFlag(), 1u);
  const auto last = refused.lastFrame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type(), 0x21);
  EXPECT_EQ(last->mode(), 0);
  EXPECT_EQ(fakeio::openConnectionCount(), qlsn::kHandleCount);

  // A freed entry is reused at once, the lowest first.
  ASSERT_EQ(QL_SN_Close(9), 0u);
  // 9 is freed before 5, yet the next opens must give 5 and then 9; reuse in the order of freeing
  // would give 9 first.
  ASSERT_EQ(QL_SN_Close(5), 0u);
  // A second close is refused and must not free anything more: after two further opens the table
  // is full again.
  EXPECT_EQ(QL_SN_Close(5), QL_SN_ERROR_INVALID_HANDLE);
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  EXPECT_EQ(h, 5u);
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  EXPECT_EQ(h, 9u);
  EXPECT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), QL_SN_ERROR_NO_FREE_HANDLE);
}

TEST_F(HandleTableTest, OpenWithBadArguments) {
  // A null handle pointer has its own status, distinct from that of a bad locator.
  EXPECT_EQ(QL_SN_Open(nullptr, "fake:unit", nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  uint32_t h = 42;
  EXPECT_EQ(QL_SN_Open(&h, nullptr, nullptr), QL_SN_ERROR_INVALID_LOCATOR);
  EXPECT_EQ(h, 0u);
  h = 42;
  EXPECT_EQ(QL_SN_Open(&h, "no-such-scheme", nullptr), QL_SN_ERROR_INVALID_LOCATOR);
  EXPECT_EQ(h, 0u);
  // Each of the three opens is refused without leaving a connection behind.
  EXPECT_TRUE(fakeio::connections().empty());
}

// QL_SN_Close on one thread, QL_SN_AcquireBuffer on others, over and over: a
// buffer an acquire returned is read in place right after, whether or not
// the close has meanwhile let the device go (AddressSanitizer checks every
// read). Each round opens a device whose 64 buffers are all Ready.
TEST_F(HandleTableTest, CloseRacingAcquireNeverLeavesAFreedBuffer) {
  constexpr uint32_t kBuffers = 64;
  constexpr int kAcquirers = 3;
  // The fixed seed repeats the same delays on every run, though the thread interleaving still
  // varies.
  std::mt19937 random(2024);
  fakeio::device().putI32(fakeio::key(QL_SN_PROP_FRAMES_PER_PACKET), 1);  // one frame a buffer
  fakeio::device().putF64(fakeio::key(QL_SN_PROP_FRAME_RATE), 1e9);        // no wait for a 65th buffer
  for (int round = 0; round < 100; ++round) {
    uint32_t h = 0;
    ASSERT_EQ(QL_SN_Open(&h, "fake:race", nullptr), 0u);
    fakeio::Connection &conn = fakeio::lastConnection();
    ASSERT_EQ(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_STREAMED, 0, 0), 1), 0u);
    ASSERT_EQ(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, 0xFF, 0xFF), kBuffers), 0u);
    ASSERT_EQ(QL_SN_SetStreamingMode(h, 2), 0u);
    conn.injectFrame(fakeio::streamPacket(0x90, {}));
    for (uint32_t f = 0; f < kBuffers; ++f) conn.injectFrame(fakeio::streamPacket(0x91, fakeio::le<int32_t>(f)));
    // Taking one event per buffer, each within 2000, makes sure the data has been processed before
    // the race starts.
    for (uint32_t n = 0; n < kBuffers; ++n) {
      QL_SN_Event ev{};
      ASSERT_EQ(QL_SN_WaitForEvent(h, &ev, 2000), 0u);
    }

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<uint64_t> sum{0};
    std::vector<std::thread> acquirers;
    for (int t = 0; t < kAcquirers; ++t) {
      acquirers.emplace_back([&, t] {
        // Each thread reports in and then spins on the flag, so all acquirers start together
        // instead of as they are created.
        ++ready;
        while (!go) {
        }
        for (uint32_t i = 0; i < kBuffers; ++i) {
          // The multipliers 1, 3 and 5 are odd and so share no factor with 64, which makes each
          // thread visit every id once in its own order. Thread 1 goes 7, 10, 13 and so on,
          // reaching (19 * 3 + 7) % 64 = 0 at i = 19.
          const uint32_t id = (i * (2 * t + 1) + 7 * t) % kBuffers;
          QL_SN_DataBuffer *b = nullptr;
          // Refusals are expected here, as the close may come at any moment; the loop simply tries
          // the next id.
          if (QL_SN_AcquireBuffer(h, id, &b) != 0) continue;
          int32_t value = 0;
          std::memcpy(&value, b->data[0], sizeof value);
          sum += b->bufferId + b->numFrames + static_cast<uint32_t>(value);
          // The result is ignored because the handle may have been closed since the acquire.
          QL_SN_ReleaseBuffer(h, id);
        }
      });
    }
    while (ready < kAcquirers) std::this_thread::yield();
    go = true;
    // A delay of 0 to 19999 steps moves the close to a different point of the acquirers' loops
    // from round to round; volatile keeps the empty loop from being optimised away.
    for (volatile uint32_t spin = random() % 20000; spin > 0;) spin = spin - 1;
    EXPECT_EQ(QL_SN_Close(h), 0u);
    // The threads use this round's locals by reference, so they must end before the sum is read
    // and the locals go away.
    for (std::thread &t : acquirers) t.join();
    // Counting every buffer once gives 2016 for the ids, 64 for the frames and 2016 for the
    // values, 4096 in all, under the limit of 64 * 129 = 8256. Three full passes would give 12288
    // and fail.
    EXPECT_LE(sum.load(), uint64_t{kBuffers} * (2 * kBuffers + 1));
  }
}

}  // namespace
