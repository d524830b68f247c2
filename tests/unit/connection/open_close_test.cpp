// Opening a device by locator and every way its connection ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "open_close_fixture.h"
#include "protocol/Frame.h"
#include "protocol/Handshake.h"
#include "protocol/PacketTypes.h"

namespace {

using fakeio::Frame;
using fakeio::HandshakePolicy;
using qlsn::Device;
using qlsn::DeviceLock;
using namespace std::chrono_literals;

class OpenCloseTest : public qlsn::testing::OpenedDeviceTest {};

constexpr uint32_t kVersionKey = 0x0000FFFFu;

TEST_F(OpenCloseTest, OpenRunsHandshakeVersionModelAndResetInOrder) {
  fakeio::device().setModel(fakeio::simpleModel({2, 1}));
  uint32_t h = 77;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  EXPECT_EQ(h, 0u);

  const auto calls = fakeio::calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].function, "QL_IO_GetLocatorInterfaceType");
  EXPECT_EQ(calls[0].locator, "fake:unit");
  EXPECT_EQ(calls[1].function, "QL_IO_Open");
  EXPECT_EQ(calls[1].locator, "fake:unit");
  for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i].function, "QL_IO_Send") << i;

  fakeio::Connection &conn = fakeio::lastConnection();
  const std::vector<Frame> frames = conn.sentFrames();
  // Handshake, version, the model of 3 sources (1 + 2 + 8 * 3), reset.
  ASSERT_EQ(frames.size(), 1u + 1u + 27u + 1u);
  EXPECT_TRUE(frames[0].isHandshake());
  EXPECT_EQ(frames[1].type(), 0x01);
  EXPECT_EQ(frames[1].key(), kVersionKey);
  EXPECT_EQ(frames[2].key(), 0x0011FFFFu);
  EXPECT_EQ(frames.back().type(), 0x22);
  EXPECT_EQ(frames.back().size(), 8u);  // L = 2, padded to a whole word: no CRC

  // Open (a cancel answers "not open" otherwise), with the protocol version's
  // numbering, the model answering its keys itself and no request slot held.
  EXPECT_EQ(QL_SN_Cancel(h), 0u);
  EXPECT_TRUE(newNumbering(conn, h));
  int32_t channels = 0;
  ASSERT_EQ(QL_SN_GetProperty_i32(h, 0x0011FFFFu, &channels, nullptr), 0u);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(conn.frameCount(), frames.size());
  EXPECT_EQ(qlsn::testing::requestsInFlight(h), 0u);

  // Close: streaming off first, then the transport with flag 1.
  ASSERT_EQ(QL_SN_Close(h), 0u);
  EXPECT_EQ(QL_SN_Cancel(h), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_Close(h), QL_SN_ERROR_INVALID_HANDLE);
  const auto last = conn.lastFrame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type(), 0x21);
  EXPECT_EQ(last->mode(), 0);
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(conn.closeFlag(), 1u);
  EXPECT_EQ(closesOf(conn).size(), 1u);
}

TEST_F(OpenCloseTest, HandshakeFrameIsExact) {
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", "enable-crc-check"), 0u);
  const auto hs = fakeio::lastConnection().framesOfType(0x00);
  ASSERT_EQ(hs.size(), 1u);
  const fakeio::Bytes expected{0xA4, 17, 0, 0x00, 0x72, 0x76, 0x6C, 0x51, 0x01, 0x00, 0x01, 0x00, 1, 0, 0, 0};
  ASSERT_EQ(hs[0].size(), 20u);
  EXPECT_EQ(fakeio::Bytes(hs[0].bytes().begin(), hs[0].bytes().begin() + 16), expected);
  EXPECT_TRUE(hs[0].crcOk());
}

TEST_F(OpenCloseTest, OptionTextPerInterfaceType) {
  struct Case {
    const char *locator;
    const char *options;
    std::string expected;
  };
  const Case cases[] = {
      {"fake-usb:a", nullptr, "\nproduct-name Quelvor Sensor\n"},
      {"fake-usb:a", "x y", "x y\nproduct-name Quelvor Sensor\n"},
      {"fake-net:a", nullptr, "\niface network:all\n"},
      {"fake-net:a", "no-crc-check", "no-crc-check\niface network:all\n"},
      {"fake:a", nullptr, ""},
      {"fake:a", "abc\n", "abc\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.locator) + " / " + (c.options ? c.options : "(null)"));
    fakeio::reset();
    uint32_t h = 0;
    ASSERT_EQ(QL_SN_Open(&h, c.locator, c.options), 0u);
    const auto open = fakeio::lastCall("QL_IO_Open");
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->optionsNull);
    EXPECT_EQ(open->options, c.expected);
    EXPECT_EQ(QL_SN_Close(h), 0u);
  }
}

// Every way the open sequence can fail: the result, the handle output left
// at 0, no handle used, and a connection made only to be closed with flag 1.
// The two waits that run out are told apart by their durations: the
// handshake's timeout is set far above the request timeout.
TEST_F(OpenCloseTest, EveryFailureRowClosesWhatItOpened) {
  qlsn::Timeouts timeouts;
  timeouts.request = 40ms;
  timeouts.handshake = 250ms;
  qlsn::testing::ScopedTimeouts shortened(timeouts);
  struct Case {
    const char *name;
    std::function<void()> setup;
    uint32_t expected;
    bool connects;
    std::chrono::milliseconds waits{0};  // the timeout that has to run out
  };
  const Case cases[] = {
      {"locator refused", [] { fakeio::setLocatorStatus(2); }, QL_SN_ERROR_INVALID_LOCATOR, false},
      {"locator classification failed", [] { fakeio::setLocatorStatus(3); }, QL_SN_ERROR_OTHER, false},
      {"open: locator", [] { fakeio::setOpenStatus(2); }, QL_SN_ERROR_INVALID_LOCATOR, false},
      {"open: options", [] { fakeio::setOpenStatus(4); }, QL_SN_ERROR_INVALID_VALUE, false},
      {"open: not found", [] { fakeio::setOpenStatus(3); }, QL_SN_ERROR_OPEN_FAILED, false},
      {"handshake send failed", [] { fakeio::failSend(1); }, QL_SN_ERROR_COMMUNICATION, true},
      {"no handshake reply", [] { fakeio::device().setHandshake(HandshakePolicy::NoReply); }, QL_SN_ERROR_TIMEOUT,
       true, timeouts.handshake},
      {"CRC refused without CRC", [] { fakeio::device().setHandshake(HandshakePolicy::Status, 0x7FFD); },
       QL_SN_ERROR_CRC_REFUSED, true},
      {"other handshake status", [] { fakeio::device().setHandshake(HandshakePolicy::Status, 3); },
       QL_SN_ERROR_OTHER, true},
      {"version refused", [] { fakeio::device().setGetStatus(kVersionKey, 0x12); }, QL_SN_ERROR_OPEN_FAILED, true},
      {"version of three values", [] { fakeio::device().putI32Array(kVersionKey, {0, 2, 1}); },
       QL_SN_ERROR_OPEN_FAILED, true},
      {"version above 1.2.0.0", [] { fakeio::device().setProtocolVersion(1, 2, 0, 1); },
       QL_SN_ERROR_PROTOCOL_VERSION, true},
      {"model not loadable", [] { fakeio::device().setModel({}); }, QL_SN_ERROR_OPEN_FAILED, true},
      {"reset refused", [] { fakeio::device().setCommandStatus(0x22, 0x30); }, 0x30, true},
      {"reset unanswered", [] { fakeio::device().setNoReply(0x22); }, QL_SN_ERROR_OPEN_FAILED, true,
       timeouts.request},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakeio::reset();
    c.setup();
    uint32_t h = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), c.expected);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, c.waits);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(QL_SN_Cancel(0), QL_SN_ERROR_INVALID_HANDLE);
    if (c.connects) {
      fakeio::Connection &conn = fakeio::lastConnection();
      const auto closes = closesOf(conn);
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].closeFlag, 1u);
      EXPECT_TRUE(conn.closed());
    } else {
      EXPECT_TRUE(fakeio::connections().empty());
      EXPECT_EQ(fakeio::callCount("QL_IO_Close"), 0u);
    }
  }
}

// An open is bounded as a whole: by "open-timeout MS" in its option text, or
// else by the open bound of the timeouts. A device that answers every request
// well within the request timeout, but too slowly for the bound, ends the
// open with 4; a handshake or a request still waiting when the bound passes
// ends then, not at its own timeout (those are an hour here: the 4 that ends
// the open can only be the bound's). The connection is closed again and no handle taken.
// A larger bound in the option text, or none at all, lets the same device
// finish.
TEST_F(OpenCloseTest, AnOpenEndsAtItsBound) {
  qlsn::Timeouts timeouts;
  timeouts.request = std::chrono::hours(1);
  timeouts.handshake = std::chrono::hours(1);
  const auto slowReplies = [] { fakeio::device().setReplyDelay(5ms); };
  const auto silentOn = [](uint8_t type, uint32_t code) {
    return [type, code] {
      fakeio::setHandler([type, code](fakeio::Connection &, const Frame &f) {
        return f.type() == type && (code == 0 || f.key() >> 16 == code);
      });
    };
  };
  struct Case {
    const char *name;
    std::function<void()> setup;
    const char *options;
    std::chrono::milliseconds defaultBound;
    uint32_t expected;
  };
  const Case cases[] = {
      {"slow replies, the option's bound", slowReplies, "open-timeout 50", 30min, QL_SN_ERROR_TIMEOUT},
      {"slow replies, the default bound", slowReplies, nullptr, 50ms, QL_SN_ERROR_TIMEOUT},
      {"no handshake reply", [] { fakeio::device().setHandshake(HandshakePolicy::NoReply); }, "open-timeout 50",
       30min, QL_SN_ERROR_TIMEOUT},
      {"a model read unanswered", silentOn(0x01, 0x1001), "open-timeout 50", 30min, QL_SN_ERROR_TIMEOUT},
      {"the streaming reset unanswered", silentOn(0x22, 0), "open-timeout 50", 30min, QL_SN_ERROR_TIMEOUT},
      {"slow replies, a larger bound", slowReplies, "no-crc-check\n  open-timeout  600000 \r\n", 50ms, QL_SN_OK},
      {"slow replies, the last of two bounds", slowReplies, "open-timeout 1\nopen-timeout 600000", 50ms, QL_SN_OK},
      {"slow replies, no bound", slowReplies, "open-timeout 4294967295", 50ms, QL_SN_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakeio::reset();
    fakeio::device().setModel(fakeio::simpleModel({3}));  // 28 requests in all
    c.setup();
    timeouts.open = c.defaultBound;
    qlsn::testing::ScopedTimeouts shortened(timeouts);
    uint32_t h = 99;
    const uint32_t rc = QL_SN_Open(&h, "fake:unit", c.options);
    EXPECT_EQ(rc, c.expected);
    fakeio::Connection &conn = fakeio::lastConnection();
    if (c.expected == QL_SN_OK) {
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(conn.count(0x22), 1u);
      EXPECT_EQ(QL_SN_Close(h), 0u);
      continue;
    }
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(QL_SN_Cancel(0), QL_SN_ERROR_INVALID_HANDLE);
    const auto closes = closesOf(conn);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].closeFlag, 1u);
  }
}

// "open-timeout" takes milliseconds from 1 to 4294967295; anything else
// refuses the open with 0x13. The transport sees the text first (ours
// refuses such a line itself and names it); over one that takes it, the
// connection is closed again before anything is sent.
TEST_F(OpenCloseTest, TheOpenBoundTakesOnlyMilliseconds) {
  for (const char *options : {"open-timeout", "open-timeout 0", "open-timeout -5", "open-timeout 4294967296",
                              "open-timeout 100ms", "open-timeout 1e3", "no-crc-check\nopen-timeout x\n"}) {
    SCOPED_TRACE(options);
    fakeio::reset();
    uint32_t h = 99;
    EXPECT_EQ(QL_SN_Open(&h, "fake:unit", options), QL_SN_ERROR_INVALID_VALUE);
    EXPECT_EQ(h, 0u);
    fakeio::Connection &conn = fakeio::lastConnection();
    EXPECT_EQ(conn.frameCount(), 0u);
    ASSERT_EQ(closesOf(conn).size(), 1u);
    EXPECT_EQ(closesOf(conn)[0].closeFlag, 1u);
  }
  for (const char *options : {"open-timeout 1000000", "open-timeouts 5"}) {
    SCOPED_TRACE(options);
    fakeio::reset();
    uint32_t h = 99;
    EXPECT_EQ(QL_SN_Open(&h, "fake:unit", options), 0u);
    EXPECT_EQ(QL_SN_Close(h), 0u);
  }
}

TEST_F(OpenCloseTest, CrcNegotiation) {
  struct Case {
    const char *name;
    const char *options;
    HandshakePolicy policy;
    uint16_t status;
    uint32_t expected;
    std::vector<bool> requested;  // CRC request of each handshake sent
    bool crcAfter;
  };
  const Case cases[] = {
      {"retry without CRC after 0x7FFD", "enable-crc-check", HandshakePolicy::RefuseCrc, 0, 0, {true, false}, false},
      {"both options: CRC", "no-crc-check,enable-crc-check", HandshakePolicy::Accept, 0, 0, {true}, true},
      {"no-crc-check alone", "no-crc-check", HandshakePolicy::Accept, 0, 0, {false}, false},
      {"no options, 0x7FFD", nullptr, HandshakePolicy::Status, 0x7FFD, QL_SN_ERROR_CRC_REFUSED, {false}, false},
      {"0x7FFD also after the retry", "enable-crc-check", HandshakePolicy::Status, 0x7FFD, QL_SN_ERROR_CRC_REFUSED,
       {true, false}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakeio::reset();
    fakeio::device().setHandshake(c.policy, c.status);
    uint32_t h = 0;
    ASSERT_EQ(QL_SN_Open(&h, "fake:unit", c.options), c.expected);
    fakeio::Connection &conn = fakeio::lastConnection();
    const auto hs = conn.framesOfType(0x00);
    ASSERT_EQ(hs.size(), c.requested.size());
    for (std::size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].crcRequested(), c.requested[i]) << i;
    if (c.expected != 0) {
      EXPECT_TRUE(conn.closed());
      continue;
    }
    // Every request after the handshake carries a CRC exactly when agreed
    // (and every reply was taken: the device's CRC mode is the library's).
    const auto frames = conn.sentFrames();
    for (const Frame &f : frames) {
      if (f.start() != 0xB4) continue;
      EXPECT_EQ(f.hasCrc(), c.crcAfter);
      if (c.crcAfter) {
        EXPECT_TRUE(f.crcOk());
      }
    }
    EXPECT_EQ(conn.badCrcFrames(), 0u);
    EXPECT_EQ(QL_SN_Close(h), 0u);
  }
}

TEST_F(OpenCloseTest, VersionIsReversedAndChecked) {
  struct Case {
    std::vector<int32_t> wire;  // least significant first, as the device sends it
    uint32_t expected;
    std::vector<int32_t> version;
  };
  const Case cases[] = {
      {{0, 0, 2, 1}, 0, {1, 2, 0, 0}},
      {{1, 0, 2, 1}, QL_SN_ERROR_PROTOCOL_VERSION, {}},
      {{9, 9, 1, 1}, 0, {1, 1, 9, 9}},
      {{0, 0, 0, 2}, QL_SN_ERROR_PROTOCOL_VERSION, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wire));
    fakeio::reset();
    fakeio::device().putI32Array(kVersionKey, c.wire);
    uint32_t h = 0;
    ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), c.expected);
    fakeio::Connection &conn = fakeio::lastConnection();
    if (c.expected != 0) {
      EXPECT_TRUE(conn.closed());
      // Nothing after the version read: no model was loaded.
      EXPECT_EQ(conn.sentFrames().back().key(), kVersionKey);
      continue;
    }
    // The version stored is the reversed one: its numbering class shows it.
    const bool newClass = c.version >= std::vector<int32_t>{1, 2, 0, 0};
    EXPECT_EQ(newNumbering(conn, h), newClass);
    EXPECT_EQ(QL_SN_Close(h), 0u);
  }
}

// A connection lost while the open sequence runs is not closed by the link
// callback (the device is not open yet): the open fails and closes it.
TEST_F(OpenCloseTest, LinkLostDuringOpenFailsTheOpen) {
  fakeio::setHandler([](fakeio::Connection &c, const Frame &f) {
    if (f.type() != 0x22) return false;
    c.fail();                  // delivered first...
    c.device().respond(c, f);  // ...then the reply the open waits for
    return true;
  });
  uint32_t h = 5;
  EXPECT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(h, 0u);
  fakeio::Connection &conn = fakeio::lastConnection();
  const auto closes = closesOf(conn);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].closeFlag, 1u);
  EXPECT_EQ(QL_SN_Cancel(0), QL_SN_ERROR_INVALID_HANDLE);
}

TEST_F(OpenCloseTest, CancelTwiceAndAfterLostConnection) {
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  EXPECT_EQ(QL_SN_Cancel(h), 0u);
  EXPECT_EQ(QL_SN_Cancel(h), 0u);

  fakeio::Connection &conn = fakeio::lastConnection();
  ASSERT_TRUE(loseLink(conn));
  EXPECT_EQ(QL_SN_Cancel(h), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_Cancel(h), QL_SN_ERROR_NOT_OPEN);
}

TEST_F(OpenCloseTest, CloseAfterLostConnectionClosesTheTransportOnce) {
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  fakeio::Connection &conn = fakeio::lastConnection();
  ASSERT_TRUE(loseLink(conn));

  // The link callback closed the transport with flag 0; the handle stays.
  auto closes = closesOf(conn);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].closeFlag, 0u);
  EXPECT_EQ(QL_SN_Cancel(h), QL_SN_ERROR_NOT_OPEN);
  // The application still learns why: the lost link's error comes first,
  // then the device answers "not open".
  QL_SN_Event ev{};
  EXPECT_EQ(QL_SN_WaitForEvent(h, &ev, 0), QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(QL_SN_WaitForEvent(h, &ev, 0), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 0), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_ResetStreamingConfiguration(h), QL_SN_ERROR_NOT_OPEN);

  const std::size_t sendsBefore = fakeio::callCount("QL_IO_Send");
  EXPECT_EQ(QL_SN_Close(h), 0u);
  EXPECT_EQ(closesOf(conn).size(), 1u);
  EXPECT_EQ(fakeio::callCount("QL_IO_Close"), 1u);
  EXPECT_EQ(fakeio::callCount("QL_IO_Send"), sendsBefore);
  EXPECT_EQ(QL_SN_Close(h), QL_SN_ERROR_INVALID_HANDLE);
}

TEST_F(OpenCloseTest, CloseWakesAWaiterWithCanceled) {
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  fakeio::Connection &conn = fakeio::lastConnection();

  // The waiter counts itself right after taking the mutex and holds the
  // mutex until it blocks; seeing it counted therefore means it is blocked on
  // the condition variable.
  std::atomic<uint32_t> result{0};
  std::thread waiter([&] {
    QL_SN_Event ev{};
    result = QL_SN_WaitForEvent(h, &ev, 10000);
  });
  ASSERT_TRUE(waitersBlocked(h));

  EXPECT_EQ(QL_SN_Close(h), 0u);
  // The handle is invalid at once, even while the waiter may still hold it.
  EXPECT_EQ(QL_SN_Cancel(h), QL_SN_ERROR_INVALID_HANDLE);
  waiter.join();
  EXPECT_EQ(result.load(), QL_SN_ERROR_CANCELED);
  // Both references are gone: the device was destroyed and closed its link.
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(conn.closeFlag(), 1u);
}

// A caller blocked in QL_SN_WaitForEvent when the connection fails gets the
// lost link's error, not the cancellation that closing the link issues.
TEST_F(OpenCloseTest, LostLinkWakesAWaiterWithTheCommunicationError) {
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  fakeio::Connection &conn = fakeio::lastConnection();

  std::atomic<uint32_t> result{0};
  std::thread waiter([&] {
    QL_SN_Event ev{};
    result = QL_SN_WaitForEvent(h, &ev, 10000);
  });
  ASSERT_TRUE(waitersBlocked(h));
  ASSERT_TRUE(loseLink(conn));
  waiter.join();
  EXPECT_EQ(result.load(), QL_SN_ERROR_COMMUNICATION);
  QL_SN_Event ev{};
  EXPECT_EQ(QL_SN_WaitForEvent(h, &ev, 0), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_Close(h), 0u);
}

// A call still running keeps the device alive past QL_SN_Close and past the
// return of a cancelled waiter; destruction (streaming off, transport close)
// comes when the last call returns.
TEST_F(OpenCloseTest, DeviceLivesUntilTheLastCallReturns) {
  constexpr uint32_t kSlowKey = 0x0042FFFFu;
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
  fakeio::Connection &conn = fakeio::lastConnection();
  conn.setHandler([](fakeio::Connection &, const Frame &f) { return f.type() == 0x01 && f.key() == kSlowKey; });

  std::atomic<uint32_t> getResult{0xFFFF};
  int32_t value = 0;
  std::thread getter([&] { getResult = QL_SN_GetProperty_i32(h, kSlowKey, &value, nullptr); });
  const auto request = conn.waitFor([](const Frame &f) { return f.type() == 0x01 && f.key() == kSlowKey; });
  ASSERT_TRUE(request);

  std::atomic<uint32_t> waitResult{0};
  std::thread waiter([&] {
    QL_SN_Event ev{};
    waitResult = QL_SN_WaitForEvent(h, &ev, 10000);
  });
  ASSERT_TRUE(waitersBlocked(h));

  const std::size_t framesBefore = conn.frameCount();
  EXPECT_EQ(QL_SN_Close(h), 0u);
  waiter.join();
  EXPECT_EQ(waitResult.load(), QL_SN_ERROR_CANCELED);
  // Whoever drops the last reference closes, before its call returns: the
  // close and the waiter have returned, the getter still holds the device.
  EXPECT_FALSE(conn.closed());
  EXPECT_EQ(conn.frameCount(), framesBefore);

  conn.reply(fakeio::propertyReplyI32(request->requestId(), kSlowKey, 5));
  getter.join();
  EXPECT_EQ(getResult.load(), 0u);
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(conn.closeFlag(), 1u);
  const auto last = conn.lastFrame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type(), 0x21);
  EXPECT_EQ(last->mode(), 0);
}

// The link callback closes the transport from inside itself and then still
// has to leave the Device; the application's close may drop the last
// reference meanwhile. Destruction must wait for the callback (TSan and ASan
// check that nothing touches a destroyed Device).
TEST_F(OpenCloseTest, LinkFailureRacingClose) {
  std::mt19937 random(12345);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    uint32_t h = 0;
    ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
    fakeio::Connection &conn = fakeio::lastConnection();
    conn.fail();
    // Close as soon as the callback has closed the transport (spinning, not
    // sleeping): it is then finishing its own work on the Device while the
    // last reference goes.
    ASSERT_TRUE(eventually([&] { return conn.closed(); }));
    const int spin = static_cast<int>(random() % 500);
    volatile int k = 0;
    while (k < spin) k = k + 1;
    EXPECT_EQ(QL_SN_Close(h), 0u);
    ASSERT_TRUE(conn.waitIdle());
    EXPECT_EQ(closesOf(conn).size(), 1u);
    EXPECT_EQ(conn.closeFlag(), 0u);
  }
}

// Destruction holds back while a link callback is in progress, and
// completes once it has left: here the callback of a lost link, held in its
// closing of the transport connection while the last reference goes.
TEST_F(OpenCloseTest, DestructionWaitsForACallbackInProgress) {
  qlsn::testing::SyncDevice sync;
  ASSERT_EQ(sync.open(), 0u);
  std::shared_ptr<Device> device = std::move(sync.device);
  sync.close();
  Device *d = device.get();
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<int> closes{0};
  sync.io.onClose([&] {
    ++closes;
    std::lock_guard<std::mutex> wait(gate);
  });
  std::thread callback([&] { sync.io.fail(); });
  ASSERT_TRUE(eventually([&] { return closes.load() == 1; }));

  std::atomic<bool> destroyed{false};
  std::thread last([&] {
    device.reset();
    destroyed = true;
  });
  // Whether a destruction waits for a callback shows nowhere but in the
  // device's link.
  ASSERT_TRUE(eventually([&] {
    DeviceLock lock(Inside::sync(*d).mutex);
    return Inside::link(*d).awaitingCallbacks();
  }));
  EXPECT_FALSE(destroyed.load());
  held.unlock();
  callback.join();
  last.join();
  EXPECT_TRUE(destroyed.load());
  // The callback's close was the only one.
  EXPECT_EQ(closes.load(), 1);
}

// The other order: the application closes while the link failure is only
// queued. Exactly one side closes the transport.
TEST_F(OpenCloseTest, CloseRacingLinkFailure) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    uint32_t h = 0;
    ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
    fakeio::Connection &conn = fakeio::lastConnection();
    // A failed link refuses sends, so the close's streaming-off request
    // does not wait for a reply the failed link cannot bring.
    conn.setSendStatus(QL_IO_ERROR_NOT_OPEN);
    conn.fail();
    EXPECT_EQ(QL_SN_Close(h), 0u);
    ASSERT_TRUE(conn.waitIdle());
    EXPECT_EQ(closesOf(conn).size(), 1u);
    EXPECT_TRUE(conn.closed());
  }
}

}  // namespace
