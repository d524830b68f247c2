// The usb: backend through the QL_IO_ functions, against devices emulated
// by qlsn-usbemu: the callback guarantees every backend gives, the bytes of
// several transfers in flight in order, stalls, a device that takes nothing
// or never answers, and unplugging.
#include "Endpoints.h"
#include "UsbEmuControl.h"

namespace qlio_test {
namespace {

using namespace std::chrono_literals;

// A freshly plugged emulated device of the given setup.
qlsn_usbemu::Plugged plug(const std::string &setup = "fast") {
  qlsn_usbemu::Plugged d;
  std::string err;
  EXPECT_TRUE(qlsn_usbemu::add(setup, d, err)) << err;
  return d;
}

// The protocol endpoint over an emulated device; cut unplugs it.
class UsbEndpoint final : public ProtocolEndpoint {
 public:
  explicit UsbEndpoint(const qlsn_usbemu::Plugged &d) : ProtocolEndpoint(d.bySerial(), ""), device_(d) {}
  UsbEndpoint() : UsbEndpoint(plug()) {}
  void cut(uint32_t) override { EXPECT_TRUE(qlsn_usbemu::unplug(device_.id)); }

 private:
  qlsn_usbemu::Plugged device_;
};

INSTANTIATE_TEST_SUITE_P(Usb, CallbackGate,
                         testing::Values(EndpointKind{"usb", [] { return std::unique_ptr<Endpoint>(new UsbEndpoint); }}),
                         endpointName);

// A raw connection to an emulated device whose replies the observer keeps.
uint32_t openRaw(Observer &o, const std::string &locator, const std::string &options = "") {
  o.keep = true;
  return openWith(o, locator, options);
}

// Sends a property read and waits for its reply (the number of channels).
bool answers(uint32_t h, Observer &o) {
  const size_t before = frames(o).size();
  const auto get = getProperty(7, 0x0011FFFF);
  if (QL_IO_Send(h, get.data(), get.size()) != QL_IO_OK) return false;
  return eventually([&] {
    const auto f = frames(o);
    return f.size() > before && f.back().size() >= 14 && f.back()[3] == qlsn::protocol::kPropertyReply;
  }, 5s);
}

// Back to normal, the device opens afresh (a new session, whatever the
// last one left behind) and answers.
void expectReopens(const qlsn_usbemu::Plugged &d) {
  ASSERT_TRUE(qlsn_usbemu::setMode(d.id, "normal"));
  Observer again;
  const uint32_t h = openRaw(again, d.bySerial());
  EXPECT_TRUE(answers(h, again));
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
}

// ---- Locators and matching -----------------------------------------------------

TEST(UsbTransport, OpensBySerialNumberAndByPortPath) {
  const auto d = plug("demo,serial=QS-LOC-1,port=2-4.2");
  for (const std::string locator : {"usb:QS-LOC-1", "usb:2-4.2", "usb:002-04.02"}) {
    SCOPED_TRACE(locator);
    Observer o;
    const uint32_t h = openRaw(o, locator);
    ASSERT_NE(0u, h);
    EXPECT_TRUE(answers(h, o));
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
  }
  // The hub in front of it, a neighbouring port, another serial number.
  for (const char *locator : {"usb:2-4", "usb:2-4.3", "usb:2-4.2.1", "usb:QS-LOC-2", "usb:qs-loc-1"}) {
    Observer o;
    uint32_t h = 0;
    EXPECT_EQ(QL_IO_ERROR_NOT_FOUND, QL_IO_Open(&h, locator, nullptr, &o, onReceive, onLink)) << locator;
  }
}

// A device is a Quelvor sensor by its ids and its product string; option
// words name other ids and another product.
TEST(UsbTransport, MatchesByIdsAndProductName) {
  plug("demo,serial=QS-IDS-1,vid=abcd,pid=0042");
  plug("demo,serial=QS-IDS-2,product=Other Sensor");
  plug("demo,serial=QS-IDS-3,product=Quelvor Sensor QS-8");
  plug("demo,serial=QS-IDS-4,product=Quelvor SensorX");
  struct Case {
    const char *locator, *options;
    int32_t status;
  } cases[] = {
      {"usb:QS-IDS-1", "", QL_IO_ERROR_NOT_FOUND},
      {"usb:QS-IDS-1", "usb-vendor-id abcd\nusb-product-id 0x42\n", QL_IO_OK},
      {"usb:QS-IDS-1", "usb-vendor-id 0xABCD\n", QL_IO_ERROR_NOT_FOUND},
      {"usb:QS-IDS-2", "", QL_IO_ERROR_NOT_FOUND},
      {"usb:QS-IDS-2", "product-name Other Sensor\n", QL_IO_OK},
      {"usb:QS-IDS-2", "product-name Other\n", QL_IO_OK},
      {"usb:QS-IDS-3", "", QL_IO_OK},
      {"usb:QS-IDS-3", "product-name Quelvor Sensor\n", QL_IO_OK},
      {"usb:QS-IDS-4", "product-name Quelvor Sensor\n", QL_IO_ERROR_NOT_FOUND},
      {"usb:QS-IDS-3", "usb-vendor-id 12345\n", QL_IO_ERROR_BAD_OPTIONS},
      {"usb:QS-IDS-3", "usb-product-id 0x\n", QL_IO_ERROR_BAD_OPTIONS},
      {"usb:QS-IDS-3", "usb-product-id 12g4\n", QL_IO_ERROR_BAD_OPTIONS},
      {"usb:QS-IDS-3", "product-name\n", QL_IO_ERROR_BAD_OPTIONS},
  };
  for (const auto &c : cases) {
    Observer o;
    uint32_t h = 0;
    EXPECT_EQ(c.status, QL_IO_Open(&h, c.locator, c.options, &o, onReceive, onLink)) << c.locator << " " << c.options;
    if (h) {
      EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
    }
  }
}

// One connection at a time: a claimed device refuses a second one until the
// first has closed and released it.
TEST(UsbTransport, ADeviceInUseIsRefused) {
  const auto d = plug("demo");
  Observer a, b;
  const uint32_t h = openRaw(a, d.bySerial());
  ASSERT_NE(0u, h);
  uint32_t h2 = 0;
  EXPECT_EQ(QL_IO_ERROR_NOT_FOUND, QL_IO_Open(&h2, d.bySerial().c_str(), nullptr, &b, onReceive, onLink));
  EXPECT_TRUE(answers(h, a));
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
  expectReopens(d);
}

// ---- Failing devices -------------------------------------------------------------

// A stalled endpoint ends the link once (EPIPE), in either direction; a
// send on a stalled OUT endpoint fails at once.
TEST(UsbTransport, StalledEndpointsFailTheLinkOnce) {
  for (const std::string mode : {"stall-in", "stall-out"}) {
    SCOPED_TRACE(mode);
    const auto d = plug("demo");
    Observer o;
    const uint32_t h = openRaw(o, d.bySerial());
    ASSERT_TRUE(answers(h, o));
    ASSERT_TRUE(qlsn_usbemu::setMode(d.id, mode));
    if (mode == "stall-out") {
      const auto get = getProperty(1, 0x0011FFFF);
      EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, get.data(), get.size()));
    }
    ASSERT_TRUE(eventually([&] { return o.linkCalls == 1; }));
    EXPECT_EQ(EPIPE, o.linkState.load());
    const auto get = getProperty(1, 0x0011FFFF);
    EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, get.data(), get.size()));
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
    // Counted once the connection is closed, when no callback can come any more.
    EXPECT_EQ(1, o.linkCalls.load());
    expectReopens(d);
  }
}

// A device that takes only part of a bulk OUT transfer: the frame did not
// reach it whole, so the send fails and the link with it (EIO), once; the
// bytes it took are no request the library could ever see answered.
TEST(UsbTransport, AShortBulkOutTransferFailsTheLink) {
  const auto d = plug("demo");
  Observer o;
  const uint32_t h = openRaw(o, d.bySerial());
  ASSERT_TRUE(answers(h, o));
  ASSERT_TRUE(qlsn_usbemu::setMode(d.id, "short-out"));
  const auto get = getProperty(1, 0x0011FFFF);
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, get.data(), get.size()));
  ASSERT_TRUE(eventually([&] { return o.linkCalls == 1; }));
  EXPECT_EQ(EIO, o.linkState.load());
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, get.data(), get.size()));
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
  EXPECT_EQ(1, o.linkCalls.load());
  expectReopens(d);
}

// A device that takes no bytes: the send gives up after the send timeout
// and the link fails (ETIMEDOUT); a send still waiting when the connection
// is closed ends at once.
TEST(UsbTransport, ADeviceThatTakesNothingTimesTheSendOut) {
  const auto d = plug("demo");
  Observer o;
  const uint32_t h = openRaw(o, d.bySerial(), "send-timeout 200\n");
  ASSERT_TRUE(answers(h, o));
  ASSERT_TRUE(qlsn_usbemu::setMode(d.id, "hang-out"));
  const auto get = getProperty(1, 0x0011FFFF);
  auto t0 = Clock::now();
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, get.data(), get.size()));
  EXPECT_GE(Clock::now() - t0, 150ms);
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_TRUE(eventually([&] { return o.linkCalls == 1; }));
  EXPECT_EQ(ETIMEDOUT, o.linkState.load());
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));

  Observer o2;
  const uint32_t h2 = openRaw(o2, d.bySerial(), "send-timeout 60000\n");
  ASSERT_NE(0u, h2);
  std::atomic<int32_t> sent{-1};
  std::atomic<pid_t> senderId{0};
  std::thread sender([&] {
    senderId = threadId();
    sent = QL_IO_Send(h2, get.data(), get.size());
  });
  // The send waits for its transfer, which the device does not take.
  ASSERT_TRUE(eventually([&] { return senderId.load() != 0; }));
  ASSERT_TRUE(eventuallyBlocked(senderId));
  t0 = Clock::now();
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h2, 0));
  sender.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, sent.load());
  EXPECT_EQ(0, o2.linkCalls.load());
  expectReopens(d);
}

// A device that takes every byte and never answers: close cancels the
// receive transfers waiting on it, returns at once and releases the device.
TEST(UsbTransport, CloseCancelsTheTransfersOfADeviceThatNeverAnswers) {
  const auto d = plug("demo");
  ASSERT_TRUE(qlsn_usbemu::setMode(d.id, "mute"));
  const auto before = threadIds();
  Observer o;
  const uint32_t h = openRaw(o, d.bySerial());
  const auto get = getProperty(1, 0x0011FFFF);
  // The send returns once the device has taken the bytes; then the event
  // thread waits, its receive transfers pending on a device that has
  // nothing to say.
  EXPECT_EQ(QL_IO_OK, QL_IO_Send(h, get.data(), get.size()));
  EXPECT_TRUE(eventually([&] {
    const auto threads = connectionThreads(before);
    for (const pid_t tid : threads)
      if (!threadBlocked(tid)) return false;
    return !threads.empty();
  }));
  EXPECT_EQ(0u, o.bytes.load());
  const auto t0 = Clock::now();
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(0, o.linkCalls.load());
  expectReopens(d);
}

// Unplugged while it streams: every byte the device sent before it went is
// delivered, then the link callback reports the lost device (ENODEV), once.
TEST(UsbTransport, UnplugDeliversWhatCameFirstThenFailsOnce) {
  const auto d = plug("fast");
  Observer o;
  const uint32_t h = openRaw(o, d.bySerial());
  const auto start = fastStreamRequests();
  ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, start.data(), start.size()));
  ASSERT_TRUE(eventually([&] { return o.bytes > 300000; }));
  ASSERT_TRUE(qlsn_usbemu::unplug(d.id));
  ASSERT_TRUE(eventually([&] { return o.linkCalls == 1; }));
  EXPECT_EQ(ENODEV, o.linkState.load());
  // The bytes form whole frames up to where the device stopped: none was
  // lost or reordered on the way (a gap would break the framing).
  const auto f = frames(o);
  size_t framed = 0;
  for (const auto &frame : f) {
    EXPECT_TRUE(frame[0] == qlsn::protocol::kStartByte || frame[0] == qlsn::protocol::kHandshakeStartByte);
    framed += frame.size();
  }
  std::lock_guard lock(o.framesMutex);
  EXPECT_GT(framed, 300000u);
  EXPECT_LT(o.received.size() - framed, 65536u);
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
}

}  // namespace
}  // namespace qlio_test
