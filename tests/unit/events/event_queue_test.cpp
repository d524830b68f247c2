// The event queue and QL_SN_WaitForEvent: deadline, cancel and error-event
// rules, the device event packet, and the record handed to the caller.
#include <gtest/gtest.h>
#include "QuelvorSNResult.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "../support_fixtures.h"

namespace {

using namespace std::chrono_literals;
using qlsn::Device;
using qlsn::testing::locked;
using Clock = std::chrono::steady_clock;

// A record the library must not touch unless it returns 0.
QL_SN_Event poisoned() {
  QL_SN_Event e;
  std::memset(&e, 0xAA, sizeof e);
  return e;
}
bool untouched(const QL_SN_Event &e) {
  const QL_SN_Event p = poisoned();
  return std::memcmp(&e, &p, sizeof e) == 0;
}
bool reservedZero(const QL_SN_Event &e) {
  for (uint8_t b : e.reserved)
    if (b != 0) return false;
  return true;
}

// Bounds a test's unlimited wait: cancels the device's waits if the test has
// not finished within 5 s, so a fault fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Device &d)
      : thread_([this, &d] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cond_.wait_for(lock, 5s, [this] { return done_; })) return;
          fired_ = true;
          locked(d, [&] { Inside::events(d).cancelWaits(); });
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  // Whether it had to cancel.
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  std::thread thread_;
};

class EventQueueTest : public qlsn::testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    connect();
  }
  void push(uint32_t type, int32_t parameter) {
    locked(*device, [&] { Inside::events(*device).push(type, parameter); });
  }
  // A frame through the receive path, as the transport delivers it.
  void receive(const fakeio::Packet &p) {
    const fakeio::Bytes f = fakeio::finish(p, false);
    Inside::receivePath(*device).receive(f.data(), f.size());
  }
  uint32_t wait(QL_SN_Event &e, uint32_t timeout) { return QL_SN_WaitForEvent(handle, &e, timeout); }
};

TEST_F(EventQueueTest, TimeoutZeroReturnsAtOnce) {
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0), 4u);
  EXPECT_TRUE(untouched(e));

  push(0x1234, -5);
  EXPECT_EQ(wait(e, 0), 0u);
  EXPECT_EQ(e.type, 0x1234u);
  EXPECT_EQ(e.parameter, -5);
  EXPECT_TRUE(reservedZero(e));
}

TEST_F(EventQueueTest, TimedWaitEndsAtItsDeadlineDespiteForeignWakeups) {
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) {
      locked(*device, [&] { Inside::sync(*device).cond.notifyAll(); });
      std::this_thread::yield();
    }
  });
  // A deadline moved on by each wake-up would never come under this noise.
  QL_SN_Event e = poisoned();
  const auto start = Clock::now();
  const uint32_t rc = wait(e, 200);
  const auto elapsed = Clock::now() - start;
  stop = true;
  noise.join();
  EXPECT_EQ(rc, 4u);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_TRUE(untouched(e));
}

TEST_F(EventQueueTest, UnlimitedWaitEndsWithARecord) {
  Watchdog watchdog(*device);
  std::thread producer([&] {
    ASSERT_TRUE(qlsn::testing::eventWaiters(*device, 1));
    conn->injectFrame(fakeio::deviceEvent(7, -3));
  });
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0xFFFFFFFFu), 0u);
  producer.join();
  EXPECT_EQ(e.type, 7u);
  EXPECT_EQ(e.parameter, -3);
  EXPECT_TRUE(reservedZero(e));
}

TEST_F(EventQueueTest, UnlimitedWaitEndsWithACancel) {
  Watchdog watchdog(*device);
  std::thread canceller([&] {
    ASSERT_TRUE(qlsn::testing::eventWaiters(*device, 1));
    EXPECT_EQ(QL_SN_Cancel(handle), 0u);
  });
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0xFFFFFFFFu), 0xF010u);
  EXPECT_FALSE(watchdog.fired());  // the cancel, not the watchdog
  canceller.join();
  EXPECT_TRUE(untouched(e));
}

TEST_F(EventQueueTest, CancelBeforeTheWaitIsForgotten) {
  ASSERT_EQ(QL_SN_Cancel(handle), 0u);
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 50), 4u);
  ASSERT_EQ(QL_SN_Cancel(handle), 0u);
  push(3, 3);
  EXPECT_EQ(wait(e, 50), 0u);
  EXPECT_EQ(e.type, 3u);
}

TEST_F(EventQueueTest, CancelDuringTheWaitWinsOverRecordsQueuedMeanwhile) {
  std::atomic<uint32_t> rc{0xFFFFFFFFu};
  QL_SN_Event e = poisoned();
  std::thread waiter([&] { rc = wait(e, 5000); });
  ASSERT_TRUE(qlsn::testing::eventWaiters(*device, 1));
  // The record and the cancel reach the waiter with one wakeup.
  locked(*device, [&] {
    Inside::events(*device).push(11, 1);
    Inside::events(*device).cancelWaits();
  });
  waiter.join();
  EXPECT_EQ(rc.load(), 0xF010u);
  EXPECT_TRUE(untouched(e));
  // The record stayed queued for the next call.
  EXPECT_EQ(wait(e, 0), 0u);
  EXPECT_EQ(e.type, 11u);
}

TEST_F(EventQueueTest, ErrorEventIsReturnedAsTheResultAndConsumed) {
  locked(*device, [&] {
    Inside::events(*device).postError(0xF004);
    Inside::events(*device).push(2, 22);
    Inside::events(*device).postError(0x10);
  });
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0), 0xF004u);
  EXPECT_TRUE(untouched(e));
  EXPECT_EQ(wait(e, 0), 0u);
  EXPECT_EQ(e.type, 2u);
  EXPECT_EQ(e.parameter, 22);
  e = poisoned();
  EXPECT_EQ(wait(e, 0), 0x10u);
  EXPECT_TRUE(untouched(e));
  EXPECT_EQ(wait(e, 0), 4u);
}

TEST_F(EventQueueTest, ReservedBytesAreZeroInEveryKindOfRecord) {
  conn->injectFrame(fakeio::deviceEvent(0xFFFF, 0x7FFFFFFF));
  ASSERT_TRUE(conn->waitIdle());
  push(QL_SN_EVENT_BUFFER_READY, 3);
  push(QL_SN_EVENT_STREAMING_STOPPED, 5);
  for (int i = 0; i < 3; ++i) {
    QL_SN_Event e = poisoned();
    ASSERT_EQ(wait(e, 0), 0u);
    EXPECT_TRUE(reservedZero(e)) << "record " << i;
  }
}

TEST_F(EventQueueTest, EachRecordGoesToExactlyOneOfSeveralWaiters) {
  constexpr int kWaiters = 4;
  std::vector<QL_SN_Event> got(kWaiters);
  std::vector<uint32_t> rcs(kWaiters, 0xFFFFFFFFu);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { rcs[i] = wait(got[i], 10000); });
  ASSERT_TRUE(qlsn::testing::eventWaiters(*device, kWaiters));
  for (int i = 0; i < kWaiters; ++i) push(100 + i, i);
  for (auto &t : waiters) t.join();
  std::set<uint32_t> types;
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(rcs[i], 0u);
    types.insert(got[i].type);
  }
  EXPECT_EQ(types, (std::set<uint32_t>{100, 101, 102, 103}));
}

TEST_F(EventQueueTest, DeviceEventOneStopsStreamingBeforeItIsQueued) {
  for (uint16_t type : {2, 1}) {
    locked(*device, [&] { Inside::streamConfig(*device).modeAccepted(1); });
    receive(fakeio::deviceEvent(type, 9));
    locked(*device, [&] {
      EXPECT_EQ(Inside::streamConfig(*device).enabled(), type != 1) << type;
      EXPECT_EQ(Inside::streamConfig(*device).active(), type != 1) << type;
      const auto events = Inside::events(*device).queued();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events.back().type, type);
      Inside::events(*device).clear();
    });
  }
}

TEST_F(EventQueueTest, ShortDeviceEventBecomesAnErrorEvent) {
  locked(*device, [&] { Inside::streamConfig(*device).modeAccepted(1); });
  // Type 1 and two bytes of the parameter: n = 8.
  receive(fakeio::rawPacket(0x86, {1, 0, 9, 0}));
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0), 0x10u);
  EXPECT_EQ(wait(e, 0), 4u);
  EXPECT_TRUE(locked(*device, [&] { return Inside::streamConfig(*device).enabled(); }));
}

TEST_F(EventQueueTest, ClosedDeviceAndMissingRecord) {
  QL_SN_Event e = poisoned();
  EXPECT_EQ(QL_SN_WaitForEvent(handle, nullptr, 0), 0xF006u);
  setOpen(false);
  push(1, 1);
  EXPECT_EQ(wait(e, 0), 0xF003u);
  EXPECT_TRUE(untouched(e));
  // The record stays queued; nothing consumed it.
  EXPECT_EQ(locked(*device, [&] { return Inside::events(*device).queued().size(); }), 1u);
}

TEST_F(EventQueueTest, HandlesThatNameNoDevice) {
  QL_SN_Event e = poisoned();
  for (uint32_t h : {128u, 0xFFFFFFFFu, handle + 1}) {
    EXPECT_EQ(QL_SN_WaitForEvent(h, &e, 0), 0xF007u) << h;
    EXPECT_EQ(QL_SN_WaitForEvent(h, nullptr, 0), 0xF007u) << h;
  }
  EXPECT_TRUE(untouched(e));
}

TEST_F(EventQueueTest, CloseWakesAWaiterAndInvalidatesTheHandleAtOnce) {
  std::atomic<uint32_t> rc{0xFFFFFFFFu};
  std::thread waiter([&] {
    QL_SN_Event e{};
    rc = wait(e, 5000);
  });
  ASSERT_TRUE(qlsn::testing::eventWaiters(*device, 1));
  EXPECT_EQ(QL_SN_Close(handle), 0u);
  QL_SN_Event e{};
  EXPECT_EQ(QL_SN_WaitForEvent(handle, &e, 0), 0xF007u);
  waiter.join();
  EXPECT_EQ(rc.load(), 0xF010u);
}

// ---- The bound ---------------------------------------------------------------

// A device flooding malformed frames while nobody waits: the queue stops at
// its bound, each run of dropped records is marked by one
// QL_SN_ERROR_EVENTS_LOST, the room kept for buffer-ready records still takes
// them, and once the application has read the queue, records flow again.
TEST_F(EventQueueTest, AFloodStopsAtTheBoundWithOneLostRecordPerRun) {
  using qlsn::EventQueue;
  constexpr std::size_t kErrorRoom = EventQueue::kCapacity - EventQueue::kReadyReserve;
  const fakeio::Bytes bad = {0xB4, 0x03, 0x00, 0x86, 0, 0};  // L = 3: a length error each
  fakeio::Bytes flood;
  for (std::size_t i = 0; i < kErrorRoom + 1000; ++i) flood.insert(flood.end(), bad.begin(), bad.end());
  const auto lostMark = [](const QL_SN_Event &r) {
    return r.type == QL_SN_EVENT_ERROR && r.parameter == int32_t(QL_SN_ERROR_EVENTS_LOST);
  };

  Inside::receivePath(*device).receive(flood.data(), flood.size());
  push(QL_SN_EVENT_BUFFER_READY, 1);                          // the reserve takes it
  Inside::receivePath(*device).receive(flood.data(), flood.size());  // a second run: a second mark
  locked(*device, [&] {
    EventQueue &q = Inside::events(*device);
    const auto records = q.queued();
    ASSERT_EQ(records.size(), kErrorRoom + 3);
    EXPECT_EQ(q.dropped(), 2 * (kErrorRoom + 1000) - kErrorRoom);
    EXPECT_EQ(records[kErrorRoom - 1].parameter, 0x10);
    EXPECT_TRUE(lostMark(records[kErrorRoom]));
    EXPECT_EQ(records[kErrorRoom + 1].type, QL_SN_EVENT_BUFFER_READY);
    EXPECT_TRUE(lostMark(records[kErrorRoom + 2]));
    // Buffer-ready records fill the whole bound, then they are dropped too.
    while (q.size() < EventQueue::kCapacity) q.push(QL_SN_EVENT_BUFFER_READY, 2);
    for (int i = 0; i < 100; ++i) {
      q.push(QL_SN_EVENT_STREAMING_STOPPED, 0);
      q.postError(0x10);
    }
    EXPECT_EQ(q.size(), EventQueue::kCapacity + 1);
    EXPECT_TRUE(lostMark(q.queued().back()));
    // The error that ends a connection always finds room.
    q.postFinalError(QL_SN_ERROR_COMMUNICATION);
    EXPECT_EQ(q.size(), EventQueue::kCapacity + 2);
  });

  QL_SN_Event e = poisoned();
  std::size_t lost = 0, errors = 0, notices = 0;
  uint32_t rc = 0;
  while ((rc = wait(e, 0)) != QL_SN_ERROR_COMMUNICATION) {
    ASSERT_NE(rc, QL_SN_ERROR_TIMEOUT);
    lost += rc == QL_SN_ERROR_EVENTS_LOST;
    errors += rc == 0x10;
    notices += rc == 0 && e.type == QL_SN_EVENT_BUFFER_READY;
  }
  EXPECT_EQ(lost, 3u);
  EXPECT_EQ(errors, kErrorRoom);
  EXPECT_EQ(notices, EventQueue::kCapacity - kErrorRoom - 2);
  receive(fakeio::deviceEvent(5, 5));
  EXPECT_EQ(wait(e, 0), 0u);
  EXPECT_EQ(e.type, 5u);
}

// ---- Cancels reach the waits that run when they are issued ---------------------

// The queue's view of the link, with a hook that runs inside a wait's entry
// check (the mutex held, on the waiting thread): a test can issue a cancel
// at exactly that point.
class HookedLink final : public qlsn::LinkStatus {
 public:
  bool isOpen() const override REQUIRES(qlsn::deviceMutex) {
    if (onOpenCheck) onOpenCheck();
    return true;
  }
  bool lost() const override REQUIRES(qlsn::deviceMutex) { return false; }
  std::function<void()> onOpenCheck;
};

// A waiter is waiting; a cancel is issued; before the waiter can wake (it
// needs the mutex, which the second thread holds), a second wait starts. The
// cancel reaches the first waiter all the same, and not the wait that started
// after it.
TEST(EventQueueCancel, ACancelReachesTheBlockedWaiterWhateverStartsAfterIt) {
  qlsn::DeviceSync sync;
  HookedLink link;
  qlsn::EventQueue queue(sync, link);
  std::atomic<uint32_t> blocked{0xFFFFFFFFu};
  std::thread first([&] {
    QL_SN_Event e{};
    blocked = locked(sync, [&] { return queue.wait(&e, 5000); });
  });
  // Counted means its wait has begun: the waiter counts itself with the
  // mutex held, after it took the cancel generation it answers to.
  for (bool counted = false; !counted; std::this_thread::yield())
    counted = locked(sync, [&] { return queue.waiters() == 1; });

  // The hook is read under the mutex by both waits (the first one may still
  // look at it on its way to blocking), so it is set under the mutex too, and
  // it cancels only from this thread's wait.
  const auto self = std::this_thread::get_id();
  bool cancelled = false;
  locked(sync, [&] {
    link.onOpenCheck = [&]() REQUIRES(qlsn::deviceMutex) {
      if (cancelled || std::this_thread::get_id() != self) return;
      cancelled = true;
      queue.cancelWaits();  // the first waiter cannot run before this wait has started
    };
  });
  QL_SN_Event e{};
  EXPECT_EQ(locked(sync, [&] { return queue.wait(&e, 0); }), QL_SN_ERROR_TIMEOUT);  // started after the cancel: not cancelled
  first.join();
  EXPECT_EQ(blocked.load(), QL_SN_ERROR_CANCELED);
  EXPECT_TRUE(cancelled);
  locked(sync, [&] { link.onOpenCheck = nullptr; });
}

}  // namespace
