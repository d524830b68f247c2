#include "events/EventQueue.h"
#include "QuelvorSNResult.h"

#include <chrono>

namespace qlsn {
namespace {


bool isLostMarker(const QL_SN_Event &e) {
  return e.type == QL_SN_EVENT_ERROR && e.parameter == static_cast<int32_t>(QL_SN_ERROR_EVENTS_LOST);
}

}  // namespace

void EventQueue::append(uint32_t type, int32_t parameter) {
  QL_SN_Event event{};
  event.type = type;
  event.parameter = parameter;
  records_.push_back(event);
  changes_.fetch_add(1, std::memory_order_release);
  // Producers that hand over a buffer every few microseconds pay nothing
  // here while nobody waits.
  if (waiters_ != 0) sync_.mutex.wakeOnUnlock(ready_);
}

void EventQueue::push(uint32_t type, int32_t parameter) {
  const std::size_t room = type == QL_SN_EVENT_BUFFER_READY ? kCapacity : kCapacity - kReadyReserve;
  if (records_.size() < room) {
    append(type, parameter);
    return;
  }
  // Dropped: the place is marked once for the whole run of dropped records.
  ++dropped_;
  if (!isLostMarker(records_.back())) append(QL_SN_EVENT_ERROR, static_cast<int32_t>(QL_SN_ERROR_EVENTS_LOST));
}

void EventQueue::postError(uint32_t code) { push(QL_SN_EVENT_ERROR, static_cast<int32_t>(code)); }

void EventQueue::postFinalError(uint32_t code) { append(QL_SN_EVENT_ERROR, static_cast<int32_t>(code)); }

void EventQueue::reportError(uint32_t code) {
  DeviceLock lock(sync_.mutex);
  postError(code);
}

void EventQueue::cancelWaits() {
  ++cancelGeneration_;
  changes_.fetch_add(1, std::memory_order_release);
  sync_.mutex.wakeOnUnlock(ready_);
}

void EventQueue::clear() { records_.clear(); }

std::vector<QL_SN_Event> EventQueue::queued() const { return std::vector<QL_SN_Event>(records_.begin(), records_.end()); }

uint32_t EventQueue::wait(QL_SN_Event *event, uint32_t timeoutMs) {
  if (!event) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  // After a lost connection the records queued until then, its error event
  // last, are still handed out; only then does the device answer "not open".
  if (!link_.isOpen() && !(link_.lost() && !records_.empty())) return QL_SN_ERROR_NOT_OPEN;
  // Cancels issued from here on end this wait; earlier ones do not.
  const uint64_t generation = cancelGeneration_;
  // Counted from here to every return below, all with the mutex held.
  struct Counted {
    uint32_t &count;
    explicit Counted(uint32_t &c) : count(c) { ++count; }
    ~Counted() { --count; }
  } counted(waiters_);
  const bool unbounded = timeoutMs == 0xFFFFFFFFu;
  const auto start = DeviceCondition::Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  bool spun = false;
  for (;;) {
    if (!records_.empty()) {
      if (spun) spin_.record(DeviceCondition::Clock::now() - start);
      const QL_SN_Event head = records_.front();
      records_.pop_front();
      if (head.type == QL_SN_EVENT_ERROR) return static_cast<uint32_t>(head.parameter);
      *event = head;
      return QL_SN_OK;
    }
    if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
    // The first time round the wait spins for a while (SpinPolicy): a fast
    // stream's next buffer then costs neither side a wake-up. A record or a
    // cancel that comes between the spin's last look and the lock has woken
    // nobody, so the loop looks again before it blocks.
    if (!spun) {
      spun = true;
      const uint64_t seen = changes_.load(std::memory_order_relaxed);
      sync_.mutex.unlock();
      spin_.spin([&] { return changes_.load(std::memory_order_acquire) != seen; },
                 unbounded ? DeviceCondition::Clock::time_point::max() : deadline);
      sync_.mutex.lock();
    } else if (unbounded) {
      ready_.wait(sync_.mutex);
    } else if (!ready_.waitUntil(sync_.mutex, deadline)) {
      spin_.record(DeviceCondition::Clock::now() - start);
      return QL_SN_ERROR_TIMEOUT;
    }
    // A lost connection cancels waits too, but records queued by then (its
    // error event among them) are still delivered first.
    if (cancelGeneration_ != generation && !(link_.lost() && !records_.empty())) return QL_SN_ERROR_CANCELED;
  }
}

}  // namespace qlsn
