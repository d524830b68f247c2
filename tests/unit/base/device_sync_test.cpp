// The device mutex's deferred wake-ups and the device's wake-all: a wake-up
// asked for while the mutex is held reaches the waiter once the mutex is
// released (also when the waker goes on to wait itself, which releases the
// mutex without unlock()), and a closing link reaches every enrolled wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Mutex.h"

namespace {

using namespace std::chrono_literals;
using qlsn::DeviceCondition;
using qlsn::DeviceLock;
using qlsn::DeviceSync;

// Waits on `c` until `flag` is set or 5 s pass; how long it waited.
std::chrono::steady_clock::duration waitFor(DeviceSync &sync, DeviceCondition &c, bool &flag) {
  DeviceLock lock(sync.mutex);
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + 5s;
  while (!flag && c.waitUntil(sync.mutex, deadline)) {
  }
  return std::chrono::steady_clock::now() - t0;
}

TEST(DeviceSync, DeferredWakeUpsArriveWhenTheMutexIsReleasedByUnlockOrByAWait) {
  for (bool wakerWaits : {false, true}) {
    SCOPED_TRACE(wakerWaits ? "the waker then waits" : "the waker unlocks");
    DeviceSync sync;
    DeviceCondition target, other;
    bool flag = false;
    std::atomic<bool> waiting{false}, wakerDone{false};
    std::chrono::steady_clock::duration waited{};
    bool wokeBeforeTheWakerWasDone = false;
    std::thread waiter([&] {
      waiting = true;
      waited = waitFor(sync, target, flag);
      wokeBeforeTheWakerWasDone = !wakerDone;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // the waiter blocks meanwhile
    {
      DeviceLock lock(sync.mutex);
      flag = true;
      sync.mutex.wakeOnUnlock(target);
      // Asking twice, or for more conditions than are kept, wakes as well.
      for (int i = 0; i < 6; ++i) sync.mutex.wakeOnUnlock(i % 2 ? target : other);
      // Its wait releases the mutex: the wake-up goes out then, not when
      // this wait has ended.
      if (wakerWaits) other.waitUntil(sync.mutex, std::chrono::steady_clock::now() + 300ms);
      wakerDone = true;
    }
    waiter.join();
    EXPECT_LT(waited, 2s);
    if (wakerWaits) EXPECT_TRUE(wokeBeforeTheWakerWasDone);
  }
}

TEST(DeviceSync, WakeAllReachesEveryEnrolledCondition) {
  DeviceSync sync;
  DeviceCondition a, b;
  sync.enrol(a);
  sync.enrol(b);
  bool done = false;
  std::chrono::steady_clock::duration waitedA{}, waitedB{}, waitedCond{};
  std::thread ta([&] { waitedA = waitFor(sync, a, done); });
  std::thread tb([&] { waitedB = waitFor(sync, b, done); });
  std::thread tc([&] { waitedCond = waitFor(sync, sync.cond, done); });
  std::this_thread::sleep_for(50ms);
  {
    DeviceLock lock(sync.mutex);
    done = true;
    sync.wakeAll();
  }
  ta.join();
  tb.join();
  tc.join();
  EXPECT_LT(waitedA, 2s);
  EXPECT_LT(waitedB, 2s);
  EXPECT_LT(waitedCond, 2s);
}

}  // namespace
