// The transport library's guarantees, driven through the QL_IO_ functions
// directly: a loopback TCP peer of the test's own plays the device for
// tcp://, and the simulated device is spoken to in raw frames for sim://.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QuelvorIO.h"
#include "RawFrames.h"

namespace {

using namespace qlio_test;

uint32_t openTcp(Peer &peer, Observer &o) {
  uint32_t h = 0;
  EXPECT_EQ(QL_IO_OK, QL_IO_Open(&h, peer.locator().c_str(), "", &o, onReceive, onLink));
  EXPECT_TRUE(peer.accept());
  o.handle = h;
  return h;
}

// ---- Classification and statuses ------------------------------------------

TEST(TransportApi, ClassifiesLocatorsByScheme) {
  struct Case {
    const char *locator;
    int32_t status;
    uint32_t type;
  } cases[] = {
      {"sim://demo", QL_IO_OK, QL_IO_IFACE_SIMULATED},
      {"sim:///tmp/profile.json", QL_IO_OK, QL_IO_IFACE_SIMULATED},
      {"tcp://127.0.0.1:7000", QL_IO_OK, QL_IO_IFACE_NETWORK},
      {"tcp://[::1]:7000", QL_IO_OK, QL_IO_IFACE_NETWORK},
      {"tcp://localhost:1", QL_IO_OK, QL_IO_IFACE_NETWORK},
      {"usb:0001", QL_IO_OK, QL_IO_IFACE_USB},
      {"tcp://127.0.0.1", QL_IO_ERROR_BAD_LOCATOR, 0},
      {"tcp://127.0.0.1:0", QL_IO_ERROR_BAD_LOCATOR, 0},
      {"tcp://127.0.0.1:70000", QL_IO_ERROR_BAD_LOCATOR, 0},
      {"tcp://:7000", QL_IO_ERROR_BAD_LOCATOR, 0},
      {"sim://", QL_IO_ERROR_BAD_LOCATOR, 0},
      {"serial:/dev/ttyS0", QL_IO_ERROR_BAD_LOCATOR, 0},
      {"", QL_IO_ERROR_BAD_LOCATOR, 0},
  };
  for (const auto &c : cases) {
    uint32_t type = 0;
    EXPECT_EQ(c.status, QL_IO_GetLocatorInterfaceType(&type, c.locator)) << c.locator;
    if (c.status == QL_IO_OK) {
      EXPECT_EQ(c.type, type) << c.locator;
    }
  }
  uint32_t type = 0;
  EXPECT_EQ(QL_IO_ERROR_BAD_LOCATOR, QL_IO_GetLocatorInterfaceType(&type, nullptr));
  EXPECT_EQ(QL_IO_ERROR_BAD_LOCATOR, QL_IO_GetLocatorInterfaceType(nullptr, "sim://demo"));
}

// The table of schemes in QuelvorIO.h is the one the transport goes by: an
// address of each scheme's form is classified as that scheme's type, the
// prefix alone is no locator, and the interfaces listed are the schemes'.
TEST(TransportApi, TheSchemeTableIsTheTransports) {
  struct Scheme {
    std::string prefix, name;
    uint32_t type;
  };
  std::vector<Scheme> schemes;
#define QLIO_TEST_SCHEME(prefix, type, name, form) schemes.push_back({prefix, name, type});
  QL_IO_LOCATOR_SCHEMES(QLIO_TEST_SCHEME)
#undef QLIO_TEST_SCHEME
  const std::map<uint32_t, std::string> address = {
      {QL_IO_IFACE_SIMULATED, "demo"}, {QL_IO_IFACE_NETWORK, "127.0.0.1:7000"}, {QL_IO_IFACE_USB, "1-4.2"}};
  std::string interfaces;
  for (uint32_t t = QL_IO_IFACE_USB; t <= QL_IO_IFACE_SIMULATED; ++t)
    for (const auto &s : schemes)
      if (s.type == t) interfaces += s.name + "\n";
  ASSERT_EQ(address.size(), schemes.size());
  for (const auto &s : schemes) {
    SCOPED_TRACE(s.prefix);
    EXPECT_EQ(s.prefix, QL_IO_LocatorPrefix(s.type));
    uint32_t type = 0;
    EXPECT_EQ(QL_IO_OK, QL_IO_GetLocatorInterfaceType(&type, (s.prefix + address.at(s.type)).c_str()));
    EXPECT_EQ(s.type, type);
    EXPECT_EQ(QL_IO_ERROR_BAD_LOCATOR, QL_IO_GetLocatorInterfaceType(&type, s.prefix.c_str()));
  }
  EXPECT_EQ(nullptr, QL_IO_LocatorPrefix(0));
  char buf[256];
  uint32_t size = sizeof buf;
  ASSERT_EQ(QL_IO_OK, QL_IO_EnumerateInterfaces("", buf, &size));
  EXPECT_EQ(interfaces, buf);
}

TEST(TransportApi, OpenStatuses) {
  // A port that certainly refuses: bound, then closed again.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
  close(s);
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  Observer o;
  struct Case {
    std::string locator, options;
    int32_t status;
  } cases[] = {
      {"usb:0001", "", QL_IO_ERROR_NOT_FOUND},
      {"sim://no-such-profile", "", QL_IO_ERROR_NOT_FOUND},
      {"sim:///nonexistent/profile.json", "", QL_IO_ERROR_NOT_FOUND},
      {refused, "", QL_IO_ERROR_NOT_FOUND},
      {"tcp://127.0.0.1", "", QL_IO_ERROR_BAD_LOCATOR},
      {"bogus", "", QL_IO_ERROR_BAD_LOCATOR},
      {"sim://demo", "connect-timeout soon", QL_IO_ERROR_BAD_OPTIONS},
      {"sim://demo", "sim-fault explode 3", QL_IO_ERROR_BAD_OPTIONS},
      {"sim://demo", "\nsim-objects\n", QL_IO_ERROR_BAD_OPTIONS},
  };
  for (const auto &c : cases) {
    uint32_t h = 77;
    EXPECT_EQ(c.status, QL_IO_Open(&h, c.locator.c_str(), c.options.c_str(), &o, onReceive, onLink)) << c.locator;
  }
  // Words meant for the device library, or for other transports, are no error.
  uint32_t h = 0;
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://demo", "enable-crc-check\nproduct-name Quelvor Sensor\n\niface network:all\n",
                                 &o, onReceive, onLink));
  EXPECT_NE(0u, h);
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Close(h, 1));
  const uint8_t b = 0;
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, &b, 1));
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(0, &b, 1));
  EXPECT_EQ(0, o.afterClose.load());
}

TEST(TransportApi, VersionAndEnumerationBufferRules) {
  uint32_t major = 0, minor = 0, patch = 0;
  EXPECT_EQ(QL_IO_OK, QL_IO_GetVersion(&major, &minor, &patch));
  EXPECT_GE(major, 2u);
  EXPECT_EQ(QL_IO_OK, QL_IO_GetVersion(nullptr, nullptr, nullptr));

  char buf[256];
  uint32_t size = 3;
  EXPECT_EQ(QL_IO_ERROR_BUFFER_TOO_SMALL, QL_IO_EnumerateInterfaces("", buf, &size));
  EXPECT_EQ(sizeof "usb\nnetwork\nsim\n", size);
  EXPECT_EQ(QL_IO_OK, QL_IO_EnumerateInterfaces("", buf, &size));
  EXPECT_STREQ("usb\nnetwork\nsim\n", buf);
  EXPECT_EQ(QL_IO_ERROR_BUFFER_TOO_SMALL, QL_IO_EnumerateInterfaces("", nullptr, &size));
  EXPECT_EQ(QL_IO_ERROR_BUFFER_TOO_SMALL, QL_IO_EnumerateInterfaces("", buf, nullptr));

  // Simulated devices only, plain and extended; no network probe, so that a
  // qlsn-devsim running elsewhere on this machine cannot answer.
  size = 0;
  const char *plain = "find-protocol-id 180\nno-network-devices\nonly-locator\n";
  EXPECT_EQ(QL_IO_ERROR_BUFFER_TOO_SMALL, QL_IO_EnumerateDevices(9999, plain, nullptr, &size));
  std::vector<char> list(size);
  EXPECT_EQ(QL_IO_OK, QL_IO_EnumerateDevices(9999, plain, list.data(), &size));
  EXPECT_STREQ("sim://demo\nsim://fast\nsim://legacy\nsim://crc\n", list.data());
  size = sizeof buf;
  EXPECT_EQ(QL_IO_OK, QL_IO_EnumerateDevices(9999, "include-locator\niface-type usb\n", buf, &size));
  EXPECT_EQ(0, std::strncmp(buf, "sim://demo\tsim\tQuelvor simulated sensor, demo profile\n", 52)) << buf;
  size = sizeof buf;
  EXPECT_EQ(QL_IO_OK, QL_IO_EnumerateDevices(9999, "find-protocol-id 7\n", buf, &size));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(1u, size);
}

// Connections still open when the process ends, closed from a static
// destructor as another library's teardown would: the transport must still
// work then. A failure ends the process with status 3.
struct CloseAtExit {
  std::vector<uint32_t> handles;
  ~CloseAtExit() {
    for (uint32_t h : handles)
      if (QL_IO_Close(h, 0) != QL_IO_OK) _exit(3);
  }
};
Observer exitObserver;  // outlives closeAtExit: destroyed after it
CloseAtExit closeAtExit;

TEST(TransportApi, ConnectionsCanBeClosedDuringProcessTeardown) {
  Peer peer;
  uint32_t h = 0;
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, peer.locator().c_str(), nullptr, &exitObserver, onReceive, onLink));
  ASSERT_TRUE(peer.accept());
  closeAtExit.handles.push_back(h);
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://fast", nullptr, &exitObserver, onReceive, onLink));
  closeAtExit.handles.push_back(h);
}

// ---- Guarantees over tcp:// -------------------------------------------------

TEST(TransportTcp, DeliversTheByteStreamInOrderOneCallbackAtATime) {
  Peer peer;
  Observer o;
  const uint32_t h = openTcp(peer, o);
  constexpr size_t kTotal = 4 << 20;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = patternByte(i);
  std::mt19937 rng(7);
  size_t pos = 0;
  while (pos < kTotal) {
    const size_t n = std::min<size_t>(kTotal - pos, 1 + rng() % 20000);
    ASSERT_TRUE(peer.sendAll(data.data() + pos, n));
    pos += n;
  }
  EXPECT_TRUE(eventually([&] { return o.bytes == kTotal; }));
  EXPECT_EQ(0u, o.patternErrors.load());
  EXPECT_EQ(0, o.overlaps.load());
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
}

TEST(TransportTcp, ConcurrentSendsNeverInterleave) {
  Peer peer;
  Observer o;
  const uint32_t h = openTcp(peer, o);
  constexpr int kThreads = 16, kBlocks = 150;
  // Each block: 4-byte length, 2-byte thread, 2-byte sequence, then fill
  // bytes derived from thread and sequence.
  auto makeBlock = [](int t, int seq) {
    const uint32_t len = 8 + static_cast<uint32_t>((t * 7919 + seq * 104729) % 9000);
    std::vector<uint8_t> b(len);
    qlsn::protocol::putU32(b.data(), len);
    qlsn::protocol::putU16(b.data() + 4, static_cast<uint16_t>(t));
    qlsn::protocol::putU16(b.data() + 6, static_cast<uint16_t>(seq));
    for (uint32_t i = 8; i < len; ++i) b[i] = static_cast<uint8_t>(t * 31 + seq + i);
    return b;
  };
  uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int s = 0; s < kBlocks; ++s) total += makeBlock(t, s).size();
  std::vector<uint8_t> got;
  std::thread reader([&] { EXPECT_TRUE(peer.readExactly(got, total)); });
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int s = 0; s < kBlocks; ++s) {
        const auto b = makeBlock(t, s);
        if (QL_IO_Send(h, b.data(), b.size()) != QL_IO_OK) failures++;
      }
    });
  for (auto &s : senders) s.join();
  reader.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_EQ(total, got.size());
  std::vector<int> nextSeq(kThreads, 0);
  size_t pos = 0;
  while (pos + 8 <= got.size()) {
    const uint32_t len = qlsn::protocol::getU32(&got[pos]);
    const int t = qlsn::protocol::getU16(&got[pos + 4]);
    const int seq = qlsn::protocol::getU16(&got[pos + 6]);
    ASSERT_LT(t, kThreads) << "block header garbled at " << pos;
    ASSERT_EQ(nextSeq[t], seq) << "thread " << t;
    ASSERT_EQ(makeBlock(t, seq), std::vector<uint8_t>(got.begin() + static_cast<long>(pos),
                                                      got.begin() + static_cast<long>(pos + len)));
    nextSeq[t]++;
    pos += len;
  }
  EXPECT_EQ(got.size(), pos);
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
}

// ---- The simulated device in raw frames ------------------------------------

TEST(TransportSim, SpeaksTheDeviceProtocol) {
  Observer o;
  o.keep = true;
  uint32_t h = 0;
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://demo", nullptr, &o, onReceive, onLink));
  const auto hs = handshakeFrame(false);
  ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, hs.data(), hs.size()));
  const auto get = getProperty(3, 0x0000FFFF);
  ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, get.data(), get.size()));
  ASSERT_TRUE(eventually([&] { return frames(o).size() >= 2; }));
  const auto f = frames(o);
  // Handshake reply: 16 bytes, magic, status 0, valid CRC.
  ASSERT_EQ(16u, f[0].size());
  EXPECT_EQ(qlsn::protocol::kHandshakeReply, f[0][3]);
  EXPECT_EQ(qlsn::protocol::kHandshakeMagic, qlsn::protocol::getU32(&f[0][4]));
  EXPECT_EQ(0, qlsn::protocol::getU16(&f[0][8]));
  EXPECT_TRUE(qlsn::protocol::crcOk(f[0].data(), 16));
  // The version as an array of four INT32, least significant first.
  ASSERT_EQ(qlsn::protocol::kPropertyArrayReply, f[1][3]);
  EXPECT_EQ(3, f[1][4]);
  EXPECT_EQ(6, f[1][5]);
  EXPECT_EQ(0x0000FFFFu, qlsn::protocol::getU32(&f[1][6]));
  ASSERT_EQ(4, qlsn::protocol::getU16(&f[1][10]));
  const int32_t expect[4] = {0, 0, 2, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expect[i], static_cast<int32_t>(qlsn::protocol::getU32(&f[1][12 + 4 * i])));
  EXPECT_EQ(0u, f[1].size() % 4);
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
}

TEST(TransportSim, DeviceSurvivesAnyBytesAndKeepsServing) {
  Observer o;
  o.keep = true;
  uint32_t h = 0;
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://demo", nullptr, &o, onReceive, onLink));
  std::mt19937 rng(1234);
  // Frames with valid lengths and random content, requests of every type
  // among them, so the framing stays aligned for the check at the end.
  for (int i = 0; i < 20000; ++i) {
    const size_t len = 2 + rng() % 60;
    std::vector<uint8_t> body(len);
    for (auto &b : body) b = static_cast<uint8_t>(rng());
    if (i % 3 == 0) body[0] = static_cast<uint8_t>(0x01 + rng() % 0x33);
    // Keep the fault control and the event trigger out: they would change
    // what the check below sees.
    if (body.size() >= 7 && body[0] == 0x02) body[6] = 0x20;
    auto f = requestFrame(body, false);
    if (i % 97 == 0) f[0] = static_cast<uint8_t>(rng());  // a foreign start byte
    ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, f.data(), f.size()));
  }
  const auto get = getProperty(9, 0x0011FFFF);
  ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, get.data(), get.size()));
  auto answered = [&] {
    for (const auto &f : frames(o))
      if (f.size() >= 14 && f[3] == qlsn::protocol::kPropertyReply && f[4] == 9 && qlsn::protocol::getU32(&f[6]) == 0x0011FFFFu)
        return qlsn::protocol::getU32(&f[10]) == 3;
    return false;
  };
  EXPECT_TRUE(eventually(answered, 20s));
  EXPECT_EQ(0, o.linkCalls.load());
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));

  // Pure noise: the device must neither crash nor grow without bound.
  Observer o2;
  o2.keep = true;
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://demo", nullptr, &o2, onReceive, onLink));
  std::vector<uint8_t> noise(1 << 20);
  for (auto &b : noise) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, noise.data(), noise.size()));
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
}

// Frames of a flat-out stream, cut by their lengths as they arrive; notes
// where a property reply with one request id ends in the byte stream.
struct ReplyWatch {
  static constexpr uint8_t kId = 77;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> replyEnd{0};  // 0 until the reply came
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::atomic<int> badFrames{0};
  std::vector<uint8_t> frame;  // receive callback only

  static void onReceive(void *ctx, const uint8_t *p, uint64_t n) {
    auto &w = *static_cast<ReplyWatch *>(ctx);
    for (uint64_t i = 0; i < n; ++i) {
      w.frame.push_back(p[i]);
      if (w.frame.size() < 3 || w.frame.size() != 3u + qlsn::protocol::getU16(&w.frame[1])) continue;
      if (w.frame[0] != qlsn::protocol::kStartByte && w.frame[0] != qlsn::protocol::kHandshakeStartByte) w.badFrames++;
      if (w.frame.size() >= 5 && w.frame[3] == qlsn::protocol::kPropertyReply && w.frame[4] == kId)
        w.replyEnd = w.bytes + i + 1;
      w.frame.clear();
    }
    w.bytes += n;
    if (w.hold) {
      w.held = true;
      w.hold.wait(true);
    }
  }
};

// The device produces ahead of the receive callback, but only so far: a
// request sent while the callback stalls in a flat-out stream is answered in
// order, behind no more than a bounded backlog of stream packets.
TEST(TransportSim, ARequestDuringAFlatOutStreamWaitsBehindABoundedBacklog) {
  ReplyWatch w;
  uint32_t h = 0;
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://fast", nullptr, &w, ReplyWatch::onReceive, nullptr));
  const auto start = fastStreamRequests();
  ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, start.data(), start.size()));
  ASSERT_TRUE(eventually([&] { return w.bytes > (1u << 20); }));
  w.hold = true;
  ASSERT_TRUE(eventually([&] { return w.held.load(); }));
  // The device thread runs ahead of the held callback until it stops for
  // its bound: then every thread but this one waits. A device without a
  // bound never stops; after a second (hundreds of MiB ahead) the check
  // below finds it out.
  const pid_t self = threadId();
  eventually(
      [&] {
        for (const pid_t tid : threadIds())
          if (tid != self && !threadBlocked(tid)) return false;
        return true;
      },
      1s);
  const uint64_t before = w.bytes;
  const auto get = getProperty(ReplyWatch::kId, 0x0011FFFF);
  ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, get.data(), get.size()));
  w.hold = false;
  w.hold.notify_all();
  ASSERT_TRUE(eventually([&] { return w.replyEnd != 0; }));
  EXPECT_GT(w.replyEnd.load(), before);
  EXPECT_LT(w.replyEnd - before, uint64_t{2} << 20);
  EXPECT_EQ(0, w.badFrames.load());
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
}

// A stop sent right after the start, before the device has had time for
// any stream packet, still finds the stream opened: the start's reply, the
// stream start, the stop's reply and the stream end, in this order.
TEST(TransportSim, AStopRightAfterTheStartEndsAStreamThatWasStarted) {
  using qlsn::protocol::StreamPacket;
  using qlsn::protocol::streamPacketType;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Observer o;
    o.keep = true;
    uint32_t h = 0;
    ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://demo", nullptr, &o, onReceive, onLink));
    auto setup = handshakeFrame(false);
    const auto select = setPropertyI32(1, qlsn::protocol::makeKey(QL_SN_PROP_STREAMED, 0, 0), 1);
    setup.insert(setup.end(), select.begin(), select.end());
    ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, setup.data(), setup.size()));
    ASSERT_TRUE(eventually([&] { return frames(o).size() >= 2; }));
    const auto mode = [](uint8_t id, uint8_t m) {
      return encodedRequest(id, false, [m](qlsn::protocol::FrameWriter &w) { qlsn::protocol::encodeSetStreamingMode(w, m); });
    };
    const auto on = mode(2, 1), off = mode(3, 0);
    ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, on.data(), on.size()));
    ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, off.data(), off.size()));
    const uint8_t start = streamPacketType(StreamPacket::Start, true);
    const uint8_t end = streamPacketType(StreamPacket::EndWithStatus, true);
    auto ended = [&] {
      for (const auto &f : frames(o))
        if (f[3] == end) return true;
      return false;
    };
    ASSERT_TRUE(eventually(ended));
    std::vector<uint8_t> order;  // the stream's packets, frames left out
    for (const auto &f : frames(o)) {
      if (f[3] == qlsn::protocol::kStatusReply && (f[4] == 2 || f[4] == 3)) order.push_back(f[4]);
      else if (f[3] == start || f[3] == end) order.push_back(f[3]);
    }
    EXPECT_EQ((std::vector<uint8_t>{2, start, 3, end}), order);
    EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 1));
  }
}

TEST(TransportSim, CutFaultFailsTheLinkOnceAndSendsFailFast) {
  Observer o;
  o.keep = true;
  uint32_t h = 0;
  ASSERT_EQ(QL_IO_OK, QL_IO_Open(&h, "sim://demo", "sim-fault cut-after 10\n", &o, onReceive, onLink));
  o.handle = h;
  const auto hs = handshakeFrame(false);
  ASSERT_EQ(QL_IO_OK, QL_IO_Send(h, hs.data(), hs.size()));
  EXPECT_TRUE(eventually([&] { return o.linkCalls == 1; }));
  EXPECT_EQ(10u, o.bytes.load());
  EXPECT_EQ(QL_IO_ERROR_NOT_OPEN, QL_IO_Send(h, hs.data(), hs.size()));
  EXPECT_EQ(QL_IO_OK, QL_IO_Close(h, 0));
  // Counted once the connection is closed, when no callback can come any more.
  EXPECT_EQ(1, o.linkCalls.load());
}

}  // namespace
