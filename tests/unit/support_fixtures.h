// Helpers for the unit tests: waits on observable state, short timeouts,
// devices opened through the exports over the scripted fake transport or
// over the synchronous one, the link components composed without a Device
// for the tests of one component, and the few inside views of a device that
// no export gives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "FakeIo.h"
#include "QuelvorSN.h"
#include "SyncTransport.h"
#include "api/HandleTable.h"
#include "base/Timeouts.h"
#include "device/Device.h"
#include "DeviceTestAccess.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/ReceivePath.h"
#include "link/RequestEngine.h"
#include "properties/DeviceProperties.h"

namespace qlsn::testing {

// Runs `f` with the device mutex held, as the library's own threads would
// look at the state.
template <class F>
auto locked(DeviceSync &sync, F &&f) {
  DeviceLock lock(sync.mutex);
  return f();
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

// Takes every queued event off a queue.
inline std::vector<QL_SN_Event> takeEvents(DeviceSync &sync, EventQueue &events) {
  return locked(sync, [&] {
    std::vector<QL_SN_Event> out = events.queued();
    events.clear();
    return out;
  });
}

// What QL_SN_WaitForEvent hands out without waiting, one record after the
// other, until the queue is empty (or the device not open): each as (type,
// parameter), an error event as (QL_SN_EVENT_ERROR, its code).
inline std::vector<std::pair<uint32_t, int32_t>> drainEvents(uint32_t handle) {
  std::vector<std::pair<uint32_t, int32_t>> out;
  for (;;) {
    QL_SN_Event e{};
    const uint32_t rc = QL_SN_WaitForEvent(handle, &e, 0);
    if (rc == QL_SN_ERROR_TIMEOUT || rc == QL_SN_ERROR_NOT_OPEN || rc == QL_SN_ERROR_INVALID_HANDLE) return out;
    if (rc == QL_SN_OK) {
      out.emplace_back(e.type, e.parameter);
    } else {
      out.emplace_back(QL_SN_EVENT_ERROR, static_cast<int32_t>(rc));
    }
  }
}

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

// ---- Inside views -------------------------------------------------------------

// The device a handle names; a test that asks for one that is gone fails.
inline std::shared_ptr<Device> deviceOfHandle(uint32_t handle) {
  std::shared_ptr<Device> d = handles::lookup(handle);
  if (!d) throw std::logic_error("no device behind the handle");
  return d;
}

// The calls of QL_SN_WaitForEvent counted in the device's event wait (blocked,
// or about to look at the queue with the cancel generation already taken):
// what a test waits for before it acts on a blocked waiter, and no export
// tells.
inline uint32_t eventWaiters(uint32_t handle) {
  const std::shared_ptr<Device> d = handles::lookup(handle);
  if (!d) return 0;
  return locked(Inside::sync(*d), [&] { return Inside::events(*d).waiters(); });
}
// Waits until `n` calls are counted in the event wait of the device.
inline bool eventWaitersReach(uint32_t handle, uint32_t n) {
  return waitUntil([&] { return eventWaiters(handle) == n; });
}

// The request slots the device holds: whether one leaked shows in no export
// until all 32 have.
inline uint32_t requestsInFlight(uint32_t handle) {
  const std::shared_ptr<Device> d = deviceOfHandle(handle);
  return locked(Inside::sync(*d), [&] { return Inside::requests(*d).activeRequests(); });
}

// A data source's record in the device's model: its factors and its stream
// encoding show through no export, only in the values a stream delivers.
inline DataSourceInfo modelSource(uint32_t handle, uint32_t channel, uint32_t source) {
  const std::shared_ptr<Device> d = deviceOfHandle(handle);
  return locked(Inside::sync(*d), [&] { return Inside::model(*d).source(channel, source); });
}

// Changes the device's prepared stream layout in place, as no operation
// does (a new layout always comes with a new pool): how a test shows that
// the buffer calls trust nothing beyond a buffer's own record.
template <class F>
void changeLayoutInPlace(uint32_t handle, F &&change) {
  const std::shared_ptr<Device> d = deviceOfHandle(handle);
  locked(Inside::sync(*d), [&] { change(Inside::streamConfig(*d).layout()); });
}

// ---- Devices through the exports ------------------------------------------------

// A device opened through QL_SN_Open over the scripted fake transport: the
// scripted device (fakeio::device() before connect(), conn->device() after)
// answers the open sequence; the record of frames sent is cleared once the
// device is open.
class ConnectedDeviceTest : public fakeio::FakeIoTest {
 protected:
  void TearDown() override {
    // The connections go first: the close then finds nobody to answer its
    // streaming-off request and does not wait for one.
    fakeio::reset();
    if (opened_) QL_SN_Close(handle);
    opened_ = false;
    fakeio::FakeIoTest::TearDown();
  }

  // Opens the device with `timeouts` (and the option text `options`).
  void connect(const Timeouts &timeouts = Timeouts{}, const char *options = nullptr) {
    ScopedTimeouts scoped(timeouts);
    ASSERT_EQ(QL_SN_Open(&handle, "fake:unit", options), 0u);
    opened_ = true;
    conn = &fakeio::lastConnection();
    conn->clearSent();
  }

  // The transport reports the connection failed. Returns once the device
  // has closed its connection: from then on it is not open, and its handle
  // stays valid until it is closed.
  void loseLink() {
    conn->fail();
    ASSERT_TRUE(waitUntil([&] { return conn->closed(); }));
  }

  // The Device behind the handle, for its transport callbacks.
  std::shared_ptr<Device> device() const { return handles::lookup(handle); }

  fakeio::Connection *conn = nullptr;
  uint32_t handle = 0;

 private:
  bool opened_ = false;
};

// A Device over the synchronous transport (fakeio::SyncTransport) whose
// scripted device answers every frame before the send returns, opened with
// the device's own open sequence and entered into the handle table: the
// exports reach it through `handle`, and what the device is sent (io.deliver)
// is handled on the test's thread before the call returns.
class SyncDevice {
 public:
  explicit SyncDevice(const Timeouts &timeouts = Timeouts{}) : timeouts_(timeouts) { io.answerAsScriptedDevice(); }
  ~SyncDevice() { close(); }
  SyncDevice(const SyncDevice &) = delete;
  SyncDevice &operator=(const SyncDevice &) = delete;

  // Opens the device with the scripted device's present script.
  uint32_t open(const char *options = nullptr) {
    close();
    // Whoever drops the last reference closes the link, as for the devices
    // QL_SN_Open makes.
    device = std::shared_ptr<Device>(new Device(timeouts_, io.table()), [](Device *d) {
      d->closeLink(1);
      delete d;
    });
    const uint32_t rc = device->open("sync:", options);
    if (rc != QL_SN_OK) return rc;
    inTable_ = handles::insert(device, handle) == QL_SN_OK;
    io.clearSent();
    return inTable_ ? QL_SN_OK : QL_SN_ERROR_NO_FREE_HANDLE;
  }
  void close() {
    if (inTable_) handles::remove(handle);
    inTable_ = false;
    device.reset();
  }

  // Declared first: the device's transport outlives it.
  fakeio::SyncTransport io;
  std::shared_ptr<Device> device;
  uint32_t handle = 0;

 private:
  Timeouts timeouts_;
  bool inTable_ = false;
};

// ---- Components without a Device ---------------------------------------------------

// The link components of one device as a Device composes them, for the
// tests of a component that sends requests or handles replies: the link, the
// event queue, the request engine, the device's property requests and the
// receive path, with status and property replies routed. Its transport is
// the linked one (the scripted fake transport) unless another is given.
// A fixture that routes replies to components of its own makes those
// outlive the connection (fakeio::reset() in its TearDown, or
// disconnect()).
class LinkRig {
 public:
  explicit LinkRig(const Timeouts &t = Timeouts{}, const Transport &transport = linkedTransport())
      : timeouts(t), link(sync, transport) {
    path.route<&RequestEngine::onStatusReply>(protocol::Incoming::StatusReply, requests);
    path.route<&DeviceProperties::onPropertyReply>(protocol::Incoming::PropertyReply, properties);
    locked(sync, [&] { link.setProtocolVersion({1, 2, 0, 0}); });
  }
  ~LinkRig() { disconnect(); }
  LinkRig(const LinkRig &) = delete;
  LinkRig &operator=(const LinkRig &) = delete;

  // Opens a transport connection for the rig, without the open sequence,
  // and attaches the link to it: open, or connected but not open as while
  // a device's open sequence runs. A failure the transport reports marks
  // the link lost.
  void connect(bool open = true) {
    ASSERT_EQ(link.transport().open(&io, "fake:rig", nullptr, this, &LinkRig::onReceive, &LinkRig::onLink), 0);
    locked(sync, [&] {
      link.attach(io);
      if (open) link.markOpen();
    });
  }
  // Open, or connected but not open.
  void setOpen(bool open) {
    locked(sync, [&] {
      if (open) {
        link.markOpen();
      } else {
        link.detach();
        link.attach(io);
      }
    });
  }
  // Closes the connection: no callback reaches the rig afterwards.
  void disconnect() {
    if (io != 0) link.transport().close(io, 0);
    io = 0;
  }

  static void onReceive(void *context, const uint8_t *bytes, uint64_t count) {
    static_cast<LinkRig *>(context)->path.receive(bytes, count);
  }
  static void onLink(void *context, int32_t state) {
    if (state == 0) return;
    LinkRig &r = *static_cast<LinkRig *>(context);
    locked(r.sync, [&] { r.link.markLost(); });
  }

  DeviceSync sync;
  Timeouts timeouts;
  LinkState link;
  EventQueue events{sync, link};
  RequestEngine requests{sync, link, events, timeouts};
  DeviceProperties properties{sync, requests, events};
  ReceivePath path{link, events};
  uint32_t io = 0;
};

}  // namespace qlsn::testing
