#include "Replay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "Profile.h"
#include "protocol/ByteOrder.h"
#include "protocol/Frame.h"

namespace qlsn::devsim {

namespace {

// The largest content (header included) of a stream packet, as the session
// builds them: padding and CRC still fit the 16-bit length.
constexpr uint64_t kMaxPacketContent = protocol::kMaxFrameSize - 7;
// Frames a packet carries when the recording tells nothing better.
constexpr uint32_t kDefaultFramesPerPacket = 50;
// Bytes of rows read from the recording at a time.
constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
// Device properties of the replay that the recording gives: the device's
// name and serial, as the family's devices serve them.
constexpr uint32_t kDeviceNameKey = 0x0001FFFF;
constexpr uint32_t kSerialKey = 0x0002FFFF;

std::string place(const RecordedSource &s) { return std::to_string(s.channel) + ":" + std::to_string(s.source); }

// The type whose values the recording holds for a source of wire type
// `wire`: the same type, or 64 bits for a 48-bit one, as the library
// delivers them unless told otherwise.
bool servable(int32_t wire, int32_t delivery) {
  if (wire == delivery) return true;
  return (wire == QL_SN_DTYPE_INT48 && delivery == QL_SN_DTYPE_INT64) ||
         (wire == QL_SN_DTYPE_UINT48 && delivery == QL_SN_DTYPE_UINT64);
}

// Bytes a recorded value of the delivery type takes in a row.
uint32_t rowSizeOf(int32_t delivery) {
  if (delivery == QL_SN_DTYPE_INT48 || delivery == QL_SN_DTYPE_UINT48) return 8;
  return dataTypeSize(delivery);
}

std::string typeName(int32_t code) {
  static constexpr std::pair<int32_t, const char *> names[] = {
      {QL_SN_DTYPE_INT8, "int8"},       {QL_SN_DTYPE_UINT8, "uint8"},     {QL_SN_DTYPE_INT16, "int16"},
      {QL_SN_DTYPE_UINT16, "uint16"},   {QL_SN_DTYPE_INT32, "int32"},     {QL_SN_DTYPE_UINT32, "uint32"},
      {QL_SN_DTYPE_INT48, "int48"},     {QL_SN_DTYPE_UINT48, "uint48"},   {QL_SN_DTYPE_INT64, "int64"},
      {QL_SN_DTYPE_UINT64, "uint64"},   {QL_SN_DTYPE_FLOAT32, "float32"}, {QL_SN_DTYPE_FLOAT64, "float64"},
      {QL_SN_DTYPE_STRING, "string"},
  };
  for (const auto &[c, n] : names)
    if (c == code) return n;
  return "type " + std::to_string(code);
}

bool parseProtocol(const std::string &text, std::array<int32_t, 4> &v) {
  std::array<int32_t, 4> r{0, 0, 0, 0};
  size_t i = 0, at = 0;
  while (at <= text.size() && i < 4) {
    const size_t dot = std::min(text.find('.', at), text.size());
    const std::string part = text.substr(at, dot - at);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    r[i++] = std::atoi(part.c_str());
    at = dot + 1;
    if (dot == text.size()) break;
  }
  if (i != 4 || at <= text.size()) return false;
  v = r;
  return true;
}

PropertyDef stringProperty(uint32_t key, const std::string &value) {
  PropertyDef d;
  d.key = key;
  d.type = QL_SN_DTYPE_STRING;
  d.readOnly = true;
  d.strings.push_back(value.substr(0, protocol::kMaxTextLength));
  return d;
}

// The difference to a value from the one before it, cut to the width of a
// `size`-byte type and taken as signed: what the host's 16-bit extension
// can bridge when it lies within -32768..32767.
int64_t wrappedStep(uint64_t from, uint64_t to, uint32_t size) {
  const uint64_t d = to - from;
  if (size >= 8) return static_cast<int64_t>(d);
  const uint32_t bits = size * 8;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t u = d & mask;
  if ((u >> (bits - 1)) != 0) u |= ~mask;
  return static_cast<int64_t>(u);
}

// A little-endian value of `size` bytes.
uint64_t lowBytes(const uint8_t *p, uint32_t size) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

bool parseReplaySpeed(const std::string &text, ReplaySettings &settings) {
  if (text == "max") {
    settings.paced = false;
    settings.speed = 1.0;
    return true;
  }
  if (text.empty() || text.size() > 32) return false;
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != 0 || !std::isfinite(v) || v < 0.001 || v > 1e6) return false;
  settings.paced = true;
  settings.speed = v;
  return true;
}

bool buildReplayProfile(RecordingInfo info, const ReplaySettings &settings, Profile &p, std::string &err) {
  const std::string of = info.path + ": ";
  if (!info.data) {
    err = of + "the recording holds no frames to read";
    return false;
  }
  if (info.sources.empty()) {
    err = of + "the recording holds no data sources";
    return false;
  }
  std::set<std::pair<uint32_t, uint32_t>> seen;
  uint32_t channels = 0;
  uint64_t wireFrame = 0;
  for (const auto &s : info.sources) {
    const std::string at = of + "source " + place(s);
    // Index 255 stands for "none" in a property key.
    if (s.channel > 254 || s.source > 254) {
      err = at + ": a channel or source index above 254 cannot be served";
      return false;
    }
    if (!seen.emplace(s.channel, s.source).second) {
      err = at + " is recorded twice";
      return false;
    }
    if (dataTypeSize(s.type) == 0) {
      err = at + ": " + typeName(s.type) + " is no data type a stream carries";
      return false;
    }
    if (!servable(s.type, s.delivery)) {
      err = at + " was recorded as " + typeName(s.delivery) + ", converted from the device's " + typeName(s.type) +
            ": a replay serves the device's own values (record without --type)";
      return false;
    }
    if (s.size != rowSizeOf(s.delivery) || s.offset > info.rowSize || s.size > info.rowSize - s.offset) {
      err = at + ": its values do not lie within the recorded frames";
      return false;
    }
    if (s.encoding != 0 && !(s.encoding == 2 && isIntegerType(s.type))) {
      err = at + ": stream encoding " + std::to_string(s.encoding) + " cannot be served";
      return false;
    }
    if (s.binaryExponent < -63 || s.binaryExponent > 63 || s.decimalExponent < -300 || s.decimalExponent > 300) {
      err = at + ": its exponents lie outside what a device serves";
      return false;
    }
    channels = std::max(channels, s.channel + 1);
    wireFrame += dataTypeSize(s.type);
  }
  // Frames in the order the recording holds them: channel, then source.
  for (size_t i = 1; i < info.sources.size(); ++i) {
    const auto &a = info.sources[i - 1], &b = info.sources[i];
    if (std::make_pair(a.channel, a.source) > std::make_pair(b.channel, b.source)) {
      err = of + "source " + place(b) + " is out of frame order";
      return false;
    }
  }
  if (4 + wireFrame > kMaxPacketContent) {
    err = of + "a frame of " + std::to_string(wireFrame) + " bytes does not fit a stream packet";
    return false;
  }
  std::optional<double> rate = info.frameRate;
  if (rate && !(*rate > 0.0 && *rate <= 1e9)) {
    err = of + "its frame rate is not a rate a device serves";
    return false;
  }
  if (!rate && settings.paced) {
    err = of + "the recording names no frame rate, so it cannot be paced (replay it at speed max)";
    return false;
  }
  std::array<int32_t, 4> version{1, 2, 0, 0};
  if (!info.protocol.empty() && !parseProtocol(info.protocol, version)) {
    err = of + "protocol version '" + info.protocol + "' is not a.b.c.d";
    return false;
  }
  uint64_t fpp = info.framesPerPacket.value_or(info.largestBuffer ? info.largestBuffer : kDefaultFramesPerPacket);
  fpp = std::clamp<uint64_t>(fpp, 1, 65535);
  fpp = std::min<uint64_t>(fpp, (kMaxPacketContent - 8) / std::max<uint64_t>(1, wireFrame));

  Profile r;
  r.name = "replay";
  r.description = info.description.empty() ? "replay of " + info.path : info.description;
  r.serial = info.serial;
  r.version = version;
  r.crc = CrcPolicy::Accept;
  r.paced = settings.paced;
  r.frameRate = rate.value_or(1000.0);
  r.framesPerPacket = static_cast<uint32_t>(fpp);
  // Packets are cut short at gaps and at the end: they carry their count.
  r.packedForm = PackedForm::WithCount;
  r.legacyArm = r.oldNumbering();
  if (!info.description.empty()) r.properties.push_back(stringProperty(kDeviceNameKey, info.description));
  if (!info.serial.empty()) r.properties.push_back(stringProperty(kSerialKey, info.serial));

  auto source = std::make_shared<ReplaySource>();
  source->settings = settings;
  source->recorded.resize(channels);
  r.channels.resize(channels);
  for (uint32_t c = 0; c < channels; ++c) r.channels[c].name = "";
  for (size_t i = 0; i < info.sources.size(); ++i) {
    const auto &s = info.sources[i];
    auto &channel = r.channels[s.channel];
    if (channel.name.empty()) channel.name = s.channelName;
    auto &index = source->recorded[s.channel];
    while (channel.sources.size() <= s.source) {
      SourceDef gap;
      gap.name = kNotRecordedName;
      channel.sources.push_back(gap);
      index.push_back(-1);
    }
    SourceDef &d = channel.sources[s.source];
    d.name = s.sourceName;
    d.type = s.type;
    d.identity = s.identity;
    d.decimalExponent = s.decimalExponent;
    d.binaryExponent = s.binaryExponent;
    d.encoding = s.encoding;
    index[s.source] = static_cast<int32_t>(i);
  }
  for (uint32_t c = 0; c < channels; ++c) {
    if (r.channels[c].sources.empty()) {
      // A channel without a recorded source still needs one to be a channel.
      SourceDef gap;
      gap.name = kNotRecordedName;
      r.channels[c].sources.push_back(gap);
      source->recorded[c].push_back(-1);
    }
  }
  std::sort(info.gaps.begin(), info.gaps.end(),
            [](const RecordedGap &a, const RecordedGap &b) { return a.position < b.position; });
  source->info = std::move(info);
  r.replay = std::move(source);
  p = std::move(r);
  return true;
}

// ---- ReplayStream -----------------------------------------------------------

ReplayStream::ReplayStream(std::shared_ptr<const ReplaySource> source, std::vector<Element> elements, uint64_t first,
                           uint32_t packetFrames)
    : source_(std::move(source)), elements_(std::move(elements)) {
  const RecordingInfo &info = source_->info;
  frames_ = info.frames;
  rowSize_ = std::max<uint32_t>(1, info.rowSize);
  // Every element in its recorded place, nothing else in a row: packets
  // are rows as they are.
  uint32_t expected = 0;
  wholeRows_ = true;
  for (const auto &e : elements_) {
    anyPacked_ = anyPacked_ || e.packed16;
    const auto &s = info.sources[e.recorded];
    wholeRows_ = wholeRows_ && !e.packed16 && s.offset == expected && s.size == e.wireSize;
    expected += e.wireSize;
  }
  wholeRows_ = wholeRows_ && expected == info.rowSize;
  // A block holds a packet's frames at least: packets fit 64 KiB, so a
  // block takes about 1 MiB, at most a few hundred KiB more.
  blockRows_ = std::max<uint64_t>(std::max<uint32_t>(packetFrames, 1), kBlockBytes / rowSize_);
  blockRows_ = std::max<uint64_t>(1, std::min(blockRows_, frames_));
  block_.resize(blockRows_ * rowSize_);
  last_.assign(rowSize_, 0);
  position_ = first;
  const auto &gaps = info.gaps;
  nextGap_ = static_cast<size_t>(
      std::lower_bound(gaps.begin(), gaps.end(), first, [](const RecordedGap &g, uint64_t p) { return g.position < p; }) -
      gaps.begin());
  reader_ = info.data->reader(error_);
  if (!reader_ && error_.empty()) error_ = "the recording cannot be read";
}

bool ReplayStream::ensure(uint64_t count) {
  if (position_ >= blockFirst_ && position_ + count <= blockFirst_ + blockCount_) return true;
  const uint64_t n = std::min<uint64_t>(blockRows_, frames_ - position_);
  if (n < count || !reader_) return false;
  if (!reader_->read(position_, n, block_.data(), error_)) {
    if (error_.empty()) error_ = "the recording cannot be read";
    return false;
  }
  blockFirst_ = position_;
  blockCount_ = n;
  return true;
}

bool ReplayStream::ended() {
  if (!error_.empty()) return true;
  if (position_ < frames_) return false;
  if (!source_->settings.loop || frames_ == 0) return true;
  // Round again: the first frame follows the last one after a full frame;
  // the gaps come again too.
  position_ = 0;
  nextGap_ = 0;
  gapTaken_ = false;
  full_ = true;
  return false;
}

bool ReplayStream::takeGap(int64_t &frames) {
  const auto &gaps = source_->info.gaps;
  while (nextGap_ < gaps.size() && gaps[nextGap_].position < position_) ++nextGap_;
  if (gapTaken_ || nextGap_ >= gaps.size() || gaps[nextGap_].position != position_) return false;
  gapTaken_ = true;
  frames = gaps[nextGap_].frames;
  // Several gaps recorded at one place count as one.
  int64_t total = 0;
  bool known = true;
  for (size_t g = nextGap_; g < gaps.size() && gaps[g].position == position_; ++g) {
    known = known && gaps[g].frames >= 0;
    total += std::max<int64_t>(0, gaps[g].frames);
  }
  frames = known ? total : -1;
  skipped_ += static_cast<uint64_t>(total);
  full_ = true;
  return true;
}

bool ReplayStream::extends(const Element &e, const uint8_t *from, const uint8_t *to) const {
  const auto &s = source_->info.sources[e.recorded];
  const uint64_t a = lowBytes(from + s.offset, e.wireSize);
  const uint64_t b = lowBytes(to + s.offset, e.wireSize);
  const int64_t step = wrappedStep(a, b, e.wireSize);
  return step >= -32768 && step <= 32767;
}

bool ReplayStream::needsFullFrame() {
  if (full_) return true;
  if (!anyPacked_ || !ensure(1)) return false;
  const uint8_t *next = row(position_);
  for (const auto &e : elements_)
    if (e.packed16 && !extends(e, last_.data(), next)) return true;
  return false;
}

uint64_t ReplayStream::packetFrames(uint64_t wanted, bool packed) {
  if (position_ >= frames_) return 0;
  uint64_t n = std::max<uint64_t>(1, std::min(wanted, frames_ - position_));
  const auto &gaps = source_->info.gaps;
  size_t g = nextGap_;
  while (g < gaps.size() && gaps[g].position <= position_) ++g;
  if (g < gaps.size()) n = std::min<uint64_t>(n, gaps[g].position - position_);
  if (!ensure(n)) return 0;
  if (!packed || !anyPacked_) return n;
  // Up to the first frame whose packed values the host could not extend.
  const uint8_t *previous = last_.data();
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t *next = row(position_ + k);
    for (const auto &e : elements_)
      if (e.packed16 && !extends(e, previous, next)) return std::max<uint64_t>(k, 1);
    previous = next;
  }
  return n;
}

void ReplayStream::advance(uint64_t count) {
  std::memcpy(last_.data(), row(position_ + count - 1), rowSize_);
  position_ += count;
  gapTaken_ = false;
  full_ = false;
}

void ReplayStream::writeFull(uint8_t *to) {
  const uint8_t *r = row(position_);
  for (const auto &e : elements_) {
    std::memcpy(to, r + source_->info.sources[e.recorded].offset, e.wireSize);
    to += e.wireSize;
  }
  advance(1);
}

void ReplayStream::writePacked(uint8_t *to, size_t stride, uint64_t count) {
  if (count == 0) return;
  if (wholeRows_ && stride == rowSize_) {
    // The packet's frames are the recorded rows byte for byte.
    std::memcpy(to, row(position_), count * rowSize_);
    advance(count);
    return;
  }
  for (const auto &e : elements_) {
    const uint32_t offset = source_->info.sources[e.recorded].offset;
    const uint32_t size = e.packed16 ? 2 : e.wireSize;
    const uint8_t *from = row(position_) + offset;
    uint8_t *at = to;
    if (size == 4) {
      for (uint64_t f = 0; f < count; ++f, from += rowSize_, at += stride) std::memcpy(at, from, 4);
    } else if (size == 8) {
      for (uint64_t f = 0; f < count; ++f, from += rowSize_, at += stride) std::memcpy(at, from, 8);
    } else {
      for (uint64_t f = 0; f < count; ++f, from += rowSize_, at += stride) std::memcpy(at, from, size);
    }
    to += size;
  }
  advance(count);
}

}  // namespace qlsn::devsim
