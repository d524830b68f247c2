// The property router on its own: which hooks run for a 32-bit integer read
// or write, in which order, and what ends a write early, composed with the
// request engine and a transport that answers on the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../SyncTransport.h"
#include "QuelvorSN.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/ReceivePath.h"
#include "link/RequestEngine.h"
#include "properties/DeviceProperties.h"
#include "properties/PropertyRouter.h"

namespace qlsn {
namespace {

constexpr uint32_t kCode = 0x0042;
constexpr uint32_t kKey = 0x00420000u;
constexpr uint32_t kLibraryCode = 0xF00A;
constexpr uint32_t kLibraryKey = 0xF00AFFFFu;

// A component with hooks of every kind; each records that it ran and
// answers what the test set.
struct Hooks {
  std::vector<std::string> ran;
  uint32_t firstCheck = 0, secondCheck = 0, firstApply = 0, secondApply = 0;
  int32_t stored = 0;

  uint32_t read(uint32_t, int32_t &value) REQUIRES(deviceMutex) {
    ran.push_back("read");
    value = 77;
    return 0;
  }
  uint32_t check1(uint32_t, int32_t) REQUIRES(deviceMutex) { return note("check1", firstCheck); }
  uint32_t check2(uint32_t, int32_t) REQUIRES(deviceMutex) { return note("check2", secondCheck); }
  uint32_t write(uint32_t, int32_t value) REQUIRES(deviceMutex) {
    stored = value;
    return note("write", 0);
  }
  uint32_t apply1(uint32_t, int32_t) REQUIRES(deviceMutex) { return note("apply1", firstApply); }
  uint32_t apply2(uint32_t, int32_t) REQUIRES(deviceMutex) { return note("apply2", secondApply); }

  uint32_t note(const char *what, uint32_t result) {
    ran.push_back(what);
    return result;
  }
};

// The router with what a request needs under it, connected to the transport.
class PropertyRouterTest : public ::testing::Test {
 protected:
  PropertyRouterTest() {
    receive.route<&RequestEngine::onStatusReply>(protocol::Incoming::StatusReply, requests);
    receive.route<&DeviceProperties::onPropertyReply>(protocol::Incoming::PropertyReply, deviceProperties);
    DeviceLock lock(sync.mutex);
    link.attach(io.connect(&receive, &PropertyRouterTest::onReceive, nullptr));
    link.setProtocolVersion({1, 2, 0, 0});
    link.markOpen();
  }

  static void onReceive(void *context, const uint8_t *bytes, uint64_t count) {
    static_cast<ReceivePath *>(context)->receive(bytes, count);
  }

  // The device answers every set with `status` and every get of kKey with 5.
  void deviceAnswers(uint16_t status) {
    io.setResponder([status](const fakeio::Frame &f) -> std::vector<fakeio::Packet> {
      if (f.type() == 0x02) return {fakeio::statusReply(f.requestId(), status)};
      if (f.type() == 0x01) return {fakeio::propertyReplyI32(f.requestId(), f.key(), 5)};
      return {};
    });
  }

  uint32_t write(uint32_t key, int32_t value) {
    DeviceLock lock(sync.mutex);
    return router.writeI32(key, value);
  }
  uint32_t read(uint32_t key, std::vector<int32_t> &values) {
    DeviceLock lock(sync.mutex);
    return router.readI32(key, values);
  }
  void setOpen(bool open) {
    DeviceLock lock(sync.mutex);
    if (open) {
      link.markOpen();
    } else {
      link.detach();
      link.attach(1);
    }
  }

  fakeio::SyncTransport io;
  DeviceSync sync;
  LinkState link{sync, io.table()};
  EventQueue events{sync, link};
  Timeouts timeouts;
  RequestEngine requests{sync, link, events, timeouts};
  DeviceProperties deviceProperties{sync, requests, events};
  ReceivePath receive{link, events};
  PropertyRouter router{link, deviceProperties};
  Hooks hooks;
};

TEST_F(PropertyRouterTest, AWriteRunsChecksThenTheDeviceThenAppliersAndStopsAtTheFirstRefusal) {
  router.check<&Hooks::check1>(kCode, hooks);
  router.check<&Hooks::check2>(kCode, hooks);
  router.applier<&Hooks::apply1>(kCode, hooks);
  router.applier<&Hooks::apply2>(kCode, hooks);
  struct Case {
    const char *what;
    uint32_t firstCheck, secondCheck;
    uint16_t device;
    uint32_t firstApply, secondApply;
    uint32_t result;
    std::vector<std::string> ran;
    bool sent;
  };
  const Case cases[] = {
      {"all agree", 0, 0, 0, 0, 0, 0, {"check1", "check2", "apply1", "apply2"}, true},
      {"the first check refuses", 0x21, 0, 0, 0, 0, 0x21, {"check1"}, false},
      {"the second check refuses", 0, 0x13, 0, 0, 0, 0x13, {"check1", "check2"}, false},
      {"the device refuses", 0, 0, 0x33, 0, 0, 0x33, {"check1", "check2"}, true},
      {"the first applier cannot follow", 0, 0, 0, 0x7FFF, 0, 0x7FFF, {"check1", "check2", "apply1"}, true},
      {"the second applier cannot follow", 0, 0, 0, 0, 0x7FFF, 0x7FFF, {"check1", "check2", "apply1", "apply2"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hooks = Hooks{};
    hooks.firstCheck = c.firstCheck;
    hooks.secondCheck = c.secondCheck;
    hooks.firstApply = c.firstApply;
    hooks.secondApply = c.secondApply;
    deviceAnswers(c.device);
    io.clearSent();
    EXPECT_EQ(write(kKey, 9), c.result);
    EXPECT_EQ(hooks.ran, c.ran);
    ASSERT_EQ(io.sent().size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(io.sent()[0].valueI32(), 9);
    }
  }
}

TEST_F(PropertyRouterTest, AWriterAnswersALibraryKeyWithoutTheDevice) {
  router.check<&Hooks::check1>(kLibraryCode, hooks);
  router.writer<&Hooks::write>(kLibraryCode, hooks);
  router.reader<&Hooks::read>(kLibraryCode, hooks);
  deviceAnswers(0);
  EXPECT_EQ(write(kLibraryKey, 12), 0u);
  EXPECT_EQ(hooks.ran, (std::vector<std::string>{"check1", "write"}));
  EXPECT_EQ(hooks.stored, 12);
  hooks.firstCheck = 0x21;
  EXPECT_EQ(write(kLibraryKey, 13), 0x21u);
  EXPECT_EQ(hooks.stored, 12);

  // Read whether or not the device is open; never by the device.
  for (bool open : {true, false}) {
    setOpen(open);
    std::vector<int32_t> values;
    EXPECT_EQ(read(kLibraryKey, values), 0u);
    EXPECT_EQ(values, std::vector<int32_t>{77});
  }
  EXPECT_TRUE(io.sent().empty());
}

TEST_F(PropertyRouterTest, LibraryKeysWithoutARouteAndOtherTypesAreRefused) {
  router.reader<&Hooks::read>(kLibraryCode, hooks);
  router.writer<&Hooks::write>(kLibraryCode, hooks);
  deviceAnswers(0);
  std::vector<int32_t> values;
  EXPECT_EQ(read(0xF00BFFFFu, values), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(write(0xF00BFFFFu, 1), QL_SN_ERROR_INVALID_KEY);
  DeviceLock lock(sync.mutex);
  EXPECT_EQ(router.writeI64(kLibraryKey, 1), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(router.writeF64(kLibraryKey, 1.0), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(router.writeString(kLibraryKey, "x"), QL_SN_ERROR_INVALID_KEY);
  std::vector<double> doubles;
  EXPECT_EQ(router.readF64(kLibraryKey, doubles), QL_SN_ERROR_INVALID_KEY);
  EXPECT_TRUE(hooks.ran.empty());
  EXPECT_TRUE(io.sent().empty());
}

// A device key's reader answers while the device is open; before, during
// the open sequence, the device is asked.
TEST_F(PropertyRouterTest, ADeviceKeysReaderAnswersOnlyWhileOpen) {
  router.reader<&Hooks::read>(kCode, hooks);
  deviceAnswers(0);
  std::vector<int32_t> values;
  EXPECT_EQ(read(kKey, values), 0u);
  EXPECT_EQ(values, std::vector<int32_t>{77});
  EXPECT_TRUE(io.sent().empty());

  setOpen(false);
  EXPECT_EQ(read(kKey, values), 0u);
  EXPECT_EQ(values, std::vector<int32_t>{5});
  ASSERT_EQ(io.sent().size(), 1u);
  EXPECT_EQ(io.sent()[0].key(), kKey);
  // Writes need the device open, whatever their route.
  router.check<&Hooks::check1>(kCode, hooks);
  hooks.ran.clear();
  EXPECT_EQ(write(kKey, 1), QL_SN_ERROR_NOT_OPEN);
  EXPECT_TRUE(hooks.ran.empty());
}

// The application's writes need an open device; the library's own device
// writes (a prepare writes 0x0024 before anything is open) do not.
TEST_F(PropertyRouterTest, TheLibrarysOwnWritesSendOnADeviceNotOpen) {
  deviceAnswers(0);
  setOpen(false);
  EXPECT_EQ(write(0x0024FFFFu, 0), QL_SN_ERROR_NOT_OPEN);
  EXPECT_TRUE(io.sent().empty());
  DeviceLock lock(sync.mutex);
  EXPECT_EQ(deviceProperties.writeI32(0x0024FFFFu, 0), 0u);
  ASSERT_EQ(io.sent().size(), 1u);
  EXPECT_EQ(io.sent()[0].type(), 0x02);
  EXPECT_EQ(io.sent()[0].key(), 0x0024FFFFu);
}

}  // namespace
}  // namespace qlsn
