// The simulated device's session, spoken to in frames built and read by the
// protocol component: every request family gets its answer, streams come in
// the profile's numbering with the values Signals.h defines, bad frames are
// dropped, and every fault does what it is documented to do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Faults.h"
#include "ObjectStore.h"
#include "Profile.h"
#include "PropertyRules.h"
#include "QuelvorSNProperties.h"
#include "Session.h"
#include "Signals.h"
#include "UserProperties.h"
#include "protocol/EventPackets.h"
#include "protocol/Handshake.h"
#include "protocol/Keys.h"
#include "protocol/ObjectPackets.h"
#include "protocol/PropertyPackets.h"
#include "protocol/Status.h"
#include "protocol/StreamPackets.h"
#include "protocol/ValuePackets.h"

namespace {

namespace protocol = qlsn::protocol;
namespace sim = qlsn::devsim;
using Bytes = std::vector<uint8_t>;
using Clock = sim::Session::Clock;
using namespace std::chrono_literals;

// A frame the device sent, CRC checked and dropped when CRC mode is on.
struct Reply {
  // The whole frame as it came, CRC included, so bytes.size() is the size on the wire. A default
  // Reply has no bytes, and start() and type() index without a check, so look at bytes.empty()
  // first where a reply may be absent.
  Bytes bytes;
  std::size_t n = 0;  // length handed to a decoder
  // Stays true for a frame that carries no CRC, so checking it proves something only for handshake
  // replies and in CRC mode.
  bool crcOk = true;
  uint8_t start() const { return bytes[0]; }
  uint8_t type() const { return bytes[3]; }
  const uint8_t *data() const { return bytes.data(); }
};

// The host side of one connection to a session.
class Host {
 public:
  explicit Host(const std::string &profileName, std::vector<sim::Fault> faults = {}) {
    sim::Profile p;
    std::string err;
    EXPECT_TRUE(sim::builtinProfile(profileName, p, err)) << err;
    init(std::make_shared<sim::Profile>(std::move(p)), std::move(faults), nullptr);
  }
  Host(std::shared_ptr<sim::Profile> profile, std::vector<sim::Fault> faults = {},
       std::shared_ptr<sim::ObjectStore> store = nullptr) {
    init(std::move(profile), std::move(faults), std::move(store));
  }

  sim::Session &session() { return *session_; }
  const sim::Profile &profile() const { return session_->profile(); }
  Clock::time_point now() const { return now_; }
  // Time is simulated: the session is given now_ with each receive and service call, so a test
  // moves through delays and stream frames without sleeping, and gets the same result on a slow
  // machine.
  void advance(std::chrono::milliseconds ms) { now_ += ms; }

  // Sends raw bytes to the device.
  void sendBytes(const Bytes &bytes) { session_->receive(bytes.data(), bytes.size(), now_); }

  // Sends the request an encoder writes, with request id `id`.
  template <typename Encode>
  void request(uint8_t id, Encode &&encode) {
    // The encoder writes into a buffer of the largest request size; finish() returns the length of
    // the finished frame and the resize cuts the unused rest off before sending.
    Bytes f(protocol::kRequestBufferSize);
    protocol::FrameWriter w(f.data(), f.size());
    encode(w);
    // Byte 4 is the request id, right after the type at byte 3. It must be replaced before
    // finish(), so that a CRC is computed over the id really sent. Whatever id the encoder wrote,
    // such as the 0xFF in the hand-built frames below, is lost here.
    f[4] = id;
    f.resize(w.finish(crc_));
    sendBytes(f);
  }

  void handshake(bool crc) {
    // Sending a handshake does not change how this side frames requests. The new mode is taken
    // over in replies() once an accepting answer is read, so collect the answer before sending a
    // request that relies on CRC mode.
    const auto f = protocol::encodeHandshake(crc);
    sendBytes(Bytes(f.begin(), f.end()));
    requestedCrc_ = crc;
  }

  // Every frame the device has sent since the last call (after servicing it
  // at the current time with a large budget).
  std::vector<Reply> replies(std::size_t budget = 1 << 20) {
    session_->service(now_, budget);
    Bytes &out = session_->output();
    // Output is moved into pending_ and cleared, so the next call sees new bytes only, while an
    // incomplete frame from this call waits in pending_ for its remainder.
    pending_.insert(pending_.end(), out.begin(), out.end());
    out.clear();
    std::vector<Reply> frames;
    std::size_t at = 0;
    while (pending_.size() - at >= protocol::kHeaderSize) {
      const std::size_t total = protocol::kHeaderSize + protocol::frameLength(pending_.data() + at);
      // The header is here but the body is not yet complete: leave the bytes from `at` onwards for
      // the next call.
      if (pending_.size() - at < total) break;
      Reply r;
      r.bytes.assign(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                     pending_.begin() + static_cast<std::ptrdiff_t>(at + total));
      r.n = total;
      // A handshake frame carries a CRC whatever mode is agreed; for other frames crc_ decides. It
      // is evaluated per frame because a handshake reply earlier in the same batch may have just
      // changed it.
      const bool withCrc = r.start() == protocol::kHandshakeStartByte || crc_;
      if (withCrc) {
        // lengthOk comes first, so that crcOk is not run over a frame whose length is already
        // wrong.
        r.crcOk = protocol::lengthOk(total) && protocol::crcOk(r.data(), total);
        // Decoders get the length without the CRC, while bytes keeps it.
        r.n -= protocol::kCrcSize;
      }
      // A handshake reply that accepts the asked CRC mode switches it for
      // what follows.
      if (r.start() == protocol::kHandshakeStartByte && r.type() == protocol::kHandshakeReply) {
        const auto status = protocol::decodeHandshakeReply(r.data(), r.n);
        // A refusal leaves the earlier mode in force, so requests after a refused handshake go out
        // as before.
        if (status && *status == 0) crc_ = requestedCrc_;
      }
      frames.push_back(std::move(r));
      at += total;
    }
    // Erased once after the loop, because `at` counts from the start of pending_ and removing each
    // frame separately would shift it.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
  }

  // The one reply to a request just sent.
  Reply reply() {
    // A wrong number of frames is a recorded failure, not an abort. Where two frames or none are
    // expected, as with events, streams and dropped replies, tests call request() and replies()
    // instead.
    auto frames = replies();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Reply{} : frames[0];
  }

  // A status reply's status, or nullopt for another kind of reply.
  std::optional<uint16_t> status(const Reply &r) {
    // The empty check must come before type(), which reads byte 3.
    if (r.bytes.empty() || r.type() != protocol::kStatusReply) return std::nullopt;
    const auto s = protocol::decodeStatusReply(r.data(), r.n);
    return s ? std::optional<uint16_t>(s->status) : std::nullopt;
  }

  // Requests of the property family.
  Reply get(uint32_t key, uint8_t id = 1) {
    request(id, [&](protocol::FrameWriter &w) { protocol::encodeGetProperty(w, key); });
    return reply();
  }
  Reply setI32(uint32_t key, int32_t value, uint8_t id = 2) {
    uint8_t b[4];
    // The value travels as its two's complement bits: -5 becomes 0xFFFFFFFB, and i32s() casts it
    // back to -5 when it is read.
    protocol::putU32(b, static_cast<uint32_t>(value));
    request(id, [&](protocol::FrameWriter &w) { protocol::encodeSetProperty(w, QL_SN_DTYPE_INT32, key, b, 4); });
    return reply();
  }
  Reply setString(uint32_t key, const std::string &text, uint8_t id = 3) {
    request(id, [&](protocol::FrameWriter &w) { protocol::encodeSetPropertyString(w, QL_SN_DTYPE_STRING, key, text); });
    return reply();
  }

 private:
  void init(std::shared_ptr<sim::Profile> profile, std::vector<sim::Fault> faults,
            std::shared_ptr<sim::ObjectStore> store) {
    if (!store) {
      store = std::make_shared<sim::ObjectStore>(std::string(), profile->maxObjectSize);
      for (const auto &[name, content] : profile->objects) store->seed(name, Bytes(content.begin(), content.end()));
    }
    now_ = Clock::now();
    session_ = std::make_unique<sim::Session>(std::move(profile), std::move(store), std::move(faults), now_);
  }

  std::unique_ptr<sim::Session> session_;
  Clock::time_point now_;
  // Bytes received from the session that do not make a whole frame yet.
  Bytes pending_;
  // The mode in force, used both to frame requests and to read replies.
  bool crc_ = false;
  // The mode last asked for; it becomes crc_ when the device answers the handshake with status 0.
  bool requestedCrc_ = false;
};

// The tests leave channel and source at 0xFF for properties of the device itself, and give both or
// just the channel for those of a source or a channel.
uint32_t key(uint32_t code, uint32_t channel = 0xFF, uint32_t source = 0xFF) {
  return protocol::makeKey(code, channel, source);
}

// A property value reply decoded.
protocol::PropertyReply value(const Reply &r) { return protocol::decodePropertyReply(r.data(), r.n); }

std::vector<int32_t> i32s(const protocol::PropertyReply &v) {
  std::vector<int32_t> out;
  // Reads whole 4-byte values and ignores a remainder: a size of 10 gives two integers and leaves
  // 2 bytes unread.
  for (std::size_t i = 0; i + 4 <= v.size; i += 4) out.push_back(static_cast<int32_t>(protocol::getU32(v.bytes + i)));
  return out;
}

// A line that does not parse is reported with its text and replaced by a default Fault, so the
// test goes on and the message names the cause.
sim::Fault fault(const std::string &line) {
  auto f = sim::parseFault(line);
  EXPECT_TRUE(f) << line;
  return f.value_or(sim::Fault{});
}

// ---- The handshake ------------------------------------------------------------

TEST(SessionHandshake, EveryCrcPolicyAnswersAsDocumented) {
  // All six pairings of policy and asked mode. A refusal arises in two of them: CRC asked of a
  // device that refuses it, and no CRC asked of one that requires it.
  struct Case {
    sim::CrcPolicy policy;
    bool asked;
    uint16_t status;
  } cases[] = {
      {sim::CrcPolicy::Accept, false, 0},      {sim::CrcPolicy::Accept, true, 0},
      {sim::CrcPolicy::Refuse, false, 0},      {sim::CrcPolicy::Refuse, true, QL_SN_STATUS_CRC_REFUSED},
      {sim::CrcPolicy::Require, false, QL_SN_STATUS_CRC_REFUSED}, {sim::CrcPolicy::Require, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.policy) << " asked " << c.asked);
    sim::Profile p;
    std::string err;
    ASSERT_TRUE(sim::builtinProfile("demo", p, err));
    // Set before the Host is built, which creates the session from this profile.
    p.crc = c.policy;
    Host host(std::make_shared<sim::Profile>(p));
    host.handshake(c.asked);
    const Reply r = host.reply();
    ASSERT_EQ(r.start(), protocol::kHandshakeStartByte);
    EXPECT_EQ(r.bytes.size(), protocol::kHandshakeReplySize);
    EXPECT_TRUE(r.crcOk);
    // The decoder's result is compared as an optional, so a reply that cannot be decoded is
    // unequal to every status and fails here too.
    EXPECT_EQ(protocol::decodeHandshakeReply(r.data(), r.n), c.status);

    // The agreed mode applies to the frames after the reply: a request
    // framed that way is answered, in that mode.
    const Reply channels = host.get(key(QL_SN_PROP_CHANNEL_COUNT));
    // In the two cases that agree on CRC this checks a real CRC. In the others the reply carries
    // none and crcOk keeps its default; there the test is that the device still answers, even
    // after a refusal.
    EXPECT_TRUE(channels.crcOk);
    EXPECT_EQ(i32s(value(channels)), (std::vector<int32_t>{3}));
  }
}

TEST(SessionHandshake, BadHandshakesAndBadFramesAreDropped) {
  Host host("demo");
  auto hs = protocol::encodeHandshake(false);
  hs[6] ^= 1;  // the CRC no longer matches
  host.sendBytes(Bytes(hs.begin(), hs.end()));
  // A frame that is no whole number of words, and a foreign start byte.
  host.sendBytes({0xB4, 0x03, 0x00, 0x01, 0x00, 0x00});
  host.sendBytes({0x55, 0x01, 0x00, 0x01});
  EXPECT_TRUE(host.replies().empty());
  // One count for each of the three sends above. The handshake with the broken CRC is counted here
  // and not as a handshake.
  EXPECT_EQ(host.session().stats().badFrames, 3u);
  EXPECT_EQ(host.session().stats().handshakes, 0u);
}

// ---- Properties ---------------------------------------------------------------

TEST(SessionProperties, TheDeviceDescribesItself) {
  Host host("demo");
  // The version as four INT32, least significant first, in an array reply.
  const Reply version = host.get(key(QL_SN_PROP_PROTOCOL_VERSION), 7);
  ASSERT_EQ(version.type(), protocol::kPropertyArrayReply);
  const auto v = value(version);
  ASSERT_EQ(v.kind, protocol::PropertyReply::Value);
  EXPECT_EQ(v.requestId, 7);
  EXPECT_EQ(v.key, key(QL_SN_PROP_PROTOCOL_VERSION));
  // Read from the last element to the first this is version 1.2.0.0.
  EXPECT_EQ(i32s(v), (std::vector<int32_t>{0, 0, 2, 1}));

  // Expected values are taken from the profile the session runs on, so adding a channel or source
  // to it needs no change here.
  const sim::Profile &p = host.profile();
  EXPECT_EQ(i32s(value(host.get(key(QL_SN_PROP_CHANNEL_COUNT)))),
            (std::vector<int32_t>{static_cast<int32_t>(p.channels.size())}));
  for (uint32_t c = 0; c < p.channels.size(); ++c) {
    EXPECT_EQ(i32s(value(host.get(key(QL_SN_PROP_SOURCE_COUNT, c)))),
              (std::vector<int32_t>{static_cast<int32_t>(p.channels[c].sources.size())}));
    for (uint32_t s = 0; s < p.channels[c].sources.size(); ++s) {
      const sim::SourceDef &d = p.channels[c].sources[s];
      EXPECT_EQ(i32s(value(host.get(key(QL_SN_PROP_IDENTITY1, c, s)))), (std::vector<int32_t>{d.identity[0]}));
      EXPECT_EQ(i32s(value(host.get(key(QL_SN_PROP_DATA_TYPE, c, s)))), (std::vector<int32_t>{d.type}));
      EXPECT_EQ(i32s(value(host.get(key(QL_SN_PROP_ENCODING, c, s)))), (std::vector<int32_t>{d.encoding}));
    }
  }
  // A string property: the text and its NUL.
  const Reply nameReply = host.get(key(QL_SN_PROP_SOURCE_NAME, 0, 0));
  const auto name = value(nameReply);
  ASSERT_EQ(name.kind, protocol::PropertyReply::Value);
  // A std::string built with an explicit size would keep a trailing NUL and differ from the
  // profile's name, so equality also shows that the decoder leaves the NUL out of size.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(name.bytes), name.size), p.channels[0].sources[0].name);

  // Indexes outside the model, and properties nobody serves.
  EXPECT_EQ(host.status(host.get(key(QL_SN_PROP_SOURCE_COUNT, 9))), QL_SN_STATUS_BAD_CHANNEL);
  // Channel 0 exists and source 9 does not, so the refusal names the source; the line above fails
  // on the channel.
  EXPECT_EQ(host.status(host.get(key(QL_SN_PROP_DATA_TYPE, 0, 9))), QL_SN_STATUS_BAD_SOURCE);
  EXPECT_EQ(host.status(host.get(key(0x6123))), QL_SN_STATUS_UNKNOWN_PROPERTY);
}

TEST(SessionProperties, WritesAreCheckedAndKept) {
  Host host("demo");
  // A user property is created by its first write and read back as written.
  EXPECT_EQ(host.status(host.setI32(key(0x7001), -5)), 0);
  EXPECT_EQ(i32s(value(host.get(key(0x7001)))), (std::vector<int32_t>{-5}));
  // Read-only, of the wrong type, of an unknown code.
  EXPECT_EQ(host.status(host.setI32(key(QL_SN_PROP_CHANNEL_COUNT), 4)), QL_SN_STATUS_BAD_VALUE);
  EXPECT_EQ(host.status(host.setString(key(QL_SN_PROP_FRAMES_PER_PACKET), "x")), QL_SN_STATUS_WRONG_TYPE);
  // Unlike 0x7001, the code 0x6123 is not created by writing to it.
  EXPECT_EQ(host.status(host.setI32(key(0x6123), 1)), QL_SN_STATUS_UNKNOWN_PROPERTY);
  // A writable property of the device takes the value.
  EXPECT_EQ(host.status(host.setI32(key(QL_SN_PROP_FRAMES_PER_PACKET), 17)), 0);
  EXPECT_EQ(i32s(value(host.get(key(QL_SN_PROP_FRAMES_PER_PACKET)))), (std::vector<int32_t>{17}));
  // A set too short to hold its value is malformed.
  host.request(4, [](protocol::FrameWriter &w) {
    // Built by hand: it declares an INT32, which needs 4 bytes, and supplies one. request() puts
    // id 4 in place of the 0xFF.
    w.begin(protocol::kStartByte, protocol::kSetProperty).u8(0xFF).u8(QL_SN_DTYPE_INT32).u32(key(0x7001)).u8(1);
  });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_MALFORMED);
}

// The public property table decides what the device serves: every code with
// read access answers with a value of the table's type, one without it is
// unknown to reads; one without write access refuses writes as read-only,
// one with it refuses a value of another type. A code added to the table
// without the simulator's handling fails here.
TEST(SessionProperties, EveryCodeOfThePublicTableIsServedAsItsAccessSays) {
  Host host("demo");
  for (const sim::PropertyRule &rule : sim::kPropertyRules) {
    SCOPED_TRACE(QL_SN_PropertyName(rule.code));
    uint32_t k = rule.scope == QL_SN_SCOPE_SOURCE ? key(rule.code, 0, 0)
                 : rule.scope == QL_SN_SCOPE_CHANNEL ? key(rule.code, 0)
                                                      : key(rule.code);
    if (rule.code == QL_SN_PROP_STREAM_ARM) k = QL_SN_KEY_STREAM_ARM;
    const Reply read = host.get(k);
    if (rule.readable) {
      ASSERT_NE(read.type(), protocol::kStatusReply) << "status " << host.status(read).value_or(0);
      const auto v = value(read);
      EXPECT_EQ(v.dataType, rule.type);
      EXPECT_EQ(v.key, k);
    } else {
      EXPECT_EQ(host.status(read), QL_SN_STATUS_UNKNOWN_PROPERTY);
    }
    // A value of another type than the table's.
    const Reply wrong = rule.type == QL_SN_DTYPE_STRING ? host.setI32(k, 0) : host.setString(k, "x");
    EXPECT_EQ(host.status(wrong), rule.writable ? QL_SN_STATUS_WRONG_TYPE : QL_SN_STATUS_BAD_VALUE);
  }
  // Keys of the channel and source blocks name a channel and a source that
  // must exist, also for a code the table leaves out of the block.
  for (uint16_t code : {uint16_t{QL_SN_PROP_DATA_TYPE}, uint16_t{0x2006}}) {
    EXPECT_EQ(host.status(host.get(key(code, 9, 0))), QL_SN_STATUS_BAD_CHANNEL);
    EXPECT_EQ(host.status(host.get(key(code, 0, 9))), QL_SN_STATUS_BAD_SOURCE);
    EXPECT_EQ(host.status(host.setI32(key(code, 0, 9), 1)), QL_SN_STATUS_BAD_SOURCE);
  }
  EXPECT_EQ(host.status(host.get(key(0x2006, 0, 0))), QL_SN_STATUS_UNKNOWN_PROPERTY);
  EXPECT_EQ(host.status(host.setI32(key(0x2006, 0, 0), 1)), QL_SN_STATUS_BAD_VALUE);
  // Of a keyed code the device serves only the keys it has.
  EXPECT_EQ(host.status(host.get(protocol::makeKey(QL_SN_PROP_STREAM_ARM, 0, 2))), QL_SN_STATUS_UNKNOWN_PROPERTY);
}

// User properties take any type and are bounded: 4096 per session, a
// further new key is refused while the ones held can still be written.
TEST(SessionProperties, UserPropertiesAreBounded) {
  Host host("demo");
  for (uint32_t i = 0; i < sim::UserProperties::kMaxCount; ++i) {
    const Reply r = i % 2 ? host.setString(0x70000000u + i, std::string(63, 'u')) : host.setI32(0x70000000u + i, -1);
    ASSERT_EQ(host.status(r), 0) << i;
  }
  EXPECT_EQ(host.status(host.setI32(0x7FFF0000u, 1)), QL_SN_STATUS_BAD_VALUE);
  EXPECT_EQ(host.status(host.setString(0x70000000u, "now a text")), 0);
  const Reply text = host.get(0x70000000u);
  const auto v = value(text);
  EXPECT_EQ(v.dataType, QL_SN_DTYPE_STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.bytes), v.size), "now a text");
  const Reply longText = host.get(0x70000001u);
  const auto u = value(longText);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(u.bytes), u.size), std::string(63, 'u'));
}

TEST(SessionProperties, AnEventTriggerSendsTheDeviceEventAfterItsReply) {
  Host host("demo");
  // The channel and source places of this key carry the event type instead: 0x12 and 0x34 arrive
  // as 0x1234 in the event below, and the value written becomes its parameter.
  const uint32_t trigger = protocol::makeKey(QL_SN_PROP_EVENT_TRIGGER, 0x12, 0x34);
  uint8_t b[4];
  protocol::putU32(b, static_cast<uint32_t>(-77));
  // Sent with request() rather than setI32(), whose reply() would fail on the second frame.
  host.request(5, [&](protocol::FrameWriter &w) { protocol::encodeSetProperty(w, QL_SN_DTYPE_INT32, trigger, b, 4); });
  const auto frames = host.replies();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(host.status(frames[0]), 0);
  ASSERT_EQ(frames[1].type(), protocol::kDeviceEvent);
  const auto event = protocol::decodeDeviceEvent(frames[1].data(), frames[1].n);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, 0x1234);
  EXPECT_EQ(event->parameter, -77);
}

// ---- Requests of every other family ------------------------------------------------

TEST(SessionRequests, UnknownAndShortRequests) {
  Host host("demo");
  host.request(9, [](protocol::FrameWriter &w) { w.begin(protocol::kStartByte, 0x44).u8(0xFF); });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_UNKNOWN_REQUEST);
  // The families whose parameters do not fit the shortest request frame
  // (8 bytes, fill included), sent without them.
  for (uint8_t type : {protocol::kGetProperty, protocol::kSetProperty, protocol::kTransferStart}) {
    host.request(9, [&](protocol::FrameWriter &w) { w.begin(protocol::kStartByte, type).u8(0xFF); });
    const Reply r = host.reply();
    EXPECT_EQ(host.status(r), QL_SN_STATUS_MALFORMED) << int(type);
    // Even a malformed request is answered under its own id, so a host can match the refusal to
    // what it sent.
    EXPECT_EQ(r.bytes[4], 9);
  }
  // A frame without a request id is no request: dropped unanswered.
  host.sendBytes({protocol::kStartByte, 0x01, 0x00, protocol::kGetProperty});
  EXPECT_TRUE(host.replies().empty());
  EXPECT_EQ(host.session().stats().badFrames, 1u);
  // A write chunk announcing more bytes than its frame holds.
  host.request(1, [](protocol::FrameWriter &w) { protocol::encodeTransferStart(w, protocol::kTransferWrite, 0, 4, "x"); });
  const Reply start = host.reply();
  const auto handle = protocol::decodeTransferReply(start.data(), start.n);
  // Must be an ASSERT: the handle is dereferenced in the next request.
  ASSERT_TRUE(handle);
  host.request(2, [&](protocol::FrameWriter &w) {
    // Announces 40 bytes and carries one. The handle is valid, so the refusal is about the frame
    // and not about the transfer.
    w.begin(protocol::kStartByte, protocol::kWriteChunk).u8(0xFF).u8(handle->objectHandle).u16(40).u8(1);
  });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_MALFORMED);
}

TEST(SessionRequests, SingleValuesAreTheSignalAtThePresentFrame) {
  Host host("demo");
  host.advance(250ms);  // 1000 frames/s: frame 250
  host.request(6, [](protocol::FrameWriter &w) { protocol::encodeGetValue(w, 0, 0); });
  const Reply r = host.reply();
  const auto v = protocol::decodeValueReply(r.data(), r.n);
  ASSERT_EQ(v.kind, protocol::ValueReply::Value);
  EXPECT_EQ(v.requestId, 6);
  const sim::SourceDef &d = host.profile().channels[0].sources[0];
  // An ASSERT because the comparison below reads the value as 32 bits, which makes sense only if
  // the reply has the type the profile gives.
  ASSERT_EQ(v.dataType, d.type);
  const uint64_t k = 250;
  EXPECT_EQ(static_cast<int32_t>(protocol::getU32(v.value)),
            static_cast<int32_t>(sim::signalBits(d.signal, d.type, k)));

  host.request(6, [](protocol::FrameWriter &w) { protocol::encodeGetValue(w, 7, 0); });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_BAD_CHANNEL);
  host.request(6, [](protocol::FrameWriter &w) { protocol::encodeGetValue(w, 0, 9); });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_BAD_SOURCE);
}

// One data-object transfer start, answered by a handle or a status.
std::optional<uint8_t> startTransfer(Host &host, uint8_t direction, const std::string &name, uint64_t size,
                                     uint16_t *status = nullptr) {
  host.request(1, [&](protocol::FrameWriter &w) { protocol::encodeTransferStart(w, direction, 0, size, name); });
  const Reply r = host.reply();
  // A status reply here means the start was refused. *status is written in this case alone and
  // keeps the caller's value otherwise; 0xFFFF marks a status reply that could not be decoded.
  if (r.type() == protocol::kStatusReply) {
    if (status) *status = host.status(r).value_or(0xFFFF);
    return std::nullopt;
  }
  const auto t = protocol::decodeTransferReply(r.data(), r.n);
  return t ? std::optional<uint8_t>(t->objectHandle) : std::nullopt;
}

TEST(SessionObjects, AnObjectWrittenInChunksReadsBackWhole) {
  Host host("demo");
  Bytes content(10000);
  // The bytes run 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index 37. The pattern
  // repeats every 256 bytes, so chunks put in the wrong place show up unless they are displaced by
  // a multiple of 256.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);

  const auto handle = startTransfer(host, protocol::kTransferWrite, "notes.bin", content.size());
  ASSERT_TRUE(handle);
  const uint32_t limit = host.profile().chunkLimit;
  for (std::size_t at = 0; at < content.size(); at += limit) {
    // The last chunk takes what is left. With a limit of 4096, for example, the 10000 bytes go out
    // as 4096, 4096 and 1808.
    const auto c = static_cast<uint16_t>(std::min<std::size_t>(limit, content.size() - at));
    host.request(2, [&](protocol::FrameWriter &w) { protocol::encodeWriteChunk(w, *handle, content.data() + at, c); });
    ASSERT_EQ(host.status(host.reply()), 0);
  }
  // The end request completes the write; its status says whether the bytes received match the
  // declared size, as the short write in the next test shows.
  host.request(3, [&](protocol::FrameWriter &w) { protocol::encodeTransferEnd(w, *handle); });
  ASSERT_EQ(host.status(host.reply()), 0);

  const auto reading = startTransfer(host, protocol::kTransferRead, "notes.bin", 0);
  ASSERT_TRUE(reading);
  Bytes read;
  // The bound keeps a device that does not send the closing empty chunk from hanging the test; the
  // content comparison then fails if too little or too much was read.
  for (int chunks = 0; chunks < 100; ++chunks) {
    host.request(4, [&](protocol::FrameWriter &w) { protocol::encodeReadChunk(w, *reading); });
    const Reply r = host.reply();
    const auto chunk = protocol::decodeChunkReply(r.data(), r.n);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->requestId, 4);
    // An empty chunk marks the end of the object.
    if (chunk->size == 0) break;
    read.insert(read.end(), chunk->data, chunk->data + chunk->size);
  }
  EXPECT_EQ(read, content);
  host.request(5, [&](protocol::FrameWriter &w) { protocol::encodeTransferEnd(w, *reading); });
  EXPECT_EQ(host.status(host.reply()), 0);
}

TEST(SessionObjects, RefusalsOfTheObjectFamily) {
  Host host("demo");
  uint16_t status = 0;
  EXPECT_FALSE(startTransfer(host, protocol::kTransferRead, "missing", 0, &status));
  EXPECT_EQ(status, QL_SN_STATUS_NO_OBJECT);
  EXPECT_FALSE(startTransfer(host, protocol::kTransferRead, "../escape", 0, &status));
  EXPECT_EQ(status, QL_SN_STATUS_BAD_OBJECT_NAME);
  // Direction 3 is neither read nor write.
  EXPECT_FALSE(startTransfer(host, 3, "x", 0, &status));
  EXPECT_EQ(status, QL_SN_STATUS_BAD_VALUE);
  // One byte over the limit, refused at the start before any chunk is sent.
  EXPECT_FALSE(startTransfer(host, protocol::kTransferWrite, "big", host.profile().maxObjectSize + 1, &status));
  EXPECT_EQ(status, QL_SN_STATUS_OBJECT_TOO_LARGE);
  host.request(1, [](protocol::FrameWriter &w) { protocol::encodeReadChunk(w, 200); });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_BAD_OBJECT_HANDLE);

  // A write that ends short of its declared size replaces nothing.
  const auto handle = startTransfer(host, protocol::kTransferWrite, "short", 10);
  ASSERT_TRUE(handle);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  host.request(2, [&](protocol::FrameWriter &w) { protocol::encodeWriteChunk(w, *handle, five, 5); });
  ASSERT_EQ(host.status(host.reply()), 0);
  host.request(3, [&](protocol::FrameWriter &w) { protocol::encodeTransferEnd(w, *handle); });
  // Five of the ten declared bytes have arrived, so the end is refused, and the read below
  // confirms that no partial object was left under the name.
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_OBJECT_SIZE_MISMATCH);
  EXPECT_FALSE(startTransfer(host, protocol::kTransferRead, "short", 0, &status));
  EXPECT_EQ(status, QL_SN_STATUS_NO_OBJECT);
}

// Two hosts of one device whose store holds 1000 bytes: a write that starts
// while another write's reservation holds the room is refused at its start
// (not at its end, after all its chunks), and fits once that write ended.
TEST(SessionObjects, AWriteIsRefusedAtItsStartWhileAnotherHoldsTheRoom) {
  sim::Profile p;
  std::string err;
  ASSERT_TRUE(sim::builtinProfile("demo", p, err));
  p.objects.clear();
  auto profile = std::make_shared<sim::Profile>(p);
  auto store = std::make_shared<sim::ObjectStore>(std::string(), p.maxObjectSize, 1000);
  Host first(profile, {}, store), second(profile, {}, store);
  const auto holding = startTransfer(first, protocol::kTransferWrite, "first", 600);
  ASSERT_TRUE(holding);
  uint16_t status = 0;
  EXPECT_FALSE(startTransfer(second, protocol::kTransferWrite, "second", 500, &status));
  EXPECT_EQ(status, QL_SN_STATUS_OBJECT_TOO_LARGE);
  // A write that fits beside the reservation goes ahead meanwhile.
  const auto small = startTransfer(second, protocol::kTransferWrite, "small", 400);
  ASSERT_TRUE(small);
  second.request(3, [&](protocol::FrameWriter &w) { protocol::encodeTransferEnd(w, *small); });
  EXPECT_EQ(second.status(second.reply()), QL_SN_STATUS_OBJECT_SIZE_MISMATCH);
  // The first write ends without its bytes: its room is free again.
  first.request(3, [&](protocol::FrameWriter &w) { protocol::encodeTransferEnd(w, *holding); });
  EXPECT_EQ(first.status(first.reply()), QL_SN_STATUS_OBJECT_SIZE_MISMATCH);
  EXPECT_TRUE(startTransfer(second, protocol::kTransferWrite, "second", 500));
}

// ---- Streaming --------------------------------------------------------------------

// The stream packets of a stream of the profile's first source, mode 1.
std::vector<Reply> streamOf(Host &host, std::size_t budget) {
  // The order matters: the source must be selected, and a legacy device armed, before the mode is
  // set, or the device refuses to stream.
  EXPECT_EQ(host.status(host.setI32(key(QL_SN_PROP_STREAMED, 0, 0), 1)), 0);
  if (host.profile().legacyArm) {
    EXPECT_EQ(host.status(host.setI32(QL_SN_KEY_STREAM_ARM, 1)), 0);
  }
  // The reply is not collected here, so it comes back as the first frame of the result, ahead of
  // the stream packets. Advancing the clock afterwards makes frames due, and the budget bounds how
  // much of them is produced.
  host.request(8, [](protocol::FrameWriter &w) { protocol::encodeSetStreamingMode(w, 1); });
  host.advance(100ms);
  return host.replies(budget);
}

TEST(SessionStreaming, StreamsInTheProfilesNumberingWithTheSignalsValues) {
  for (const char *name : {"demo", "legacy"}) {
    SCOPED_TRACE(name);
    Host host(name);
    const bool newNumbering = !host.profile().oldNumbering();
    const auto frames = streamOf(host, 4096);
    // The mode's reply, a start packet in the new numbering, and the full frame are already three;
    // the check on k at the end makes sure packed frames came as well.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(host.status(frames[0]), 0);  // the mode's reply comes first
    std::size_t at = 1;
    // The old numbering has no start packet, so there the full frame is at index 1, and at index 2
    // in the new one.
    if (newNumbering) {
      EXPECT_EQ(protocol::streamPacket(frames[at++].type(), true), protocol::StreamPacket::Start);
    }
    const sim::SourceDef &d = host.profile().channels[0].sources[0];
    const uint32_t size = protocol::dataTypeSize(d.type);
    // Runs on across packets, so a frame lost or repeated between two packets makes every later
    // comparison use the wrong number, not just one.
    uint64_t k = 0;
    // A full frame first, then packed frames, each value the signal of its frame.
    const Reply &first = frames[at++];
    ASSERT_EQ(protocol::streamPacket(first.type(), newNumbering), protocol::StreamPacket::FullFrame);
    const auto full = protocol::decodeFullFrame(first.data(), first.n);
    ASSERT_TRUE(full);
    // Compares frame 0 and leaves k at 1, the first frame expected in the packed packets.
    EXPECT_EQ(protocol::getU32(full->data), static_cast<uint32_t>(sim::signalBits(d.signal, d.type, k++)));
    for (; at < frames.size(); ++at) {
      const protocol::StreamPacket kind = protocol::streamPacket(frames[at].type(), newNumbering);
      ASSERT_TRUE(kind == protocol::StreamPacket::PackedFrames || kind == protocol::StreamPacket::PackedFramesWithCount);
      const auto packed = protocol::decodePackedFrames(frames[at].data(), frames[at].n,
                                                       kind == protocol::StreamPacket::PackedFramesWithCount,
                                                       host.profile().framesPerPacket);
      ASSERT_TRUE(packed);
      // Checked before the loop, which would otherwise read past the packet if its count were
      // larger than its data.
      ASSERT_LE(packed->count * size, packed->available);
      for (uint64_t f = 0; f < packed->count; ++f, ++k)
        ASSERT_EQ(protocol::getU32(packed->frames + f * size), static_cast<uint32_t>(sim::signalBits(d.signal, d.type, k)))
            << "frame " << k;
    }
    // k is 1 after the full frame alone, so this fails if no packed frame followed.
    EXPECT_GT(k, 1u);

    // Mode 0: its reply, then the stream end of the numbering class.
    host.request(9, [](protocol::FrameWriter &w) { protocol::encodeSetStreamingMode(w, 0); });
    const auto end = host.replies();
    // Exactly two: once the mode is 0, no further data packet may come between the reply and the
    // end.
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(host.status(end[0]), 0);
    EXPECT_EQ(protocol::streamPacket(end[1].type(), newNumbering),
              newNumbering ? protocol::StreamPacket::EndWithStatus : protocol::StreamPacket::End);
  }
}

TEST(SessionStreaming, RefusalsOfTheStreamingCommands) {
  Host host("demo");
  host.request(1, [](protocol::FrameWriter &w) { protocol::encodeSetStreamingMode(w, 1); });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_NO_STREAM_SOURCE);
  // Still no source is selected, yet the answer is BAD_VALUE: an unknown mode is refused before
  // the lack of a source is.
  host.request(1, [](protocol::FrameWriter &w) { protocol::encodeSetStreamingMode(w, 4); });
  EXPECT_EQ(host.status(host.reply()), QL_SN_STATUS_BAD_VALUE);
  // Called for its effect, which is to leave the device streaming.
  streamOf(host, 1024);
  host.request(2, [](protocol::FrameWriter &w) { protocol::encodeResetStreaming(w); });
  // Stream packets may follow the reply, so the first frame is picked out. This call's large
  // budget also drains what is due; as the clock stands still, setI32() on the next line then
  // finds just its one reply.
  EXPECT_EQ(host.status(host.replies().at(0)), QL_SN_STATUS_STREAMING);
  EXPECT_EQ(host.status(host.setI32(key(QL_SN_PROP_STREAMED, 0, 1), 1)), QL_SN_STATUS_STREAMING);

  // The legacy device streams only once armed.
  Host legacy("legacy");
  EXPECT_EQ(legacy.status(legacy.setI32(key(QL_SN_PROP_STREAMED, 0, 0), 1)), 0);
  legacy.request(1, [](protocol::FrameWriter &w) { protocol::encodeSetStreamingMode(w, 1); });
  // The source is selected but the arm key has not been written, which streamOf() does for this
  // profile.
  EXPECT_EQ(legacy.status(legacy.reply()), QL_SN_STATUS_BAD_VALUE);
}

// ---- Faults -------------------------------------------------------------------

TEST(SessionFaults, ReplyFaultsHitTheRequestTheyName) {
  const uint32_t k = key(QL_SN_PROP_CHANNEL_COUNT);
  {
    // Counts requests from 1: the first is answered, the second is not, and the third is answered
    // again, so the fault strikes once.
    Host host("demo", {fault("drop-reply 2")});
    EXPECT_EQ(host.get(k).type(), protocol::kPropertyReply);
    host.request(1, [&](protocol::FrameWriter &w) { protocol::encodeGetProperty(w, k); });
    EXPECT_TRUE(host.replies().empty());
    EXPECT_EQ(host.get(k).type(), protocol::kPropertyReply);
  }
  {
    // Byte 5 inverted before the frame is finished: in CRC mode the CRC
    // still matches.
    Host host("demo", {fault("corrupt-reply 1")});
    host.handshake(true);
    // Collecting the handshake reply is what switches this side to CRC mode. The handshake does
    // not count as a request, so the fault numbered 1 hits the get below.
    ASSERT_EQ(host.replies().size(), 1u);
    const Reply r = host.get(k);
    EXPECT_TRUE(r.crcOk);
    // Byte 5 is the data type of the property reply. The cast is needed because ~ works on an int
    // and would set the upper bits too.
    EXPECT_EQ(r.bytes[5], static_cast<uint8_t>(~QL_SN_DTYPE_INT32));
  }
  {
    Host host("demo", {fault("flip-crc 1")});
    host.handshake(true);
    ASSERT_EQ(host.replies().size(), 1u);
    // The first get has the broken CRC and the second a good one, so the fault applies to a single
    // reply.
    EXPECT_FALSE(host.get(k).crcOk);
    EXPECT_TRUE(host.get(k).crcOk);
  }
  {
    // Delayed by 50 ms: the next request's reply overtakes it.
    Host host("demo", {fault("delay-reply 1 50")});
    host.request(1, [&](protocol::FrameWriter &w) { protocol::encodeGetProperty(w, k); });
    EXPECT_TRUE(host.replies().empty());
    host.request(2, [&](protocol::FrameWriter &w) { protocol::encodeGetProperty(w, k); });
    const auto second = host.replies();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].bytes[4], 2);
    // Exactly the delay is enough; the held reply comes out with its own id, 1.
    host.advance(50ms);
    const auto late = host.replies();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].bytes[4], 1);
  }
}

TEST(SessionFaults, ConnectionFaults) {
  {
    Host host("demo", {fault("drop-handshake")});
    host.handshake(false);
    EXPECT_TRUE(host.replies().empty());
    // The request is answered although no handshake reply came: this side is still without CRC,
    // and so is the device.
    EXPECT_EQ(host.get(key(QL_SN_PROP_CHANNEL_COUNT)).type(), protocol::kPropertyReply);
  }
  {
    // The output ends after exactly N bytes, and nothing more comes.
    Host host("demo", {fault("cut-after 20")});
    host.handshake(false);
    host.request(1, [](protocol::FrameWriter &w) { protocol::encodeGetProperty(w, key(QL_SN_PROP_CHANNEL_COUNT)); });
    // service() is called directly because replies() would empty the output, whose exact size is
    // checked here. The handshake reply and the property reply pile up in it until the cut.
    host.session().service(host.now(), 1 << 20);
    EXPECT_TRUE(host.session().cut());
    EXPECT_EQ(host.session().output().size(), 20u);
    EXPECT_EQ(host.session().stats().bytesProduced, 20u);
    host.request(2, [](protocol::FrameWriter &w) { protocol::encodeGetProperty(w, key(QL_SN_PROP_CHANNEL_COUNT)); });
    host.session().service(host.now(), 1 << 20);
    // The output was not cleared in between, so an unchanged size means the second request added
    // nothing.
    EXPECT_EQ(host.session().output().size(), 20u);
  }
}

TEST(SessionFaults, FaultsArmedAtRunTimeCountFromTheirArming) {
  Host host("demo");
  const uint32_t k = key(QL_SN_PROP_CHANNEL_COUNT);
  // Three requests make the arming one the fourth and the dropped one the fifth. A count from the
  // start of the session would not reach it with 1.
  for (int i = 0; i < 3; ++i) host.get(k);
  // "+1": the request after the one that armed it.
  EXPECT_EQ(host.status(host.setString(key(QL_SN_PROP_FAULT), "drop-reply +1")), 0);
  host.request(1, [&](protocol::FrameWriter &w) { protocol::encodeGetProperty(w, k); });
  EXPECT_TRUE(host.replies().empty());
  // The fault is used up by the one reply it dropped.
  EXPECT_EQ(host.get(k).type(), protocol::kPropertyReply);
  EXPECT_EQ(host.status(host.setString(key(QL_SN_PROP_FAULT), "no such fault")), QL_SN_STATUS_BAD_VALUE);
}

TEST(SessionFaults, FaultLinesParseAsDocumented) {
  // The table covers the edges: a plain request number starts at 1 while "+0" is accepted, a delay
  // of 600001 is too long, cut-after may be 0, and missing, surplus or non-numeric arguments are
  // refused.
  struct Case {
    const char *line;
    bool ok;
  } cases[] = {{"drop-reply 3", true},     {"drop-reply 0", false},     {"drop-reply +0", true},
               {"delay-reply 2 100", true}, {"delay-reply 2", false},    {"delay-reply 2 600001", false},
               {"corrupt-reply 1", true},   {"flip-crc 4", true},        {"cut-after 0", true},
               {"cut-after +64", true},     {"drop-handshake", true},    {"drop-handshake 1", false},
               {"drop-reply 3 4", false},   {"drop-reply x", false},     {"", false}};
  for (const Case &c : cases) EXPECT_EQ(sim::parseFault(c.line).has_value(), c.ok) << c.line;
}

}  // namespace
