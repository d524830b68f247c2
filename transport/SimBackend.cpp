// sim:// backend: a simulated device (devsim Session) per connection, with
// two threads of this library: a device thread that does the session's
// time-driven work (stream packets, delayed replies) ahead of delivery, and
// the worker that hands everything the device sends to the receive callback,
// in order, and runs the link callback. The host's bytes reach the session on
// the sending thread. Producing and delivering overlap, as they do when the
// simulated device runs in another process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Backends.h"
#include "Faults.h"
#include "ObjectStore.h"
#include "Profile.h"
#include "Session.h"
#include "Sync.h"

namespace qlio {

namespace {

using qlsn::devsim::Session;
using Clock = std::chrono::steady_clock;

// Output the device thread puts into one piece (one receive callback) at
// most; with the queue's bound it keeps replies from waiting long behind
// stream data of an unpaced device.
constexpr size_t kDeliveryBudget = 64 * 1024;

// Data objects outlive a connection: every connection to the same profile
// (or the same object directory) in this process sees the same store. The
// table is never destroyed, so that connections closed during process exit
// still find it.
std::shared_ptr<qlsn::devsim::ObjectStore> storeFor(const std::string &key, const qlsn::devsim::Profile &profile,
                                                    const std::string &directory) {
  static auto *mutex = new std::mutex;
  static auto *stores = new std::map<std::string, std::shared_ptr<qlsn::devsim::ObjectStore>>;
  std::lock_guard lock(*mutex);
  const std::string slotKey = directory.empty() ? "profile:" + key : "dir:" + directory;
  auto &slot = (*stores)[slotKey];
  if (!slot) {
    slot = std::make_shared<qlsn::devsim::ObjectStore>(directory, profile.maxObjectSize);
    for (const auto &[name, content] : profile.objects)
      slot->seed(name, std::vector<uint8_t>(content.begin(), content.end()));
  }
  auto store = slot;
  // A directory that cannot be opened now may exist at the next open.
  if (!store->usable()) stores->erase(slotKey);
  return store;
}

class SimConnection final : public Connection {
 public:
  SimConnection(const OpenRequest &r, std::shared_ptr<const qlsn::devsim::Profile> profile,
                std::shared_ptr<qlsn::devsim::ObjectStore> store, std::vector<qlsn::devsim::Fault> faults)
      : Connection(r.context, r.onReceive, r.onLink),
        session_(std::move(profile), std::move(store), std::move(faults), Clock::now()) {}

  ~SimConnection() override {
    // Threads that were never stopped (the connection failed and was not
    // closed before the last reference went) have ended on their own by now,
    // or are dropping that last reference themselves.
    if (worker_.joinable()) worker_.detach();
    if (device_.joinable()) device_.detach();
  }

  void start() override EXCLUDES(threadMutex_) {
    // Held while the thread objects are stored: a callback on the new worker
    // may already be closing the connection and reach stop().
    MutexLock lock(threadMutex_);
    auto self = std::static_pointer_cast<SimConnection>(shared_from_this());
    device_ = std::thread([self] { self->runDevice(); });
    worker_ = std::thread([self] { self->runWorker(); });
  }

  // The host's bytes go to the device at once, on the sender's thread: its
  // replies are queued behind everything the device sent before them. The
  // device thread is woken only when they brought its next work forward.
  int32_t send(const uint8_t *bytes, uint64_t count) override EXCLUDES(sessionMutex_, queueMutex_) {
    MutexLock session(sessionMutex_);
    {
      MutexLock lock(queueMutex_);
      if (stopping_ || failed_) return QL_IO_ERROR_NOT_OPEN;
    }
    // After the cut the device takes nothing more; the link failure is
    // reported once what it sent before the cut has been delivered.
    if (session_.cut()) return QL_IO_OK;
    const auto now = Clock::now();
    session_.receive(bytes, count, now);
    // What the session sends at once after this input goes out with its
    // replies, in the same order as when one thread drives it: delayed
    // replies now due and the stream start after the reply that accepted a
    // streaming mode (a stop right behind it then still finds the start
    // sent). A budget of 0 leaves every stream packet to the device thread.
    session_.service(now, 0);
    publish(session_.nextWakeup(now));
    return QL_IO_OK;
  }

  void stop(bool, bool onWorker) override EXCLUDES(queueMutex_, threadMutex_) {
    {
      MutexLock lock(queueMutex_);
      stopping_ = true;
    }
    deviceWake_.notifyAll();
    workerWake_.notifyAll();
    MutexLock lock(threadMutex_);
    // The device thread runs no callbacks and never waits for one: it ends
    // promptly wherever the close comes from.
    if (device_.joinable()) {
      if (device_.get_id() == std::this_thread::get_id()) device_.detach();
      else device_.join();
    }
    if (!worker_.joinable()) return;
    if (onWorker) worker_.detach();
    else worker_.join();
  }

 private:
  // Session output queued for the worker. The device thread produces while
  // fewer than kQueueDepth pieces wait, and once it has stopped for a full
  // queue it resumes when the worker has brought it down to kQueueResume:
  // one wake-up per few pieces rather than one per piece.
  static constexpr size_t kQueueDepth = 8;
  static constexpr size_t kQueueResume = kQueueDepth / 2;

  // Moves the session's output (if any) to the back of the queue and wakes
  // the worker when it waits; wakes the device thread when it sleeps past
  // `next`, the session's next work. sessionMutex_ held, so pieces are
  // queued in the order the session produced them.
  void publish(Clock::time_point next) REQUIRES(sessionMutex_) EXCLUDES(queueMutex_) {
    auto &out = session_.output();
    bool wakeWorker = false, wakeDevice = false;
    {
      MutexLock lock(queueMutex_);
      if (!out.empty() && !queue_.empty() && queue_.back().size() + out.size() <= kDeliveryBudget) {
        // Small output (replies to callers sending at once) joins the piece
        // still waiting, so that they are delivered together.
        queue_.back().insert(queue_.back().end(), out.begin(), out.end());
        out.clear();
      } else if (!out.empty()) {
        queue_.push_back(std::move(out));
        out.clear();
        if (!spare_.empty()) {
          out.swap(spare_.back());
          spare_.pop_back();
        }
        wakeWorker = workerWaiting_;
      }
      if (session_.cut() && !cutSeen_) {
        cutSeen_ = true;
        wakeWorker = workerWaiting_;
      }
      if (next < deviceSleepsUntil_) {
        deviceSleepsUntil_ = Clock::time_point::min();
        wakeDevice = true;
      }
    }
    if (wakeWorker) workerWake_.notifyOne();
    if (wakeDevice) deviceWake_.notifyOne();
  }

  // The simulated device's time-driven work (stream packets, delayed
  // replies), produced ahead of the worker's deliveries.
  void runDevice() EXCLUDES(sessionMutex_, queueMutex_) {
    for (;;) {
      MutexLock session(sessionMutex_);
      if (session_.cut()) return;
      const auto now = Clock::now();
      const auto wake = session_.nextWakeup(now);
      MutexLock lock(queueMutex_);
      if (stopping_) return;
      if (queue_.size() >= kQueueDepth) {
        session.unlock();
        deviceWantsRoom_ = true;
        while (!stopping_ && queue_.size() > kQueueResume) deviceWake_.wait(lock);
        deviceWantsRoom_ = false;
        continue;
      }
      if (wake > now) {
        // Set with both mutexes held: host input from here on sees when
        // this thread would look again, and publish() ends the sleep (by
        // setting min) if the input brings work before that.
        deviceSleepsUntil_ = wake;
        session.unlock();
        while (!stopping_ && deviceSleepsUntil_ != Clock::time_point::min()) {
          if (wake == Clock::time_point::max()) deviceWake_.wait(lock);
          else if (!deviceWake_.waitUntil(lock, wake)) break;
        }
        deviceSleepsUntil_ = Clock::time_point::min();
        if (stopping_) return;
        continue;
      }
      lock.unlock();
      session_.service(now, kDeliveryBudget);
      publish(Clock::time_point::max());
    }
  }

  // The one thread that runs this connection's callbacks.
  void runWorker() EXCLUDES(queueMutex_) {
    enterWorker();
    std::vector<uint8_t> piece;
    for (;;) {
      {
        MutexLock lock(queueMutex_);
        if (piece.capacity() > 0 && spare_.size() < kQueueDepth) {
          piece.clear();
          spare_.push_back(std::move(piece));
        }
        piece = {};
        workerWaiting_ = true;
        while (!stopping_ && queue_.empty() && !cutSeen_) workerWake_.wait(lock);
        workerWaiting_ = false;
        if (stopping_) return;
        if (queue_.empty()) {
          // The simulated link is gone and all it sent is delivered: refuse
          // further sends, report once.
          failed_ = true;
          lock.unlock();
          fail(1);
          return;
        }
        piece = std::move(queue_.front());
        queue_.pop_front();
        if (deviceWantsRoom_ && queue_.size() == kQueueResume) deviceWake_.notifyOne();
      }
      if (!deliver(piece.data(), piece.size())) return;
    }
  }

  Mutex threadMutex_;
  std::thread worker_ GUARDED_BY(threadMutex_);
  std::thread device_ GUARDED_BY(threadMutex_);
  Mutex sessionMutex_ ACQUIRED_BEFORE(queueMutex_);
  Session session_ GUARDED_BY(sessionMutex_);
  Mutex queueMutex_;
  Condition workerWake_;
  Condition deviceWake_;
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(queueMutex_);
  std::vector<std::vector<uint8_t>> spare_ GUARDED_BY(queueMutex_);  // emptied pieces for reuse
  bool workerWaiting_ GUARDED_BY(queueMutex_) = false;
  bool deviceWantsRoom_ GUARDED_BY(queueMutex_) = false;  // the device thread waits for the queue to shrink
  // While the device thread sleeps for its schedule: until when; min
  // otherwise.
  Clock::time_point deviceSleepsUntil_ GUARDED_BY(queueMutex_) = Clock::time_point::min();
  bool cutSeen_ GUARDED_BY(queueMutex_) = false;
  bool stopping_ GUARDED_BY(queueMutex_) = false;
  bool failed_ GUARDED_BY(queueMutex_) = false;
};

}  // namespace

int32_t openSim(const OpenRequest &r, std::shared_ptr<Connection> &out) {
  const std::string &name = r.address;
  if (name.empty()) return QL_IO_ERROR_BAD_LOCATOR;
  auto profile = std::make_shared<qlsn::devsim::Profile>();
  std::string err;
  if (!qlsn::devsim::resolveProfile(name, *profile, err)) {
    explainOpenFailure(err);
    return QL_IO_ERROR_NOT_FOUND;
  }
  std::vector<qlsn::devsim::Fault> faults;
  std::string bad;
  if (!qlsn::devsim::parseFaults(profile->faults, faults, bad)) {
    explainOpenFailure("the profile has a bad fault '" + bad + "'");
    return QL_IO_ERROR_NOT_FOUND;
  }
  if (!qlsn::devsim::parseFaults(r.options.simFaults, faults, bad)) {
    explainOpenFailure("bad sim-fault '" + bad + "'");
    return QL_IO_ERROR_BAD_OPTIONS;
  }
  auto store = storeFor(name, *profile, r.options.simObjects);
  if (!store->usable()) {
    const int fd = ::open(r.options.simObjects.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = fd < 0 ? errno : ENOTDIR;
    if (fd >= 0) ::close(fd);
    explainOpenFailure("sim-objects " + r.options.simObjects + ": " + std::strerror(error));
    return QL_IO_ERROR_BAD_OPTIONS;
  }
  out = std::make_shared<SimConnection>(r, std::move(profile), std::move(store), std::move(faults));
  return QL_IO_OK;
}

}  // namespace qlio
