// What every backend of the transport promises about its two callbacks:
// one at a time, the link callback once, QL_IO_Close waits for a callback
// running on another thread, none after QL_IO_Close has returned, and a
// QL_IO_Close from inside a callback returns at once and ends the
// connection. Instantiated per backend by each test program
// (transport_backends_test.cpp, and the USB tests).
#include "Endpoints.h"

namespace qlio_test {

// Runs QL_IO_Close(h, flag) on a thread of its own while a callback is held
// inside; Close must not return before the callback has been let go, and
// once it has returned and the transport's threads (those started since
// `before`) have ended, no callback has come.
void expectCloseWaitsForHeldCallback(Observer &o, std::atomic<bool> &hold, uint32_t h, uint32_t flag,
                                     const std::set<pid_t> &before) {
  ASSERT_TRUE(eventually([&] { return o.held.load(); })) << "no callback came";
  std::atomic<bool> returned{false};
  std::atomic<int> insideAtReturn{-1};
  std::atomic<pid_t> closerId{0};
  std::thread closer([&] {
    nameTestThread("closer");
    closerId = threadId();
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, flag));
    insideAtReturn = o.inside.load();
    returned = true;
  });
  // The closer is waiting inside Close (for the held callback).
  ASSERT_TRUE(eventually([&] { return closerId.load() != 0; }));
  EXPECT_TRUE(eventuallyBlocked(closerId));
  EXPECT_FALSE(returned.load()) << "QL_IO_Close returned while a callback was still running";
  Observer::release(hold);
  closer.join();
  EXPECT_EQ(0, insideAtReturn.load());
  o.closed = true;
  EXPECT_TRUE(transportThreadsGone(before));
  EXPECT_EQ(0, o.afterClose.load());
}

TEST_P(CallbackGate, CloseWaitsForAReceiveCallbackOnAnotherThread) {
  const auto before = threadIds();
  Observer o;
  const uint32_t h = ep_->open(o);
  o.holdReceive = true;
  ep_->flood(h);  // the callback held is not the last one the device causes
  expectCloseWaitsForHeldCallback(o, o.holdReceive, h, 1, before);
  EXPECT_EQ(0, o.linkCalls.load());
}

TEST_P(CallbackGate, CloseWaitsForALinkCallbackOnAnotherThread) {
  const auto before = threadIds();
  Observer o;
  const uint32_t h = ep_->open(o);
  o.holdLink = true;
  ep_->cut(h);
  expectCloseWaitsForHeldCallback(o, o.holdLink, h, 0, before);
  EXPECT_EQ(1, o.linkCalls.load());
}

TEST_P(CallbackGate, NoCallbackRunsAfterCloseReturns) {
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = threadIds();
    auto ep = GetParam().make();
    Observer o;
    const uint32_t h = ep->open(o);
    ep->flood(h);
    ASSERT_TRUE(eventually([&] { return o.receiveCalls > 3; }));
    // Concurrent sends while closing: each returns promptly, the last ones 5.
    std::thread sender([&] {
      nameTestThread("sender");
      const auto get = getProperty(1, 0x0011FFFF);
      while (QL_IO_Send(h, get.data(), get.size()) == QL_IO_OK) std::this_thread::yield();
    });
    if (round % 2) {
      // A callback is running when Close comes.
      o.holdReceive = true;
      expectCloseWaitsForHeldCallback(o, o.holdReceive, h, round / 2, before);
    } else {
      EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, round / 2));
      o.closed = true;
      EXPECT_EQ(0, o.inside.load());
    }
    sender.join();
    EXPECT_TRUE(transportThreadsGone(before));
    EXPECT_EQ(0, o.afterClose.load());
    EXPECT_EQ(0, o.overlaps.load());
    EXPECT_EQ(0, o.linkCalls.load());
    EXPECT_EQ(0u, o.patternErrors.load());
  }
}

TEST_P(CallbackGate, CloseFromInsideTheReceiveCallback) {
  const auto before = threadIds();
  Observer o;
  const uint32_t h = ep_->open(o);
  ep_->flood(h);
  ASSERT_TRUE(eventually([&] { return o.receiveCalls > 2; }));
  o.closeInReceive = true;
  ASSERT_TRUE(eventually([&] { return o.closeStatus.load() == QL_IO_OK; }));
  const int calls = o.receiveCalls;
  o.closed = true;
  // The callback that closed goes on to its end; the observer must outlive
  // it. Once the transport's threads are gone, nothing more can come.
  EXPECT_TRUE(transportThreadsGone(before));
  EXPECT_EQ(0, o.inside.load());
  EXPECT_EQ(calls, o.receiveCalls.load());
  EXPECT_EQ(0, o.afterClose.load());
  EXPECT_EQ(0, o.linkCalls.load());
  // The handle is gone.
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Close(h, 1));
  const uint8_t b = 0;
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, &b, 1));
}

TEST_P(CallbackGate, CloseFromInsideTheLinkCallback) {
  const auto before = threadIds();
  Observer o;
  const uint32_t h = ep_->open(o);
  o.closeInLink = true;
  ep_->cut(h);
  ASSERT_TRUE(eventually([&] { return o.closeStatus.load() == QL_IO_OK; }));
  EXPECT_EQ(1, o.linkCalls.load());
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Close(h, 0));
  // The callback that closed, and the thread it ran on, go on to their end;
  // the observer must outlive them.
  EXPECT_TRUE(transportThreadsGone(before));
  EXPECT_EQ(0, o.inside.load());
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
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
  // Counted once the connection is closed, when no callback can come any more.
  EXPECT_EQ(1, o.linkCalls.load());
  EXPECT_EQ(0, o.overlaps.load());
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Close(h, 0));
}

}  // namespace qlio_test
