// Fixture for tests that open devices through QL_SN_Open over the fake
// transport.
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

  // Waits until `n` calls are blocked in QL_SN_WaitForEvent on the device.
  static bool waitersBlocked(uint32_t handle, uint32_t n = 1) { return eventWaitersReach(handle, n); }

  // Waits until `pred` holds (qlsn::testing::waitUntil).
  static bool eventually(const std::function<bool()> &pred) { return qlsn::testing::waitUntil(pred); }

  // Fails the connection and waits until the link callback has closed the
  // transport and returned.
  static bool loseLink(fakeio::Connection &conn) {
    conn.fail();
    return conn.waitIdle() && !closesOf(conn).empty();
  }

  // Whether the device numbers stream packets as from protocol 1.2.0.0 on,
  // as the version its open stored says: a stream end with a status (0x95
  // there, no packet below) before any stream start is a sequence error.
  static bool newNumbering(fakeio::Connection &conn, uint32_t handle) {
    conn.injectFrame(fakeio::streamPacket(0x95, {0, 0, 0, 0}));
    EXPECT_TRUE(conn.waitIdle());
    const auto events = drainEvents(handle);
    return events == std::vector<std::pair<uint32_t, int32_t>>{{QL_SN_EVENT_ERROR, QL_SN_ERROR_STREAM_SEQUENCE}};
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
