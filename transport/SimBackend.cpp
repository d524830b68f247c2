// sim:// backend: a simulated device (devsim Session) driven by one thread
// of this library per connection. Bytes the host sends are queued for that
// thread; everything the device sends is handed to the receive callback on it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Backends.h"
#include "Faults.h"
#include "ObjectStore.h"
#include "Profile.h"
#include "Session.h"

namespace qlio {

namespace {

using qlsn::devsim::Session;
using Clock = std::chrono::steady_clock;

// Output handed to one receive callback at most; keeps replies from waiting
// long behind stream data of an unpaced device.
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
    // A worker that was never stopped (the connection failed and was not
    // closed before the last reference went) has ended on its own by now.
    if (worker_.joinable()) worker_.detach();
  }

  void start() override {
    // Held while the thread object is stored: a callback on the new thread may
    // already be closing the connection and reach stop().
    std::lock_guard lock(threadMutex_);
    worker_ = std::thread([self = std::static_pointer_cast<SimConnection>(shared_from_this())] { self->run(); });
  }

  int32_t send(const uint8_t *bytes, uint64_t count) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || failed_) return QL_IO_ERROR_NOT_OPEN;
      inbox_.insert(inbox_.end(), bytes, bytes + count);
    }
    wake_.notify_one();
    return QL_IO_OK;
  }

  void stop(bool, bool onWorker) override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    std::lock_guard lock(threadMutex_);
    if (!worker_.joinable()) return;
    if (onWorker) worker_.detach();
    else worker_.join();
  }

 private:
  void run() {
    enterWorker();
    std::vector<uint8_t> in, out;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        const auto wake = session_.nextWakeup(Clock::now());
        auto ready = [this] { return stopping_ || !inbox_.empty(); };
        if (wake == Clock::time_point::max()) wake_.wait(lock, ready);
        else wake_.wait_until(lock, wake, ready);
        if (stopping_) return;
        in.swap(inbox_);
      }
      const auto now = Clock::now();
      if (!in.empty()) {
        session_.receive(in.data(), in.size(), now);
        in.clear();
      }
      session_.service(now, kDeliveryBudget);
      if (!session_.output().empty()) {
        out.swap(session_.output());
        if (!deliver(out.data(), out.size())) return;
        out.clear();
      }
      if (session_.cut()) {
        // The simulated link is gone: refuse further sends, report once.
        {
          std::lock_guard lock(mutex_);
          failed_ = true;
        }
        fail(1);
        return;
      }
    }
  }

  Session session_;  // worker thread only
  std::mutex threadMutex_;
  std::thread worker_;  // guarded by threadMutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<uint8_t> inbox_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  bool failed_ = false;         // guarded by mutex_
};

}  // namespace

int32_t openSim(const OpenRequest &r, std::shared_ptr<Connection> &out) {
  const std::string name = r.locator.substr(6);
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
