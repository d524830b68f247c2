// Spinning before blocking. A thread blocked on a condition variable costs
// its waker a system call and itself a scheduler wake-up, which on a busy or
// virtualised machine takes several microseconds; when what it waits for
// comes within microseconds (a reply over a local link, the next buffer of a
// fast stream), watching a flag for a while is far cheaper for both sides.
//
// SpinPolicy learns how long to spin from the waits it has seen: a wait
// whose condition came true within the policy's longest spin would have been
// served by spinning about as long, so the budget follows the recent waits of
// that length (with some margin); waits that last longer halve it, down to no
// spinning at all, so a caller whose events come seldom does not pay for it.
// The longest spin is the policy's own: a caller blocked in a request waits
// for one reply whatever it costs, so it may spin through a network round
// trip; a consumer of events should rather sleep between them.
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
  static constexpr Clock::duration kDefaultMaxSpin = std::chrono::microseconds(50);

  explicit SpinPolicy(Clock::duration maxSpin = kDefaultMaxSpin) : maxSpin_(maxSpin) {}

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
    if (waited <= maxSpin_) {
      budget = std::min(maxSpin_, std::max(budget, waited + waited / 4));
    } else {
      budget /= 2;
    }
    budget_.store(budget.count(), std::memory_order_relaxed);
  }

  // How long the next wait may spin.
  Clock::duration budget() const { return Clock::duration(budget_.load(std::memory_order_relaxed)); }

 private:
  const Clock::duration maxSpin_;
  std::atomic<Clock::rep> budget_{0};
  std::atomic<bool> spinning_{false};
};

}  // namespace qlsn
