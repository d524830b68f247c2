/*
 * Reassembles a host's byte stream into frames, answers the requests in them and generates the
 * stream packets a host has switched on, with output queued in out_. receive() collects one frame
 * at a time in rx_ and passes it through handleFrame() to the handshake or to handleRequest(),
 * whose handlers run to completion before the next frame is read. service() releases delayed
 * replies and emits the packets that are due, and nextWakeup() tells when it next has work.
 * Replies and packets share writer_ and its buffer frame_, so one must be finished before another
 * is begun. Time comes from the caller: now_ holds what the constructor, receive() or service()
 * was last given.
 */
#include "Session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/EventPackets.h"
#include "protocol/Handshake.h"
#include "protocol/Keys.h"
#include "protocol/ObjectPackets.h"
#include "protocol/PropertyPackets.h"
#include "protocol/Status.h"
#include "protocol/StreamPackets.h"
#include "protocol/ValuePackets.h"

namespace qlsn::devsim {

namespace {

// Largest frame: a 16-bit length after the 3-byte header.
constexpr size_t kMaxFrame = protocol::kMaxFrameSize;
// Room for padding and CRC that finishFrame may add past the content.
constexpr size_t kFinishSlack = 8;
// Largest content (header included) a frame may have so that padding and CRC
// still fit the 16-bit length.
constexpr size_t kMaxContent = kMaxFrame - 7;
// Data-object transfers one session may have open at once.
constexpr size_t kMaxTransfers = 4;
// Largest read chunk: keeps a padded chunk reply with CRC within one frame.
constexpr uint32_t kMaxReadChunk = 65520;

uint16_t codeOf(uint32_t key) { return static_cast<uint16_t>(protocol::keyCode(key)); }
uint8_t channelOf(uint32_t key) { return static_cast<uint8_t>(protocol::keyChannel(key)); }
uint8_t sourceOf(uint32_t key) { return static_cast<uint8_t>(protocol::keySource(key)); }

// Notes the old end before the resize, since the new bytes start there; with size 4 the vector
// grows by four bytes and putLow() fills exactly those.
void putLe(std::vector<uint8_t> &v, uint64_t bits, uint32_t size) {
  const size_t at = v.size();
  v.resize(at + size);
  protocol::putLow(v.data() + at, bits, size);
}

Session::Clock::duration msDuration(uint32_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

// The profile is dereferenced here and must not be null. writer_ is given the address of frame_'s
// storage, so frame_ must keep its size from here on.
Session::Session(std::shared_ptr<const Profile> profile, std::shared_ptr<ObjectStore> store, std::vector<Fault> faults,
                 Clock::time_point now)
    : profile_(std::move(profile)),
      store_(std::move(store)),
      faults_(std::move(faults)),
      created_(now),
      now_(now),
      rx_(kMaxFrame, 0),
      frame_(kMaxFrame + kFinishSlack, 0),
      writer_(frame_.data(), frame_.size()),
      framesPerPacket_(profile_->framesPerPacket),
      frameRate_(profile_->frameRate) {
  // sources_ mirrors the profile's channels and sources index by index, so an index checked
  // against the profile is valid here too. It holds what a host may change, while the profile
  // itself is const and shared.
  sources_.resize(profile_->channels.size());
  for (size_t c = 0; c < profile_->channels.size(); ++c) {
    for (const auto &s : profile_->channels[c].sources)
      sources_[c].push_back(SourceState{s.encoding, s.binaryExponent, false});
  }
  // The session writes to its own copies of the profile's properties. If a key occurs twice in the
  // profile, the later entry wins.
  for (const auto &p : profile_->properties) props_[p.key] = p;
  for (const auto &f : faults_) {
    // Of several cuts the earliest one counts.
    if (f.kind == FaultKind::CutAfter) cutAt_ = std::min(cutAt_, f.at);
    if (f.kind == FaultKind::DropHandshake) dropHandshake_ = true;
  }
  // append() sets cut_ only when there is something to send, so a cut at byte 0 has to be set here
  // to stop receive() from taking input at all.
  if (cutAt_ == 0) cut_ = true;
}

Session::~Session() = default;

// ---- Output ---------------------------------------------------------------

void Session::append(const uint8_t *p, size_t n) {
  // Once the output is cut, later bytes are dropped and not counted.
  if (cut_) return;
  // The test includes equality, so reaching the limit exactly also cuts. With cutAt_ 100 and 90
  // bytes produced, a frame of 20 loses its last 10 bytes; a frame of 10 goes out whole and the
  // output ends there. While cut_ is false bytesProduced stays below cutAt_, so the subtraction
  // cannot wrap.
  if (stats_.bytesProduced + n >= cutAt_) {
    n = static_cast<size_t>(cutAt_ - stats_.bytesProduced);
    cut_ = true;
  }
  out_.insert(out_.end(), p, p + n);
  stats_.bytesProduced += n;
}

// Ends the reply in writer_ and applies the faults chosen by handleRequest(). A dropped reply
// returns here, after its handler has run, so the request still took effect.
void Session::finishReply() {
  if (replyDrop_) return;
  // Done before finish() adds padding and CRC, so the CRC is computed over the altered byte and
  // the host sees a well-formed frame with wrong content.
  if (replyCorrupt_ && writer_.length() > 2) frame_[5] ^= 0xFF;
  const size_t total = writer_.finish(crc_);
  // Done after finish(), so the CRC itself no longer matches the frame.
  if (replyFlipCrc_) frame_[total - 1] ^= 0x01;
  if (replyDelayMs_ > 0) {
    // The bytes are copied because the next reply or packet reuses frame_. Replies to later
    // requests can overtake this one, as it waits in delayed_ until service() finds it due.
    delayed_.emplace_back(now_ + msDuration(replyDelayMs_), std::vector<uint8_t>(frame_.begin(), frame_.begin() + total));
    delayedBytes_ += total;
    return;
  }
  append(frame_.data(), total);
}

// Counterpart of finishReply() for frames that answer no request: the reply faults do not touch
// them. Device events end here too and count as stream packets.
void Session::finishPacket() {
  const size_t total = writer_.finish(crc_);
  append(frame_.data(), total);
  ++stats_.streamPackets;
}

// Starts a new frame in writer_, so a handler must settle its errors before it begins a reply of
// its own.
void Session::statusReply(uint16_t s) {
  protocol::encodeStatusReply(writer_, requestId_, s);
  finishReply();
}

// ---- Input ----------------------------------------------------------------

size_t Session::receive(const uint8_t *data, size_t n, Clock::time_point now, size_t outputLimit) {
  // Returns how many of the offered bytes were taken; the caller has to offer the rest again. now_
  // is set first because handlers use it for reply delays and for the start of a stream.
  now_ = now;
  const size_t offered = n;
  // Input stops while too much output is pending, so a host that sends requests without reading
  // the replies cannot grow the queue without bound. The limit is checked between frames, so one
  // reply may exceed it.
  while (n > 0 && !cut_ && pendingBytes() < outputLimit) {
    // The frame's length is known only once the header is complete. A header may arrive in pieces:
    // rxCount_ keeps the position across calls.
    if (rxCount_ < protocol::kHeaderSize) {
      const size_t take = std::min(protocol::kHeaderSize - rxCount_, n);
      std::memcpy(&rx_[rxCount_], data, take);
      rxCount_ += take;
      data += take;
      n -= take;
      if (rxCount_ < protocol::kHeaderSize) break;
    }
    // rx_ holds kMaxFrame bytes, the header plus the largest 16-bit length, so no length a host
    // announces can overrun it.
    const size_t total = protocol::kHeaderSize + protocol::frameLength(rx_.data());
    const size_t take = std::min(total - rxCount_, n);
    // Nothing is left to copy when the length is 0 or the input ended with the header. In the
    // first case the frame is already complete and is handled below.
    if (take) std::memcpy(&rx_[rxCount_], data, take);
    rxCount_ += take;
    data += take;
    n -= take;
    if (rxCount_ == total) {
      // Reset before the frame is handled, so the next byte starts a new header. Handlers read
      // straight from rx_, whose content stays valid until receive() copies in more input.
      rxCount_ = 0;
      handleFrame(rx_.data(), total);
    }
  }
  return offered - n;
}

void Session::handleFrame(const uint8_t *p, size_t n) {
  // Frames that fail a check are counted and dropped without a reply.
  ++stats_.frames;
  if (p[0] == protocol::kHandshakeStartByte) {
    // Handshake frames always carry a CRC.
    if (!protocol::lengthOk(n) || !protocol::crcOk(p, n)) {
      ++stats_.badFrames;
      return;
    }
    // Another frame type behind the handshake start byte is ignored and is not counted as bad.
    if (p[3] == protocol::kHandshake) handleHandshake(p, n - protocol::kCrcSize);
    return;
  }
  // The CRC of a request is checked only when the handshake agreed on one; without that agreement
  // the frame is taken as it is.
  if (p[0] != protocol::kStartByte || !protocol::lengthOk(n) || (crc_ && !protocol::crcOk(p, n))) {
    ++stats_.badFrames;
    return;
  }
  // Handlers get the length without the CRC, so their decoders never take it for content.
  handleRequest(p, crc_ ? n - protocol::kCrcSize : n);
}

void Session::handleHandshake(const uint8_t *p, size_t m) {
  const auto request = protocol::decodeHandshake(p, m);
  if (!request) {
    ++stats_.badFrames;
    return;
  }
  // The host gets no answer at all, and the handshake is not counted.
  if (dropHandshake_) return;
  const bool wantCrc = request->crcRequested;
  uint16_t s = QL_SN_STATUS_OK;
  bool crc = false;
  // Accept follows the host's wish. Refuse turns down a host that asks for a CRC, and Require one
  // that does not; in both refusals crc stays false. For example, Refuse with a CRC requested
  // answers QL_SN_STATUS_CRC_REFUSED and goes on without one.
  switch (profile_->crc) {
    case CrcPolicy::Accept: crc = wantCrc; break;
    case CrcPolicy::Refuse: s = wantCrc ? QL_SN_STATUS_CRC_REFUSED : QL_SN_STATUS_OK; break;
    case CrcPolicy::Require:
      s = wantCrc ? QL_SN_STATUS_OK : QL_SN_STATUS_CRC_REFUSED;
      crc = wantCrc;
      break;
  }
  ++stats_.handshakes;
  // Appended directly instead of through finishReply(), so neither the reply faults nor the
  // session's current CRC mode applies to it. A later handshake sets the mode anew.
  const auto reply = protocol::encodeHandshakeReply(s);
  append(reply.data(), reply.size());
  // The agreed mode applies to the frames after the handshake reply.
  crc_ = crc;
}

void Session::handleRequest(const uint8_t *p, size_t m) {
  // The request id is byte 4, so a shorter frame has no id that a reply could carry.
  if (m < 5) {
    ++stats_.badFrames;
    return;
  }
  // Counted before the faults are matched, so ordinals start at 1: a fault with at = 1 hits the
  // first request. Handshakes and bad frames do not advance the count.
  ++stats_.requests;
  requestId_ = p[4];
  requestOrdinal_ = stats_.requests;
  // These flags are session members and would otherwise carry over to the next reply.
  replyDrop_ = replyCorrupt_ = replyFlipCrc_ = false;
  replyDelayMs_ = 0;
  // Faults with the same ordinal combine, for example a corrupted reply that is also delayed. Of
  // two delays the later entry wins.
  for (const auto &f : faults_) {
    if (f.at != requestOrdinal_) continue;
    switch (f.kind) {
      case FaultKind::DropReply: replyDrop_ = true; break;
      case FaultKind::CorruptReply: replyCorrupt_ = true; break;
      case FaultKind::FlipCrc: replyFlipCrc_ = true; break;
      case FaultKind::DelayReply: replyDelayMs_ = f.delayMs; break;
      default: break;
    }
  }
  switch (p[3]) {
    case protocol::kGetProperty: handleGetProperty(p, m); break;
    case protocol::kSetProperty: handleSetProperty(p, m); break;
    case protocol::kSetStreamingMode: handleSetMode(p, m); break;
    case protocol::kResetStreaming: handleResetStreaming(); break;
    case protocol::kGetValue: handleGetValue(p, m); break;
    case protocol::kTransferStart: handleTransferStart(p, m); break;
    case protocol::kTransferEnd: handleTransferEnd(p, m); break;
    case protocol::kReadChunk: handleReadChunk(p, m); break;
    case protocol::kWriteChunk: handleWriteChunk(p, m); break;
    default: statusReply(QL_SN_STATUS_UNKNOWN_REQUEST); break;
  }
}

// ---- Properties -------------------------------------------------------------

namespace {
// Going through uint32_t keeps the sign from spreading into the upper half of the 64-bit argument:
// -1 is passed on as 0xFFFFFFFF.
void setI32(std::vector<uint8_t> &b, int32_t v) { putLe(b, static_cast<uint32_t>(v), 4); }
}  // namespace

// A written value, checked against its code's rule (type and size) before
// the code's handling sees it.
struct Session::Written {
  // Points into the received frame and has no guaranteed alignment. It is valid only while the
  // request is handled, so a write handler must copy what it keeps.
  const uint8_t *value;
  const std::string &text;
  int32_t i32() const { return static_cast<int32_t>(protocol::getU32(value)); }
  // Reads eight bytes by memcpy because of the alignment; only a handler whose rule has an
  // eight-byte type may call it.
  double f64() const {
    double d = 0;
    std::memcpy(&d, value, 8);
    return d;
  }
};

// What the simulator does for one code of the public table. `read` answers
// with the value (the rule gives its type), `write` takes a value of the
// rule's type and checks its range and the device's state; either is null
// where the rule grants no such access. A keyed code serves `onlyKey` alone
// when that is non-zero.
struct Session::PropertyHandling {
  uint16_t code;
  // Plain function pointers, so the lambdas of the table capture nothing and get the session as an
  // argument.
  uint16_t (*read)(const Session &s, uint32_t key, Value &v);
  uint16_t (*write)(Session &s, uint32_t key, const Written &w);
  uint32_t onlyKey = 0;
};

// The table is built once and lives as long as the program, so the returned pointer stays valid.
// The helper lambdas are static, which lets the entries use them without a capture.
const Session::PropertyHandling *Session::handlingOf(uint16_t code) {
  using V = Value;
  using W = Written;
  static constexpr auto one = [](V &v, int32_t value) -> uint16_t {
    setI32(v.bytes, value);
    return QL_SN_STATUS_OK;
  };
  static constexpr auto text = [](V &v, const std::string &s) -> uint16_t {
    // Names are cut to 63 characters, the same length handleSetProperty() accepts for a written
    // string.
    v.strings.push_back(s.substr(0, 63));
    return QL_SN_STATUS_OK;
  };
  // The source a key of the source block names (its indices were checked).
  static constexpr auto def = [](const Session &s, uint32_t key) -> const SourceDef & {
    return s.profile_->channels[channelOf(key)].sources[sourceOf(key)];
  };
  static constexpr auto state = [](Session &s, uint32_t key) -> SourceState & {
    return s.sources_[channelOf(key)][sourceOf(key)];
  };
  static constexpr auto cstate = [](const Session &s, uint32_t key) -> const SourceState & {
    return s.sources_[channelOf(key)][sourceOf(key)];
  };
  static const PropertyHandling table[] = {
      {QL_SN_PROP_PROTOCOL_VERSION,
       [](const Session &s, uint32_t, V &v) {
         v.array = true;
         // The elements go out from the last to the first: a version held as 1, 2, 0, 0 is sent as
         // 0, 0, 2, 1.
         for (int i = 3; i >= 0; --i) setI32(v.bytes, s.profile_->version[static_cast<size_t>(i)]);
         return uint16_t{QL_SN_STATUS_OK};
       },
       nullptr},
      {QL_SN_PROP_CHUNK_LIMIT,
       [](const Session &s, uint32_t, V &v) { return one(v, static_cast<int32_t>(s.profile_->chunkLimit)); }, nullptr},
      {QL_SN_PROP_CHANNEL_COUNT,
       [](const Session &s, uint32_t, V &v) { return one(v, static_cast<int32_t>(s.profile_->channels.size())); },
       nullptr},
      {QL_SN_PROP_FRAMES_PER_PACKET,
       [](const Session &s, uint32_t, V &v) { return one(v, static_cast<int32_t>(s.framesPerPacket_)); },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         // startStream() copies this setting into the run. Refusing the write while streaming
         // keeps the value a host reads back equal to the one in use.
         if (s.run_.active) return QL_SN_STATUS_STREAMING;
         // Only the range is checked here. Whether that many frames fit one packet depends on the
         // streamed sources, which may still change, so startStream() checks that.
         if (w.i32() < 1 || w.i32() > 65535) return QL_SN_STATUS_BAD_VALUE;
         s.framesPerPacket_ = static_cast<uint32_t>(w.i32());
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_STREAM_START_INDEX,
       [](const Session &s, uint32_t, V &v) { return one(v, static_cast<int32_t>(s.startIndex_)); },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         if (s.run_.active) return QL_SN_STATUS_STREAMING;
         // Must come before the cast, which would turn -1 into a huge unsigned index.
         if (w.i32() < 0) return QL_SN_STATUS_BAD_VALUE;
         s.startIndex_ = static_cast<uint64_t>(w.i32());
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_FRAME_RATE,
       [](const Session &s, uint32_t, V &v) {
         uint64_t bits = 0;
         std::memcpy(&bits, &s.frameRate_, 8);
         putLe(v.bytes, bits, 8);
         return uint16_t{QL_SN_STATUS_OK};
       },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         if (s.run_.active) return QL_SN_STATUS_STREAMING;
         const double r = w.f64();
         // Written as a negated range so that NaN is refused too, since comparisons with NaN are
         // false. The lower bound also keeps the division by the rate in nextWakeup() away from
         // zero.
         if (!(r >= 0.001 && r <= 1e9)) return QL_SN_STATUS_BAD_VALUE;
         s.frameRate_ = r;
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_STREAM_FRAME_LIMIT,
       [](const Session &s, uint32_t, V &v) { return one(v, static_cast<int32_t>(s.streamLimit_)); },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         if (s.run_.active) return QL_SN_STATUS_STREAMING;
         // Zero is allowed and means no limit, as service() and nextPacketFrames() test for a
         // non-zero limit first.
         if (w.i32() < 0) return QL_SN_STATUS_BAD_VALUE;
         s.streamLimit_ = static_cast<uint64_t>(w.i32());
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_STREAM_END_STATUS, [](const Session &s, uint32_t, V &v) { return one(v, s.streamEndStatus_); },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         // May be written while streaming: service() reads the value when the frame limit is
         // reached, so it still counts for the current run.
         if (w.i32() < 0 || w.i32() > 0xFFFF) return QL_SN_STATUS_BAD_VALUE;
         s.streamEndStatus_ = static_cast<uint16_t>(w.i32());
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_STREAM_ARM, [](const Session &s, uint32_t, V &v) { return one(v, s.armed_ ? 1 : 0); },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         if (w.i32() != 0 && w.i32() != 1) return QL_SN_STATUS_BAD_VALUE;
         // startStream() clears this again, so for a profile with legacyArm one arming is good for
         // one start.
         s.armed_ = w.i32() == 1;
         return QL_SN_STATUS_OK;
       },
       QL_SN_KEY_STREAM_ARM},
      {QL_SN_PROP_STREAMING, [](const Session &s, uint32_t, V &v) { return one(v, s.run_.active ? 1 : 0); },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         // Zero stops a running stream and is accepted when none runs. Another value starts one in
         // the stored mode, or in mode 1 if none was stored.
         if (w.i32() == 0) {
           if (s.run_.active) s.stopStream(true, 0);
           return QL_SN_STATUS_OK;
         }
         return s.startStream(s.storedMode_ != 0 ? s.storedMode_ : 1);
       }},
      {QL_SN_PROP_STREAMING_MODE,
       [](const Session &s, uint32_t, V &v) { return one(v, static_cast<int32_t>(s.storedMode_)); },
       [](Session &s, uint32_t, const W &w) -> uint16_t {
         if (s.run_.active) return QL_SN_STATUS_STREAMING;
         // Mode 0 can be stored although startStream() refuses it, because the start above
         // replaces it by 1.
         if (w.i32() < 0 || w.i32() > 3) return QL_SN_STATUS_BAD_VALUE;
         s.storedMode_ = static_cast<uint32_t>(w.i32());
         return QL_SN_STATUS_OK;
       }},
      // The event goes out after the reply (handleSetProperty).
      {QL_SN_PROP_EVENT_TRIGGER, nullptr, [](Session &, uint32_t, const W &) { return uint16_t{QL_SN_STATUS_OK}; }},
      {QL_SN_PROP_FAULT, nullptr, [](Session &s, uint32_t, const W &w) { return s.armFault(w.text); }},
      {QL_SN_PROP_SOURCE_COUNT,
       [](const Session &s, uint32_t key, V &v) {
         return one(v, static_cast<int32_t>(s.profile_->channels[channelOf(key)].sources.size()));
       },
       nullptr},
      {QL_SN_PROP_CHANNEL_NAME,
       [](const Session &s, uint32_t key, V &v) { return text(v, s.profile_->channels[channelOf(key)].name); }, nullptr},
      {QL_SN_PROP_IDENTITY3, [](const Session &s, uint32_t key, V &v) { return one(v, def(s, key).identity[2]); },
       nullptr},
      {QL_SN_PROP_DATA_TYPE, [](const Session &s, uint32_t key, V &v) { return one(v, def(s, key).type); }, nullptr},
      {QL_SN_PROP_SOURCE_NAME, [](const Session &s, uint32_t key, V &v) { return text(v, def(s, key).name); }, nullptr},
      {QL_SN_PROP_ENCODING, [](const Session &s, uint32_t key, V &v) { return one(v, cstate(s, key).encoding); },
       [](Session &s, uint32_t key, const W &w) -> uint16_t {
         if (s.run_.active) return QL_SN_STATUS_STREAMING;
         // Encoding 0 suits any type, encoding 2 only integer types; startStream() turns 2 into
         // two bytes per value in packed frames.
         if (w.i32() != 0 && !(w.i32() == 2 && isIntegerType(def(s, key).type))) return QL_SN_STATUS_BAD_VALUE;
         state(s, key).encoding = w.i32();
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_STREAMED, [](const Session &s, uint32_t key, V &v) { return one(v, cstate(s, key).streamed ? 1 : 0); },
       [](Session &s, uint32_t key, const W &w) -> uint16_t {
         // The columns of a running stream were fixed at its start, so the selection cannot change
         // under it.
         if (s.run_.active) return QL_SN_STATUS_STREAMING;
         state(s, key).streamed = w.i32() != 0;
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_DECIMAL_EXPONENT,
       [](const Session &s, uint32_t key, V &v) { return one(v, def(s, key).decimalExponent); }, nullptr},
      {QL_SN_PROP_BINARY_EXPONENT,
       [](const Session &s, uint32_t key, V &v) { return one(v, cstate(s, key).binaryExponent); },
       [](Session &s, uint32_t key, const W &w) -> uint16_t {
         // Allowed while streaming, as startStream() does not take the exponent into the run.
         if (w.i32() < -63 || w.i32() > 63) return QL_SN_STATUS_BAD_VALUE;
         state(s, key).binaryExponent = w.i32();
         return QL_SN_STATUS_OK;
       }},
      {QL_SN_PROP_SOURCE_FLAG, [](const Session &s, uint32_t key, V &v) { return one(v, def(s, key).flag200A); },
       nullptr},
      {QL_SN_PROP_IDENTITY1, [](const Session &s, uint32_t key, V &v) { return one(v, def(s, key).identity[0]); },
       nullptr},
      {QL_SN_PROP_IDENTITY2, [](const Session &s, uint32_t key, V &v) { return one(v, def(s, key).identity[1]); },
       nullptr},
  };
  for (const PropertyHandling &h : table)
    if (h.code == code) return &h;
  return nullptr;
}

// The rule and handling that govern `key`, or null when the key is the
// profile's or a user's. A code of the channel or source block without an
// entry of the table is governed (by a rule without access) and has no
// handling.
const PropertyRule *Session::ruleFor(uint32_t key, const PropertyHandling *&handling) {
  const uint16_t code = codeOf(key);
  // The rule found may be one for a whole block, whose own code differs from the key's; that is
  // why rule->code is compared below.
  const PropertyRule *rule = findPropertyRule(code);
  handling = rule ? handlingOf(code) : nullptr;
  // A code of the table that the simulator has no handling for is left to
  // the profile's properties, like a code outside the table.
  if (rule && rule->code == code && !handling) return nullptr;
  // Of a keyed code, only the key the simulator serves.
  if (handling && handling->onlyKey != 0 && handling->onlyKey != key) return nullptr;
  // Callers look at handling only when a rule comes back: it may be null here, and it may be set
  // when null was returned for a keyed code.
  return rule;
}

// The indices a key of a channel or source property names must exist.
uint16_t Session::checkIndices(const PropertyRule &rule, uint32_t key) const {
  if (rule.scope != QL_SN_SCOPE_CHANNEL && rule.scope != QL_SN_SCOPE_SOURCE) return QL_SN_STATUS_OK;
  const auto &channels = profile_->channels;
  const uint8_t c = channelOf(key);
  // Checked before the source, because the next line indexes channels with it. With two channels,
  // channel 2 is the first bad one.
  if (c >= channels.size()) return QL_SN_STATUS_BAD_CHANNEL;
  if (rule.scope == QL_SN_SCOPE_SOURCE && sourceOf(key) >= channels[c].sources.size()) return QL_SN_STATUS_BAD_SOURCE;
  return QL_SN_STATUS_OK;
}

uint16_t Session::getProperty(uint32_t key, Value &v) const {
  const PropertyHandling *handling = nullptr;
  // A key governed by a rule is settled in this block, even with an error, and never falls through
  // to the profile's or the user's properties.
  if (const PropertyRule *rule = ruleFor(key, handling)) {
    if (const uint16_t s = checkIndices(*rule, key); s != QL_SN_STATUS_OK) return s;
    if (!rule->readable || !handling || !handling->read) return QL_SN_STATUS_UNKNOWN_PROPERTY;
    v.type = rule->type;
    return handling->read(*this, key, v);
  }
  if (auto it = props_.find(key); it != props_.end()) {
    v.type = it->second.type;
    v.bytes = it->second.bytes;
    v.strings = it->second.strings;
    return QL_SN_STATUS_OK;
  }
  // Stored strings have no terminating zero, so the length comes from the entry;
  // handleGetProperty() adds the zero when it sends them.
  if (const UserProperties::Entry *e = user_.find(key)) {
    v.type = e->type;
    if (e->type == QL_SN_DTYPE_STRING) v.strings.emplace_back(reinterpret_cast<const char *>(e->bytes), e->size);
    else v.bytes.assign(e->bytes, e->bytes + e->size);
    return QL_SN_STATUS_OK;
  }
  return QL_SN_STATUS_UNKNOWN_PROPERTY;
}

void Session::handleGetProperty(const uint8_t *p, size_t m) {
  const auto request = protocol::decodeGetProperty(p, m);
  if (!request) return statusReply(QL_SN_STATUS_MALFORMED);
  const uint32_t key = *request;
  Value v;
  const uint16_t s = getProperty(key, v);
  if (s != QL_SN_STATUS_OK) return statusReply(s);
  // Strings are counted one by one, other values by size: 16 bytes of a four-byte type give a
  // count of 4. The max() avoids a division by zero for a type without a size.
  const size_t count = v.type == QL_SN_DTYPE_STRING ? v.strings.size() : v.bytes.size() / std::max<uint32_t>(1, dataTypeSize(v.type));
  size_t payload = v.bytes.size();
  // One byte more per string for its terminating zero: "ab" and "c" take 5 bytes.
  for (const auto &str : v.strings) payload += str.size() + 1;
  // Checked before the reply is begun, while a status reply can still be built in writer_ instead.
  // count must also fit the 16-bit field it is cast to below.
  if (12 + payload > kMaxContent || count > 0xFFFF) return statusReply(QL_SN_STATUS_BAD_VALUE);
  // An empty value has count 0 and is therefore sent as an array without elements.
  const bool array = v.array || count != 1;
  protocol::beginPropertyReply(writer_, requestId_, static_cast<uint8_t>(v.type), key, array,
                               static_cast<uint16_t>(count));
  writer_.bytes(v.bytes.data(), v.bytes.size());
  for (const auto &str : v.strings) writer_.bytes(str.data(), str.size()).u8(0);
  finishReply();
}

void Session::handleSetProperty(const uint8_t *p, size_t m) {
  const auto request = protocol::decodeSetProperty(p, m);
  if (!request) return statusReply(QL_SN_STATUS_MALFORMED);
  const int32_t type = request->dataType;
  const uint32_t key = request->key;
  const uint8_t *value = request->value;
  const size_t avail = request->available;
  std::string textValue;
  size_t size = 0;
  if (type == QL_SN_DTYPE_STRING) {
    // The zero must lie within the received bytes, or the string would run on past the frame's
    // content.
    const void *nul = std::memchr(value, 0, avail);
    if (!nul) return statusReply(QL_SN_STATUS_MALFORMED);
    textValue.assign(reinterpret_cast<const char *>(value), static_cast<const uint8_t *>(nul) - value);
    if (textValue.size() > 63) return statusReply(QL_SN_STATUS_BAD_VALUE);
  } else {
    size = dataTypeSize(type);
    if (size == 0) return statusReply(QL_SN_STATUS_WRONG_TYPE);
    // Bytes beyond one value are accepted and ignored, since only size bytes are used from here
    // on.
    if (avail < size) return statusReply(QL_SN_STATUS_MALFORMED);
  }
  const uint16_t s = setProperty(key, type, value, size, textValue);
  statusReply(s);
  // A device event goes out after the reply that acknowledges its trigger.
  if (s == QL_SN_STATUS_OK && codeOf(key) == QL_SN_PROP_EVENT_TRIGGER) {
    // The low 16 bits of the key select the event, so one property code covers many event types.
    const uint16_t eventType = static_cast<uint16_t>(key & 0xFFFF);
    // Event type 1 ends the stream without a stream end packet; the event itself follows in its
    // place.
    if (eventType == 1 && run_.active) stopStream(false, 0);
    // value still points into rx_, which the status reply above did not touch as it was built in
    // frame_.
    protocol::encodeDeviceEvent(writer_, eventType, static_cast<int32_t>(protocol::getU32(value)));
    finishPacket();
  }
}

uint16_t Session::setProperty(uint32_t key, int32_t type, const uint8_t *value, size_t size, const std::string &text) {
  const PropertyHandling *handling = nullptr;
  if (const PropertyRule *rule = ruleFor(key, handling)) {
    if (const uint16_t s = checkIndices(*rule, key); s != QL_SN_STATUS_OK) return s;
    // Read-only is told apart from a wrong type first: the value does not
    // matter for a property that cannot be written.
    if (!rule->writable || !handling || !handling->write) return QL_SN_STATUS_BAD_VALUE;
    if (type != rule->type) return QL_SN_STATUS_WRONG_TYPE;
    return handling->write(*this, key, Written{value, text});
  }

  const uint16_t code = codeOf(key);
  const bool userCode = code >= QL_SN_PROP_USER_FIRST && code <= QL_SN_PROP_USER_LAST;
  if (auto it = props_.find(key); it != props_.end()) {
    PropertyDef &d = it->second;
    // The checks come before the first change, so a refused write leaves the old value as it was.
    if (d.readOnly) return QL_SN_STATUS_BAD_VALUE;
    // User properties take whatever type is written; the others keep theirs.
    if (d.type != type) {
      if (!userCode) return QL_SN_STATUS_WRONG_TYPE;
      d.type = type;
    }
    // Both are cleared because the previous value may have been of the other kind, text or bytes.
    d.bytes.clear();
    d.strings.clear();
    if (type == QL_SN_DTYPE_STRING) d.strings.push_back(text);
    else d.bytes.assign(value, value + size);
    return QL_SN_STATUS_OK;
  }
  if (!userCode) return QL_SN_STATUS_UNKNOWN_PROPERTY;
  // A host writing ever new user keys must not grow the device without bound.
  const bool stored = type == QL_SN_DTYPE_STRING
                          ? user_.set(key, type, reinterpret_cast<const uint8_t *>(text.data()), text.size())
                          : user_.set(key, type, value, size);
  return stored ? QL_SN_STATUS_OK : QL_SN_STATUS_BAD_VALUE;
}

uint16_t Session::armFault(const std::string &text) {
  auto f = parseFault(text);
  if (!f) return QL_SN_STATUS_BAD_VALUE;
  if (f->relative) {
    // A relative position counts from now: in bytes produced for a cut, in requests for the other
    // kinds. With at = 2, armed by request 7, the fault hits request 9.
    f->at += f->kind == FaultKind::CutAfter ? stats_.bytesProduced : requestOrdinal_;
    f->relative = false;
  }
  // With 200 bytes produced, a cut at 100 is moved to 264, unless an earlier cut is already set.
  if (f->kind == FaultKind::CutAfter) {
    // The acknowledgement of this very request still goes out.
    cutAt_ = std::min(cutAt_, std::max<uint64_t>(f->at, stats_.bytesProduced + 64));
  }
  if (f->kind == FaultKind::DropHandshake) dropHandshake_ = true;
  // The list is scanned on each request, so its length is bounded. Cuts and dropped handshakes act
  // through cutAt_ and dropHandshake_ and do not depend on it.
  if (faults_.size() < 1024) faults_.push_back(*f);
  return QL_SN_STATUS_OK;
}

// ---- Streaming ------------------------------------------------------------

uint16_t Session::startStream(uint32_t mode) {
  if (run_.active) return QL_SN_STATUS_STREAMING;
  if (mode < 1 || mode > 3) return QL_SN_STATUS_BAD_VALUE;
  // The run is built aside and moved into run_ at the end, so a refused start changes nothing, not
  // even the arming.
  StreamRun r;
  // The signal tables of one stream take 8 MiB at most.
  uint64_t tableBudget = 1u << 20;
  // Channel order, then source order, fixes the order of the values in each frame.
  for (size_t c = 0; c < profile_->channels.size(); ++c) {
    for (size_t s = 0; s < profile_->channels[c].sources.size(); ++s) {
      if (!sources_[c][s].streamed) continue;
      const SourceDef &d = profile_->channels[c].sources[s];
      Element e{&d, d.type, dataTypeSize(d.type), sources_[c][s].encoding == 2, SignalColumn(d.signal, d.type, tableBudget)};
      r.fullSize += e.size;
      // A four-byte integer in encoding 2 next to an eight-byte source gives 12 bytes per full
      // frame but 10 per packed one. Full frames ignore the encoding.
      r.packedSize += e.packed16 ? 2 : e.size;
      r.elements.push_back(std::move(e));
    }
  }
  // Without this a stream of empty frames would start.
  if (r.elements.empty()) return QL_SN_STATUS_NO_STREAM_SOURCE;
  if (profile_->legacyArm && !armed_) return QL_SN_STATUS_BAD_VALUE;
  // Every packet must fit one frame.
  if (4 + r.fullSize > kMaxContent ||
      8 + static_cast<uint64_t>(framesPerPacket_) * r.packedSize > kMaxContent)
    return QL_SN_STATUS_BAD_VALUE;
  // From here on the start succeeds, so the arming is used up.
  armed_ = false;
  r.active = true;
  r.mode = mode;
  r.startIndex = startIndex_;
  r.limit = streamLimit_;
  r.rate = frameRate_;
  r.framesPerPacket = framesPerPacket_;
  // Pacing counts from the moment the request was received, not from the first service() call.
  r.t0 = now_;
  run_ = std::move(r);
  return QL_SN_STATUS_OK;
}

// Called only while a run is active. The settings of the session stay, so the next start can use
// them again; clearing the elements releases their signal columns.
void Session::stopStream(bool sendEnd, uint16_t endStatus) {
  if (sendEnd) {
    protocol::encodeStreamEnd(writer_, !profile_->oldNumbering(), endStatus);
    finishPacket();
  }
  run_.active = false;
  run_.elements.clear();
}

uint64_t Session::presentIndex() const {
  // During a stream this is the index of the next frame to be sent. Otherwise the signal runs on
  // from the session's creation: 2.5 s at 1000 frames per second give index 2500.
  if (run_.active) return run_.startIndex + run_.sent;
  const double elapsed = std::chrono::duration<double>(now_ - created_).count();
  return static_cast<uint64_t>(std::max(0.0, elapsed * frameRate_));
}

uint64_t Session::owedFrames(Clock::time_point now) const {
  // An unpaced stream always owes enough, so the loop in service() is held back only by its output
  // budget.
  if (!profile_->paced) return UINT64_MAX;
  const double elapsed = std::chrono::duration<double>(now - run_.t0).count();
  // Frame i is due at t0 + i / rate; counting from the clock (not from the
  // previous tick) lets a late wakeup catch up instead of drifting.
  const auto due = static_cast<uint64_t>(std::max(0.0, elapsed * run_.rate)) + 1;
  // At 1000 frames per second, 10.5 ms after the start 11 frames are due, the first one at t0
  // itself; with 8 sent, 3 are owed. The comparison keeps the unsigned difference from wrapping.
  return due > run_.sent ? due - run_.sent : 0;
}

// Frames the next packet carries: 1 for a full frame, else a packed packet
// cut short only by the stream limit or the segment end.
uint64_t Session::nextPacketFrames() const {
  if (run_.needFull || run_.mode == 2) return 1;
  uint64_t n = run_.framesPerPacket;
  // With 8 frames per packet, a limit of 100 and 96 sent, the packet carries 4. service() ends the
  // stream once the limit is reached, so the difference does not wrap.
  if (run_.limit) n = std::min(n, run_.limit - run_.sent);
  // Keeps a packet from crossing a segment end: with 10 frames per segment and 8 already sent, 2
  // remain.
  if (run_.mode == 3) n = std::min<uint64_t>(n, profile_->segmentFrames - run_.segmentPos);
  return std::max<uint64_t>(n, 1);
}

void Session::emitFullFrame() {
  uint8_t *p = protocol::beginFullFrame(writer_, !profile_->oldNumbering(), run_.fullSize);
  // Taken before sent advances, as it is the index of the frame being written.
  const uint64_t k = run_.startIndex + run_.sent;
  for (const Element &e : run_.elements) {
    // The step between frames is 0 because each source writes a single value here.
    e.values.write(p, 0, k, 1, e.size);
    p += e.size;
  }
  finishPacket();
  run_.sent += 1;
  run_.segmentPos += 1;
  run_.needFull = false;
  stats_.streamFrames += 1;
}

void Session::emitPackedFrames(uint64_t count, bool withCount) {
  // count never exceeds the run's framesPerPacket, for which startStream() checked that the packet
  // fits one frame.
  uint8_t *p = protocol::beginPackedFrames(writer_, !profile_->oldNumbering(), withCount,
                                           static_cast<uint32_t>(count), count * run_.packedSize);
  // Source by source, each a column of the packet's frames.
  const uint64_t k = run_.startIndex + run_.sent;
  for (const Element &e : run_.elements) {
    const uint32_t size = e.packed16 ? 2 : e.size;
    // packedSize is the step from one frame to the next. With sources of 2 and 8 bytes it is 10:
    // the first source writes at offsets 0, 10, 20, the second at 2, 12, 22.
    e.values.write(p, run_.packedSize, k, count, size);
    p += size;
  }
  finishPacket();
  run_.sent += count;
  run_.segmentPos += count;
  stats_.streamFrames += count;
}

// Due replies come first, then the stream start, then frames. The budget is checked before a
// packet and not within it, so out_ may end up somewhat above it.
void Session::service(Clock::time_point now, size_t budget) {
  now_ = now;
  if (!delayed_.empty()) {
    // Due replies go out in the order of their due times.
    std::stable_sort(delayed_.begin(), delayed_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // After the sort the due replies form the front of the list and are erased together after the
    // loop. Their bytes leave delayedBytes_ even when a cut makes append() drop them.
    size_t i = 0;
    while (i < delayed_.size() && delayed_[i].first <= now) {
      append(delayed_[i].second.data(), delayed_[i].second.size());
      delayedBytes_ -= delayed_[i].second.size();
      ++i;
    }
    delayed_.erase(delayed_.begin(), delayed_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const bool old = profile_->oldNumbering();
  if (run_.active && !run_.startSent && !cut_) {
    // The stream start precedes the first frame (protocol 1.2.0.0 and above);
    // it goes out after the reply that accepted the streaming mode.
    if (!old) {
      protocol::encodeStreamStart(writer_);
      finishPacket();
    }
    // Set for the old numbering as well, although nothing was sent, because nextWakeup() asks for
    // immediate service until it is true.
    run_.startSent = true;
  }
  while (run_.active && !cut_ && out_.size() < budget) {
    // Tested before the pacing, so the end packet follows the last frame at once instead of
    // waiting until another frame would be due.
    if (run_.limit && run_.sent >= run_.limit) {
      stopStream(true, streamEndStatus_);
      break;
    }
    if (run_.mode == 3 && run_.segmentPos >= profile_->segmentFrames) {
      if (!old) {
        protocol::encodeSegmentEnd(writer_);
        finishPacket();
      }
      // The next segment starts at position 0 and opens with a full frame, which needFull
      // requests. Under the old numbering the segment end itself is not announced.
      run_.segmentPos = 0;
      run_.needFull = true;
      continue;
    }
    const uint64_t n = nextPacketFrames();
    // A packet waits until its last frame is due: with 8 frames to a packet and 5 owed, nothing is
    // sent yet.
    if (owedFrames(now) < n) break;
    if (run_.needFull || run_.mode == 2) {
      emitFullFrame();
      continue;
    }
    bool withCount = true;
    switch (profile_->packedForm) {
      case PackedForm::WithCount: withCount = true; break;
      // The count is left out only for a packet of the agreed size; one cut short by the limit or
      // a segment end has to state it.
      case PackedForm::WithoutCount: withCount = n != run_.framesPerPacket; break;
      case PackedForm::Alternate:
        // Flipped for each packed packet, so the two forms take turns; a short packet carries its
        // count in either turn.
        run_.toggle = !run_.toggle;
        withCount = run_.toggle || n != run_.framesPerPacket;
        break;
    }
    emitPackedFrames(n, withCount);
  }
}

Session::Clock::time_point Session::nextWakeup(Clock::time_point now) const {
  // The maximum time point is returned when nothing is waiting, neither a delayed reply nor a
  // stream.
  Clock::time_point next = Clock::time_point::max();
  for (const auto &d : delayed_) next = std::min(next, d.first);
  if (run_.active && !cut_) {
    // These cases do not wait for a frame to fall due: an unpaced stream, or a stream end, segment
    // end or stream start still to be sent.
    if (!profile_->paced || (run_.limit && run_.sent >= run_.limit) ||
        (run_.mode == 3 && run_.segmentPos >= profile_->segmentFrames) || !run_.startSent)
      return now;
    // With 16 frames sent and 8 in the next packet, the last one is frame 23, due 23 ms after t0
    // at 1000 per second. At that moment owedFrames() gives 24 - 16 = 8, just enough for the
    // packet.
    const uint64_t lastFrame = run_.sent + nextPacketFrames() - 1;  // index of the packet's last frame
    const auto at = run_.t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(lastFrame) / run_.rate));
    next = std::min(next, at);
  }
  return next;
}

void Session::handleSetMode(const uint8_t *p, size_t m) {
  const auto request = protocol::decodeSetStreamingMode(p, m);
  if (!request) return statusReply(QL_SN_STATUS_MALFORMED);
  const uint8_t mode = *request;
  if (mode == 0) {
    // Built before stopStream(), which uses the same writer_. Mode 0 is accepted even if no stream
    // runs.
    statusReply(QL_SN_STATUS_OK);
    if (run_.active) stopStream(true, 0);
    return;
  }
  // The mode applies to this run only; storedMode_ is left as it is.
  statusReply(startStream(mode));
}

void Session::handleResetStreaming() {
  if (run_.active) return statusReply(QL_SN_STATUS_STREAMING);
  // Only the selection of sources is reset; their encodings and binary exponents stay.
  for (auto &ch : sources_)
    for (auto &s : ch) s.streamed = false;
  statusReply(QL_SN_STATUS_OK);
}

void Session::handleGetValue(const uint8_t *p, size_t m) {
  const auto request = protocol::decodeGetValue(p, m);
  if (!request) return statusReply(QL_SN_STATUS_MALFORMED);
  const uint8_t c = request->channel, s = request->source;
  const SourceDef *d = profile_->source(c, s);
  // d is null for a bad channel as well as for a bad source, so the channel is tested first to
  // report the right one, and d is used only after both tests.
  if (c >= profile_->channels.size()) return statusReply(QL_SN_STATUS_BAD_CHANNEL);
  if (!d) return statusReply(QL_SN_STATUS_BAD_SOURCE);
  const uint64_t bits = signalBits(d->signal, d->type, presentIndex());
  protocol::encodeValueReply(writer_, requestId_, c, s, static_cast<uint8_t>(d->type), bits);
  finishReply();
}

// ---- Data objects ---------------------------------------------------------

void Session::handleTransferStart(const uint8_t *p, size_t m) {
  const auto request = protocol::decodeTransferStart(p, m);
  if (!request) return statusReply(QL_SN_STATUS_MALFORMED);
  const uint8_t mode = request->direction;
  const uint16_t chunk = request->chunkHint;
  const uint64_t size = request->size;
  const std::string name(request->name);
  // The name comes from the frame with an explicit length, so it can contain zero bytes; these are
  // refused before the store sees it.
  if (name.find('\0') != std::string::npos || !ObjectStore::validName(name))
    return statusReply(QL_SN_STATUS_BAD_OBJECT_NAME);
  if (mode != protocol::kTransferRead && mode != protocol::kTransferWrite) return statusReply(QL_SN_STATUS_BAD_VALUE);
  if (transfers_.size() >= kMaxTransfers) return statusReply(QL_SN_STATUS_NO_TRANSFER_SLOT);

  Transfer t;
  t.write = mode == protocol::kTransferWrite;
  t.name = name;
  // The hint sets the size of the read chunks: 0 gives 4096, and 65535 is lowered to 65520. Chunks
  // written by the host are bounded by the profile's chunkLimit instead.
  t.chunk = chunk == 0 ? 4096 : std::min<uint32_t>(chunk, kMaxReadChunk);
  if (t.write) {
    // The declared size is held for the write until it ends, so writes in
    // progress cannot take the store beyond its limit either.
    if (store_->reserve(name, size, t.reservation) != ObjectStore::Result::Ok)
      return statusReply(QL_SN_STATUS_OBJECT_TOO_LARGE);
    t.declared = size;
  } else {
    // The read shares the stored object (or keeps its file open) and copies
    // one chunk at a time: no copy of the whole object per transfer.
    switch (store_->open(name, t.reader)) {
      case ObjectStore::Result::Ok: break;
      case ObjectStore::Result::NotFound: return statusReply(QL_SN_STATUS_NO_OBJECT);
      case ObjectStore::Result::BadName: return statusReply(QL_SN_STATUS_BAD_OBJECT_NAME);
      case ObjectStore::Result::TooLarge: return statusReply(QL_SN_STATUS_OBJECT_TOO_LARGE);
      case ObjectStore::Result::IoError: return statusReply(QL_SN_STATUS_STORAGE_ERROR);
    }
    t.declared = t.reader.size();
  }
  // Takes the lowest free handle from 1 up. With at most three other transfers open at this point,
  // the search ends at 4 or below.
  uint8_t handle = 1;
  while (transfers_.count(handle)) ++handle;
  // Copied out first because t is moved into the map before the reply is built.
  const uint64_t declared = t.declared;
  transfers_.emplace(handle, std::move(t));
  protocol::encodeTransferReply(writer_, requestId_, handle, declared);
  finishReply();
}

void Session::handleTransferEnd(const uint8_t *p, size_t m) {
  const auto handle = protocol::decodeObjectHandle(p, m);
  if (!handle) return statusReply(QL_SN_STATUS_MALFORMED);
  auto it = transfers_.find(*handle);
  if (it == transfers_.end()) return statusReply(QL_SN_STATUS_BAD_OBJECT_HANDLE);
  // Taken out of the map before the outcome is known, so the handle and its slot are free again
  // even when the end is answered with an error.
  Transfer t = std::move(it->second);
  transfers_.erase(it);
  if (!t.write) return statusReply(QL_SN_STATUS_OK);
  // A written object replaces the stored one only when it arrived whole.
  if (t.data.size() != t.declared) return statusReply(QL_SN_STATUS_OBJECT_SIZE_MISMATCH);
  switch (store_->put(t.name, t.data, &t.reservation)) {
    case ObjectStore::Result::Ok: return statusReply(QL_SN_STATUS_OK);
    case ObjectStore::Result::TooLarge: return statusReply(QL_SN_STATUS_OBJECT_TOO_LARGE);
    case ObjectStore::Result::BadName: return statusReply(QL_SN_STATUS_BAD_OBJECT_NAME);
    default: return statusReply(QL_SN_STATUS_STORAGE_ERROR);
  }
}

void Session::handleReadChunk(const uint8_t *p, size_t m) {
  const auto handle = protocol::decodeObjectHandle(p, m);
  if (!handle) return statusReply(QL_SN_STATUS_MALFORMED);
  auto it = transfers_.find(*handle);
  // A handle opened for writing is answered like an unknown one.
  if (it == transfers_.end() || it->second.write) return statusReply(QL_SN_STATUS_BAD_OBJECT_HANDLE);
  Transfer &t = it->second;
  // The min() keeps the unsigned difference from wrapping should the position lie past the size.
  const uint64_t left = t.reader.size() - std::min(t.pos, t.reader.size());
  // An object of 10000 bytes with chunk 4096 is sent as 4096, 4096 and 1808 bytes; a further
  // request gets an empty chunk.
  const auto want = static_cast<size_t>(std::min<uint64_t>(left, t.chunk));
  // Grown to the full size on first need and then reused by later reads. want cannot exceed it,
  // since handleTransferStart() caps t.chunk at kMaxReadChunk.
  if (chunk_.size() < want) chunk_.resize(kMaxReadChunk);
  const size_t c = t.reader.read(t.pos, chunk_.data(), want);
  // A file that shrank or failed under the read: the device says so rather
  // than end the object early.
  if (c != want) return statusReply(QL_SN_STATUS_STORAGE_ERROR);
  protocol::encodeChunkReply(writer_, requestId_, *handle, chunk_.data(), static_cast<uint16_t>(c));
  // The position advances even if a fault drops the reply, so a repeated request gets the
  // following chunk and not the lost one.
  t.pos += c;
  finishReply();
}

void Session::handleWriteChunk(const uint8_t *p, size_t m) {
  const auto chunk = protocol::decodeWriteChunk(p, m);
  if (!chunk) return statusReply(QL_SN_STATUS_MALFORMED);
  auto it = transfers_.find(chunk->objectHandle);
  if (it == transfers_.end() || !it->second.write) return statusReply(QL_SN_STATUS_BAD_OBJECT_HANDLE);
  Transfer &t = it->second;
  // Checked after the handle, so a truncated chunk for an unknown handle is reported as a bad
  // handle.
  if (!chunk->complete) return statusReply(QL_SN_STATUS_MALFORMED);
  const uint16_t c = chunk->size;
  if (c > profile_->chunkLimit) return statusReply(QL_SN_STATUS_BAD_VALUE);
  // A chunk that would pass the declared size is refused whole. The transfer stays open with the
  // bytes it already has.
  if (t.data.size() + c > t.declared) return statusReply(QL_SN_STATUS_OBJECT_SIZE_MISMATCH);
  // The bytes grow towards the declared size, never beyond it: doubling
  // would hold up to twice the room the write reserved.
  if (t.data.size() + c > t.data.capacity())
    t.data.reserve(static_cast<size_t>(std::min<uint64_t>(t.declared, std::max<uint64_t>(2 * t.data.capacity(), t.data.size() + c))));
  // The room was reserved above, so the insert does not reallocate. For 10000 declared bytes in
  // chunks of 4096 the reserved room goes 4096, 8192, 10000.
  t.data.insert(t.data.end(), chunk->data, chunk->data + c);
  statusReply(QL_SN_STATUS_OK);
}

}  // namespace qlsn::devsim
