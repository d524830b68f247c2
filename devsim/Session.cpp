#include "Session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "link/Wire.h"

namespace qlsn::devsim {

namespace wire = qlsn::wire;

namespace {

// Largest frame: a 16-bit length after the 3-byte header.
constexpr size_t kMaxFrame = 3 + 0xFFFF;
// Room for padding and CRC that finishFrame may add past the content.
constexpr size_t kFinishSlack = 8;
// Largest content (header included) a frame may have so that padding and CRC
// still fit the 16-bit length.
constexpr size_t kMaxContent = kMaxFrame - 7;
// Data-object transfers one session may have open at once.
constexpr size_t kMaxTransfers = 4;
// Largest read chunk: keeps a padded chunk reply with CRC within one frame.
constexpr uint32_t kMaxReadChunk = 65520;
// User properties one session keeps at most.
constexpr size_t kMaxUserProperties = 4096;

uint16_t codeOf(uint32_t key) { return static_cast<uint16_t>(key >> 16); }
uint8_t channelOf(uint32_t key) { return static_cast<uint8_t>(key >> 8); }
uint8_t sourceOf(uint32_t key) { return static_cast<uint8_t>(key); }

void putLe(std::vector<uint8_t> &v, uint64_t bits, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) v.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

Session::Clock::duration msDuration(uint32_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

Session::Session(std::shared_ptr<const Profile> profile, std::shared_ptr<ObjectStore> store, std::vector<Fault> faults,
                 Clock::time_point now)
    : profile_(std::move(profile)),
      store_(std::move(store)),
      faults_(std::move(faults)),
      created_(now),
      now_(now),
      rx_(kMaxFrame, 0),
      frame_(kMaxFrame + kFinishSlack, 0),
      framesPerPacket_(profile_->framesPerPacket),
      frameRate_(profile_->frameRate) {
  sources_.resize(profile_->channels.size());
  for (size_t c = 0; c < profile_->channels.size(); ++c) {
    for (const auto &s : profile_->channels[c].sources)
      sources_[c].push_back(SourceState{s.encoding, s.binaryExponent, false});
  }
  for (const auto &p : profile_->properties) props_[p.key] = p;
  for (const auto &f : faults_) {
    if (f.kind == FaultKind::CutAfter) cutAt_ = std::min(cutAt_, f.at);
    if (f.kind == FaultKind::DropHandshake) dropHandshake_ = true;
  }
  if (cutAt_ == 0) cut_ = true;
}

Session::~Session() = default;

// ---- Output ---------------------------------------------------------------

void Session::append(const uint8_t *p, size_t n) {
  if (cut_) return;
  if (stats_.bytesProduced + n >= cutAt_) {
    n = static_cast<size_t>(cutAt_ - stats_.bytesProduced);
    cut_ = true;
  }
  out_.insert(out_.end(), p, p + n);
  stats_.bytesProduced += n;
}

void Session::beginReply(uint8_t type) {
  frame_[0] = wire::kStartByte;
  frame_[3] = type;
  frame_[4] = requestId_;
  frameLen_ = 5;
}

void Session::beginPacket(uint8_t type) {
  frame_[0] = wire::kStartByte;
  frame_[3] = type;
  frameLen_ = 4;
}

void Session::put8(uint8_t v) { frame_[frameLen_++] = v; }
void Session::put16(uint16_t v) {
  wire::putU16(&frame_[frameLen_], v);
  frameLen_ += 2;
}
void Session::put32(uint32_t v) {
  wire::putU32(&frame_[frameLen_], v);
  frameLen_ += 4;
}
void Session::putBytes(const uint8_t *p, size_t n) {
  if (n) std::memcpy(&frame_[frameLen_], p, n);
  frameLen_ += n;
}

void Session::finishReply() {
  if (replyDrop_) return;
  if (replyCorrupt_ && frameLen_ > 5) frame_[5] ^= 0xFF;
  wire::putU16(&frame_[1], static_cast<uint16_t>(frameLen_ - wire::kHeaderSize));
  const size_t total = wire::finishFrame(wire::sharedCrcTable(), frame_.data(), crc_);
  if (replyFlipCrc_) frame_[total - 1] ^= 0x01;
  if (replyDelayMs_ > 0) {
    delayed_.emplace_back(now_ + msDuration(replyDelayMs_), std::vector<uint8_t>(frame_.begin(), frame_.begin() + total));
    return;
  }
  append(frame_.data(), total);
}

void Session::finishPacket() {
  wire::putU16(&frame_[1], static_cast<uint16_t>(frameLen_ - wire::kHeaderSize));
  const size_t total = wire::finishFrame(wire::sharedCrcTable(), frame_.data(), crc_);
  append(frame_.data(), total);
  ++stats_.streamPackets;
}

void Session::statusReply(uint16_t s) {
  beginReply(wire::kStatusReply);
  put16(s);
  finishReply();
}

// ---- Input ----------------------------------------------------------------

void Session::receive(const uint8_t *data, size_t n, Clock::time_point now) {
  now_ = now;
  while (n > 0 && !cut_) {
    if (rxCount_ < wire::kHeaderSize) {
      const size_t take = std::min(wire::kHeaderSize - rxCount_, n);
      std::memcpy(&rx_[rxCount_], data, take);
      rxCount_ += take;
      data += take;
      n -= take;
      if (rxCount_ < wire::kHeaderSize) break;
    }
    const size_t total = wire::kHeaderSize + wire::getU16(&rx_[1]);
    const size_t take = std::min(total - rxCount_, n);
    if (take) std::memcpy(&rx_[rxCount_], data, take);
    rxCount_ += take;
    data += take;
    n -= take;
    if (rxCount_ == total) {
      rxCount_ = 0;
      handleFrame(rx_.data(), total);
    }
  }
}

void Session::handleFrame(const uint8_t *p, size_t n) {
  const auto &table = wire::sharedCrcTable();
  if (p[0] == wire::kHandshakeStartByte) {
    // Handshake frames always carry a CRC.
    if (!wire::lengthOk(n) || !wire::crcOk(table, p, n)) {
      ++stats_.badFrames;
      return;
    }
    if (p[3] == wire::kHandshake) handleHandshake(p, n - 4);
    return;
  }
  if (p[0] != wire::kStartByte || !wire::lengthOk(n) || (crc_ && !wire::crcOk(table, p, n))) {
    ++stats_.badFrames;
    return;
  }
  handleRequest(p, crc_ ? n - 4 : n);
}

void Session::handleHandshake(const uint8_t *p, size_t m) {
  if (m < 16 || wire::getU32(p + 4) != wire::kHandshakeMagic) {
    ++stats_.badFrames;
    return;
  }
  if (dropHandshake_) return;
  const bool wantCrc = wire::getU32(p + 12) != 0;
  uint16_t s = status::kOk;
  bool crc = false;
  switch (profile_->crc) {
    case CrcPolicy::Accept: crc = wantCrc; break;
    case CrcPolicy::Refuse: s = wantCrc ? status::kCrcRefused : status::kOk; break;
    case CrcPolicy::Require:
      s = wantCrc ? status::kOk : status::kCrcRefused;
      crc = wantCrc;
      break;
  }
  ++stats_.handshakes;
  uint8_t reply[16] = {};
  reply[0] = wire::kHandshakeStartByte;
  wire::putU16(reply + 1, 13);
  reply[3] = wire::kHandshakeReply;
  wire::putU32(reply + 4, wire::kHandshakeMagic);
  wire::putU16(reply + 8, s);
  wire::putU32(reply + 12, wire::frameCrc(wire::sharedCrcTable(), reply, 12));
  append(reply, sizeof reply);
  // The agreed mode applies to the frames after the handshake reply.
  crc_ = crc;
}

void Session::handleRequest(const uint8_t *p, size_t m) {
  if (m < 5) {
    ++stats_.badFrames;
    return;
  }
  ++stats_.requests;
  requestId_ = p[4];
  requestOrdinal_ = stats_.requests;
  replyDrop_ = replyCorrupt_ = replyFlipCrc_ = false;
  replyDelayMs_ = 0;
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
    case wire::kGetProperty: handleGetProperty(p, m); break;
    case wire::kSetProperty: handleSetProperty(p, m); break;
    case wire::kSetStreamingMode: handleSetMode(p, m); break;
    case wire::kResetStreaming: handleResetStreaming(); break;
    case wire::kGetValue: handleGetValue(p, m); break;
    case wire::kTransferStart: handleTransferStart(p, m); break;
    case wire::kTransferEnd: handleTransferEnd(p, m); break;
    case wire::kReadChunk: handleReadChunk(p, m); break;
    case wire::kWriteChunk: handleWriteChunk(p, m); break;
    default: statusReply(status::kUnknownRequest); break;
  }
}

// ---- Properties -------------------------------------------------------------

namespace {
void setI32(std::vector<uint8_t> &b, int32_t v) { putLe(b, static_cast<uint32_t>(v), 4); }
}  // namespace

uint16_t Session::getProperty(uint32_t key, Value &v) const {
  const uint16_t code = codeOf(key);
  const auto &channels = profile_->channels;
  auto one = [&](int32_t value) {
    v.type = kInt32;
    setI32(v.bytes, value);
    return status::kOk;
  };
  auto text = [&](const std::string &s) {
    v.type = kString;
    v.strings.push_back(s.substr(0, 63));
    return status::kOk;
  };

  // Per-channel and per-source properties check their indices first.
  if (code == prop::kSourceCount || code == prop::kChannelName) {
    const uint8_t c = channelOf(key);
    if (c >= channels.size()) return status::kBadChannel;
    return code == prop::kSourceCount ? one(static_cast<int32_t>(channels[c].sources.size()))
                                      : text(channels[c].name);
  }
  if (code >= 0x2001 && code <= 0x200C) {
    const uint8_t c = channelOf(key), s = sourceOf(key);
    if (c >= channels.size()) return status::kBadChannel;
    if (s >= channels[c].sources.size()) return status::kBadSource;
    const SourceDef &d = channels[c].sources[s];
    const SourceState &st = sources_[c][s];
    switch (code) {
      case prop::kIdentity3: return one(d.identity[2]);
      case prop::kDataType: return one(d.type);
      case prop::kSourceName: return text(d.name);
      case prop::kEncoding: return one(st.encoding);
      case prop::kStreamed: return one(st.streamed ? 1 : 0);
      case prop::kDecimalExponent: return one(d.decimalExponent);
      case prop::kBinaryExponent: return one(st.binaryExponent);
      case prop::kFlag200A: return one(d.flag200A);
      case prop::kIdentity1: return one(d.identity[0]);
      case prop::kIdentity2: return one(d.identity[1]);
      default: return status::kUnknownProperty;
    }
  }
  if (key == prop::kLegacyArmKey) return one(armed_ ? 1 : 0);
  switch (code) {
    case prop::kVersion:
      v.type = kInt32;
      v.array = true;
      for (int i = 3; i >= 0; --i) setI32(v.bytes, profile_->version[static_cast<size_t>(i)]);
      return status::kOk;
    case prop::kChunkLimit: return one(static_cast<int32_t>(profile_->chunkLimit));
    case prop::kChannelCount: return one(static_cast<int32_t>(channels.size()));
    case prop::kFramesPerPacket: return one(static_cast<int32_t>(framesPerPacket_));
    case prop::kStartIndex: return one(static_cast<int32_t>(startIndex_));
    case prop::kFrameRate: {
      v.type = kFloat64;
      uint64_t bits = 0;
      std::memcpy(&bits, &frameRate_, 8);
      putLe(v.bytes, bits, 8);
      return status::kOk;
    }
    case prop::kStreamLimit: return one(static_cast<int32_t>(streamLimit_));
    case prop::kStreamEndStatus: return one(streamEndStatus_);
    case prop::kStreamingOn: return one(run_.active ? 1 : 0);
    case prop::kStreamingMode: return one(static_cast<int32_t>(storedMode_));
    case prop::kEventTrigger:
    case prop::kFaultControl: return status::kUnknownProperty;
    default: break;
  }
  auto it = props_.find(key);
  if (it == props_.end()) return status::kUnknownProperty;
  v.type = it->second.type;
  v.bytes = it->second.bytes;
  v.strings = it->second.strings;
  return status::kOk;
}

void Session::handleGetProperty(const uint8_t *p, size_t m) {
  if (m < 9) return statusReply(status::kMalformed);
  const uint32_t key = wire::getU32(p + 5);
  Value v;
  const uint16_t s = getProperty(key, v);
  if (s != status::kOk) return statusReply(s);
  const size_t count = v.type == kString ? v.strings.size() : v.bytes.size() / std::max<uint32_t>(1, typeSize(v.type));
  size_t payload = v.bytes.size();
  for (const auto &str : v.strings) payload += str.size() + 1;
  if (12 + payload > kMaxContent || count > 0xFFFF) return statusReply(status::kBadValue);
  const bool array = v.array || count != 1;
  beginReply(array ? wire::kPropertyArrayReply : wire::kPropertyReply);
  put8(static_cast<uint8_t>(v.type));
  put32(key);
  if (array) put16(static_cast<uint16_t>(count));
  putBytes(v.bytes.data(), v.bytes.size());
  for (const auto &str : v.strings) {
    putBytes(reinterpret_cast<const uint8_t *>(str.data()), str.size());
    put8(0);
  }
  finishReply();
}

void Session::handleSetProperty(const uint8_t *p, size_t m) {
  if (m < 10) return statusReply(status::kMalformed);
  const int32_t type = p[5];
  const uint32_t key = wire::getU32(p + 6);
  const uint8_t *value = p + 10;
  const size_t avail = m - 10;
  std::string textValue;
  size_t size = 0;
  if (type == kString) {
    const void *nul = std::memchr(value, 0, avail);
    if (!nul) return statusReply(status::kMalformed);
    textValue.assign(reinterpret_cast<const char *>(value), static_cast<const uint8_t *>(nul) - value);
    if (textValue.size() > 63) return statusReply(status::kBadValue);
  } else {
    size = typeSize(type);
    if (size == 0) return statusReply(status::kWrongType);
    if (avail < size) return statusReply(status::kMalformed);
  }
  const uint16_t s = setProperty(key, type, value, size, textValue);
  statusReply(s);
  // A device event goes out after the reply that acknowledges its trigger.
  if (s == status::kOk && codeOf(key) == prop::kEventTrigger) {
    const uint16_t eventType = static_cast<uint16_t>(key & 0xFFFF);
    if (eventType == 1 && run_.active) stopStream(false, 0);
    beginPacket(wire::kDeviceEvent);
    put16(eventType);
    put32(wire::getU32(value));
    finishPacket();
  }
}

uint16_t Session::setProperty(uint32_t key, int32_t type, const uint8_t *value, size_t size, const std::string &text) {
  const uint16_t code = codeOf(key);
  const auto &channels = profile_->channels;
  auto wantI32 = [&](int32_t &out) -> uint16_t {
    if (type != kInt32) return status::kWrongType;
    out = static_cast<int32_t>(wire::getU32(value));
    return status::kOk;
  };
  int32_t v = 0;
  uint16_t s = status::kOk;

  if (code == prop::kSourceCount || code == prop::kChannelName) {
    if (channelOf(key) >= channels.size()) return status::kBadChannel;
    return status::kBadValue;
  }
  if (code >= 0x2001 && code <= 0x200C) {
    const uint8_t c = channelOf(key), si = sourceOf(key);
    if (c >= channels.size()) return status::kBadChannel;
    if (si >= channels[c].sources.size()) return status::kBadSource;
    SourceState &st = sources_[c][si];
    const SourceDef &d = channels[c].sources[si];
    switch (code) {
      case prop::kEncoding:
        if ((s = wantI32(v)) != status::kOk) return s;
        if (run_.active) return status::kStreaming;
        if (v != 0 && !(v == 2 && isIntegerType(d.type))) return status::kBadValue;
        st.encoding = v;
        return status::kOk;
      case prop::kStreamed:
        if ((s = wantI32(v)) != status::kOk) return s;
        if (run_.active) return status::kStreaming;
        st.streamed = v != 0;
        return status::kOk;
      case prop::kBinaryExponent:
        if ((s = wantI32(v)) != status::kOk) return s;
        if (v < -63 || v > 63) return status::kBadValue;
        st.binaryExponent = v;
        return status::kOk;
      default: return status::kBadValue;  // read-only description of the source
    }
  }
  if (key == prop::kLegacyArmKey) {
    if ((s = wantI32(v)) != status::kOk) return s;
    if (v != 0 && v != 1) return status::kBadValue;
    armed_ = v == 1;
    return status::kOk;
  }
  switch (code) {
    case prop::kVersion:
    case prop::kChunkLimit:
    case prop::kChannelCount: return status::kBadValue;
    case prop::kFramesPerPacket:
      if ((s = wantI32(v)) != status::kOk) return s;
      if (run_.active) return status::kStreaming;
      if (v < 1 || v > 65535) return status::kBadValue;
      framesPerPacket_ = static_cast<uint32_t>(v);
      return status::kOk;
    case prop::kStartIndex:
      if ((s = wantI32(v)) != status::kOk) return s;
      if (run_.active) return status::kStreaming;
      if (v < 0) return status::kBadValue;
      startIndex_ = static_cast<uint64_t>(v);
      return status::kOk;
    case prop::kFrameRate: {
      if (type != kFloat64) return status::kWrongType;
      if (run_.active) return status::kStreaming;
      double r = 0;
      std::memcpy(&r, value, 8);
      if (!(r >= 0.001 && r <= 1e9)) return status::kBadValue;
      frameRate_ = r;
      return status::kOk;
    }
    case prop::kStreamLimit:
      if ((s = wantI32(v)) != status::kOk) return s;
      if (run_.active) return status::kStreaming;
      if (v < 0) return status::kBadValue;
      streamLimit_ = static_cast<uint64_t>(v);
      return status::kOk;
    case prop::kStreamEndStatus:
      if ((s = wantI32(v)) != status::kOk) return s;
      if (v < 0 || v > 0xFFFF) return status::kBadValue;
      streamEndStatus_ = static_cast<uint16_t>(v);
      return status::kOk;
    case prop::kStreamingOn:
      if ((s = wantI32(v)) != status::kOk) return s;
      if (v == 0) {
        if (run_.active) stopStream(true, 0);
        return status::kOk;
      }
      return startStream(storedMode_ != 0 ? storedMode_ : 1);
    case prop::kStreamingMode:
      if ((s = wantI32(v)) != status::kOk) return s;
      if (run_.active) return status::kStreaming;
      if (v < 0 || v > 3) return status::kBadValue;
      storedMode_ = static_cast<uint32_t>(v);
      return status::kOk;
    case prop::kEventTrigger: return wantI32(v);
    case prop::kFaultControl:
      if (type != kString) return status::kWrongType;
      return armFault(text);
    default: break;
  }

  auto it = props_.find(key);
  if (it == props_.end()) {
    if (code < prop::kUserFirst || code > prop::kUserLast) return status::kUnknownProperty;
    // A host writing ever new user keys must not grow the device without bound.
    if (props_.size() >= profile_->properties.size() + kMaxUserProperties) return status::kBadValue;
    PropertyDef d;
    d.key = key;
    d.type = type;
    it = props_.emplace(key, std::move(d)).first;
  }
  PropertyDef &d = it->second;
  if (d.readOnly) return status::kBadValue;
  // User properties take whatever type is written; the others keep theirs.
  const uint16_t c = code;
  if (d.type != type) {
    if (c < prop::kUserFirst || c > prop::kUserLast) return status::kWrongType;
    d.type = type;
  }
  d.bytes.clear();
  d.strings.clear();
  if (type == kString) d.strings.push_back(text);
  else d.bytes.assign(value, value + size);
  return status::kOk;
}

uint16_t Session::armFault(const std::string &text) {
  auto f = parseFault(text);
  if (!f) return status::kBadValue;
  if (f->relative) {
    f->at += f->kind == FaultKind::CutAfter ? stats_.bytesProduced : requestOrdinal_;
    f->relative = false;
  }
  if (f->kind == FaultKind::CutAfter) {
    // The acknowledgement of this very request still goes out.
    cutAt_ = std::min(cutAt_, std::max<uint64_t>(f->at, stats_.bytesProduced + 64));
  }
  if (f->kind == FaultKind::DropHandshake) dropHandshake_ = true;
  if (faults_.size() < 1024) faults_.push_back(*f);
  return status::kOk;
}

// ---- Streaming ------------------------------------------------------------

uint16_t Session::startStream(uint32_t mode) {
  if (run_.active) return status::kStreaming;
  if (mode < 1 || mode > 3) return status::kBadValue;
  StreamRun r;
  for (size_t c = 0; c < profile_->channels.size(); ++c) {
    for (size_t s = 0; s < profile_->channels[c].sources.size(); ++s) {
      if (!sources_[c][s].streamed) continue;
      const SourceDef &d = profile_->channels[c].sources[s];
      Element e;
      e.def = &d;
      e.type = d.type;
      e.size = typeSize(d.type);
      e.packed16 = sources_[c][s].encoding == 2;
      r.fullSize += e.size;
      r.packedSize += e.packed16 ? 2 : e.size;
      r.elements.push_back(e);
    }
  }
  if (r.elements.empty()) return status::kNoStreamSource;
  if (profile_->legacyArm && !armed_) return status::kBadValue;
  // Every packet must fit one frame.
  if (4 + r.fullSize > kMaxContent ||
      8 + static_cast<uint64_t>(framesPerPacket_) * r.packedSize > kMaxContent)
    return status::kBadValue;
  armed_ = false;
  r.active = true;
  r.mode = mode;
  r.startIndex = startIndex_;
  r.limit = streamLimit_;
  r.rate = frameRate_;
  r.framesPerPacket = framesPerPacket_;
  r.t0 = now_;
  run_ = std::move(r);
  return status::kOk;
}

void Session::emitStreamSignal(uint8_t newType, uint8_t oldType, bool withStatus, uint16_t statusValue) {
  const bool old = profile_->oldNumbering();
  beginPacket(old ? oldType : newType);
  if (withStatus && !old) put16(statusValue);
  finishPacket();
}

void Session::stopStream(bool sendEnd, uint16_t endStatus) {
  if (sendEnd) emitStreamSignal(0x95, 0x93, true, endStatus);
  run_.active = false;
  run_.elements.clear();
}

uint64_t Session::presentIndex() const {
  if (run_.active) return run_.startIndex + run_.sent;
  const double elapsed = std::chrono::duration<double>(now_ - created_).count();
  return static_cast<uint64_t>(std::max(0.0, elapsed * frameRate_));
}

uint64_t Session::owedFrames(Clock::time_point now) const {
  if (!profile_->paced) return UINT64_MAX;
  const double elapsed = std::chrono::duration<double>(now - run_.t0).count();
  // Frame i is due at t0 + i / rate; counting from the clock (not from the
  // previous tick) lets a late wakeup catch up instead of drifting.
  const auto due = static_cast<uint64_t>(std::max(0.0, elapsed * run_.rate)) + 1;
  return due > run_.sent ? due - run_.sent : 0;
}

// Frames the next packet carries: 1 for a full frame, else a packed packet
// cut short only by the stream limit or the segment end.
uint64_t Session::nextPacketFrames() const {
  if (run_.needFull || run_.mode == 2) return 1;
  uint64_t n = run_.framesPerPacket;
  if (run_.limit) n = std::min(n, run_.limit - run_.sent);
  if (run_.mode == 3) n = std::min<uint64_t>(n, profile_->segmentFrames - run_.segmentPos);
  return std::max<uint64_t>(n, 1);
}

void Session::emitFullFrame() {
  beginPacket(profile_->oldNumbering() ? 0x90 : 0x91);
  const uint64_t k = run_.startIndex + run_.sent;
  for (const Element &e : run_.elements) {
    const uint64_t bits = signalBits(e.def->signal, e.type, k);
    for (uint32_t i = 0; i < e.size; ++i) frame_[frameLen_ + i] = static_cast<uint8_t>(bits >> (8 * i));
    frameLen_ += e.size;
  }
  finishPacket();
  run_.sent += 1;
  run_.segmentPos += 1;
  run_.needFull = false;
  stats_.streamFrames += 1;
}

void Session::emitPackedFrames(uint64_t count, bool withCount) {
  const bool old = profile_->oldNumbering();
  beginPacket(withCount ? (old ? 0x92 : 0x93) : (old ? 0x91 : 0x92));
  if (withCount) put32(static_cast<uint32_t>(count));
  uint64_t k = run_.startIndex + run_.sent;
  for (uint64_t f = 0; f < count; ++f, ++k) {
    for (const Element &e : run_.elements) {
      const uint64_t bits = signalBits(e.def->signal, e.type, k);
      const uint32_t size = e.packed16 ? 2 : e.size;
      for (uint32_t i = 0; i < size; ++i) frame_[frameLen_ + i] = static_cast<uint8_t>(bits >> (8 * i));
      frameLen_ += size;
    }
  }
  finishPacket();
  run_.sent += count;
  run_.segmentPos += count;
  stats_.streamFrames += count;
}

void Session::service(Clock::time_point now, size_t budget) {
  now_ = now;
  if (!delayed_.empty()) {
    // Due replies go out in the order of their due times.
    std::stable_sort(delayed_.begin(), delayed_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    size_t i = 0;
    while (i < delayed_.size() && delayed_[i].first <= now) {
      append(delayed_[i].second.data(), delayed_[i].second.size());
      ++i;
    }
    delayed_.erase(delayed_.begin(), delayed_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const bool old = profile_->oldNumbering();
  if (run_.active && !run_.startSent && !cut_) {
    // The stream start precedes the first frame (protocol 1.2.0.0 and above);
    // it goes out after the reply that accepted the streaming mode.
    if (!old) emitStreamSignal(0x90, 0x90, false, 0);
    run_.startSent = true;
  }
  while (run_.active && !cut_ && out_.size() < budget) {
    if (run_.limit && run_.sent >= run_.limit) {
      stopStream(true, streamEndStatus_);
      break;
    }
    if (run_.mode == 3 && run_.segmentPos >= profile_->segmentFrames) {
      if (!old) emitStreamSignal(0x94, 0x94, false, 0);
      run_.segmentPos = 0;
      run_.needFull = true;
      continue;
    }
    const uint64_t n = nextPacketFrames();
    if (owedFrames(now) < n) break;
    if (run_.needFull || run_.mode == 2) {
      emitFullFrame();
      continue;
    }
    bool withCount = true;
    switch (profile_->packedForm) {
      case PackedForm::WithCount: withCount = true; break;
      case PackedForm::WithoutCount: withCount = n != run_.framesPerPacket; break;
      case PackedForm::Alternate:
        run_.toggle = !run_.toggle;
        withCount = run_.toggle || n != run_.framesPerPacket;
        break;
    }
    emitPackedFrames(n, withCount);
  }
}

Session::Clock::time_point Session::nextWakeup(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto &d : delayed_) next = std::min(next, d.first);
  if (run_.active && !cut_) {
    if (!profile_->paced || (run_.limit && run_.sent >= run_.limit) ||
        (run_.mode == 3 && run_.segmentPos >= profile_->segmentFrames) || !run_.startSent)
      return now;
    const uint64_t lastFrame = run_.sent + nextPacketFrames() - 1;  // index of the packet's last frame
    const auto at = run_.t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(lastFrame) / run_.rate));
    next = std::min(next, at);
  }
  return next;
}

void Session::handleSetMode(const uint8_t *p, size_t m) {
  if (m < 6) return statusReply(status::kMalformed);
  const uint8_t mode = p[5];
  if (mode == 0) {
    statusReply(status::kOk);
    if (run_.active) stopStream(true, 0);
    return;
  }
  statusReply(startStream(mode));
}

void Session::handleResetStreaming() {
  if (run_.active) return statusReply(status::kStreaming);
  for (auto &ch : sources_)
    for (auto &s : ch) s.streamed = false;
  statusReply(status::kOk);
}

void Session::handleGetValue(const uint8_t *p, size_t m) {
  if (m < 7) return statusReply(status::kMalformed);
  const uint8_t c = p[5], s = p[6];
  const SourceDef *d = profile_->source(c, s);
  if (c >= profile_->channels.size()) return statusReply(status::kBadChannel);
  if (!d) return statusReply(status::kBadSource);
  const uint64_t bits = signalBits(d->signal, d->type, presentIndex());
  beginReply(wire::kValueReply);
  put8(c);
  put8(s);
  put8(static_cast<uint8_t>(d->type));
  const uint32_t size = typeSize(d->type);
  for (uint32_t i = 0; i < size; ++i) put8(static_cast<uint8_t>(bits >> (8 * i)));
  finishReply();
}

// ---- Data objects ---------------------------------------------------------

void Session::handleTransferStart(const uint8_t *p, size_t m) {
  if (m < 18) return statusReply(status::kMalformed);
  const uint8_t mode = p[5];
  const uint16_t chunk = wire::getU16(p + 6);
  const uint64_t size = wire::getU64(p + 8);
  const size_t nameField = p[16];  // name length + 1, the terminator included
  if (nameField == 0 || 17 + nameField > m || p[17 + nameField - 1] != 0) return statusReply(status::kMalformed);
  const std::string name(reinterpret_cast<const char *>(p + 17), nameField - 1);
  if (name.find('\0') != std::string::npos || !ObjectStore::validName(name))
    return statusReply(status::kBadObjectName);
  if (mode != 1 && mode != 2) return statusReply(status::kBadValue);
  if (transfers_.size() >= kMaxTransfers) return statusReply(status::kNoTransferSlot);

  Transfer t;
  t.write = mode == 2;
  t.name = name;
  t.chunk = chunk == 0 ? 4096 : std::min<uint32_t>(chunk, kMaxReadChunk);
  if (t.write) {
    if (size > store_->maxObjectSize()) return statusReply(status::kObjectTooLarge);
    t.declared = size;
  } else {
    switch (store_->get(name, t.data)) {
      case ObjectStore::Result::Ok: break;
      case ObjectStore::Result::NotFound: return statusReply(status::kNoObject);
      case ObjectStore::Result::BadName: return statusReply(status::kBadObjectName);
      case ObjectStore::Result::TooLarge: return statusReply(status::kObjectTooLarge);
      case ObjectStore::Result::IoError: return statusReply(status::kStorageError);
    }
    t.declared = t.data.size();
  }
  uint8_t handle = 1;
  while (transfers_.count(handle)) ++handle;
  const uint64_t declared = t.declared;
  transfers_.emplace(handle, std::move(t));
  beginReply(wire::kTransferReply);
  put8(handle);
  put32(static_cast<uint32_t>(declared));
  put32(static_cast<uint32_t>(declared >> 32));
  finishReply();
}

void Session::handleTransferEnd(const uint8_t *p, size_t m) {
  if (m < 6) return statusReply(status::kMalformed);
  auto it = transfers_.find(p[5]);
  if (it == transfers_.end()) return statusReply(status::kBadObjectHandle);
  Transfer t = std::move(it->second);
  transfers_.erase(it);
  if (!t.write) return statusReply(status::kOk);
  // A written object replaces the stored one only when it arrived whole.
  if (t.data.size() != t.declared) return statusReply(status::kObjectSizeMismatch);
  switch (store_->put(t.name, t.data)) {
    case ObjectStore::Result::Ok: return statusReply(status::kOk);
    case ObjectStore::Result::TooLarge: return statusReply(status::kObjectTooLarge);
    case ObjectStore::Result::BadName: return statusReply(status::kBadObjectName);
    default: return statusReply(status::kStorageError);
  }
}

void Session::handleReadChunk(const uint8_t *p, size_t m) {
  if (m < 6) return statusReply(status::kMalformed);
  auto it = transfers_.find(p[5]);
  if (it == transfers_.end() || it->second.write) return statusReply(status::kBadObjectHandle);
  Transfer &t = it->second;
  const uint64_t left = t.data.size() - t.pos;
  const auto c = static_cast<uint32_t>(std::min<uint64_t>(left, t.chunk));
  beginReply(wire::kChunkReply);
  put8(p[5]);
  put16(static_cast<uint16_t>(c));
  putBytes(t.data.data() + t.pos, c);
  t.pos += c;
  finishReply();
}

void Session::handleWriteChunk(const uint8_t *p, size_t m) {
  if (m < 8) return statusReply(status::kMalformed);
  auto it = transfers_.find(p[5]);
  if (it == transfers_.end() || !it->second.write) return statusReply(status::kBadObjectHandle);
  Transfer &t = it->second;
  const uint16_t c = wire::getU16(p + 6);
  if (8 + static_cast<size_t>(c) > m) return statusReply(status::kMalformed);
  if (c > profile_->chunkLimit) return statusReply(status::kBadValue);
  if (t.data.size() + c > t.declared) return statusReply(status::kObjectSizeMismatch);
  t.data.insert(t.data.end(), p + 8, p + 8 + c);
  statusReply(status::kOk);
}

}  // namespace qlsn::devsim
