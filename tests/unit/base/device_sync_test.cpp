// The device mutex's deferred wake-ups and the device's wake-all: a wake-up
// asked for while the mutex is held reaches the waiter once the mutex is
// released (also when the waker goes on to wait itself, which releases the
// mutex without unlock()), and a closing link reaches every enrolled wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/Mutex.h"

namespace {

using namespace std::chrono_literals;
using qlsn::DeviceCondition;
using qlsn::DeviceLock;
using qlsn::DeviceSync;

// A waiter on `c` until `flag` is set. It counts itself in `waiting` with the
// mutex held, and the condition variable's wait releases the mutex only once
// it is blocked: a thread that takes the mutex after seeing the count knows
// the waiter is blocked. woken() tells whether the wake-up ended the wait
// (rather than its deadline, 10 s); `onWoken` runs then, with the mutex held.
class Waiter {
 public:
  Waiter(DeviceSync &sync, DeviceCondition &c, bool &flag, std::atomic<int> &waiting,
         std::function<void()> onWoken = nullptr)
      : thread_([&sync, &c, &flag, &waiting, onWoken, this] {
          DeviceLock lock(sync.mutex);
          ++waiting;
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          bool inTime = true;
          while (!flag && inTime) inTime = c.waitUntil(sync.mutex, deadline);
          woken_ = flag && inTime;
          if (woken_ && onWoken) onWoken();
        }) {}
  void join() { thread_.join(); }
  bool woken() const { return woken_; }

 private:
  std::atomic<bool> woken_{false};
  std::thread thread_;
};

void untilWaiting(std::atomic<int> &waiting, int n) {
  while (waiting.load() < n) std::this_thread::yield();
}

TEST(DeviceSync, DeferredWakeUpsArriveWhenTheMutexIsReleasedByUnlockOrByAWait) {
  for (bool wakerWaits : {false, true}) {
    SCOPED_TRACE(wakerWaits ? "the waker then waits" : "the waker unlocks");
    DeviceSync sync;
    DeviceCondition target, other;
    bool flag = false;
    std::atomic<int> waiting{0};
    // The waiter tells the waker, whose wait it can only see while that
    // wait has released the mutex.
    bool reported = false;
    Waiter waiter(sync, target, flag, waiting, [&] {
      reported = true;
      other.notifyAll();
    });
    untilWaiting(waiting, 1);
    bool wokeBeforeTheWakerWasDone = false;
    {
      DeviceLock lock(sync.mutex);
      flag = true;
      sync.mutex.wakeOnUnlock(target);
      // Asking twice, or for more conditions than are kept, wakes as well.
      for (int i = 0; i < 6; ++i) sync.mutex.wakeOnUnlock(i % 2 ? target : other);
      // Its wait releases the mutex: the wake-up goes out then, not when
      // this wait has ended (which would be only at its deadline).
      if (wakerWaits) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool inTime = true;
        while (!reported && inTime) inTime = other.waitUntil(sync.mutex, deadline);
        wokeBeforeTheWakerWasDone = reported;
      }
    }
    waiter.join();
    EXPECT_TRUE(waiter.woken());
    if (wakerWaits) EXPECT_TRUE(wokeBeforeTheWakerWasDone);
  }
}

TEST(DeviceSync, WakeAllReachesEveryEnrolledCondition) {
  DeviceSync sync;
  DeviceCondition a, b;
  sync.enrol(a);
  sync.enrol(b);
  bool done = false;
  std::atomic<int> waiting{0};
  Waiter wa(sync, a, done, waiting);
  Waiter wb(sync, b, done, waiting);
  Waiter wc(sync, sync.cond, done, waiting);
  untilWaiting(waiting, 3);
  {
    DeviceLock lock(sync.mutex);
    done = true;
    sync.wakeAll();
  }
  wa.join();
  wb.join();
  wc.join();
  EXPECT_TRUE(wa.woken());
  EXPECT_TRUE(wb.woken());
  EXPECT_TRUE(wc.woken());
}

}  // namespace
