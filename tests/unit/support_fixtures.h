// Helpers for the unit tests: running code under a device's mutex, short
// timeouts, and a Device connected to a fake connection without the open
// sequence (the test decides whether it counts as open).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "FakeIo.h"
#include "api/HandleTable.h"
#include "base/Timeouts.h"
#include "device/Device.h"
#include "DeviceTestAccess.h"

namespace qlsn::testing {

// Runs `f` with the device mutex held, as the library's own threads would
// look at the state.
template <class F>
auto locked(DeviceSync &sync, F &&f) {
  DeviceLock lock(sync.mutex);
  return f();
}
template <class F>
auto locked(Device &d, F &&f) {
  return locked(Inside::sync(d), std::forward<F>(f));
}

// Waits until `pred` holds, looking again after each yield of the processor;
// false when it still does not hold after `timeout` (a fault, which fails
// the test instead of hanging it). For waits on observable state: a thread
// counted as blocked, a slot taken, a frame sent.
template <class Pred>
bool waitUntil(Pred &&pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits until `n` calls are counted in the device's event wait (blocked, or
// about to look at the queue with the cancel generation already taken).
inline bool eventWaiters(Device &d, uint32_t n) {
  return waitUntil([&] { return locked(d, [&] { return Inside::events(d).waiters(); }) == n; });
}

// Takes every queued event off the queue.
inline std::vector<QL_SN_Event> takeEvents(DeviceSync &sync, EventQueue &events) {
  return locked(sync, [&] {
    std::vector<QL_SN_Event> out = events.queued();
    events.clear();
    return out;
  });
}
inline std::vector<QL_SN_Event> takeEvents(Device &d) { return takeEvents(Inside::sync(d), Inside::events(d)); }

// Timeouts short enough for tests of the timeout rules, each different from
// the others so that a test sees which one fired.
inline Timeouts shortTimeouts() {
  Timeouts t;
  t.request = std::chrono::milliseconds(60);
  t.streamingOff = std::chrono::milliseconds(150);
  t.handshake = std::chrono::milliseconds(90);
  return t;
}

// Timeouts of which only `which` can end a wait within a test's run: it is
// `duration`, every other one an hour. A wait that ends shows which deadline
// ended it; one that waited for another would hang the test until the test
// runner's own limit fails it.
inline Timeouts onlyTimeout(std::chrono::milliseconds Timeouts::*which, std::chrono::milliseconds duration) {
  Timeouts t;
  t.request = t.streamingOff = t.handshake = std::chrono::hours(1);
  t.*which = duration;
  return t;
}

// Devices created while it lives take `timeouts` (QL_SN_Open included).
class ScopedTimeouts {
 public:
  explicit ScopedTimeouts(const Timeouts &timeouts) : saved_(defaultTimeouts()) { setDefaultTimeouts(timeouts); }
  ~ScopedTimeouts() { setDefaultTimeouts(saved_); }
  ScopedTimeouts(const ScopedTimeouts &) = delete;
  ScopedTimeouts &operator=(const ScopedTimeouts &) = delete;

 private:
  Timeouts saved_;
};

class ConnectedDeviceTest : public fakeio::FakeIoTest {
 protected:
  void TearDown() override {
    if (inTable_) handles::remove(handle);
    inTable_ = false;
    // The connection goes first, so no callback can reach the device while it
    // is destroyed; the device then finds its link already gone.
    fakeio::reset();
    if (device) locked(*device, [&] { Inside::link(*device).detach(); });
    device.reset();
  }

  // Creates the Device (with `timeouts`), opens a fake connection for it, and
  // enters it into the handle table so the exports reach it through `handle`.
  void connect(bool open = true, const Timeouts &timeouts = Timeouts{}) {
    device = std::make_shared<Device>(timeouts);
    ASSERT_EQ(QL_IO_Open(&io, "fake:unit", nullptr, device.get(), &Device::onReceive, &Device::onLink), 0);
    conn = &fakeio::lastConnection();
    locked(*device, [&] {
      Inside::link(*device).attach(io);
      Inside::link(*device).setProtocolVersion({1, 2, 0, 0});
      if (open) Inside::link(*device).markOpen();
    });
    ASSERT_EQ(handles::insert(device, handle), 0u);
    inTable_ = true;
  }

  // Loads the scripted device's model into the Device.
  uint32_t loadModel(const fakeio::Model &model) {
    conn->device().setModel(model);
    return locked(*device, [&] { return Inside::connection(*device).loadModel(); });
  }

  // Open, or connected but not open (as while the open sequence runs).
  void setOpen(bool open) {
    locked(*device, [&] {
      if (!open) Inside::link(*device).detach();
      Inside::link(*device).attach(io);
      if (open) Inside::link(*device).markOpen();
    });
  }

  std::shared_ptr<Device> device;
  fakeio::Connection *conn = nullptr;
  uint32_t handle = 0;
  uint32_t io = 0;

 private:
  bool inTable_ = false;
};

}  // namespace qlsn::testing
