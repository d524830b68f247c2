// What every backend of the transport promises about its two callbacks:
// one at a time, the link callback once, QL_IO_Close waits for a callback
// running on another thread, none after QL_IO_Close has returned, and a
// QL_IO_Close from inside a callback returns at once and ends the
// connection. Instantiated per backend by each test program
// (transport_backends_test.cpp, and the USB tests).
#include "Endpoints.h"

namespace qlio_test {

// Runs QL_IO_Close(h, flag) on a thread of its own while a callback is held
// inside; Close must not return before the callback has been let go.
void expectCloseWaitsForHeldCallback(Observer &o, std::atomic<bool> &hold, uint32_t h, uint32_t flag) {
  ASSERT_TRUE(eventually([&] { return o.held.load(); })) << "no callback came";
  std::atomic<bool> returned{false};
  std::atomic<int> insideAtReturn{-1};
  std::thread closer([&] {
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, flag));
    insideAtReturn = o.inside.load();
    returned = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(returned.load()) << "QL_IO_Close returned while a callback was still running";
  hold = false;
  closer.join();
  EXPECT_EQ(0, insideAtReturn.load());
  o.closed = true;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(0, o.afterClose.load());
}

TEST_P(CallbackGate, CloseWaitsForAReceiveCallbackOnAnotherThread) {
  Observer o;
  const uint32_t h = ep_->open(o);
  o.holdReceive = true;
  ep_->flood(h);  // the callback held is not the last one the device causes
  expectCloseWaitsForHeldCallback(o, o.holdReceive, h, 1);
  EXPECT_EQ(0, o.linkCalls.load());
}

TEST_P(CallbackGate, CloseWaitsForALinkCallbackOnAnotherThread) {
  Observer o;
  const uint32_t h = ep_->open(o);
  o.holdLink = true;
  ep_->cut(h);
  expectCloseWaitsForHeldCallback(o, o.holdLink, h, 0);
  EXPECT_EQ(1, o.linkCalls.load());
}

TEST_P(CallbackGate, NoCallbackRunsAfterCloseReturns) {
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ep = GetParam().make();
    Observer o;
    o.sleepMs = round % 2 ? 15 : 0;  // a callback is running when Close comes
    const uint32_t h = ep->open(o);
    ep->flood(h);
    ASSERT_TRUE(eventually([&] { return o.receiveCalls > 3; }));
    // Concurrent sends while closing: each returns promptly, the last ones 5.
    std::thread sender([&] {
      const auto get = getProperty(1, 0x0011FFFF);
      while (QL_IO_Send(h, get.data(), get.size()) == QL_IO_OK) std::this_thread::sleep_for(200us);
    });
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, round / 2));
    o.closed = true;
    EXPECT_EQ(0, o.inside.load());
    sender.join();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(0, o.afterClose.load());
    EXPECT_EQ(0, o.overlaps.load());
    EXPECT_EQ(0, o.linkCalls.load());
    EXPECT_EQ(0u, o.patternErrors.load());
  }
}

TEST_P(CallbackGate, CloseFromInsideTheReceiveCallback) {
  Observer o;
  const uint32_t h = ep_->open(o);
  ep_->flood(h);
  ASSERT_TRUE(eventually([&] { return o.receiveCalls > 2; }));
  o.closeInReceive = true;
  ASSERT_TRUE(eventually([&] { return o.closeStatus.load() == QL_IO_OK; }));
  const int calls = o.receiveCalls;
  o.closed = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, o.receiveCalls.load());
  EXPECT_EQ(0, o.afterClose.load());
  EXPECT_EQ(0, o.linkCalls.load());
  // The handle is gone.
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Close(h, 1));
  const uint8_t b = 0;
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, &b, 1));
  // The callback that closed goes on to its end; the observer must outlive it.
  EXPECT_TRUE(eventually([&] { return o.inside == 0; }));
}

TEST_P(CallbackGate, CloseFromInsideTheLinkCallback) {
  Observer o;
  const uint32_t h = ep_->open(o);
  o.closeInLink = true;
  ep_->cut(h);
  ASSERT_TRUE(eventually([&] { return o.closeStatus.load() == QL_IO_OK; }));
  EXPECT_EQ(1, o.linkCalls.load());
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Close(h, 0));
  EXPECT_TRUE(eventually([&] { return o.inside == 0; }));
}

TEST_P(CallbackGate, LinkCallbackOnceThenSendsFailFast) {
  Observer o;
  const uint32_t h = ep_->open(o);
  ep_->poke(h);
  ASSERT_TRUE(eventually([&] { return o.bytes > 0; }));
  ep_->cut(h);
  ASSERT_TRUE(eventually([&] { return o.linkCalls == 1; }));
  EXPECT_NE(0, o.linkState.load());
  const auto t0 = Clock::now();
  int32_t s = QL_IO_OK;
  std::vector<uint8_t> block(1 << 16, 0x55);
  for (int i = 0; i < 50 && s == QL_IO_OK; ++i) s = QL_IO_Send(h, block.data(), block.size());
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, s);
  EXPECT_LT(Clock::now() - t0, 2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(1, o.linkCalls.load());
  EXPECT_EQ(0, o.overlaps.load());
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Close(h, 0));
}

}  // namespace qlio_test
