#include "streaming/FrameDecoding.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "protocol/ByteOrder.h"
#include "streaming/DataBuffer.h"
#include "streaming/StreamLayout.h"

namespace qlsn {
namespace {

// The native decoders read wire values with plain loads, which gives the
// wire's little-endian values only on a little-endian host; elsewhere every
// element uses the type-independent decoders built on readRaw.
constexpr bool kNativeLoads = std::endian::native == std::endian::little;

template <typename T>
T load(const uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Frame buffers pack values of different sizes next to each other, so a
// destination is generally not aligned for its type.
template <typename T>
void store(uint8_t *p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// The RawValue readRaw gives for the same wire bytes.
template <typename S>
RawValue rawOf(S value) {
  if constexpr (std::is_same_v<S, float>) {
    return std::bit_cast<uint32_t>(value);
  } else if constexpr (std::is_same_v<S, double>) {
    return std::bit_cast<uint64_t>(value);
  } else {
    return static_cast<RawValue>(static_cast<std::make_unsigned_t<S>>(value));
  }
}

// Which (source, target) pairs of native C++ types the native decoders
// convert themselves. These are the conversion rules of convertValue that are
// a plain C++ conversion: integers widened by the source's signedness and cut
// to the target's width, integers up to 32 bits and FLOAT32 to FLOAT32 times
// factor32 (multiplied in float), integers up to 32 bits and both floating
// types to FLOAT64 times factor64. A pair is only used when convertValue has
// a rule for it as well; the rest goes through the converter of the pair.
template <typename S, typename D>
constexpr bool kNativeRule =
    (std::is_integral_v<S> && std::is_integral_v<D>) ||
    (std::is_same_v<D, float> && ((std::is_integral_v<S> && sizeof(S) <= 4) || std::is_same_v<S, float>)) ||
    (std::is_same_v<D, double> && ((std::is_integral_v<S> && sizeof(S) <= 4) || std::is_floating_point_v<S>));

template <typename S, typename D>
D convertNative(S value, float factor32, double factor64) {
  if constexpr (std::is_integral_v<D>) {
    return static_cast<D>(value);
  } else if constexpr (std::is_same_v<D, float>) {
    return static_cast<float>(value) * factor32;
  } else {
    return static_cast<double>(value) * factor64;
  }
}

// extendCounter16 for an integer wire type held in S: the value nearest to
// the previous one whose low 16 bits were received. The difference of the
// low halves taken as a signed 16-bit number is exactly the nearest step
// (-32768..32767); the sum wraps within S, which keeps the bytes the wire
// type has and nothing else, as extendCounter16 does.
template <typename S>
S extend16(uint16_t low16, S previous) {
  using U = std::make_unsigned_t<S>;
  const auto step = static_cast<int16_t>(static_cast<uint16_t>(low16 - static_cast<uint16_t>(previous)));
  return static_cast<S>(static_cast<U>(static_cast<U>(previous) + static_cast<U>(static_cast<int64_t>(step))));
}

// A RawValue whose bytes of S are replaced by `value`; the bytes above them
// carry no meaning and stay as they were, as extendCounter16 leaves them.
template <typename S>
RawValue withLowBytes(RawValue raw, S value) {
  if constexpr (sizeof(S) == 8) {
    return static_cast<RawValue>(value);
  } else {
    constexpr RawValue mask = (RawValue{1} << (8 * sizeof(S))) - 1;
    return (raw & ~mask) | rawOf(value);
  }
}

// --- Column decoders ---------------------------------------------------------

template <typename S, typename D, bool Track>
void fullNative(DecodeStep &step, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const float factor32 = step.scale32;
  const double factor64 = step.scale64;
  const std::size_t dstStride = step.dstStride;
  for (uint32_t i = 0; i < frames; ++i, src += srcStride, dst += dstStride)
    store(dst, convertNative<S, D>(load<S>(src), factor32, factor64));
  // Only the last value of the run is the base for what follows.
  if constexpr (Track) {
    if (frames > 0) step.lastValue = rawOf(load<S>(src - srcStride));
  }
}

template <typename S, typename D>
void packedNative(DecodeStep &step, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const float factor32 = step.scale32;
  const double factor64 = step.scale64;
  const std::size_t dstStride = step.dstStride;
  S last = static_cast<S>(step.lastValue);
  for (uint32_t i = 0; i < frames; ++i, src += srcStride, dst += dstStride) {
    last = extend16<S>(load<uint16_t>(src), last);
    store(dst, convertNative<S, D>(last, factor32, factor64));
  }
  step.lastValue = withLowBytes(step.lastValue, last);
}

// A 48-bit value stored as itself: the six wire bytes.
void copy48(DecodeStep &step, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const std::size_t dstStride = step.dstStride;
  for (uint32_t i = 0; i < frames; ++i, src += srcStride, dst += dstStride) std::memcpy(dst, src, 6);
}

// Type-independent decoders: readRaw or extendCounter16, then the pair's
// converter (which writes nothing for a pair without a rule).
template <bool Track>
void fullGeneric(DecodeStep &step, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const std::size_t dstStride = step.dstStride;
  RawValue value = step.lastValue;
  for (uint32_t i = 0; i < frames; ++i, src += srcStride, dst += dstStride) {
    value = readRaw(src, step.wireType);
    step.convert(dst, value, step.scale32, step.scale64);
  }
  if constexpr (Track) step.lastValue = value;
}

void packedGeneric(DecodeStep &step, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const std::size_t dstStride = step.dstStride;
  RawValue last = step.lastValue;
  for (uint32_t i = 0; i < frames; ++i, src += srcStride, dst += dstStride) {
    last = extendCounter16(protocol::getU16(src), last, step.wireType);
    step.convert(dst, last, step.scale32, step.scale64);
  }
  step.lastValue = last;
}

// --- Choosing decoders ---------------------------------------------------------

// Calls f with the native C++ type of a data type code; nullptr for the codes
// without one (48-bit types, string, non-types).
template <typename F>
ColumnDecoder withNativeType(int32_t code, F &&f) {
  switch (code) {
    case QL_SN_DTYPE_INT8: return f(std::type_identity<int8_t>{});
    case QL_SN_DTYPE_UINT8: return f(std::type_identity<uint8_t>{});
    case QL_SN_DTYPE_INT16: return f(std::type_identity<int16_t>{});
    case QL_SN_DTYPE_UINT16: return f(std::type_identity<uint16_t>{});
    case QL_SN_DTYPE_INT32: return f(std::type_identity<int32_t>{});
    case QL_SN_DTYPE_UINT32: return f(std::type_identity<uint32_t>{});
    case QL_SN_DTYPE_INT64: return f(std::type_identity<int64_t>{});
    case QL_SN_DTYPE_UINT64: return f(std::type_identity<uint64_t>{});
    case QL_SN_DTYPE_FLOAT32: return f(std::type_identity<float>{});
    case QL_SN_DTYPE_FLOAT64: return f(std::type_identity<double>{});
    default: return nullptr;
  }
}

ColumnDecoder nativeFull(int32_t target, int32_t source, bool track) {
  return withNativeType(source, [&]<typename S>(std::type_identity<S>) {
    return withNativeType(target, [&]<typename D>(std::type_identity<D>) -> ColumnDecoder {
      if constexpr (kNativeRule<S, D>) {
        return track ? &fullNative<S, D, true> : &fullNative<S, D, false>;
      } else {
        return nullptr;
      }
    });
  });
}

ColumnDecoder nativePacked16(int32_t target, int32_t source) {
  return withNativeType(source, [&]<typename S>(std::type_identity<S>) {
    return withNativeType(target, [&]<typename D>(std::type_identity<D>) -> ColumnDecoder {
      if constexpr (std::is_integral_v<S> && kNativeRule<S, D>) {
        return &packedNative<S, D>;
      } else {
        return nullptr;
      }
    });
  });
}

bool isIntegerCode(int32_t code) {
  switch (code) {
    case QL_SN_DTYPE_INT8:
    case QL_SN_DTYPE_UINT8:
    case QL_SN_DTYPE_INT16:
    case QL_SN_DTYPE_UINT16:
    case QL_SN_DTYPE_INT32:
    case QL_SN_DTYPE_UINT32:
    case QL_SN_DTYPE_INT48:
    case QL_SN_DTYPE_UINT48:
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
      return true;
    default:
      return false;
  }
}

// An integer stored as its own type: the stored bytes are the wire bytes.
bool storesWireBytes(int32_t target, int32_t source) {
  return target == source && isIntegerCode(source) && hasConversionRule(target, source);
}

void chooseDecoders(DecodeStep &step, uint32_t encoding) {
  const int32_t target = step.frameType;
  const int32_t source = step.wireType;
  const bool track = encoding != 0;
  const bool rule = hasConversionRule(target, source);
  step.convert = converterFor(target, source);

  ColumnDecoder full = nullptr;
  if (kNativeLoads && rule) {
    full = nativeFull(target, source, track);
    if (!full && !track && storesWireBytes(target, source) && dataTypeSize(source) == 6) full = &copy48;
  }
  step.full = full ? full : (track ? &fullGeneric<true> : &fullGeneric<false>);

  if (encoding == 0) {
    step.packed = step.full;
    return;
  }
  ColumnDecoder packed = kNativeLoads && rule ? nativePacked16(target, source) : nullptr;
  step.packed = packed ? packed : &packedGeneric;
}

}  // namespace

void buildDecodePlan(DecodePlan &plan, std::vector<StreamElement> &elements, bool interleaved,
                     uint32_t fullFrameSize, uint32_t packedFrameSize, uint32_t frameSize, uint32_t framesPerBuffer,
                     DataBufferStruct &buffer) {
  // The extension bases run on across buffers of the same layout.
  if (plan.valid) {
    for (std::size_t i = 0; i < plan.steps.size() && i < elements.size(); ++i) {
      const DecodeStep &step = plan.steps[i];
      StreamElement &e = elements[i];
      if (e.channelIndex == step.channelIndex && e.sourceIndex == step.sourceIndex) e.lastValue = step.lastValue;
    }
  }
  plan.valid = false;
  plan.copyFrames = false;
  plan.target = &buffer;
  plan.frameBase = nullptr;
  plan.steps.clear();

  // The plan must describe the buffer's own storage: nothing is ever written
  // past a block, whatever was configured after the buffer was created.
  const std::size_t count = elements.size();
  if (count == 0 || framesPerBuffer == 0 || buffer.numElements != count) return;
  if (buffer.storage.size() != (interleaved ? 1 : count)) return;
  if (interleaved && buffer.storage[0].size() < uint64_t{framesPerBuffer} * frameSize) return;

  uint64_t wireSum = 0;
  uint64_t packedSum = 0;
  uint64_t frameSum = 0;
  bool copyFrames = interleaved && frameSize == fullFrameSize && frameSize == packedFrameSize;
  for (std::size_t i = 0; i < count; ++i) {
    const StreamElement &e = elements[i];
    const int32_t wireType = static_cast<int32_t>(e.wireType);
    const int32_t frameType = static_cast<int32_t>(e.frameType);
    if (e.wireSize != dataTypeSize(wireType) || e.frameTypeSize != dataTypeSize(frameType)) return;
    if (e.encoding == 0 ? e.packedSize != e.wireSize : (e.encoding != 2 || e.packedSize != 2)) return;
    if (interleaved) {
      if (e.stride != frameSize || uint64_t{e.offset} + e.frameTypeSize > frameSize) return;
    } else {
      if (e.stride != e.frameTypeSize || e.offset != 0) return;
      if (buffer.storage[i].size() < uint64_t{framesPerBuffer} * e.frameTypeSize) return;
    }

    DecodeStep step;
    step.wireType = wireType;
    step.frameType = frameType;
    step.fullOffset = static_cast<uint32_t>(wireSum);
    step.packedOffset = static_cast<uint32_t>(packedSum);
    step.base = buffer.storage[interleaved ? 0 : i].data() + e.offset;
    step.dstStride = e.stride;
    step.scale32 = e.scale32;
    step.scale64 = e.scale64;
    step.lastValue = e.lastValue;
    step.channelIndex = e.channelIndex;
    step.sourceIndex = e.sourceIndex;
    chooseDecoders(step, e.encoding);
    plan.steps.push_back(step);

    copyFrames = copyFrames && e.encoding == 0 && storesWireBytes(frameType, wireType) && e.offset == wireSum;
    wireSum += e.wireSize;
    packedSum += e.packedSize;
    frameSum += e.frameTypeSize;
  }
  if (wireSum != fullFrameSize || packedSum != packedFrameSize || frameSum != frameSize) return;

  plan.copyFrames = copyFrames;
  plan.frameBase = buffer.storage[0].data();
  plan.fullFrameSize = fullFrameSize;
  plan.packedFrameSize = packedFrameSize;
  plan.frameSize = frameSize;
  plan.capacity = framesPerBuffer;
  plan.valid = true;
}

void storeFullFrame(DecodePlan &plan, const uint8_t *src, uint32_t index) {
  if (plan.copyFrames) {
    std::memcpy(plan.frameBase + std::size_t{index} * plan.frameSize, src, plan.frameSize);
    return;
  }
  for (DecodeStep &step : plan.steps)
    step.full(step, src + step.fullOffset, 0, step.base + std::size_t{index} * step.dstStride, 1);
}

void storePackedFrames(DecodePlan &plan, const uint8_t *src, uint32_t first, uint32_t count) {
  if (count == 0) return;
  if (plan.copyFrames) {
    std::memcpy(plan.frameBase + std::size_t{first} * plan.frameSize, src, std::size_t{count} * plan.frameSize);
    return;
  }
  for (DecodeStep &step : plan.steps)
    step.packed(step, src + step.packedOffset, plan.packedFrameSize, step.base + std::size_t{first} * step.dstStride,
                count);
}

}  // namespace qlsn
