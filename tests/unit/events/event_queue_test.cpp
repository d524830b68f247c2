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
#include "QuelvorSNProperties.h"

namespace {

using namespace std::chrono_literals;
using qlsn::EventQueue;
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

// ---- The queue on its own ------------------------------------------------------

// The queue's view of the link, set by the test.
class TestLink final : public qlsn::LinkStatus {
 public:
  bool isOpen() const override REQUIRES(qlsn::deviceMutex) { return open; }
  bool lost() const override REQUIRES(qlsn::deviceMutex) { return isLost; }
  bool open = true;
  bool isLost = false;
};

class EventQueueTest : public ::testing::Test {
 protected:
  void push(uint32_t type, int32_t parameter) {
    locked(sync, [&] { queue.push(type, parameter); });
  }
  uint32_t wait(QL_SN_Event &e, uint32_t timeout) {
    return locked(sync, [&] { return queue.wait(&e, timeout); });
  }
  // Waits until `n` calls are counted in the queue's wait.
  bool waiters(uint32_t n) {
    return qlsn::testing::waitUntil([&] { return locked(sync, [&] { return queue.waiters(); }) == n; });
  }

  qlsn::DeviceSync sync;
  TestLink link;
  EventQueue queue{sync, link};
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
      // Every waiter of the device, the event waits among them.
      locked(sync, [&] { sync.wakeAll(); });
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

TEST_F(EventQueueTest, CancelDuringTheWaitWinsOverRecordsQueuedMeanwhile) {
  std::atomic<uint32_t> rc{0xFFFFFFFFu};
  QL_SN_Event e = poisoned();
  std::thread waiter([&] { rc = wait(e, 5000); });
  ASSERT_TRUE(waiters(1));
  // The record and the cancel reach the waiter with one wakeup.
  locked(sync, [&] {
    queue.push(11, 1);
    queue.cancelWaits();
  });
  waiter.join();
  EXPECT_EQ(rc.load(), 0xF010u);
  EXPECT_TRUE(untouched(e));
  // The record stayed queued for the next call.
  EXPECT_EQ(wait(e, 0), 0u);
  EXPECT_EQ(e.type, 11u);
}

TEST_F(EventQueueTest, ErrorEventIsReturnedAsTheResultAndConsumed) {
  locked(sync, [&] {
    queue.postError(0xF004);
    queue.push(2, 22);
    queue.postError(0x10);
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
  push(0xFFFF, 0x7FFFFFFF);  // a device event
  push(QL_SN_EVENT_BUFFER_READY, 3);
  push(QL_SN_EVENT_STREAMING_STOPPED, 5);
  for (int i = 0; i < 3; ++i) {
    QL_SN_Event e = poisoned();
    ASSERT_EQ(wait(e, 0), 0u);
    EXPECT_TRUE(reservedZero(e)) << "record " << i;
  }
}

TEST_F(EventQueueTest, ADeviceNotOpenKeepsItsRecords) {
  link.open = false;
  push(1, 1);
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0), 0xF003u);
  EXPECT_TRUE(untouched(e));
  // The record stays queued; nothing consumed it.
  EXPECT_EQ(locked(sync, [&] { return queue.size(); }), 1u);
}

// A device flooding malformed frames while nobody waits: the queue stops at
// its bound, each run of dropped records is marked by one
// QL_SN_ERROR_EVENTS_LOST, the room kept for buffer-ready records still takes
// them, and once the application has read the queue, records flow again.
TEST(EventQueueBound, AFloodStopsAtTheBoundWithOneLostRecordPerRun) {
  constexpr std::size_t kErrorRoom = EventQueue::kCapacity - EventQueue::kReadyReserve;
  const fakeio::Bytes bad = {0xB4, 0x03, 0x00, 0x86, 0, 0};  // L = 3: a length error each
  fakeio::Bytes flood;
  for (std::size_t i = 0; i < kErrorRoom + 1000; ++i) flood.insert(flood.end(), bad.begin(), bad.end());
  const auto lostMark = [](const QL_SN_Event &r) {
    return r.type == QL_SN_EVENT_ERROR && r.parameter == int32_t(QL_SN_ERROR_EVENTS_LOST);
  };

  // The receive path reports each malformed frame to the queue.
  qlsn::testing::LinkRig r;
  locked(r.sync, [&] { r.link.markOpen(); });
  EventQueue &q = r.events;
  r.path.receive(flood.data(), flood.size());
  locked(r.sync, [&] { q.push(QL_SN_EVENT_BUFFER_READY, 1); });  // the reserve takes it
  r.path.receive(flood.data(), flood.size());  // a second run: a second mark
  locked(r.sync, [&] {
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
  const auto next = [&] { return locked(r.sync, [&] { return q.wait(&e, 0); }); };
  while ((rc = next()) != QL_SN_ERROR_COMMUNICATION) {
    ASSERT_NE(rc, QL_SN_ERROR_TIMEOUT);
    lost += rc == QL_SN_ERROR_EVENTS_LOST;
    errors += rc == 0x10;
    notices += rc == 0 && e.type == QL_SN_EVENT_BUFFER_READY;
  }
  EXPECT_EQ(lost, 3u);
  EXPECT_EQ(errors, kErrorRoom);
  EXPECT_EQ(notices, EventQueue::kCapacity - kErrorRoom - 2);
  locked(r.sync, [&] { q.push(5, 5); });
  EXPECT_EQ(next(), 0u);
  EXPECT_EQ(e.type, 5u);
}

// ---- QL_SN_WaitForEvent on an opened device ----------------------------------------

// Bounds a test's unlimited wait: cancels the device's waits if the test has
// not finished within 5 s, so a fault fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(uint32_t handle)
      : thread_([this, handle] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cond_.wait_for(lock, 5s, [this] { return done_; })) return;
          fired_ = true;
          QL_SN_Cancel(handle);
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

class DeviceEventTest : public qlsn::testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    connect();
  }
  // A device event as the device sends it, handled before this returns.
  void deviceEvent(uint16_t type, int32_t parameter) {
    conn->injectFrame(fakeio::deviceEvent(type, parameter));
    ASSERT_TRUE(conn->waitIdle());
  }
  uint32_t wait(QL_SN_Event &e, uint32_t timeout) { return QL_SN_WaitForEvent(handle, &e, timeout); }
  bool waiters(uint32_t n) { return qlsn::testing::eventWaitersReach(handle, n); }
};

TEST_F(DeviceEventTest, UnlimitedWaitEndsWithARecord) {
  Watchdog watchdog(handle);
  std::thread producer([&] {
    ASSERT_TRUE(waiters(1));
    conn->injectFrame(fakeio::deviceEvent(7, -3));
  });
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0xFFFFFFFFu), 0u);
  producer.join();
  EXPECT_EQ(e.type, 7u);
  EXPECT_EQ(e.parameter, -3);
  EXPECT_TRUE(reservedZero(e));
}

TEST_F(DeviceEventTest, UnlimitedWaitEndsWithACancel) {
  Watchdog watchdog(handle);
  std::thread canceller([&] {
    ASSERT_TRUE(waiters(1));
    EXPECT_EQ(QL_SN_Cancel(handle), 0u);
  });
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0xFFFFFFFFu), 0xF010u);
  EXPECT_FALSE(watchdog.fired());  // the cancel, not the watchdog
  canceller.join();
  EXPECT_TRUE(untouched(e));
}

TEST_F(DeviceEventTest, CancelBeforeTheWaitIsForgotten) {
  ASSERT_EQ(QL_SN_Cancel(handle), 0u);
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 50), 4u);
  ASSERT_EQ(QL_SN_Cancel(handle), 0u);
  deviceEvent(3, 3);
  EXPECT_EQ(wait(e, 50), 0u);
  EXPECT_EQ(e.type, 3u);
}

TEST_F(DeviceEventTest, EachRecordGoesToExactlyOneOfSeveralWaiters) {
  constexpr int kWaiters = 4;
  std::vector<QL_SN_Event> got(kWaiters);
  std::vector<uint32_t> rcs(kWaiters, 0xFFFFFFFFu);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiters; ++i) waiting.emplace_back([&, i] { rcs[i] = wait(got[i], 10000); });
  ASSERT_TRUE(waiters(kWaiters));
  for (int i = 0; i < kWaiters; ++i) conn->injectFrame(fakeio::deviceEvent(static_cast<uint16_t>(100 + i), i));
  for (auto &t : waiting) t.join();
  std::set<uint32_t> types;
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(rcs[i], 0u);
    types.insert(got[i].type);
  }
  EXPECT_EQ(types, (std::set<uint32_t>{100, 101, 102, 103}));
}

// Device event 1 reports that the device stopped streaming by itself: the
// library's streaming flags follow before the record is queued, for no other
// event type. The flags show in what the library keys allow: a delivery type
// (0xF000) is refused while a mode is set, a buffer count (0xF001) while a
// stream may run.
TEST_F(DeviceEventTest, DeviceEventOneStopsStreamingBeforeItIsQueued) {
  const auto deliveryType = [&] { return QL_SN_SetProperty_i32(handle, fakeio::key(0xF000, 0, 0), QL_SN_DTYPE_INT32); };
  const auto bufferCount = [&] { return QL_SN_SetProperty_i32(handle, fakeio::key(0xF001), 3); };
  ASSERT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2005, 0, 0), 1), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 1), 0u);

  deviceEvent(2, 9);
  EXPECT_EQ(qlsn::testing::drainEvents(handle), (std::vector<std::pair<uint32_t, int32_t>>{{2, 9}}));
  EXPECT_EQ(deliveryType(), QL_SN_ERROR_STREAMING_ACTIVE);  // the mode stays
  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 0), 0u);
  EXPECT_EQ(bufferCount(), QL_SN_ERROR_STREAMING_ACTIVE);  // so does the stream

  deviceEvent(1, 9);
  EXPECT_EQ(qlsn::testing::drainEvents(handle), (std::vector<std::pair<uint32_t, int32_t>>{{1, 9}}));
  EXPECT_EQ(bufferCount(), 0u);

  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 1), 0u);
  deviceEvent(1, 9);
  EXPECT_EQ(qlsn::testing::drainEvents(handle), (std::vector<std::pair<uint32_t, int32_t>>{{1, 9}}));
  EXPECT_EQ(deliveryType(), 0u);
  EXPECT_EQ(bufferCount(), 0u);
}

TEST_F(DeviceEventTest, ShortDeviceEventBecomesAnErrorEvent) {
  ASSERT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2005, 0, 0), 1), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 1), 0u);
  // Type 1 and two bytes of the parameter: n = 8.
  conn->injectFrame(fakeio::rawPacket(0x86, {1, 0, 9, 0}));
  ASSERT_TRUE(conn->waitIdle());
  QL_SN_Event e = poisoned();
  EXPECT_EQ(wait(e, 0), 0x10u);
  EXPECT_EQ(wait(e, 0), 4u);
  // Streaming was not stopped: a delivery type is still refused.
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0xF000, 0, 0), QL_SN_DTYPE_INT32), QL_SN_ERROR_STREAMING_ACTIVE);
}

TEST_F(DeviceEventTest, MissingRecord) {
  EXPECT_EQ(QL_SN_WaitForEvent(handle, nullptr, 0), 0xF006u);
}

TEST_F(DeviceEventTest, HandlesThatNameNoDevice) {
  QL_SN_Event e = poisoned();
  for (uint32_t h : {128u, 0xFFFFFFFFu, handle + 1}) {
    EXPECT_EQ(QL_SN_WaitForEvent(h, &e, 0), 0xF007u) << h;
    EXPECT_EQ(QL_SN_WaitForEvent(h, nullptr, 0), 0xF007u) << h;
  }
  EXPECT_TRUE(untouched(e));
}

TEST_F(DeviceEventTest, CloseWakesAWaiterAndInvalidatesTheHandleAtOnce) {
  std::atomic<uint32_t> rc{0xFFFFFFFFu};
  std::thread waiter([&] {
    QL_SN_Event e{};
    rc = wait(e, 5000);
  });
  ASSERT_TRUE(waiters(1));
  EXPECT_EQ(QL_SN_Close(handle), 0u);
  QL_SN_Event e{};
  EXPECT_EQ(QL_SN_WaitForEvent(handle, &e, 0), 0xF007u);
  waiter.join();
  EXPECT_EQ(rc.load(), 0xF010u);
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
