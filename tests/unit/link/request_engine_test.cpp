// The request engine: exact request bytes, slot allocation and its waits,
// reply timeouts, and every rule of the 0x81/0x82/0x83 reply handlers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../support_fixtures.h"
#include "protocol/PropertyPackets.h"

namespace {

using namespace std::chrono_literals;
using fakeio::Bytes;
using qlsn::DeviceLock;
using qlsn::RequestEngine;
using qlsn::RequestFrame;
using qlsn::RequestSlot;
using qlsn::testing::LinkRig;
using qlsn::testing::locked;
namespace protocol = qlsn::protocol;
using Clock = std::chrono::steady_clock;

// Goes out least significant byte first, so the byte tests expect FF FF 42 00 at offsets 5 to 8,
// after the type at 3 and the id at 4.
constexpr uint32_t kKey = 0x0042FFFFu;

// The outcome of one request, kept after its slot is gone. `rc` starts at a value that is neither
// success nor an error code expected here, so a caller thread that never stored a result fails its
// check. `slot` stays empty unless `rc` is 0.
struct Outcome {
  uint32_t rc = 0xFFFFFFFFu;
  uint8_t id = 0;
  RequestSlot slot;  // a copy of the answered slot
};

// One get-property request, the way property access sends it.
Outcome getProperty(LinkRig &r, uint32_t key, std::chrono::milliseconds timeout = 2000ms) {
  DeviceLock lock(r.sync.mutex);
  RequestFrame f;
  protocol::encodeGetProperty(f.writer(), key);
  Outcome o;
  const qlsn::Reply reply = r.requests.request(f, timeout);
  o.rc = reply.result();
  o.id = reply.requestId();
  if (o.rc != 0) return o;
  o.slot = reply.slot();
  return o;
}

// Takes `count` slots as if requests were in flight (the lowest free ones).
void occupy(LinkRig &r, int count) {
  locked(r.sync, [&] {
    uint8_t id = 0;
    for (int i = 0; i < count; ++i) ASSERT_EQ(r.requests.allocate(RequestEngine::Clock::now(), id), 0u);
  });
}
void occupyAll(LinkRig &r) { occupy(r, static_cast<int>(qlsn::kRequestSlotCount)); }
void release(LinkRig &r, std::initializer_list<int> ids) {
  locked(r.sync, [&] {
    for (int i : ids) r.requests.releaseSlot(static_cast<uint8_t>(i));
  });
}
uint32_t active(LinkRig &r) {
  return locked(r.sync, [&] { return r.requests.activeRequests(); });
}
RequestSlot slotOf(LinkRig &r, uint8_t id) {
  return locked(r.sync, [&] { return r.requests.slot(id); });
}
// Waits until `n` callers are blocked waiting for a free slot.
bool slotWaiters(LinkRig &r, uint32_t n) {
  return qlsn::testing::waitUntil([&] { return locked(r.sync, [&] { return r.requests.slotWaiters(); }) == n; });
}

// The request engine with the rest of a device's link, over a connection of
// the scripted fake transport.
class RequestEngineTest : public fakeio::FakeIoTest {
 protected:
  void SetUp() override {
    FakeIoTest::SetUp();
    rig.connect();
    conn = &fakeio::lastConnection();
  }
  // Answers every request with a status reply.
  void answerWithStatus(uint16_t status) {
    conn->setHandler([status](fakeio::Connection &c, const fakeio::Frame &f) {
      c.reply(fakeio::statusReply(f.requestId(), status));
      return true;
    });
  }
  void answerNothing() {
    conn->setHandler([](fakeio::Connection &, const fakeio::Frame &) { return true; });
  }

  LinkRig rig;
  fakeio::Connection *conn = nullptr;
};

TEST_F(RequestEngineTest, GetPropertyBytesWithoutCrc) {
  answerWithStatus(0);
  const Outcome o = getProperty(rig, kKey);
  ASSERT_EQ(o.rc, 0u);
  EXPECT_EQ(o.slot.replyType, 0x81u);
  const auto frames = conn->sentFrames();
  ASSERT_EQ(frames.size(), 1u);
  // L = 6 (type, id, key) padded by 3 to L = 9: 12 bytes.
  EXPECT_EQ(frames[0].bytes(), (Bytes{0xB4, 0x09, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x42, 0x00, 0x00, 0x00, 0x00}))
      << frames[0].hex();
}

TEST_F(RequestEngineTest, GetPropertyBytesWithCrc) {
  rig.link.setCrcEnabled(true);
  conn->setCrcMode(true);
  answerWithStatus(0);
  ASSERT_EQ(getProperty(rig, kKey).rc, 0u);
  const auto frames = conn->sentFrames();
  ASSERT_EQ(frames.size(), 1u);
  Bytes expected{0xB4, 0x0D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x42, 0x00, 0x00, 0x00, 0x00};
  // The CRC covers bytes 0..11 with L = 13 already in the header.
  const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), expected.data(), 12));
  for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(frames[0].bytes(), expected) << frames[0].hex();
  EXPECT_EQ(conn->badCrcFrames(), 0u);
}

TEST_F(RequestEngineTest, RequestOfWholeWordsGetsNoPadding) {
  answerWithStatus(0);
  {
    DeviceLock lock(rig.sync.mutex);
    RequestFrame f;
    f.writer().begin(protocol::kStartByte, 0x22).u8(protocol::kRequestIdPlaceholder).u8(1).u16(2);  // L = 5, L + 3 = 8
    ASSERT_EQ(rig.requests.request(f).result(), 0u);
  }
  const auto frames = conn->sentFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes(), (Bytes{0xB4, 0x05, 0x00, 0x22, 0x00, 0x01, 0x02, 0x00}));
}

TEST_F(RequestEngineTest, ConsecutiveRequestsOfOneThreadAllUseIdZero) {
  answerWithStatus(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getProperty(rig, kKey).id, 0);
  for (const auto &f : conn->sentFrames()) EXPECT_EQ(f.requestId(), 0);
  EXPECT_EQ(active(rig), 0u);
}

TEST_F(RequestEngineTest, AllocationTakesTheLowestFreeSlot) {
  answerWithStatus(0);
  occupy(rig, 4);
  release(rig, {2});
  EXPECT_EQ(getProperty(rig, kKey).id, 2);
  occupy(rig, 28);  // 2 and 4..30
  EXPECT_EQ(getProperty(rig, kKey).id, 31);
  EXPECT_EQ(active(rig), 31u);
}

TEST_F(RequestEngineTest, ThirtyThirdCallerGetsTheSlotThatIsReleased) {
  answerNothing();
  std::vector<std::thread> callers;
  std::vector<Outcome> outcomes(33);
  for (int i = 0; i < 32; ++i)
    callers.emplace_back([&, i] { outcomes[i] = getProperty(rig, kKey + 0x100u * i, 5000ms); });
  ASSERT_TRUE(conn->waitForFrames(32));
  callers.emplace_back([&] { outcomes[32] = getProperty(rig, 0x00990000u, 5000ms); });

  // The 33rd finds no slot and sends nothing while all 32 are pending.
  ASSERT_TRUE(slotWaiters(rig, 1));
  EXPECT_EQ(conn->frameCount(), 32u);

  // Answering request 7 frees its slot; the waiting caller takes it.
  conn->reply(fakeio::statusReply(7, 0));
  auto extra = conn->waitFor([](const fakeio::Frame &f) { return f.key() == 0x00990000u; });
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->requestId(), 7);

  for (uint8_t id = 0; id < 32; ++id)
    if (id != 7) conn->reply(fakeio::statusReply(id, 0));
  conn->reply(fakeio::statusReply(7, 0));
  for (auto &t : callers) t.join();
  for (const auto &o : outcomes) EXPECT_EQ(o.rc, 0u);
  EXPECT_EQ(outcomes[32].id, 7);
  EXPECT_EQ(active(rig), 0u);
}

TEST_F(RequestEngineTest, ReleasingASlotWakesACallerWaitingForOne) {
  answerWithStatus(0);
  occupyAll(rig);
  Outcome o;
  std::thread caller([&] { o = getProperty(rig, kKey, 5000ms); });
  ASSERT_TRUE(slotWaiters(rig, 1));
  // Nothing else broadcasts: only the release itself can wake the caller.
  release(rig, {5});
  const bool sent = conn->waitForFrames(1);
  caller.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(o.rc, 0u);
  EXPECT_EQ(o.id, 5);
}

TEST_F(RequestEngineTest, WaitForAFreeSlotTimesOut) {
  answerNothing();
  occupyAll(rig);
  const auto start = Clock::now();
  const Outcome o = getProperty(rig, kKey, 150ms);
  EXPECT_EQ(o.rc, 4u);
  EXPECT_EQ(o.id, qlsn::kNoRequestId);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(conn->frameCount(), 0u);
}

TEST_F(RequestEngineTest, WaitForAFreeSlotEndsWhenTheLinkCloses) {
  answerNothing();
  occupyAll(rig);
  Outcome o;
  std::thread caller([&] { o = getProperty(rig, kKey, 5000ms); });
  ASSERT_TRUE(slotWaiters(rig, 1));
  locked(rig.sync, [&] { rig.link.close(); });
  caller.join();
  EXPECT_EQ(o.rc, 0xF010u);
  EXPECT_EQ(o.id, qlsn::kNoRequestId);
  EXPECT_EQ(conn->frameCount(), 0u);
}

// A lost link ends at once, with 0xF004, both a request waiting for its
// reply and one waiting for a free slot, and nothing more is sent on it.
TEST_F(RequestEngineTest, ALostLinkEndsRequestsInFlightAtOnce) {
  // Deadlines of an hour: only the loss can end these requests within the
  // test's run (a request that waited for its deadline would hang the test
  // until the runner's limit fails it).
  constexpr std::chrono::hours kNever(1);
  answerNothing();
  occupy(rig, static_cast<int>(qlsn::kRequestSlotCount) - 1);
  Outcome inFlight, waiting;
  std::thread first([&] { inFlight = getProperty(rig, kKey, kNever); });
  ASSERT_TRUE(conn->waitForFrames(1));
  std::thread second([&] { waiting = getProperty(rig, kKey, kNever); });
  // Every slot is taken: the second caller waits for one. Both requests end
  // with the loss.
  ASSERT_TRUE(slotWaiters(rig, 1));
  conn->fail();
  first.join();
  second.join();
  EXPECT_EQ(inFlight.rc, QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(inFlight.id, qlsn::kNoRequestId);
  EXPECT_EQ(waiting.rc, QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(slotOf(rig, qlsn::kRequestSlotCount - 1).state, RequestSlot::Free);
  // Not even tried: the transport is not called at all.
  const std::size_t sends = conn->sendCalls();
  EXPECT_EQ(getProperty(rig, kKey, kNever).rc, QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(conn->sendCalls(), sends);
}

TEST_F(RequestEngineTest, ForeignWakeupsDoNotExtendTheSlotDeadline) {
  answerNothing();
  occupyAll(rig);
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) {
      rig.sync.wakeAll();
      std::this_thread::yield();
    }
  });
  // A deadline moved on by each wake-up would never come under this noise.
  const auto start = Clock::now();
  EXPECT_EQ(getProperty(rig, kKey, 200ms).rc, 4u);
  const auto elapsed = Clock::now() - start;
  stop = true;
  noise.join();
  EXPECT_GE(elapsed, 200ms);
}

TEST_F(RequestEngineTest, ReplyTimeoutReleasesTheSlotAndALateReplyIsDropped) {
  answerNothing();
  const Outcome o = getProperty(rig, kKey, 100ms);
  EXPECT_EQ(o.rc, 4u);
  EXPECT_EQ(o.id, qlsn::kNoRequestId);
  EXPECT_EQ(active(rig), 0u);
  EXPECT_EQ(slotOf(rig, 0).state, RequestSlot::Free);
  conn->reply(fakeio::statusReply(0, 0));
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(slotOf(rig, 0).state, RequestSlot::Free);
  EXPECT_TRUE(qlsn::testing::takeEvents(rig.sync, rig.events).empty());
}

TEST_F(RequestEngineTest, LateReplyAnswersTheRequestThatReusedItsSlot) {
  answerNothing();
  ASSERT_EQ(getProperty(rig, kKey, 100ms).rc, 4u);
  // A new request takes slot 0 again; the old request's reply arrives now.
  Outcome second;
  std::thread caller([&] { second = getProperty(rig, 0x00430000u, 3000ms); });
  ASSERT_TRUE(conn->waitForFrames(2));
  conn->reply(fakeio::propertyReplyI32(0, kKey, 5));
  caller.join();
  ASSERT_EQ(second.rc, 0u);
  EXPECT_EQ(second.id, 0);
  // Only the echoed key shows that the value is not the one asked for.
  EXPECT_EQ(second.slot.replyType, 0x82u);
  EXPECT_EQ(second.slot.key, kKey);
}

TEST_F(RequestEngineTest, SendFailureReleasesTheSlot) {
  conn->setSendStatus(5);
  const Outcome o = getProperty(rig, kKey);
  EXPECT_EQ(o.rc, 0xF004u);
  EXPECT_EQ(o.id, qlsn::kNoRequestId);
  EXPECT_EQ(active(rig), 0u);
  EXPECT_EQ(slotOf(rig, 0).state, RequestSlot::Free);
}

TEST_F(RequestEngineTest, FrameBeyondTheSixteenBitLengthIsRefusedUnsent) {
  answerWithStatus(0);
  const Bytes params(RequestFrame::kMaxLength - 2, 0x11);  // L = 65533, no padding needed
  for (bool withCrc : {false, true}) {
    rig.link.setCrcEnabled(withCrc);
    conn->setCrcMode(withCrc);
    conn->clearSent();
    DeviceLock lock(rig.sync.mutex);
    RequestFrame f;
    f.writer().begin(protocol::kStartByte, 0x33).u8(protocol::kRequestIdPlaceholder).bytes(params.data(), params.size());
    const uint32_t rc = rig.requests.request(f).result();
    EXPECT_EQ(rig.requests.activeRequests(), 0u);
    lock.unlock();
    if (withCrc) {
      // With the CRC the frame would need L = 65537.
      EXPECT_EQ(rc, 0x13u);
      EXPECT_EQ(conn->frameCount(), 0u);
    } else {
      EXPECT_EQ(rc, 0u);
      ASSERT_EQ(conn->frameCount(), 1u);
      EXPECT_EQ(conn->sentFrames()[0].size(), 65536u);
    }
    lock.lock();
  }
}

TEST_F(RequestEngineTest, OverflowingFrameIsRefused) {
  DeviceLock lock(rig.sync.mutex);
  RequestFrame f;
  const Bytes params(RequestFrame::kMaxLength, 0);
  f.writer().begin(protocol::kStartByte, 0x33).u8(protocol::kRequestIdPlaceholder).bytes(params.data(), params.size());
  EXPECT_EQ(rig.requests.request(f).result(), 0x13u);
  EXPECT_EQ(rig.requests.activeRequests(), 0u);
}

// ---------------------------------------------------------------------------
// Reply handlers, driven directly with the frame and the length the receive
// path would hand over.

enum class Expect {
  // For frames too short for their fixed fields or with an id of 32 or more: no slot can be held
  // to account, so the error goes to the event queue.
  ErrorEvent,  // error event 0x10 queued, the slot untouched
  // The id names a pending slot but the content is bad. Answering it as a failure lets the caller
  // end at once instead of running into its timeout.
  Failed,      // the pending slot answered as status 0x10
  Stored,      // the pending slot answered with the value bytes
  Dropped,     // nothing happens
};

struct ReplyCase {
  const char *name;
  Bytes frame;
  // A smaller value than the frame's size makes the handler see a truncated frame.
  std::size_t n;  // length handed over; 0 means the frame's size
  Expect expect;
  // Compared only for property replies that are stored.
  Bytes data = {};
  uint8_t dataType = 0;
  bool pending = true;  // slot 0 pending before the reply
};

Bytes frameOf(const fakeio::Packet &p) { return fakeio::finish(p, false); }
Bytes rawFrame(uint8_t type, Bytes body) { return frameOf(fakeio::rawPacket(type, std::move(body))); }
Bytes i32s(std::vector<int32_t> v) { return fakeio::leArray(v); }

// In a property reply the id is at byte 4, the data type at 5 and the key at 6 to 9. A single
// value starts at 10; an array has its count at 10 and 11 and its elements from 12. So one i32
// needs n = 14, and three need 12 + 3 * 4 = 24. The count sits beyond n when n is 10.
std::vector<ReplyCase> replyCases() {
  using fakeio::cat;
  using fakeio::cstr;
  using fakeio::le;
  const Bytes key = le(kKey);
  // Strings are stored without their last NUL but with those between them: "ab" and "cd" give 5
  // bytes. An empty result is kept as a single zero byte. The cases without a terminator have
  // bodies that fill whole words (10 + 6 = 16, 12 + 8 = 20), since padding would supply the
  // missing zero.
  return {
      // Status replies.
      {"status ok", frameOf(fakeio::statusReply(0, 0x1234)), 0, Expect::Stored, {}, 3},
      {"status n=4", frameOf(fakeio::statusReply(0, 0)), 4, Expect::ErrorEvent},
      {"status id 32", frameOf(fakeio::statusReply(32, 0)), 0, Expect::ErrorEvent},
      {"status id 255", frameOf(fakeio::statusReply(255, 0)), 0, Expect::ErrorEvent},
      {"status to a free slot", frameOf(fakeio::statusReply(0, 0)), 0, Expect::Dropped, {}, 0, false},
      // Single values.
      {"i32 value", frameOf(fakeio::propertyReplyI32(0, kKey, -2)), 0, Expect::Stored, le<int32_t>(-2), 6},
      {"f64 value", frameOf(fakeio::propertyReplyF64(0, kKey, 2.5)), 0, Expect::Stored, le(2.5), 17},
      {"value n=8", frameOf(fakeio::propertyReplyI32(0, kKey, 1)), 8, Expect::ErrorEvent},
      {"value id 40", frameOf(fakeio::propertyReplyI32(40, kKey, 1)), 0, Expect::ErrorEvent},
      {"type 4 has no size", frameOf(fakeio::propertyReply(0, 4, kKey, le<int32_t>(1))), 0, Expect::Failed},
      {"type 19 is no type", frameOf(fakeio::propertyReply(0, 19, kKey, le<int32_t>(1))), 0, Expect::Failed},
      {"type 255 is no type", frameOf(fakeio::propertyReply(0, 255, kKey, le<int32_t>(1))), 0, Expect::Failed},
      {"i32 value cut short", rawFrame(0x82, cat({{0, 6}, key, {1, 2}})), 0, Expect::Failed},
      {"i64 value past n", frameOf(fakeio::propertyReply(0, 14, kKey, Bytes(4, 1))), 0, Expect::Failed},
      // Arrays.
      {"i32 x3 needs n=24", frameOf(fakeio::propertyArrayReplyI32(0, kKey, {1, -2, 3})), 0, Expect::Stored,
       i32s({1, -2, 3}), 6},
      {"i32 x3 in n=20", frameOf(fakeio::propertyArrayReply(0, 6, kKey, 3, i32s({1, 2}))), 0, Expect::Failed},
      {"count 0", frameOf(fakeio::propertyArrayReply(0, 6, kKey, 0, {})), 0, Expect::Failed},
      {"count 65535", frameOf(fakeio::propertyArrayReply(0, 15, kKey, 0xFFFF, Bytes(8, 1))), 0, Expect::Failed},
      {"array without room for its count", frameOf(fakeio::propertyArrayReply(0, 6, kKey, 1, i32s({1}))), 10,
       Expect::Failed},
      {"array id 32", frameOf(fakeio::propertyArrayReplyI32(32, kKey, {1})), 0, Expect::ErrorEvent},
      // Strings.
      {"string", frameOf(fakeio::propertyReplyString(0, kKey, "abc")), 0, Expect::Stored, {'a', 'b', 'c'}, 18},
      {"empty string", frameOf(fakeio::propertyReplyString(0, kKey, "")), 0, Expect::Stored, {0}, 18},
      {"string without NUL", rawFrame(0x82, cat({{0, 18}, key, {'a', 'b', 'c', 'd', 'e', 'f'}})), 0,
       Expect::Failed},
      // The padding is part of the frame, so its zero ends a string.
      {"string ended by padding", rawFrame(0x82, cat({{0, 18}, key, {'a', 'b', 'c', 'd', 'e'}})), 0,
       Expect::Stored, {'a', 'b', 'c', 'd', 'e'}, 18},
      {"two strings", frameOf(fakeio::propertyArrayReply(0, 18, kKey, 2, cat({cstr("ab"), cstr("cd")}))), 0,
       Expect::Stored, {'a', 'b', 0, 'c', 'd'}, 18},
      {"two strings, one NUL",
       frameOf(fakeio::propertyArrayReply(0, 18, kKey, 2, {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'})), 0,
       Expect::Failed},
      {"zero strings", frameOf(fakeio::propertyArrayReply(0, 18, kKey, 0, {'x', 'y', 0, 0})), 0, Expect::Stored,
       {0}, 18},
      {"three empty strings", frameOf(fakeio::propertyArrayReply(0, 18, kKey, 3, {0, 0, 0, 0})), 0,
       Expect::Stored, {0, 0}, 18},
  };
}

TEST(ReplyHandlers, EveryLengthAndTerminatorRule) {
  for (const ReplyCase &c : replyCases()) {
    SCOPED_TRACE(c.name);
    LinkRig r;
    if (c.pending) occupy(r, 1);
    const std::size_t n = c.n ? c.n : c.frame.size();
    Bytes frame = c.frame;
    frame.resize(frame.size() + 8);  // the receive buffer's spare bytes
    if (frame[3] == 0x81)
      r.requests.onStatusReply(frame.data(), n);
    else
      r.properties.onPropertyReply(frame.data(), n);

    const RequestSlot slot = slotOf(r, 0);
    const std::vector<QL_SN_Event> events = qlsn::testing::takeEvents(r.sync, r.events);
    switch (c.expect) {
      case Expect::ErrorEvent:
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events.front().type, 0xF0FFu);
        EXPECT_EQ(events.front().parameter, 0x10);
        EXPECT_EQ(slot.state, RequestSlot::Pending);
        break;
      case Expect::Failed:
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(slot.state, RequestSlot::Answered);
        EXPECT_EQ(slot.replyType, 0x81u);
        EXPECT_EQ(slot.dataType, 3);
        EXPECT_EQ(slot.status(), 0x10);
        break;
      case Expect::Stored:
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(slot.state, RequestSlot::Answered);
        EXPECT_EQ(slot.dataType, c.dataType);
        if (frame[3] == 0x81) {
          EXPECT_EQ(slot.replyType, 0x81u);
          EXPECT_EQ(slot.status(), 0x1234);
        } else {
          EXPECT_EQ(slot.replyType, 0x82u);
          EXPECT_EQ(slot.key, kKey);
          EXPECT_EQ(slot.data, c.data);
        }
        break;
      case Expect::Dropped:
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(slot.state, RequestSlot::Free);
        EXPECT_EQ(active(r), 0u);
        break;
    }
  }
}

TEST(ReplyHandlers, AnAnsweredSlotKeepsItsFirstAnswer) {
  LinkRig r;
  occupy(r, 4);
  Bytes first = frameOf(fakeio::propertyReplyI32(3, kKey, 1));
  Bytes second = frameOf(fakeio::statusReply(3, 9));
  r.properties.onPropertyReply(first.data(), first.size());
  r.requests.onStatusReply(second.data(), second.size());
  r.requests.failSlot(3);
  locked(r.sync, [&] { EXPECT_FALSE(r.requests.answer(3, 0x81, 3, 5)); });
  const RequestSlot slot = slotOf(r, 3);
  EXPECT_EQ(slot.replyType, 0x82u);
  EXPECT_EQ(slot.data, fakeio::le<int32_t>(1));
  EXPECT_TRUE(qlsn::testing::takeEvents(r.sync, r.events).empty());
}

TEST(ReplyHandlers, ReleaseClearsEveryField) {
  LinkRig r;
  occupy(r, 1);
  Bytes reply = frameOf(fakeio::propertyReplyString(0, kKey, "hello"));
  r.properties.onPropertyReply(reply.data(), reply.size());
  release(r, {0});
  const RequestSlot s = slotOf(r, 0);
  EXPECT_EQ(s.state, RequestSlot::Free);
  EXPECT_EQ(s.replyType, 0u);
  EXPECT_TRUE(s.data.empty());
  EXPECT_EQ(s.scalar, 0u);
  EXPECT_EQ(s.key, 0u);
  EXPECT_EQ(s.dataType, 0);
  EXPECT_EQ(active(r), 0u);
  // A second release of a free slot changes nothing.
  release(r, {0});
  EXPECT_EQ(active(r), 0u);
}

}  // namespace
