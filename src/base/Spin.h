// Spinning before blocking. A thread blocked on a condition variable costs
// its waker a system call and itself a scheduler wake-up, which on a busy or
// virtualised machine takes several microseconds; when what it waits for
// comes within microseconds (a reply over a local link, the next buffer of a
// fast stream), watching a flag for a while is far cheaper for both sides.
//
// SpinPolicy learns how long to spin from the waits it has seen: a wait
// whose condition came true within kMaxSpin would have been served by
// spinning about as long, so the budget follows the recent waits of that
// length (with some margin); waits that last longer halve it, down to no
// spinning at all, so a caller whose events come seldom does not pay for it.
// At most one thread of a policy spins at a time. Spinning yields the
// processor on every round, so a thread that the scheduler queued on the
// same processor (the one that would set the flag) runs at once.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace qlsn {

class SpinPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxSpin = std::chrono::microseconds(50);

  // Spins until `ready()` or the budget or `deadline` runs out; whether
  // `ready()` came true. Spins not at all when another thread spins.
  template <typename Ready>
  bool spin(Ready &&ready, Clock::time_point deadline) {
    const auto budget = Clock::duration(budget_.load(std::memory_order_relaxed));
    if (budget <= Clock::duration::zero() || spinning_.exchange(true, std::memory_order_acquire)) return ready();
    const auto end = std::min(deadline, Clock::now() + budget);
    bool done = ready();
    while (!done && Clock::now() < end) {
      std::this_thread::yield();
      done = ready();
    }
    spinning_.store(false, std::memory_order_release);
    return done;
  }

  // How long a wait took from its start until its condition came true.
  void record(Clock::duration waited) {
    auto budget = Clock::duration(budget_.load(std::memory_order_relaxed));
    if (waited <= kMaxSpin) {
      budget = std::min(kMaxSpin, std::max(budget, waited + waited / 4));
    } else {
      budget /= 2;
    }
    budget_.store(budget.count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> budget_{0};
  std::atomic<bool> spinning_{false};
};

}  // namespace qlsn
