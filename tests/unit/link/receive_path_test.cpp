// The receive path: reassembly across pieces of any size, the frame checks,
// dispatch by start byte, packet type and numbering class through the
// dispatch table, and the link callback.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "../support_fixtures.h"
#include "link/ReceivePath.h"
#include "protocol/EventPackets.h"

namespace {

using fakeio::Bytes;
using qlsn::Device;
using qlsn::DeviceLock;
using qlsn::RequestSlot;
using qlsn::testing::locked;
namespace protocol = qlsn::protocol;
using protocol::Incoming;

struct Ev {
  uint32_t type;
  int32_t parameter;
  bool operator==(const Ev &o) const { return type == o.type && parameter == o.parameter; }
};
std::ostream &operator<<(std::ostream &os, const Ev &e) {
  return os << "{0x" << std::hex << e.type << ", 0x" << e.parameter << std::dec << "}";
}
Ev error(uint32_t code) { return {0xF0FFu, static_cast<int32_t>(code)}; }

Bytes frameOf(const fakeio::Packet &p, bool withCrc = false) { return fakeio::finish(p, withCrc); }
Bytes event(uint16_t type, int32_t parameter, bool withCrc = false) {
  return frameOf(fakeio::deviceEvent(type, parameter), withCrc);
}

// A receive path of its own: every kind of frame goes to a recorder, and
// device events are queued as the device queues them.
struct Rig {
  struct Call {
    Incoming kind;
    uint8_t type;
    std::size_t n;
    const uint8_t *at;
  };
  qlsn::DeviceSync sync;
  qlsn::LinkState link{sync, qlsn::linkedTransport()};
  qlsn::EventQueue events{sync, link};
  qlsn::ReceivePath path{link, events};
  std::vector<Call> calls;

  Rig() {
    locked(sync, [&] { link.setProtocolVersion({1, 2, 0, 0}); });
    routeAll(std::make_index_sequence<static_cast<std::size_t>(Incoming::Count)>{});
  }

  template <Incoming K>
  void record(const uint8_t *frame, std::size_t n) {
    calls.push_back({K, frame[3], n, frame});
    if constexpr (K == Incoming::DeviceEvent) {
      const auto e = protocol::decodeDeviceEvent(frame, n);
      DeviceLock lock(sync.mutex);
      if (e) events.push(e->type, e->parameter);
    }
  }
  template <Incoming K>
  void routeOne() {
    if constexpr (K != Incoming::Ignored) path.route<&Rig::record<K>>(K, *this);
  }
  template <std::size_t... K>
  void routeAll(std::index_sequence<K...>) {
    (routeOne<static_cast<Incoming>(K)>(), ...);
  }

  void feed(const Bytes &bytes, std::size_t piece = 0) {
    if (piece == 0) piece = bytes.size() ? bytes.size() : 1;
    for (std::size_t i = 0; i < bytes.size(); i += piece) path.receive(bytes.data() + i, std::min(piece, bytes.size() - i));
  }
  std::vector<Ev> takeEvents() {
    std::vector<Ev> out;
    for (const QL_SN_Event &e : qlsn::testing::takeEvents(sync, events)) out.push_back({e.type, e.parameter});
    return out;
  }
  void setCrc(bool on) { link.setCrcEnabled(on); }
  void setVersion(std::vector<int32_t> v) {
    locked(sync, [&] { link.setProtocolVersion(std::move(v)); });
  }
};

TEST(ReceivePath, FrameDeliveredByteByByteIsDispatchedOnceAtItsLastByte) {
  Rig r;
  const Bytes f = event(7, -3);
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    r.path.receive(&f[i], 1);
    ASSERT_TRUE(r.takeEvents().empty()) << "after byte " << i;
  }
  r.path.receive(&f.back(), 1);
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{7, -3}}));
  EXPECT_EQ(r.path.heldBytes(), 0u);
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(ReceivePath, SeveralFramesPerPieceAndAFrameSplitAcrossPieces) {
  Rig r;
  const Bytes stream = fakeio::cat({event(1, 10), event(2, 20), event(3, 30)});
  const std::size_t cut = 2 * 12 + 5;  // two frames and five bytes of the third
  r.path.receive(stream.data(), cut);
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{1, 10}, {2, 20}}));
  r.path.receive(stream.data() + cut, stream.size() - cut);
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{3, 30}}));
}

TEST(ReceivePath, AnyCutOfAStreamGivesTheSameFrames) {
  Rig r;
  Bytes stream;
  std::vector<Ev> expected;
  for (int i = 0; i < 20; ++i) {
    stream = fakeio::cat({stream, event(static_cast<uint16_t>(i), i * 1000)});
    expected.push_back({static_cast<uint32_t>(i), i * 1000});
  }
  for (std::size_t piece : {1u, 2u, 3u, 5u, 11u, 12u, 13u, 64u, 1000u}) {
    r.feed(stream, piece);
    EXPECT_EQ(r.takeEvents(), expected) << "piece " << piece;
    EXPECT_EQ(r.path.heldBytes(), 0u);
  }
}

TEST(ReceivePath, EmptyCallbackChangesNothing) {
  Rig r;
  const Bytes f = event(1, 1);
  r.path.receive(f.data(), 5);
  r.path.receive(f.data(), 0);
  r.path.receive(nullptr, 0);
  EXPECT_EQ(r.path.heldBytes(), 5u);
  r.path.receive(f.data() + 5, f.size() - 5);
  EXPECT_EQ(r.takeEvents().size(), 1u);
}

TEST(ReceivePath, ZeroLengthHeaderIsRejectedWhenTheNextBytesArrive) {
  Rig r;
  const Bytes header{0xB4, 0x00, 0x00};
  r.feed(header);
  // Its length is known only once another byte makes the loop run again.
  EXPECT_TRUE(r.takeEvents().empty());
  const Bytes next = event(9, 9);
  r.feed(next);
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{error(0x10), {9, 9}}));

  // In one piece the same happens within the call.
  r.feed(fakeio::cat({header, next}));
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{error(0x10), {9, 9}}));
}

TEST(ReceivePath, MalformedLengthsGiveOneErrorEachInBothCrcModes) {
  for (bool crc : {false, true}) {
    Rig r;
    r.setCrc(crc);
    // L = 3 (6 bytes) and L = 7 (10 bytes): not whole words.
    r.feed({0xB4, 0x03, 0x00, 0x86, 0x01, 0x00});
    r.feed({0xB4, 0x07, 0x00, 0x86, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00});
    EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{error(0x10), error(0x10)})) << "crc " << crc;
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST(ReceivePath, CrcModeChecksAndStripsTheCrc) {
  Rig r;
  r.setCrc(true);
  const Bytes good = event(5, 55, true);
  r.feed(good);
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{5, 55}}));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].n, good.size() - 4);
  for (std::size_t bit = 0; bit < good.size() * 8; bit += 7) {
    Bytes bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // A changed start byte makes a foreign frame (ignored), a changed length
    // another frame: both are covered elsewhere.
    if (bit / 8 < 3) continue;
    r.feed(bad);
    EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{error(0x10)})) << "bit " << bit;
  }
  EXPECT_EQ(r.calls.size(), 1u);
  // Without the CRC mode the handler gets the whole frame, CRC included.
  r.setCrc(false);
  r.feed(good);
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{5, 55}}));
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[1].n, good.size());
}

TEST(ReceivePath, HandlersSeeTheCrcOnlyWhenCrcModeIsOff) {
  // A 0x83 reply of i32 x4 needs bytes 12..27: the 28-byte frame holds them
  // only when its last 4 bytes count as content. Sent with a CRC, those 4
  // bytes are the CRC and the reply cannot be stored.
  const Bytes values = fakeio::leArray(std::vector<int32_t>{1, 2, 3});
  Bytes body = fakeio::cat({{0, 6}, fakeio::le<uint32_t>(0x10u), fakeio::le<uint16_t>(4), values});
  const Bytes withCrc = frameOf(fakeio::rawPacket(0x83, body), true);
  ASSERT_EQ(withCrc.size(), 28u);
  for (bool crc : {true, false}) {
    qlsn::testing::LinkRig r;
    r.link.setCrcEnabled(crc);
    uint8_t id = 0xFF;
    ASSERT_EQ(locked(r.sync, [&] { return r.requests.allocate(qlsn::RequestEngine::Clock::now(), id); }), 0u);
    ASSERT_EQ(id, 0);
    r.path.receive(withCrc.data(), withCrc.size());
    EXPECT_TRUE(qlsn::testing::takeEvents(r.sync, r.events).empty());
    const RequestSlot slot = locked(r.sync, [&] { return r.requests.slot(0); });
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

TEST(ReceivePath, LongFrameGrowsTheBufferOnceEvenByteByByte) {
  Rig r;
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
    r.path.receive(&f[i], 1);
    if (r.path.buffer().data() != data) {
      data = r.path.buffer().data();
      ++reallocations;
    }
    sizes.insert(r.path.buffer().size());
  }
  EXPECT_EQ(sizes, (std::set<std::size_t>{128, 65546}));
  EXPECT_EQ(reallocations, 2);  // the first observation counts too
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{error(0x10)}));
  // A shorter frame afterwards reuses the buffer.
  r.feed(event(1, 2));
  EXPECT_EQ(r.path.buffer().size(), 65546u);
  EXPECT_EQ(r.path.buffer().data(), data);
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{1, 2}}));
}

// Frames that a piece holds whole are handed to their handlers where they lie
// in the piece (no copy, the reassembly buffer never grows for them); the one
// cut at the piece's end is assembled and dispatched with the next piece.
TEST(ReceivePath, WholeFramesAreHandledInThePieceOnlyCutOnesAreAssembled) {
  Rig r;
  Bytes big(4096, 0x11);
  big[0] = 0xB4;
  protocol::putU16(big.data() + 1, 4093);
  big[3] = 0x7E;  // an ignored type: consumed without a handler
  const Bytes small = event(3, 4);
  const Bytes piece = fakeio::cat({big, small, big, small});
  const std::size_t cut = piece.size() - 6;
  r.path.receive(piece.data(), cut);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].at, piece.data() + big.size());
  EXPECT_EQ(r.path.buffer().size(), 128u);
  EXPECT_EQ(r.path.heldBytes(), small.size() - 6);
  r.path.receive(piece.data() + cut, 6);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[1].at, r.path.buffer().data());
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{3, 4}, {3, 4}}));
}

TEST(ReceivePath, UnknownStartBytesAndTypesAreConsumedSilently) {
  Rig r;
  r.feed(frameOf(fakeio::rawPacket(0x86, {1, 0, 2, 0, 0, 0}, 0x55)));
  r.feed(frameOf(fakeio::rawPacket(0x7E, {1, 2, 3, 4})));
  r.feed(frameOf(fakeio::rawPacket(0x81, {0, 0, 0, 0}, 0xA4)));
  EXPECT_TRUE(r.calls.empty());
  // ... and the next frame is read normally.
  r.feed(event(4, 4));
  EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{{4, 4}}));
}

TEST(ReceivePath, HandshakeFramesAreAlwaysCheckedWithTheirCrc) {
  for (bool crc : {false, true}) {
    Rig r;
    r.setCrc(crc);
    Bytes hs = frameOf(fakeio::handshakeReply(0));  // always with CRC
    r.feed(hs);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].kind, Incoming::HandshakeReply);
    EXPECT_EQ(r.calls[0].n, 12u);
    hs[6] ^= 0x01;
    r.feed(hs);
    r.feed({0xA4, 0x03, 0x00, 0x80, 0x00, 0x00});
    EXPECT_EQ(r.takeEvents(), (std::vector<Ev>{error(0x10), error(0x10)})) << "crc " << crc;
    EXPECT_EQ(r.calls.size(), 1u);
  }
}

TEST(ReceivePath, EveryTypeReachesTheHandlerOfItsKindInBothNumberingClasses) {
  for (bool withCrc : {false, true}) {
    for (bool newClass : {true, false}) {
      Rig r;
      r.setCrc(withCrc);
      r.setVersion(newClass ? std::vector<int32_t>{1, 2, 0, 0} : std::vector<int32_t>{1, 1, 9, 9});
      for (int type = 0; type < 256; ++type) {
        SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << type << (newClass ? " new" : " old")
                                          << (withCrc ? " crc" : ""));
        r.calls.clear();
        const Bytes f = frameOf(fakeio::rawPacket(static_cast<uint8_t>(type), {5, 0, 0, 0}), withCrc);
        r.feed(f);
        r.takeEvents();
        const Incoming expected = protocol::classify(static_cast<uint8_t>(type), newClass);
        if (expected == Incoming::Ignored) {
          EXPECT_TRUE(r.calls.empty());
          continue;
        }
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].kind, expected);
        EXPECT_EQ(r.calls[0].type, type);
        EXPECT_EQ(r.calls[0].n, withCrc ? f.size() - 4 : f.size());
      }
    }
  }
}

TEST(ReceivePath, StreamCodesByNumberingClass) {
  // The stream handlers each code reaches, spelled out: 0x94 and 0x95 have
  // none in the old numbering.
  const Incoming newKinds[] = {Incoming::StreamStart,  Incoming::FullFrame,  Incoming::PackedFrames,
                               Incoming::PackedFramesWithCount, Incoming::SegmentEnd, Incoming::StreamEndWithStatus};
  const Incoming oldKinds[] = {Incoming::FullFrame, Incoming::PackedFrames, Incoming::PackedFramesWithCount,
                               Incoming::StreamEnd, Incoming::Ignored,      Incoming::Ignored};
  for (bool newClass : {true, false}) {
    Rig r;
    r.setVersion(newClass ? std::vector<int32_t>{1, 2, 0, 0} : std::vector<int32_t>{1, 1, 9, 9});
    for (uint8_t type = 0x90; type <= 0x95; ++type) {
      r.calls.clear();
      r.feed(frameOf(fakeio::rawPacket(type, {1, 0, 0, 0})));
      const Incoming expected = (newClass ? newKinds : oldKinds)[type - 0x90];
      if (expected == Incoming::Ignored) {
        EXPECT_TRUE(r.calls.empty()) << int(type);
      } else {
        ASSERT_EQ(r.calls.size(), 1u) << int(type);
        EXPECT_EQ(r.calls[0].kind, expected) << int(type);
      }
    }
    EXPECT_TRUE(r.takeEvents().empty());
  }
}

TEST(LinkState, NumberingClassFromTheProtocolVersion) {
  struct Case {
    std::vector<int32_t> version;
    bool isNew;
  } cases[] = {{{}, false},          {{1}, false},         {{1, 2}, false},      {{1, 2, 0}, false},
               {{1, 1, 9, 9}, false}, {{0, 9, 9, 9}, false}, {{1, 2, 0, 0}, true}, {{1, 2, 0, 0, 0}, true},
               {{1, 2, 0, 1}, true},  {{1, 3}, true},        {{2}, true},          {{-1, 5}, false}};
  for (const Case &c : cases) {
    qlsn::DeviceSync sync;
    qlsn::LinkState link(sync, qlsn::linkedTransport());
    locked(sync, [&] { link.setProtocolVersion(c.version); });
    EXPECT_EQ(link.newNumbering(), c.isNew) << ::testing::PrintToString(c.version);
    EXPECT_EQ(locked(sync, [&] { return link.protocolVersion(); }), c.version);
  }
}

// The dispatch table of a Device, fed through its receive callback.

TEST(StreamDispatch, SecondStreamStartWithoutPrepareIsASequenceError) {
  qlsn::testing::SyncDevice d;
  ASSERT_EQ(d.open(), 0u);
  d.io.deliver(fakeio::rawPacket(0x90, {}));
  EXPECT_TRUE(qlsn::testing::drainEvents(d.handle).empty());
  d.io.deliver(fakeio::rawPacket(0x90, {}));
  EXPECT_EQ(qlsn::testing::drainEvents(d.handle), (std::vector<std::pair<uint32_t, int32_t>>{{QL_SN_EVENT_ERROR, 0xF00A}}));
}

TEST(ReplyDispatch, RepliesAndEventsReachTheDevicesHandlersInBothClasses) {
  for (bool newClass : {true, false}) {
    SCOPED_TRACE(newClass ? "new numbering" : "old numbering");
    qlsn::testing::SyncDevice d;
    if (newClass) {
      d.io.device().setProtocolVersion(1, 2, 0, 0);
    } else {
      d.io.device().setProtocolVersion(1, 1, 9, 9);
    }
    d.io.device().setGetStatus(0x00030000u, 0x77);
    d.io.device().putI32(0x00010000u, 11);
    d.io.device().putI32Array(0x00020000u, {1, 2});
    ASSERT_EQ(d.open(), 0u);
    int32_t values[4] = {};
    uint32_t count = 4;
    EXPECT_EQ(QL_SN_GetProperty_i32(d.handle, 0x00030000u, values, &count), 0x77u);
    ASSERT_EQ(QL_SN_GetProperty_i32(d.handle, 0x00010000u, values, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(values[0], 11);
    count = 4;
    ASSERT_EQ(QL_SN_GetProperty_i32(d.handle, 0x00020000u, values, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[1], 2);
    d.io.deliver(fakeio::deviceEvent(0x1234, -1));
    EXPECT_EQ(qlsn::testing::drainEvents(d.handle), (std::vector<std::pair<uint32_t, int32_t>>{{0x1234u, -1}}));
  }
}

// ---------------------------------------------------------------------------
// Link callback

using LinkCallback = qlsn::testing::ConnectedDeviceTest;

TEST_F(LinkCallback, StateZeroDoesNothing) {
  connect();
  Device::onLink(device().get(), 0);
  // Still open (a cancel answers "not open" otherwise), nothing queued, the
  // connection kept.
  EXPECT_EQ(QL_SN_Cancel(handle), 0u);
  EXPECT_TRUE(qlsn::testing::drainEvents(handle).empty());
  EXPECT_FALSE(conn->closed());
}

TEST_F(LinkCallback, FailureQueuesTheErrorAndClosesTheLink) {
  for (int32_t state : {1, -7}) {
    SCOPED_TRACE(state);
    connect();
    conn->fail(state);
    // The callback closes the transport connection as its last step.
    ASSERT_TRUE(qlsn::testing::waitUntil([&] { return conn->closed(); }));
    // The handle stays valid until it is closed, the device no longer open;
    // the lost link's error is handed out first.
    EXPECT_EQ(QL_SN_Cancel(handle), QL_SN_ERROR_NOT_OPEN);
    QL_SN_Event e{};
    EXPECT_EQ(QL_SN_WaitForEvent(handle, &e, 0), QL_SN_ERROR_COMMUNICATION);
    EXPECT_EQ(QL_SN_WaitForEvent(handle, &e, 0), QL_SN_ERROR_NOT_OPEN);
    TearDown();
  }
}

}  // namespace
