// The simulated device's data model: data type sizes, the deterministic
// signal of every data source, and the profile records that describe a whole
// simulated device. Header-only and free of I/O, so that tests recompute every
// streamed or read value from exactly the definitions the simulator uses.
//
// Signals. The value of a data source in frame k (k counts frames from the
// stream's start index, device property 0x0024, usually 0) is:
//
//   constant: offset
//   ramp:     offset + step * (k mod period)                 (a sawtooth)
//   counter:  offset + step * k                               (wraps in the type)
//   sine:     offset + amplitude * sin(2 pi (k mod period) / period)
//
// For integer data types offset, step and amplitude are taken as integers
// (rounded to nearest), the arithmetic is 64-bit two's complement and the
// result is cut to the type's width (sine: the real value rounded to nearest
// first). For FLOAT32 the double result is rounded to float; FLOAT64 keeps it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/DataTypes.h"
#include "protocol/PacketTypes.h"

namespace qlsn::devsim {

using protocol::dataTypeSize;
using protocol::isIntegerType;
using protocol::isSignedType;

// An integer cut to the width of the code: sign-extended for signed codes,
// zero-extended for unsigned ones. This is the value a host reads back.
inline int64_t wrapToType(int64_t v, int32_t code) {
  const uint32_t bits = dataTypeSize(code) * 8;
  if (bits == 0 || bits >= 64) return v;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t u = static_cast<uint64_t>(v) & mask;
  if (isSignedType(code) && (u >> (bits - 1)) != 0) u |= ~mask;
  return static_cast<int64_t>(u);
}

enum class SignalKind { Constant, Ramp, Counter, Sine };

struct Signal {
  SignalKind kind = SignalKind::Constant;
  double offset = 0.0;
  double step = 1.0;
  double amplitude = 0.0;
  uint64_t period = 1000;  // frames; 0 is treated as 1
};

inline const char *signalKindName(SignalKind k) {
  switch (k) {
    case SignalKind::Constant: return "constant";
    case SignalKind::Ramp: return "ramp";
    case SignalKind::Counter: return "counter";
    case SignalKind::Sine: return "sine";
  }
  return "constant";
}

inline double sinePhase(const Signal &s, uint64_t k) {
  const uint64_t period = s.period == 0 ? 1 : s.period;
  return std::sin(2.0 * 3.14159265358979323846 * static_cast<double>(k % period) / static_cast<double>(period));
}

// The signal in frame k for an integer type, already cut to the type.
inline int64_t signalInteger(const Signal &s, int32_t code, uint64_t k) {
  const uint64_t period = s.period == 0 ? 1 : s.period;
  const auto offset = static_cast<uint64_t>(std::llround(s.offset));
  const auto step = static_cast<uint64_t>(std::llround(s.step));
  uint64_t v = 0;
  switch (s.kind) {
    case SignalKind::Constant: v = offset; break;
    case SignalKind::Ramp: v = offset + step * (k % period); break;
    case SignalKind::Counter: v = offset + step * k; break;
    case SignalKind::Sine: v = static_cast<uint64_t>(std::llround(s.offset + s.amplitude * sinePhase(s, k))); break;
  }
  return wrapToType(static_cast<int64_t>(v), code);
}

// The signal in frame k as a real number (float types).
inline double signalReal(const Signal &s, uint64_t k) {
  const uint64_t period = s.period == 0 ? 1 : s.period;
  switch (s.kind) {
    case SignalKind::Constant: return s.offset;
    case SignalKind::Ramp: return s.offset + s.step * static_cast<double>(k % period);
    case SignalKind::Counter: return s.offset + s.step * static_cast<double>(k);
    case SignalKind::Sine: return s.offset + s.amplitude * sinePhase(s, k);
  }
  return s.offset;
}

// The wire bits of frame k's value: the value's little-endian bytes are the
// low dataTypeSize(code) bytes of the result.
inline uint64_t signalBits(const Signal &s, int32_t code, uint64_t k) {
  if (code == QL_SN_DTYPE_FLOAT32) {
    const float f = static_cast<float>(signalReal(s, k));
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof f);
    __builtin_memcpy(&bits, &f, sizeof bits);
    return bits;
  }
  if (code == QL_SN_DTYPE_FLOAT64) {
    const double d = signalReal(s, k);
    uint64_t bits = 0;
    __builtin_memcpy(&bits, &d, sizeof bits);
    return bits;
  }
  return static_cast<uint64_t>(signalInteger(s, code, k));
}

// One data source of a simulated channel. Property codes: identity1 0x200B,
// identity2 0x200C, identity3 0x2001, type 0x2002, decimal exponent 0x2007,
// binary exponent 0x2008, flag 0x200A, stream encoding 0x2004, name 0x2003.
struct SourceDef {
  std::string name;
  int32_t type = QL_SN_DTYPE_INT32;
  std::array<int32_t, 3> identity{0, 0, 0};
  int32_t decimalExponent = 0;
  int32_t binaryExponent = 0;
  int32_t flag200A = 0;
  int32_t encoding = 0;  // 0 full values, 2 low 16 bits in packed frames
  Signal signal;
};

struct ChannelDef {
  std::string name;
  std::vector<SourceDef> sources;
};

// The scale a host derives for a source: 2^binaryExponent * 10^decimalExponent.
inline double sourceScale(const SourceDef &s) {
  return std::pow(2.0, s.binaryExponent) * std::pow(10.0, s.decimalExponent);
}

// A property of the generic typed store. Numeric values are kept as
// little-endian bytes, count * dataTypeSize(type) of them; strings as a list.
struct PropertyDef {
  uint32_t key = 0;
  int32_t type = QL_SN_DTYPE_INT32;
  std::vector<uint8_t> bytes;
  std::vector<std::string> strings;
  bool readOnly = false;
};

enum class CrcPolicy {
  Accept,   // follow the host's request
  Refuse,   // answer a CRC request with 0x7FFD; accept plain frames
  Require,  // answer a request without CRC with 0x7FFD
};

enum class PackedForm {
  WithCount,     // packed frames carry their frame count
  WithoutCount,  // packed frames carry exactly framesPerPacket frames
  Alternate,     // the two forms take turns
};

struct ReplaySource;  // Replay.h

// A whole simulated device.
struct Profile {
  std::string name;
  std::string description;
  std::string serial;
  std::array<int32_t, 4> version{1, 2, 0, 0};  // most significant first
  CrcPolicy crc = CrcPolicy::Accept;
  bool paced = true;         // false: stream as fast as the link takes it
  double frameRate = 1000.0;  // frames per second (device property 0x0025)
  uint32_t framesPerPacket = 50;  // device property 0x0023
  PackedForm packedForm = PackedForm::WithCount;
  uint32_t segmentFrames = 1000;  // frames per segment in streaming mode 3
  uint32_t chunkLimit = 4096;     // largest write chunk (device property 0x0008)
  uint64_t maxObjectSize = 64ull << 20;
  bool legacyArm = false;  // streaming needs key 0x00300001 written with 1 first
  std::vector<ChannelDef> channels;
  std::vector<PropertyDef> properties;
  std::vector<std::pair<std::string, std::string>> objects;  // initial data objects
  std::vector<std::string> faults;                           // fault specs, see Faults.h
  // A replayed recording (Replay.h): streams carry its frames, not signals.
  std::shared_ptr<const ReplaySource> replay;

  // Protocol versions below 1.2.0.0 number their stream packets the old way.
  bool oldNumbering() const {
    return !protocol::usesNewStreamNumbering(std::vector<int32_t>(version.begin(), version.end()));
  }
  const SourceDef *source(uint32_t channel, uint32_t index) const {
    if (channel >= channels.size() || index >= channels[channel].sources.size()) return nullptr;
    return &channels[channel].sources[index];
  }
};

}  // namespace qlsn::devsim
