// Tests of the fake transport's own tricky parts: reassembly of what the
// library sends (with and without CRC), ordered delivery in pieces, and
// closing from inside a callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "FakeIo.h"
#include "QuelvorSN.h"
#include "protocol/Frame.h"
#include "protocol/Handshake.h"
#include "protocol/PacketTypes.h"

namespace {

using fakeio::Bytes;
using fakeio::Ms;
namespace protocol = qlsn::protocol;

// Stands in for the device library: collects what the callbacks deliver.
struct Host {
  std::mutex mutex;
  Bytes received;
  std::vector<std::size_t> pieces;
  std::vector<int32_t> links;
  std::atomic<int> inCallback{0};
  std::atomic<bool> overlap{false};
  uint32_t handle = 0;
  bool closeOnLink = false;
  int32_t closeResult = -1;

  static void onReceive(void *ctx, const uint8_t *bytes, uint64_t count) {
    auto *h = static_cast<Host *>(ctx);
    if (h->inCallback.fetch_add(1) != 0) h->overlap = true;
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->received.insert(h->received.end(), bytes, bytes + count);
      h->pieces.push_back(static_cast<std::size_t>(count));
    }
    h->inCallback.fetch_sub(1);
  }
  static void onLink(void *ctx, int32_t state) {
    auto *h = static_cast<Host *>(ctx);
    if (h->inCallback.fetch_add(1) != 0) h->overlap = true;
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->links.push_back(state);
    }
    // Like the library's link callback, which closes its own connection.
    if (state != 0 && h->closeOnLink) h->closeResult = QL_IO_Close(h->handle, 0);
    h->inCallback.fetch_sub(1);
  }
  Bytes bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

// A get-property request as the library builds it: L = 6 before padding.
Bytes getRequest(uint8_t id, uint32_t key, bool withCrc) {
  return fakeio::finish(fakeio::Packet{0xB4, 0x01, fakeio::cat({{id}, fakeio::le(key)})}, withCrc);
}

Bytes handshake(bool crc) {
  Bytes f(20, 0);
  f[0] = 0xA4;
  protocol::putU16(&f[1], 17);
  f[3] = 0x00;
  protocol::putU32(&f[4], protocol::kHandshakeMagic);
  f[8] = 1;
  f[10] = 1;
  protocol::putU32(&f[12], crc ? 1 : 0);
  protocol::putU32(&f[16], qlsn::protocol::frameCrc(f.data(), 16));
  return f;
}

class FakeIoSelfTest : public fakeio::FakeIoTest {
 protected:
  fakeio::Connection &open(const char *locator = "fake:self") {
    EXPECT_EQ(QL_IO_Open(&host.handle, locator, "", &host, &Host::onReceive, &Host::onLink), 0);
    return fakeio::lastConnection();
  }
  // A member, so it outlives the connection, which TearDown closes.
  Host host;
};

TEST_F(FakeIoSelfTest, ReassemblesFramesAcrossAndWithinSends) {
  fakeio::Connection &conn = open();
  conn.setHandler([](fakeio::Connection &, const fakeio::Frame &) { return true; });  // no replies
  Bytes a = getRequest(0, 0x0011FFFFu, false);
  Bytes b = getRequest(1, 0x1001FFFFu, false);
  Bytes both = fakeio::cat({a, b});
  // One frame split 1 + 2 + rest, then the second frame and half of a third
  // in one block, then the rest of the third.
  ASSERT_EQ(QL_IO_Send(host.handle, a.data(), 1), 0);
  ASSERT_EQ(QL_IO_Send(host.handle, a.data() + 1, 2), 0);
  EXPECT_EQ(conn.frameCount(), 0u);
  ASSERT_EQ(QL_IO_Send(host.handle, a.data() + 3, a.size() - 3), 0);
  Bytes tail = fakeio::cat({b, Bytes(a.begin(), a.begin() + 5)});
  ASSERT_EQ(QL_IO_Send(host.handle, tail.data(), tail.size()), 0);
  EXPECT_EQ(conn.frameCount(), 2u);
  EXPECT_EQ(conn.pendingBytes(), 5u);
  ASSERT_EQ(QL_IO_Send(host.handle, a.data() + 5, a.size() - 5), 0);

  std::vector<fakeio::Frame> frames = conn.sentFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].bytes(), a);
  EXPECT_EQ(frames[1].bytes(), b);
  EXPECT_EQ(frames[2].bytes(), a);
  EXPECT_EQ(frames[1].size(), 12u);
  EXPECT_FALSE(frames[1].hasCrc());
  EXPECT_EQ(frames[1].requestId(), 1);
  EXPECT_EQ(frames[1].key(), 0x1001FFFFu);
  EXPECT_EQ(conn.count(0x01, 0x0011FFFFu), 2u);
  EXPECT_EQ(conn.pendingBytes(), 0u);
  EXPECT_EQ(conn.sentBytes().size(), both.size() + a.size());
}

TEST_F(FakeIoSelfTest, CrcModeFollowsTheAcceptedHandshake) {
  fakeio::Connection &conn = open();
  Bytes hs = handshake(true);
  ASSERT_EQ(QL_IO_Send(host.handle, hs.data(), hs.size()), 0);
  ASSERT_TRUE(conn.waitIdle());
  EXPECT_TRUE(conn.crcMode());

  // The reply is a 16-byte 0xA4/0x80 frame with a valid CRC and status 0.
  Bytes reply = host.bytes();
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[0], 0xA4);
  EXPECT_EQ(reply[3], 0x80);
  EXPECT_EQ(protocol::getU16(&reply[8]), 0);
  EXPECT_TRUE(qlsn::protocol::crcOk(reply.data(), reply.size()));

  // A get with CRC (16 bytes) is recorded with its CRC checked and answered
  // with a CRC-protected 0x82 reply.
  Bytes get = getRequest(3, 0x0011FFFFu, true);
  ASSERT_EQ(get.size(), 16u);
  ASSERT_EQ(QL_IO_Send(host.handle, get.data(), get.size()), 0);
  ASSERT_TRUE(conn.waitIdle());
  fakeio::Frame f = *conn.lastFrame();
  EXPECT_TRUE(f.hasCrc());
  EXPECT_TRUE(f.crcOk());
  EXPECT_EQ(f.contentSize(), 12u);
  EXPECT_EQ(f.key(), 0x0011FFFFu);
  Bytes all = host.bytes();
  Bytes answer(all.begin() + 16, all.end());
  ASSERT_EQ(answer.size(), 20u);  // 14 bytes, padded to 16, plus CRC
  EXPECT_TRUE(qlsn::protocol::crcOk(answer.data(), answer.size()));
  EXPECT_EQ(answer[3], 0x82);
  EXPECT_EQ(answer[4], 3);
  EXPECT_EQ(protocol::getU32(&answer[10]), 1u);  // one channel by default

  // A frame whose CRC is wrong is recorded as such and gets no answer.
  get[6] ^= 0x01;
  ASSERT_EQ(QL_IO_Send(host.handle, get.data(), get.size()), 0);
  ASSERT_TRUE(conn.waitIdle());
  EXPECT_FALSE(conn.lastFrame()->crcOk());
  EXPECT_EQ(conn.badCrcFrames(), 1u);
  EXPECT_EQ(host.bytes().size(), all.size());
}

TEST_F(FakeIoSelfTest, RefusedCrcLeavesFramesWithoutCrc) {
  fakeio::device().setHandshake(fakeio::HandshakePolicy::RefuseCrc);
  fakeio::Connection &conn = open();
  Bytes hs = handshake(true);
  ASSERT_EQ(QL_IO_Send(host.handle, hs.data(), hs.size()), 0);
  ASSERT_TRUE(conn.waitIdle());
  EXPECT_FALSE(conn.crcMode());
  EXPECT_EQ(protocol::getU16(&host.bytes()[8]), 0x7FFD);

  // A 16-byte frame now is a plain frame whose last four bytes are content.
  Bytes get = getRequest(0, 0x0011FFFFu, true);
  ASSERT_EQ(QL_IO_Send(host.handle, get.data(), get.size()), 0);
  fakeio::Frame f = *conn.lastFrame();
  EXPECT_FALSE(f.hasCrc());
  EXPECT_EQ(f.contentSize(), 16u);
}

TEST_F(FakeIoSelfTest, DeliversInOrderInPiecesOneCallbackAtATime) {
  fakeio::Connection &conn = open();
  Bytes first(10), second(7);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(100 + i);
  // A delayed block goes out after the immediate ones queued behind it.
  conn.injectAfter(Ms(50), {0xEE});
  conn.inject(first, 3);
  conn.inject(second);
  conn.inject({});
  ASSERT_TRUE(conn.waitIdle());
  std::lock_guard<std::mutex> lock(host.mutex);
  EXPECT_EQ(host.pieces, (std::vector<std::size_t>{3, 3, 3, 1, 7, 0, 1}));
  Bytes expected = fakeio::cat({first, second, {0xEE}});
  EXPECT_EQ(host.received, expected);
  EXPECT_FALSE(host.overlap.load());
}

TEST_F(FakeIoSelfTest, CloseFromInsideTheLinkCallbackDoesNotDeadlock) {
  host.closeOnLink = true;
  fakeio::Connection &conn = open();
  conn.inject({1, 2, 3});
  conn.fail(1);
  conn.inject({4});  // queued behind the failure: never delivered
  ASSERT_TRUE(conn.waitIdle());
  EXPECT_EQ(host.closeResult, 0);
  EXPECT_TRUE(conn.closed());
  EXPECT_TRUE(conn.failed());
  EXPECT_EQ(conn.closeFlag(), 0u);
  EXPECT_EQ(host.bytes(), (Bytes{1, 2, 3}));
  uint8_t b = 0;
  EXPECT_EQ(QL_IO_Send(host.handle, &b, 1), QL_IO_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_IO_Close(host.handle, 1), QL_IO_ERROR_NOT_OPEN);
  std::lock_guard<std::mutex> lock(host.mutex);
  EXPECT_EQ(host.links, (std::vector<int32_t>{1}));
}

TEST_F(FakeIoSelfTest, NoCallbackRunsAfterCloseReturns) {
  fakeio::Connection &conn = open();
  for (int i = 0; i < 200; ++i) conn.inject(Bytes(64, static_cast<uint8_t>(i)), 1);
  // The close comes while the deliveries run.
  while (conn.receiveCallbacks() == 0) std::this_thread::yield();
  ASSERT_EQ(QL_IO_Close(host.handle, 1), 0);
  const std::size_t seen = host.bytes().size();
  // Once the delivery thread is idle it has nothing left that it could still
  // deliver.
  ASSERT_TRUE(conn.waitIdle());
  EXPECT_EQ(host.bytes().size(), seen);
  EXPECT_EQ(conn.closeFlag(), 1u);
}

TEST_F(FakeIoSelfTest, ScriptedResultsAndCallRecords) {
  uint32_t type = 0;
  EXPECT_EQ(QL_IO_GetLocatorInterfaceType(&type, "fake-usb:1"), 0);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(QL_IO_GetLocatorInterfaceType(&type, "fake-net:1"), 0);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(QL_IO_GetLocatorInterfaceType(&type, "fake:1"), 0);
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(QL_IO_GetLocatorInterfaceType(&type, "bogus"), QL_IO_ERROR_BAD_LOCATOR);

  fakeio::setDeviceList("fake:a\nfake:b\n");
  char buf[8];
  uint32_t size = sizeof buf;
  EXPECT_EQ(QL_IO_EnumerateDevices(9999, "find x\n", buf, &size), QL_IO_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 15u);
  char big[32];
  size = sizeof big;
  EXPECT_EQ(QL_IO_EnumerateDevices(9999, "find x\n", big, &size), 0);
  EXPECT_STREQ(big, "fake:a\nfake:b\n");
  auto call = fakeio::lastCall("QL_IO_EnumerateDevices");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->selector, 9999u);
  EXPECT_EQ(call->options, "find x\n");
  EXPECT_EQ(call->ioSizeIn, 32u);
}

// The usage example at the top of FakeIo.h, kept true.
TEST_F(FakeIoSelfTest, DocumentedExample) {
  fakeio::device().setModel(fakeio::simpleModel({3, 1}));
  fakeio::device().putI32(fakeio::key(0x0042), 77);
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:x", nullptr), 0u);
  fakeio::Connection &conn = fakeio::lastConnection();

  int32_t v = 0;
  EXPECT_EQ(QL_SN_GetProperty_i32(h, 0x0042FFFFu, &v, nullptr), 0u);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(conn.count(0x01, 0x0042FFFFu), 1u);

  conn.injectFrame(fakeio::deviceEvent(7, -3));
  QL_SN_Event ev{};
  EXPECT_EQ(QL_SN_WaitForEvent(h, &ev, 2000), 0u);
  EXPECT_EQ(ev.type, 7u);
  EXPECT_EQ(ev.parameter, -3);

  conn.setHandler([](fakeio::Connection &c, const fakeio::Frame &f) {
    if (f.type() != 0x01) return false;
    c.replyAfter(Ms(50), fakeio::statusReply(f.requestId(), 5));
    return true;
  });
  EXPECT_EQ(QL_SN_GetProperty_i32(h, 0x0042FFFFu, &v, nullptr), 5u);
  EXPECT_EQ(QL_SN_Close(h), 0u);
  EXPECT_TRUE(conn.closed());
}

// The CRC switch happens between the handshake and the next request; every
// later frame in both directions must carry a valid CRC, or the open fails.
TEST_F(FakeIoSelfTest, OpenNegotiatesCrcMode) {
  for (auto policy : {fakeio::HandshakePolicy::Accept, fakeio::HandshakePolicy::RefuseCrc}) {
    fakeio::reset();
    fakeio::device().setHandshake(policy);
    fakeio::setPieceSize(5);  // replies cut into 5-byte pieces
    const bool accepted = policy == fakeio::HandshakePolicy::Accept;
    uint32_t h = 0;
    ASSERT_EQ(QL_SN_Open(&h, "fake:crc", "enable-crc-check"), 0u) << accepted;
    fakeio::Connection &conn = fakeio::lastConnection();
    EXPECT_EQ(conn.crcMode(), accepted);
    std::vector<fakeio::Frame> frames = conn.sentFrames();
    ASSERT_GE(frames.size(), 3u);
    std::size_t handshakes = 0;
    for (const fakeio::Frame &f : frames) {
      if (f.isHandshake()) {
        ++handshakes;
        continue;
      }
      EXPECT_EQ(f.hasCrc(), accepted) << f.hex();
      if (accepted) {
        EXPECT_TRUE(f.crcOk()) << f.hex();
      }
    }
    EXPECT_EQ(handshakes, accepted ? 1u : 2u);
    EXPECT_EQ(conn.badCrcFrames(), 0u);
    EXPECT_EQ(QL_SN_Close(h), 0u);
  }
}

}  // namespace
