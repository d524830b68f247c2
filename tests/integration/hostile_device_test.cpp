// The library against a hostile device on loopback (HostilePeer): each case
// asserts its bound, the time for the call to return or the memory of the
// process, so a device can neither exhaust the host nor hang a caller.
#include <gtest/gtest.h>
#include "QuelvorSNResult.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "HostilePeer.h"
#include "QuelvorSNProperties.h"

namespace qlsn_it {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mode = HostilePeer::Mode;

// Resident memory of this process in KiB (VmRSS).
long residentKiB() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

class HostileDevice : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.ready()); }
  void TearDown() override {
    if (open_) QL_SN_Close(handle_);
  }
  void open() {
    QL_ASSERT_OK(QL_SN_Open(&handle_, peer_.locator().c_str(), ""));
    open_ = true;
  }
  std::vector<int32_t> version() {
    std::vector<int32_t> v(4);
    uint32_t n = 4;
    EXPECT_EQ(0u, QL_SN_GetProperty_i32(handle_, key(QL_SN_PROP_PROTOCOL_VERSION), v.data(), &n));
    return v;
  }

  HostilePeer peer_;
  uint32_t handle_ = 0;
  bool open_ = false;
};

// Malformed frames and device events without pause while the application
// does not wait for events: the process stays within a few MiB of where it
// began, requests are still answered, and the application learns of the
// dropped events.
TEST_F(HostileDevice, AFloodOfFramesAndEventsKeepsMemoryBounded) {
  open();
  const long before = residentKiB();
  peer_.setMode(Mode::Flood);
  long peak = before;
  // 2 s in the test command; QLSN_FLOOD_SECONDS sets a longer run by hand.
  const char *seconds = std::getenv("QLSN_FLOOD_SECONDS");
  const auto length = std::chrono::seconds(seconds ? std::max(1, std::atoi(seconds)) : 2);
  const auto start = Clock::now();
  while (Clock::now() - start < length) {
    std::this_thread::sleep_for(50ms);
    peak = std::max(peak, residentKiB());
  }
  std::printf("[ figures  ] %llu frames flooded in %lld s, resident memory %ld KiB before, %ld KiB at most\n",
              static_cast<unsigned long long>(peer_.floodedFrames()), static_cast<long long>(length.count()), before,
              peak);
  EXPECT_GT(peer_.floodedFrames(), 20000u);
  // The bound of the event queue is about 115 KB; 32 MiB leaves room for
  // the allocator and the sanitizers' bookkeeping.
  EXPECT_LT(peak - before, 32 * 1024) << "KiB before " << before << ", peak " << peak;
  EXPECT_EQ(version(), (std::vector<int32_t>{0, 0, 2, 1}));
  peer_.setMode(Mode::Normal);
  bool lost = false;
  QL_SN_Event ev{};
  for (int i = 0; i < 5000 && !lost; ++i) lost = QL_SN_WaitForEvent(handle_, &ev, 0) == QL_SN_ERROR_EVENTS_LOST;
  EXPECT_TRUE(lost);
}

// A device that never ends its object: QL_SN_Close from another thread ends
// the read before its next chunk, and the device goes (the connection is
// closed) soon after.
TEST_F(HostileDevice, CloseEndsAnEndlessObjectRead) {
  open();
  peer_.setMode(Mode::EndlessRead);
  std::vector<uint8_t> buffer(4096);
  uint64_t size = buffer.size();
  auto read = std::async(std::launch::async,
                         [&] { return QL_SN_ReadDataObject(handle_, "endless", buffer.data(), &size); });
  ASSERT_TRUE(peer_.waitForReceived(qlsn::protocol::kReadChunk, 200));
  const auto closing = Clock::now();
  QL_EXPECT_OK(QL_SN_Close(handle_));
  open_ = false;
  ASSERT_EQ(std::future_status::ready, read.wait_for(5s)) << "the read went on after QL_SN_Close";
  QL_EXPECT_RC(QL_SN_ERROR_CANCELED, read.get());
  const double readEnded = msSince(closing);
  EXPECT_LT(readEnded, 1000.0);
  ASSERT_TRUE(peer_.waitClosed(5s));
  const double deviceGone = std::chrono::duration<double, std::milli>(peer_.closedAt() - closing).count();
  EXPECT_LT(deviceGone, 1500.0);
  EXPECT_GE(peer_.received(qlsn::protocol::kTransferEnd), 1u);
  std::printf("[ figures  ] read ended %.1f ms, device gone %.1f ms after QL_SN_Close\n", readEnded, deviceGone);
}

// The device cuts the link halfway through the reply to a request: the
// request ends at once with the lost link's code, not at its 2 s timeout,
// and the device counts as closed from then on.
TEST_F(HostileDevice, ACutWithARequestInFlightEndsItAtOnce) {
  open();
  peer_.cutAtRequest(qlsn::protocol::kGetProperty);
  int32_t v = 0;
  uint32_t n = 1;
  const auto start = Clock::now();
  QL_EXPECT_RC(QL_SN_ERROR_COMMUNICATION, QL_SN_GetProperty_i32(handle_, key(QL_SN_PROP_FRAMES_PER_PACKET), &v, &n));
  const double ended = msSince(start);
  EXPECT_LT(ended, 1000.0);
  std::printf("[ figures  ] request in flight ended %.1f ms after the cut\n", ended);
  QL_SN_Event ev{};
  QL_EXPECT_RC(QL_SN_ERROR_COMMUNICATION, QL_SN_WaitForEvent(handle_, &ev, 2000));
  QL_EXPECT_RC(QL_SN_ERROR_NOT_OPEN, QL_SN_WaitForEvent(handle_, &ev, 0));
  QL_EXPECT_RC(QL_SN_ERROR_NOT_OPEN, QL_SN_SetProperty_i32(handle_, key(0x000B), 1));
}

// Every byte on its own: the frames are reassembled whatever the pieces.
TEST_F(HostileDevice, BytesOneAtATimeStillMakeFrames) {
  peer_.setBytewise(true);
  const auto start = Clock::now();
  open();
  EXPECT_EQ(version(), (std::vector<int32_t>{0, 0, 2, 1}));
  EXPECT_LT(msSince(start), 20000.0);
}

// A device that accepts the connection and says nothing: the open ends at
// the handshake's 2 s and closes the connection again.
TEST_F(HostileDevice, ASilentDeviceEndsTheOpenAtTheHandshakeTimeout) {
  peer_.setMode(Mode::Silent);
  const auto start = Clock::now();
  uint32_t h = 7;
  QL_EXPECT_RC(QL_SN_ERROR_TIMEOUT, QL_SN_Open(&h, peer_.locator().c_str(), ""));
  const double ended = msSince(start);
  EXPECT_EQ(0u, h);
  EXPECT_GE(ended, 1900.0);
  EXPECT_LT(ended, 3500.0);
  EXPECT_TRUE(peer_.waitClosed(2s));
}

}  // namespace
}  // namespace qlsn_it
