// Fixture for tests that open devices through QL_SN_Open over the fake
// transport and look inside the Device the fake connection carries as its
// callback context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "../support_fixtures.h"
#include "FakeIo.h"
#include "QuelvorSN.h"
#include "api/HandleTable.h"
#include "device/Device.h"

namespace qlsn::testing {

class OpenedDeviceTest : public fakeio::FakeIoTest {
 protected:
  void TearDown() override {
    // Devices go before the fake connections, so each closes its own link.
    for (uint32_t h = 0; h < kHandleCount; ++h) QL_SN_Close(h);
    fakeio::FakeIoTest::TearDown();
  }

  // The Device behind a fake connection; valid while its handle is open.
  static Device &deviceOf(fakeio::Connection &conn) { return *static_cast<Device *>(conn.context()); }

  // Runs `f` on the device with its mutex held, as the library's own
  // threads would read the state.
  template <class F>
  static auto locked(Device &d, F &&f) {
    DeviceLock lock(Inside::sync(d).mutex);
    return f(d);
  }

  // Waits until `n` calls are blocked in QL_SN_WaitForEvent on the device.
  static bool waitersBlocked(Device &d, uint32_t n = 1) { return qlsn::testing::eventWaiters(d, n); }

  // Waits until `pred` holds (qlsn::testing::waitUntil).
  static bool eventually(const std::function<bool()> &pred) { return qlsn::testing::waitUntil(pred); }

  // Fails the connection and waits until the link callback has closed the
  // transport and left the device.
  static bool loseLink(fakeio::Connection &conn) {
    conn.fail();
    Device &d = deviceOf(conn);
    return eventually([&] {
      return !closesOf(conn).empty() && !locked(d, [](Device &dev) { return Inside::link(dev).callbackRunning(); });
    });
  }

  // QL_IO_Close calls made for one connection.
  static std::vector<fakeio::Call> closesOf(const fakeio::Connection &conn) {
    std::vector<fakeio::Call> out;
    for (const fakeio::Call &c : fakeio::calls("QL_IO_Close"))
      if (c.handle == conn.handle()) out.push_back(c);
    return out;
  }
};

}  // namespace qlsn::testing
