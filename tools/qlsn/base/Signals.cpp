/*
 * Counts SIGINT and SIGTERM on a detached thread that waits in sigwait(); commands read the result
 * through atomics, so no code runs in a signal handler. start() must come before other threads are
 * made, or those would not inherit the blocked mask.
 */
#include "base/Signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qlsn::tool {

namespace {

std::atomic<int> gCount{0};
std::atomic<int> gFirstSignal{0};
std::atomic<int> gPatience{1};
std::atomic<int> gStoppable{0};
sigset_t gSignals;

void watch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&gSignals, &sig) != 0) continue;
    int expected = 0;
    // Succeeds only while the value is 0: SIGINT (2) followed by SIGTERM keeps 2, and the status
    // is 130.
    gFirstSignal.compare_exchange_strong(expected, sig);
    const int n = gCount.fetch_add(1) + 1;
    // With patience 1 and a Stoppable alive, the first signal passes and the second ends the
    // program.
    if (gStoppable.load() == 0 || n > gPatience.load()) {
      // Nothing to stop cleanly, or the user insists: end at once.
      std::_Exit(128 + gFirstSignal.load());
    }
  }
}

}  // namespace

void Signals::start() {
  sigemptyset(&gSignals);
  sigaddset(&gSignals, SIGINT);
  sigaddset(&gSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &gSignals, nullptr);
  std::thread(watch).detach();
}

int Signals::count() { return gCount.load(); }

int Signals::exitStatus() {
  const int sig = gFirstSignal.load();
  return sig ? 128 + sig : 0;
}

void Signals::setPatience(int signals) { gPatience = signals; }

Signals::Stoppable::Stoppable() { ++gStoppable; }
Signals::Stoppable::~Stoppable() { --gStoppable; }

}  // namespace qlsn::tool
