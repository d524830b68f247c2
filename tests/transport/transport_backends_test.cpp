// The transport through its QL_IO_ functions: the callback guarantees over
// tcp:// and sim://, the close flag as a TCP peer sees it, locator forms
// with the ends of the port range, and the send timeout (the option words
// themselves: transport_options_test.cpp).
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Endpoints.h"

namespace qlio_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Backends, CallbackGate,
                         testing::Values(EndpointKind{"tcp", [] { return std::unique_ptr<Endpoint>(new TcpEndpoint); }},
                                         EndpointKind{"sim", [] {
                                                        return std::unique_ptr<Endpoint>(
                                                            new ProtocolEndpoint("sim://fast", ""));
                                                      }}),
                         endpointName);

// ---- The close flag on a TCP connection --------------------------------------

// Flag 1 is an orderly shutdown: the peer reads every byte sent before the
// close and then the end of the stream. Flag 0 is a plain release: the peer
// sees the connection reset.
TEST(TransportTcpClose, FlagChoosesOrderlyShutdownOrReset) {
  for (uint32_t flag : {1u, 0u}) {
    SCOPED_TRACE("close flag " + std::to_string(flag));
    Peer peer;
    Observer o;
    const uint32_t h = openWith(o, peer.locator(), "");
    ASSERT_TRUE(peer.accept());
    std::vector<uint8_t> sent(100000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = patternByte(i);
    ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, sent.data(), sent.size()));
    if (flag == 0) {
      // Everything sent has arrived, so the reset is not a side effect of
      // unread data at close.
      std::vector<uint8_t> got;
      ASSERT_TRUE(peer.readExactly(got, sent.size()));
    }
    ASSERT_EQ(QL_IO_OK, QL_IO_Close(h, flag));
    std::vector<uint8_t> rest;
    const int end = peer.readToEnd(rest);
    if (flag == 1) {
      EXPECT_EQ(0, end) << "expected an orderly end of stream, got error " << end;
      EXPECT_EQ(sent, rest);
    } else {
      EXPECT_EQ(ECONNRESET, end) << "expected a reset";
      EXPECT_TRUE(rest.empty());
    }
    EXPECT_EQ(0, o.linkCalls.load());
  }
}

// A send blocked on a peer that reads nothing ends promptly when the
// connection is closed, long before its send timeout, with either flag.
TEST(TransportTcpClose, CloseEndsASendBlockedOnThePeer) {
  for (uint32_t flag : {1u, 0u}) {
    SCOPED_TRACE("close flag " + std::to_string(flag));
    Peer peer;
    Observer o;
    const uint32_t h = openWith(o, peer.locator(), "send-timeout 60000\n");
    ASSERT_TRUE(peer.accept());
    std::atomic<pid_t> senderId{0};
    std::atomic<int32_t> last{QL_IO_OK};
    std::thread sender([&] {
      senderId = threadId();
      std::vector<uint8_t> block(1 << 20, 0x5A);
      for (int i = 0; i < 512 && last == QL_IO_OK; ++i) last = QL_IO_Send(h, block.data(), block.size());
    });
    // Once the socket buffers are full the send stays blocked, waiting for
    // room that never comes.
    ASSERT_TRUE(eventually([&] { return senderId.load() != 0; }));
    ASSERT_TRUE(eventuallyBlocked(senderId));
    const auto t0 = Clock::now();
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, flag));
    sender.join();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, last.load());
  }
}

// ---- Locators ----------------------------------------------------------------

TEST(TransportLocators, PortRangeEndsAndForms) {
  struct Case {
    const char *locator;
    bool accepted;
  } cases[] = {
      {"tcp://127.0.0.1:1", true},
      {"tcp://127.0.0.1:65535", true},
      {"tcp://[::1]:65535", true},
      {"tcp://localhost:1", true},
      {"tcp://127.0.0.1:0", false},
      {"tcp://127.0.0.1:65536", false},
      {"tcp://[::1]:65536", false},
      {"tcp://127.0.0.1:99999999999999999999", false},
      {"tcp://127.0.0.1:-1", false},
      {"tcp://127.0.0.1:+80", false},
      {"tcp://127.0.0.1: 80", false},
      {"tcp://127.0.0.1:", false},
      {"tcp://127.0.0.1", false},
      {"tcp://:7000", false},
      {"tcp://::1:7000", false},
      {"tcp://[::1]7000", false},
      {"tcp://bad host:7000", false},
  };
  for (const auto &c : cases) {
    uint32_t type = 0;
    const int32_t s = QL_IO_GetLocatorInterfaceType(&type, c.locator);
    EXPECT_EQ(c.accepted ? QL_IO_OK : QL_IO_ERROR_BAD_LOCATOR, s) << c.locator;
    if (c.accepted) {
      EXPECT_EQ(uint32_t{QL_IO_IFACE_NETWORK}, type) << c.locator;
    }
    // Open agrees with the classification: a refused form is status 2; an
    // accepted one gets as far as connecting (whatever listens there).
    Observer o;
    uint32_t h = 0;
    const int32_t open = QL_IO_Open(&h, c.locator, "connect-timeout 200", &o, onReceive, onLink);
    if (c.accepted) {
      EXPECT_NE(QL_IO_ERROR_BAD_LOCATOR, open) << c.locator;
    } else {
      EXPECT_EQ(QL_IO_ERROR_BAD_LOCATOR, open) << c.locator;
    }
    if (open == QL_IO_OK) QL_IO_Close(h, 0);
  }
}

TEST(TransportLocators, UsbSerialNumbersAndPortPaths) {
  struct Case {
    std::string locator;
    bool accepted;
  } cases[] = {
      {"usb:QS0001", true},
      {"usb:1-2", true},
      {"usb:255-255", true},
      {"usb:001-02.3", true},
      {"usb:1-1.2.3.4.5.6.7", true},
      {"usb:Q-1.5", true},  // not only digits, dashes and dots: a serial number
      {"usb:" + std::string(126, 'S'), true},
      {"usb:", false},
      {"usb:0-1", false},
      {"usb:1-0", false},
      {"usb:256-1", false},
      {"usb:1-2.256", false},
      {"usb:1-1.2.3.4.5.6.7.8", false},  // eight ports: deeper than USB goes
      {"usb:1-2.", false},  // digits, dashes and dots: a port path, and a bad one
      {"usb:1-2..3", false},
      {"usb:1--2", false},
      {"usb:-1", false},
      {"usb:1-2-3", false},
      {"usb:" + std::string(127, 'S'), false},
      {"usb:with blank", false},
      {"usb:tab\there", false},
      {"usb:\x7f", false},
  };
  for (const auto &c : cases) {
    uint32_t type = 0;
    EXPECT_EQ(c.accepted ? QL_IO_OK : QL_IO_ERROR_BAD_LOCATOR, QL_IO_GetLocatorInterfaceType(&type, c.locator.c_str()))
        << c.locator;
    if (c.accepted) {
      EXPECT_EQ(uint32_t{QL_IO_IFACE_USB}, type) << c.locator;
    }
    Observer o;
    uint32_t h = 0;
    const int32_t open = QL_IO_Open(&h, c.locator.c_str(), nullptr, &o, onReceive, onLink);
    if (c.accepted) {
      EXPECT_NE(QL_IO_ERROR_BAD_LOCATOR, open) << c.locator;
    } else {
      EXPECT_EQ(QL_IO_ERROR_BAD_LOCATOR, open) << c.locator;
    }
    if (open == QL_IO_OK) QL_IO_Close(h, 1);
  }
}

// The highest port carries a connection, not only a classification.
TEST(TransportLocators, HighestPortConnects) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(65535);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    close(fd);
    GTEST_SKIP() << "port 65535 is in use on this machine";
  }
  Observer o;
  uint32_t h = 0;
  EXPECT_EQ(QL_IO_OK, QL_IO_Open(&h, "tcp://127.0.0.1:65535", nullptr, &o, onReceive, onLink));
  if (h) {
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
  }
  close(fd);
}

// ---- The send timeout -----------------------------------------------------------

// send-timeout bounds a send to a peer that takes nothing: the send fails
// with 5 and the link callback reports the failure once.
TEST(TransportOptions, SendTimeoutFailsASendThePeerDoesNotTake) {
  Peer peer;
  Observer o;
  const uint32_t h = openWith(o, peer.locator(), "send-timeout 200\n");
  ASSERT_TRUE(peer.accept());
  std::vector<uint8_t> block(1 << 20, 0x5A);
  int32_t s = QL_IO_OK;
  const auto t0 = Clock::now();
  for (int i = 0; i < 512 && s == QL_IO_OK; ++i) s = QL_IO_Send(h, block.data(), block.size());
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, s);
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_TRUE(eventually([&] { return o.linkCalls == 1; }));
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
}

// With several senders, those whose frames wait behind the one writing
// may get 0 before their bytes go out; when the peer takes nothing, the
// connection still fails once within about the send timeout, every sender
// ends, and from then on every send answers 5.
TEST(TransportOptions, SendTimeoutFailsTheLinkForQueuedSendersToo) {
  Peer peer;
  Observer o;
  const uint32_t h = openWith(o, peer.locator(), "send-timeout 200\n");
  ASSERT_TRUE(peer.accept());
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&] {
      std::vector<uint8_t> block(256 * 1024, 0x5A);
      int32_t s = QL_IO_OK;
      for (int i = 0; i < 2048 && s == QL_IO_OK; ++i) s = QL_IO_Send(h, block.data(), block.size());
      if (s == QL_IO_ERROR_NOT_OPEN) ++failed;
    });
  for (auto &s : senders) s.join();
  EXPECT_EQ(8, failed.load());
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_TRUE(eventually([&] { return o.linkCalls == 1; }));
  const uint8_t one = 1;
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, &one, 1));
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
  EXPECT_EQ(1, o.linkCalls.load());
}

}  // namespace
}  // namespace qlio_test
