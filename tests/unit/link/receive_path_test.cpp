// The receive path: reassembly across pieces of any size, the frame checks,
// dispatch by start byte, packet type and numbering class, and the link
// callback. Handlers are observed through what they leave behind: queued
// events, answered slots and stream flags.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "../support_fixtures.h"

namespace {

using fakeio::Bytes;
using qlsn::Device;
using qlsn::RequestSlot;
namespace protocol = qlsn::protocol;

struct Ev {
  uint32_t type;
  int32_t parameter;
  bool operator==(const Ev &o) const { return type == o.type && parameter == o.parameter; }
};
std::ostream &operator<<(std::ostream &os, const Ev &e) {
  return os << "{0x" << std::hex << e.type << ", 0x" << e.parameter << std::dec << "}";
}
Ev error(uint32_t code) { return {0xF0FFu, static_cast<int32_t>(code)}; }

std::vector<Ev> takeEvents(Device &d) {
  std::lock_guard<std::mutex> g(d.mutex);
  std::vector<Ev> out;
  for (const auto &e : d.events) out.push_back({e.type, e.parameter});
  d.events.clear();
  return out;
}

Bytes frameOf(const fakeio::Packet &p, bool withCrc = false) { return fakeio::finish(p, withCrc); }
Bytes event(uint16_t type, int32_t parameter, bool withCrc = false) {
  return frameOf(fakeio::deviceEvent(type, parameter), withCrc);
}

void feed(Device &d, const Bytes &bytes, std::size_t piece) {
  for (std::size_t i = 0; i < bytes.size(); i += piece)
    d.receiveBytes(bytes.data() + i, std::min(piece, bytes.size() - i));
}

class ReceivePath : public ::testing::Test {
 protected:
  std::shared_ptr<Device> d = std::make_shared<Device>();
};

TEST_F(ReceivePath, FrameDeliveredByteByByteIsDispatchedOnceAtItsLastByte) {
  const Bytes f = event(7, -3);
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    d->receiveBytes(&f[i], 1);
    ASSERT_TRUE(takeEvents(*d).empty()) << "after byte " << i;
  }
  d->receiveBytes(&f.back(), 1);
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{7, -3}}));
  EXPECT_EQ(d->rxCount, 0u);
}

TEST_F(ReceivePath, SeveralFramesPerPieceAndAFrameSplitAcrossPieces) {
  const Bytes stream = fakeio::cat({event(1, 10), event(2, 20), event(3, 30)});
  const std::size_t cut = 2 * 12 + 5;  // two frames and five bytes of the third
  d->receiveBytes(stream.data(), cut);
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{1, 10}, {2, 20}}));
  d->receiveBytes(stream.data() + cut, stream.size() - cut);
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{3, 30}}));
}

TEST_F(ReceivePath, AnyCutOfAStreamGivesTheSameFrames) {
  Bytes stream;
  std::vector<Ev> expected;
  for (int i = 0; i < 20; ++i) {
    stream = fakeio::cat({stream, event(static_cast<uint16_t>(i), i * 1000)});
    expected.push_back({static_cast<uint32_t>(i), i * 1000});
  }
  for (std::size_t piece : {1u, 2u, 3u, 5u, 11u, 12u, 13u, 64u, 1000u}) {
    feed(*d, stream, piece);
    EXPECT_EQ(takeEvents(*d), expected) << "piece " << piece;
    EXPECT_EQ(d->rxCount, 0u);
  }
}

TEST_F(ReceivePath, EmptyCallbackChangesNothing) {
  const Bytes f = event(1, 1);
  d->receiveBytes(f.data(), 5);
  d->receiveBytes(f.data(), 0);
  d->receiveBytes(nullptr, 0);
  EXPECT_EQ(d->rxCount, 5u);
  d->receiveBytes(f.data() + 5, f.size() - 5);
  EXPECT_EQ(takeEvents(*d).size(), 1u);
}

TEST_F(ReceivePath, ZeroLengthHeaderIsRejectedWhenTheNextBytesArrive) {
  const Bytes header{0xB4, 0x00, 0x00};
  d->receiveBytes(header.data(), header.size());
  // Its length is known only once another byte makes the loop run again.
  EXPECT_TRUE(takeEvents(*d).empty());
  const Bytes next = event(9, 9);
  d->receiveBytes(next.data(), next.size());
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{error(0x10), {9, 9}}));

  // In one piece the same happens within the call.
  const Bytes both = fakeio::cat({header, next});
  d->receiveBytes(both.data(), both.size());
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{error(0x10), {9, 9}}));
}

TEST_F(ReceivePath, MalformedLengthsGiveOneErrorEachInBothCrcModes) {
  for (bool crc : {false, true}) {
    d->crcEnabled = crc;
    // L = 3 (6 bytes) and L = 7 (10 bytes): not whole words.
    const Bytes six{0xB4, 0x03, 0x00, 0x86, 0x01, 0x00};
    const Bytes ten{0xB4, 0x07, 0x00, 0x86, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
    d->receiveBytes(six.data(), six.size());
    d->receiveBytes(ten.data(), ten.size());
    EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{error(0x10), error(0x10)})) << "crc " << crc;
  }
}

TEST_F(ReceivePath, CrcModeChecksAndStripsTheCrc) {
  d->crcEnabled = true;
  const Bytes good = event(5, 55, true);
  d->receiveBytes(good.data(), good.size());
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{5, 55}}));
  for (std::size_t bit = 0; bit < good.size() * 8; bit += 7) {
    Bytes bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // A changed start byte makes a foreign frame (ignored), a changed length
    // another frame: both are covered elsewhere.
    if (bit / 8 < 3) continue;
    d->receiveBytes(bad.data(), bad.size());
    EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{error(0x10)})) << "bit " << bit;
  }
  // Without the CRC the frame would carry no device event.
  d->crcEnabled = false;
  d->receiveBytes(good.data(), good.size());
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{5, 55}}));
}

TEST_F(ReceivePath, HandlersSeeTheCrcOnlyWhenCrcModeIsOff) {
  // A 0x83 reply of i32 x4 needs bytes 12..27: the 28-byte frame holds them
  // only when its last 4 bytes count as content. Sent with a CRC, those 4
  // bytes are the CRC and the reply cannot be stored.
  const Bytes values = fakeio::leArray(std::vector<int32_t>{1, 2, 3});
  Bytes body = fakeio::cat({{0, 6}, fakeio::le<uint32_t>(0x10u), fakeio::le<uint16_t>(4), values});
  const Bytes withCrc = frameOf(fakeio::rawPacket(0x83, body), true);
  ASSERT_EQ(withCrc.size(), 28u);
  for (bool crc : {true, false}) {
    auto dev = std::make_shared<Device>();
    dev->crcEnabled = crc;
    {
      std::lock_guard<std::mutex> g(dev->mutex);
      dev->requestSlots[0].state = RequestSlot::Pending;
      dev->activeRequests = 1;
    }
    dev->receiveBytes(withCrc.data(), withCrc.size());
    std::lock_guard<std::mutex> g(dev->mutex);
    const RequestSlot &slot = dev->requestSlots[0];
    EXPECT_TRUE(dev->events.empty());
    ASSERT_EQ(slot.state, RequestSlot::Answered);
    if (crc) {
      EXPECT_EQ(slot.replyType, 0x81u);
      EXPECT_EQ(slot.status(), 0x10);
    } else {
      EXPECT_EQ(slot.replyType, 0x82u);
      EXPECT_EQ(slot.data.size(), 16u);
    }
  }
}

TEST_F(ReceivePath, LongFrameGrowsTheBufferOnceEvenByteByByte) {
  // L = 65535: the largest frame a header can announce (it fails the length
  // check, being no whole number of words, but is reassembled all the same).
  Bytes f(65538, 0xAB);
  f[0] = 0xB4;
  f[1] = 0xFF;
  f[2] = 0xFF;
  std::set<std::size_t> sizes;
  const uint8_t *data = nullptr;
  int reallocations = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    d->receiveBytes(&f[i], 1);
    if (d->rxBuffer.data() != data) {
      data = d->rxBuffer.data();
      ++reallocations;
    }
    sizes.insert(d->rxBuffer.size());
  }
  EXPECT_EQ(sizes, (std::set<std::size_t>{128, 65546}));
  EXPECT_EQ(reallocations, 2);  // the first observation counts too
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{error(0x10)}));
  // A shorter frame afterwards reuses the buffer.
  const Bytes small = event(1, 2);
  d->receiveBytes(small.data(), small.size());
  EXPECT_EQ(d->rxBuffer.size(), 65546u);
  EXPECT_EQ(d->rxBuffer.data(), data);
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{1, 2}}));
}

TEST_F(ReceivePath, UnknownStartBytesAndTypesAreConsumedSilently) {
  const Bytes foreignStart = frameOf(fakeio::rawPacket(0x86, {1, 0, 2, 0, 0, 0}, 0x55));
  const Bytes unknownType = frameOf(fakeio::rawPacket(0x7E, {1, 2, 3, 4}));
  const Bytes handshakeOther = frameOf(fakeio::rawPacket(0x81, {0, 0, 0, 0}, 0xA4));
  for (const Bytes *f : {&foreignStart, &unknownType, &handshakeOther}) d->receiveBytes(f->data(), f->size());
  // ... and the next frame is read normally.
  const Bytes next = event(4, 4);
  d->receiveBytes(next.data(), next.size());
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{4, 4}}));
}

TEST_F(ReceivePath, OldNumberingIgnoresStreamCodesWithoutAMeaning) {
  d->setProtocolVersion({1, 1, 9, 9});
  for (uint8_t type : {0x94, 0x95}) {
    const Bytes f = frameOf(fakeio::rawPacket(type, {1, 0, 0, 0}));
    d->receiveBytes(f.data(), f.size());
  }
  EXPECT_TRUE(takeEvents(*d).empty());
}

TEST_F(ReceivePath, HandshakeFramesAreAlwaysCheckedWithTheirCrc) {
  for (bool crc : {false, true}) {
    d->crcEnabled = crc;
    Bytes hs = frameOf(fakeio::handshakeReply(0));  // always with CRC
    hs[6] ^= 0x01;
    d->receiveBytes(hs.data(), hs.size());
    const Bytes shortHs{0xA4, 0x03, 0x00, 0x80, 0x00, 0x00};
    d->receiveBytes(shortHs.data(), shortHs.size());
    EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{error(0x10), error(0x10)})) << "crc " << crc;
  }
}

TEST(NumberingClass, FromTheProtocolVersion) {
  struct Case {
    std::vector<int32_t> version;
    bool isNew;
  } cases[] = {{{}, false},          {{1}, false},         {{1, 2}, false},      {{1, 2, 0}, false},
               {{1, 1, 9, 9}, false}, {{0, 9, 9, 9}, false}, {{1, 2, 0, 0}, true}, {{1, 2, 0, 0, 0}, true},
               {{1, 2, 0, 1}, true},  {{1, 3}, true},        {{2}, true},          {{-1, 5}, false}};
  for (const Case &c : cases) {
    auto d = std::make_shared<Device>();
    d->setProtocolVersion(c.version);
    EXPECT_EQ(d->newNumbering(), c.isNew) << ::testing::PrintToString(c.version);
    EXPECT_EQ(d->protocolVersion, c.version);
  }
}

// Each stream handler leaves a different trace when probed in three stream
// states with short packets; the dispatcher must reach the handler that the
// numbering table names for the code.
struct Trace {
  std::vector<Ev> events;
  bool streamStarted;
  bool awaitingFullFrame;
  bool streamingEnabled;
  bool operator==(const Trace &o) const {
    return events == o.events && streamStarted == o.streamStarted && awaitingFullFrame == o.awaitingFullFrame &&
           streamingEnabled == o.streamingEnabled;
  }
};
std::ostream &operator<<(std::ostream &os, const Trace &t) {
  os << ::testing::PrintToString(t.events) << " started=" << t.streamStarted << " awaiting=" << t.awaitingFullFrame
     << " enabled=" << t.streamingEnabled;
  return os;
}

enum class Probe { Prepared, Started, Running };

// Dispatches one packet of `type` to a fresh device in the given state. The
// stream has no buffers and a buffer wait of 0, so a handler that wants a
// buffer reports 0xF00B at once.
Trace probe(uint8_t type, bool newClass, Probe state, bool withCrc) {
  auto d = std::make_shared<Device>();
  d->setProtocolVersion(newClass ? std::vector<int32_t>{1, 2, 0, 0} : std::vector<int32_t>{1, 1, 9, 9});
  d->crcEnabled = withCrc;
  {
    std::lock_guard<std::mutex> g(d->mutex);
    d->stream.bufferWaitTimeout = 0;
    d->stream.streamStarted = state != Probe::Prepared;
    d->stream.awaitingFullFrame = state != Probe::Running;
    d->streamingEnabled = true;
    d->streamActive = true;
  }
  // The Prepared probe sends the bare header (n = 4); the others a word of
  // payload holding 5 (a stream-end status, a frame count).
  const Bytes body = state == Probe::Prepared ? Bytes{} : Bytes{5, 0, 0, 0};
  const Bytes f = frameOf(fakeio::rawPacket(type, body), withCrc);
  d->receiveBytes(f.data(), f.size());
  Trace t{takeEvents(*d), false, false, false};
  std::lock_guard<std::mutex> g(d->mutex);
  t.streamStarted = d->stream.streamStarted;
  t.awaitingFullFrame = d->stream.awaitingFullFrame;
  t.streamingEnabled = d->streamingEnabled;
  return t;
}

using P = protocol::StreamPacket;

// What each handler does in the three probe states.
std::vector<Trace> expectedTraces(P handler) {
  const Ev seq = error(0xF00A), shortPacket = error(0x10), overflow = error(0xF00B);
  const Ev stopped5{0xF001, 5}, stopped0{0xF001, 0};
  switch (handler) {
    case P::Start:
      return {{{}, true, true, true}, {{seq}, true, true, true}, {{seq}, true, false, true}};
    case P::FullFrame:
      return {{{shortPacket}, false, true, true}, {{overflow}, true, true, true}, {{overflow}, true, false, true}};
    case P::PackedFrames:
      return {{{seq}, false, true, true}, {{seq}, true, true, true}, {{overflow}, true, false, true}};
    case P::PackedFramesWithCount:
      return {{{shortPacket}, false, true, true}, {{seq}, true, true, true}, {{overflow}, true, false, true}};
    case P::SegmentEnd:
      return {{{seq}, false, true, true}, {{seq}, true, true, true}, {{}, true, true, true}};
    case P::EndWithStatus:
      return {{{shortPacket}, false, true, true}, {{stopped5}, true, true, false}, {{stopped5}, true, false, false}};
    case P::End:
      return {{{seq}, false, true, true}, {{stopped0}, true, true, true}, {{stopped0}, true, false, true}};
    case P::None:
      return {{{}, false, true, true}, {{}, true, true, true}, {{}, true, false, true}};
  }
  return {};
}

TEST(StreamDispatch, EachCodeReachesTheHandlerOfItsNumberingClass) {
  // The traces tell every handler apart, so a wrong route cannot pass.
  const P all[] = {P::Start, P::FullFrame,  P::PackedFrames,  P::PackedFramesWithCount,
                   P::SegmentEnd, P::EndWithStatus, P::End, P::None};
  for (P a : all)
    for (P b : all)
      if (a != b) {
        ASSERT_NE(expectedTraces(a), expectedTraces(b));
      }

  for (bool withCrc : {false, true}) {
    for (bool newClass : {true, false}) {
      for (uint8_t type = 0x90; type <= 0x95; ++type) {
        SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << int(type) << (newClass ? " new" : " old")
                                          << (withCrc ? " crc" : ""));
        std::vector<Trace> expected = expectedTraces(protocol::streamPacket(type, newClass));
        // Below 1.2.0.0 a full frame starts the stream itself.
        if (!newClass && type == 0x90) expected[0] = {{error(0x10)}, false, true, true};
        if (!newClass && type == 0x90) expected[1] = {{error(0xF00B)}, true, true, true};
        EXPECT_EQ(probe(type, newClass, Probe::Prepared, withCrc), expected[0]);
        EXPECT_EQ(probe(type, newClass, Probe::Started, withCrc), expected[1]);
        EXPECT_EQ(probe(type, newClass, Probe::Running, withCrc), expected[2]);
      }
    }
  }
}

TEST(StreamDispatch, SecondStreamStartWithoutPrepareIsASequenceError) {
  auto d = std::make_shared<Device>();
  d->setProtocolVersion({1, 2, 0, 0});
  const Bytes start = frameOf(fakeio::rawPacket(0x90, {}));
  d->receiveBytes(start.data(), start.size());
  EXPECT_TRUE(takeEvents(*d).empty());
  d->receiveBytes(start.data(), start.size());
  EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{error(0xF00A)}));
}

TEST(ReplyDispatch, ReplyAndEventTypesReachTheirHandlersInBothClasses) {
  for (bool newClass : {true, false}) {
    auto d = std::make_shared<Device>();
    d->setProtocolVersion(newClass ? std::vector<int32_t>{1, 2, 0, 0} : std::vector<int32_t>{1, 0});
    {
      std::lock_guard<std::mutex> g(d->mutex);
      for (int i = 0; i < 3; ++i) d->requestSlots[i].state = RequestSlot::Pending;
      d->activeRequests = 3;
    }
    const Bytes replies = fakeio::cat({frameOf(fakeio::statusReply(0, 0x77)),
                                       frameOf(fakeio::propertyReplyI32(1, 0x00010000u, 11)),
                                       frameOf(fakeio::propertyArrayReplyI32(2, 0x00020000u, {1, 2})),
                                       event(0x1234, -1)});
    d->receiveBytes(replies.data(), replies.size());
    EXPECT_EQ(takeEvents(*d), (std::vector<Ev>{{0x1234, -1}}));
    std::lock_guard<std::mutex> g(d->mutex);
    EXPECT_EQ(d->requestSlots[0].replyType, 0x81u);
    EXPECT_EQ(d->requestSlots[0].status(), 0x77);
    EXPECT_EQ(d->requestSlots[1].key, 0x00010000u);
    EXPECT_EQ(d->requestSlots[2].data.size(), 8u);
  }
}

// ---------------------------------------------------------------------------
// Link callback

class LinkCallback : public qlsn::testing::ConnectedDeviceTest {};

TEST_F(LinkCallback, StateZeroDoesNothing) {
  connect();
  Device::onLink(device.get(), 0);
  std::lock_guard<std::mutex> g(device->mutex);
  EXPECT_TRUE(device->isOpen);
  EXPECT_FALSE(device->linkClosed);
  EXPECT_TRUE(device->events.empty());
}

TEST_F(LinkCallback, FailureQueuesTheErrorAndClosesTheLink) {
  connect();
  conn->fail(1);
  qlsn::Lock lock(device->mutex);
  // The callback ends with a broadcast once it has left the device.
  ASSERT_TRUE(device->cond.wait_for(lock, std::chrono::seconds(2),
                                    [&] { return device->linkClosed && device->callbacksInProgress == 0; }));
  EXPECT_FALSE(device->isOpen);
  ASSERT_FALSE(device->events.empty());
  EXPECT_EQ(device->events.front().type, 0xF0FFu);
  EXPECT_EQ(device->events.front().parameter, 0xF004);
  lock.unlock();
  // The handle stays valid until it is closed.
  EXPECT_EQ(qlsn::handles::lookup(handle), device);
}

TEST_F(LinkCallback, NegativeStateIsAFailureToo) {
  connect();
  conn->fail(-7);
  qlsn::Lock lock(device->mutex);
  ASSERT_TRUE(device->cond.wait_for(lock, std::chrono::seconds(2),
                                    [&] { return device->linkClosed && device->callbacksInProgress == 0; }));
  EXPECT_FALSE(device->isOpen);
  ASSERT_FALSE(device->events.empty());
  EXPECT_EQ(device->events.front().parameter, 0xF004);
}

}  // namespace
