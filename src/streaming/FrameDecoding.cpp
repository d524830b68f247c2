#include "streaming/FrameDecoding.h"

#include <algorithm>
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

// --- Decoders ---------------------------------------------------------------
//
// Native decoders come in two shapes: a column (one element, frames apart in
// the source and the destination) and a run (several elements side by side,
// an inner loop over them inside the loop over the frames). Both are written
// so that the compiler vectorises them: index arithmetic rather than pointer
// bumps, the destination of a column contiguous where it is (per-element
// layout), the run's running values in a local array.

template <typename S, typename D, bool Track>
void fullColumn(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const float factor32 = run.scale32[0];
  const double factor64 = run.scale64[0];
  const std::size_t dstStride = run.dstStride;
  if (dstStride == sizeof(D)) {
    for (std::size_t k = 0; k < frames; ++k)
      store(dst + k * sizeof(D), convertNative<S, D>(load<S>(src + k * srcStride), factor32, factor64));
  } else {
    for (std::size_t k = 0; k < frames; ++k)
      store(dst + k * dstStride, convertNative<S, D>(load<S>(src + k * srcStride), factor32, factor64));
  }
  // Only the last value of the run is the base for what follows.
  if constexpr (Track) {
    if (frames > 0) run.lastValue[0] = rawOf(load<S>(src + std::size_t{frames - 1} * srcStride));
  }
}

template <typename S, typename D, bool Track>
void fullRun(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const std::size_t n = run.count;
  const float *factor32 = run.scale32;
  const double *factor64 = run.scale64;
  const std::size_t dstStride = run.dstStride;
  for (std::size_t k = 0; k < frames; ++k) {
    const uint8_t *in = src + k * srcStride;
    uint8_t *out = dst + k * dstStride;
    for (std::size_t i = 0; i < n; ++i)
      store(out + i * sizeof(D), convertNative<S, D>(load<S>(in + i * sizeof(S)), factor32[i], factor64[i]));
  }
  if constexpr (Track) {
    if (frames > 0) {
      const uint8_t *in = src + std::size_t{frames - 1} * srcStride;
      for (std::size_t i = 0; i < n; ++i) run.lastValue[i] = rawOf(load<S>(in + i * sizeof(S)));
    }
  }
}

template <typename T, std::size_t N>
struct VectorOf {
  typedef T type __attribute__((vector_size(N * sizeof(T))));
};
// A vector of N values of T, as the compiler's generic vector extension
// (lowered to whatever vector unit the target has).
template <typename T, std::size_t N>
using Vector = typename VectorOf<T, N>::type;

// Elements of a run extended side by side, in chunks of this many.
constexpr std::size_t kExtendChunk = 64;

template <typename S, typename D>
void packedRun(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  using U = std::make_unsigned_t<S>;
  const std::size_t n = run.count;
  const std::size_t dstStride = run.dstStride;
  for (std::size_t c0 = 0; c0 < n; c0 += kExtendChunk) {
    const std::size_t m = std::min(kExtendChunk, n - c0);
    const float *factor32 = run.scale32 + c0;
    const double *factor64 = run.scale64 + c0;
    U last[kExtendChunk];
    for (std::size_t i = 0; i < m; ++i) last[i] = static_cast<U>(run.lastValue[c0 + i]);
    for (std::size_t k = 0; k < frames; ++k) {
      const uint8_t *in = src + k * srcStride + c0 * 2;
      uint8_t *out = dst + k * dstStride + c0 * sizeof(D);
      for (std::size_t i = 0; i < m; ++i) {
        last[i] = extend16<U>(load<uint16_t>(in + i * 2), last[i]);
        store(out + i * sizeof(D), convertNative<S, D>(static_cast<S>(last[i]), factor32[i], factor64[i]));
      }
    }
    for (std::size_t i = 0; i < m; ++i)
      run.lastValue[c0 + i] = withLowBytes(run.lastValue[c0 + i], static_cast<S>(last[i]));
  }
}

// --- Per-element runs ----------------------------------------------------------
//
// In the per-element layout each element's values go to a block of their own
// while the wire holds them frame by frame: storing them is a transpose. A
// run of elements of one kind whose wire values are 16 or 32 bits wide goes
// through it in square tiles of one 16-byte row per frame (8 frames of 8
// values, or 4 of 4): each row is loaded once, the tile is transposed in
// registers, and every element's values are converted and stored as one
// vector. What remains (frames short of a tile, elements short of a row) is
// stored a column at a time.

// Rows r[t] (frame t, one value per element) become columns r[e] (element e,
// one value per frame).
template <typename V>
[[gnu::always_inline]] inline void transposeTile(V (&r)[4]) {
  const V a0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  const V a1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const V a2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  const V a3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(a0, a2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(a0, a2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(a1, a3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(a1, a3, 2, 3, 6, 7);
}

template <typename V>
[[gnu::always_inline]] inline void transposeTile(V (&r)[8]) {
  V a[8], b[8];
  for (int t = 0; t < 8; t += 2) {
    a[t] = __builtin_shufflevector(r[t], r[t + 1], 0, 8, 1, 9, 2, 10, 3, 11);
    a[t + 1] = __builtin_shufflevector(r[t], r[t + 1], 4, 12, 5, 13, 6, 14, 7, 15);
  }
  for (int t = 0; t < 8; t += 4)
    for (int j = 0; j < 2; ++j) {
      b[t + j] = __builtin_shufflevector(a[t + j], a[t + j + 2], 0, 1, 8, 9, 2, 3, 10, 11);
      b[t + j + 2] = __builtin_shufflevector(a[t + j], a[t + j + 2], 4, 5, 12, 13, 6, 7, 14, 15);
    }
  // The last stage's j-th result holds the column of element kElementOf[j]
  // (the butterfly reverses the bits of the position).
  constexpr int kElementOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int j = 0; j < 4; ++j) {
    r[kElementOf[j]] = __builtin_shufflevector(b[j], b[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[kElementOf[j + 4]] = __builtin_shufflevector(b[j], b[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

template <typename S, typename D>
void fullBlocks(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  constexpr std::size_t L = 16 / sizeof(S);
  using Row = Vector<S, L>;
  using Out = Vector<D, L>;
  // Where frame 0 of this call goes, the same in every element's block.
  const std::size_t at = static_cast<std::size_t>(dst - run.blocks[0]);
  const std::size_t n = run.count;
  const auto column = [&](std::size_t i, std::size_t k0) {
    const float factor32 = run.scale32[i];
    const double factor64 = run.scale64[i];
    const uint8_t *in = src + i * sizeof(S);
    uint8_t *out = run.blocks[i] + at;
    for (std::size_t k = k0; k < frames; ++k)
      store(out + k * sizeof(D), convertNative<S, D>(load<S>(in + k * srcStride), factor32, factor64));
  };
  std::size_t i0 = 0;
  for (; i0 + L <= n; i0 += L) {
    std::size_t k0 = 0;
    for (; k0 + L <= frames; k0 += L) {
      Row r[L];
      for (std::size_t t = 0; t < L; ++t) std::memcpy(&r[t], src + (k0 + t) * srcStride + i0 * sizeof(S), sizeof(Row));
      transposeTile(r);
      for (std::size_t e = 0; e < L; ++e) {
        Out v = __builtin_convertvector(r[e], Out);
        if constexpr (std::is_same_v<D, float>) v = v * run.scale32[i0 + e];
        if constexpr (std::is_same_v<D, double>) v = v * run.scale64[i0 + e];
        std::memcpy(run.blocks[i0 + e] + at + k0 * sizeof(D), &v, sizeof v);
      }
    }
    for (std::size_t e = 0; e < L; ++e) column(i0 + e, k0);
  }
  for (; i0 < n; ++i0) column(i0, 0);
}

template <typename S, typename D>
void packedColumn(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const float factor32 = run.scale32[0];
  const double factor64 = run.scale64[0];
  const std::size_t dstStride = run.dstStride;
  S last = static_cast<S>(run.lastValue[0]);
  for (std::size_t k = 0; k < frames; ++k) {
    last = extend16<S>(load<uint16_t>(src + k * srcStride), last);
    store(dst + k * dstStride, convertNative<S, D>(last, factor32, factor64));
  }
  run.lastValue[0] = withLowBytes(run.lastValue[0], last);
}

// A 48-bit value stored as itself: the six wire bytes.
void copy48(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const std::size_t dstStride = run.dstStride;
  for (std::size_t k = 0; k < frames; ++k) std::memcpy(dst + k * dstStride, src + k * srcStride, 6);
}

// Type-independent decoders (one element): readRaw or extendCounter16, then
// the pair's converter (which writes nothing for a pair without a rule).
template <bool Track>
void fullGeneric(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const std::size_t dstStride = run.dstStride;
  RawValue value = run.lastValue[0];
  for (uint32_t i = 0; i < frames; ++i, src += srcStride, dst += dstStride) {
    value = readRaw(src, run.wireType);
    run.convert(dst, value, run.scale32[0], run.scale64[0]);
  }
  if constexpr (Track) run.lastValue[0] = value;
}

void packedGeneric(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  const std::size_t dstStride = run.dstStride;
  RawValue last = run.lastValue[0];
  for (uint32_t i = 0; i < frames; ++i, src += srcStride, dst += dstStride) {
    last = extendCounter16(protocol::getU16(src), last, run.wireType);
    run.convert(dst, last, run.scale32[0], run.scale64[0]);
  }
  run.lastValue[0] = last;
}

// --- Choosing decoders ---------------------------------------------------------

// Calls f with the native C++ type of a data type code; nullptr for the codes
// without one (48-bit types, string, non-types).
template <typename F>
RunDecoder withNativeType(int32_t code, F &&f) {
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

// The native decoder of a (target, source) pair: a column for one element, a
// run for more; nullptr when the pair has no native rule.
// The shape a run is decoded in.
enum class Shape { Column, Run, Blocks };

RunDecoder nativeFull(int32_t target, int32_t source, bool track, Shape shape) {
  return withNativeType(source, [&]<typename S>(std::type_identity<S>) {
    return withNativeType(target, [&]<typename D>(std::type_identity<D>) -> RunDecoder {
      if constexpr (kNativeRule<S, D>) {
        if (shape == Shape::Column) return track ? &fullColumn<S, D, true> : &fullColumn<S, D, false>;
        if constexpr (sizeof(S) == 2 || sizeof(S) == 4) {
          if (shape == Shape::Blocks) return track ? nullptr : &fullBlocks<S, D>;
        }
        if (shape == Shape::Blocks) return nullptr;
        return track ? &fullRun<S, D, true> : &fullRun<S, D, false>;
      } else {
        return nullptr;
      }
    });
  });
}

RunDecoder nativePacked16(int32_t target, int32_t source, Shape shape) {
  return withNativeType(source, [&]<typename S>(std::type_identity<S>) {
    return withNativeType(target, [&]<typename D>(std::type_identity<D>) -> RunDecoder {
      if constexpr (std::is_integral_v<S> && kNativeRule<S, D>) {
        if (shape == Shape::Blocks) return nullptr;
        return shape == Shape::Column ? &packedColumn<S, D> : &packedRun<S, D>;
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

// Whether an element may join a run of the given shape: the pair has native
// decoders of that shape for its encoding, so the run's decoder serves it as
// it serves one element.
bool nativeDecoders(int32_t target, int32_t source, uint32_t encoding, Shape shape) {
  if (!kNativeLoads || !hasConversionRule(target, source)) return false;
  if (!nativeFull(target, source, encoding != 0, shape)) return false;
  return encoding == 0 || nativePacked16(target, source, shape) != nullptr;
}

void chooseDecoders(DecodeRun &run, uint32_t encoding, bool interleaved) {
  const int32_t target = run.frameType;
  const int32_t source = run.wireType;
  const bool track = encoding != 0;
  const Shape shape = run.count == 1 ? Shape::Column : interleaved ? Shape::Run : Shape::Blocks;
  run.convert = converterFor(target, source);
  RunDecoder full = nullptr;
  RunDecoder packed = nullptr;
  if (nativeDecoders(target, source, encoding, shape)) {
    full = nativeFull(target, source, track, shape);
    packed = encoding == 0 ? full : nativePacked16(target, source, shape);
  } else if (kNativeLoads && !track && storesWireBytes(target, source) && dataTypeSize(source) == 6) {
    full = packed = &copy48;
  }
  // Only runs of one element reach the type-independent decoders.
  run.full = full ? full : (track ? &fullGeneric<true> : &fullGeneric<false>);
  run.packed = packed ? packed : (track ? &packedGeneric : run.full);
}

}  // namespace

void buildDecodePlan(DecodePlan &plan, std::vector<StreamElement> &elements, bool interleaved,
                     uint32_t fullFrameSize, uint32_t packedFrameSize, uint32_t frameSize, uint32_t framesPerBuffer,
                     DataBufferStruct &buffer) {
  // The extension bases run on across buffers of the same layout.
  if (plan.valid) {
    for (std::size_t i = 0; i < plan.lastValue.size() && i < elements.size(); ++i) {
      StreamElement &e = elements[i];
      if (e.channelIndex == plan.channelIndex[i] && e.sourceIndex == plan.sourceIndex[i]) e.lastValue = plan.lastValue[i];
    }
  }
  plan.valid = false;
  plan.copyFrames = false;
  plan.target = &buffer;
  plan.frameBase = nullptr;
  plan.runs.clear();
  plan.scale32.clear();
  plan.scale64.clear();
  plan.lastValue.clear();
  plan.channelIndex.clear();
  plan.sourceIndex.clear();
  plan.blocks.clear();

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
    plan.scale32.push_back(e.scale32);
    plan.scale64.push_back(e.scale64);
    plan.lastValue.push_back(e.lastValue);
    plan.channelIndex.push_back(e.channelIndex);
    plan.sourceIndex.push_back(e.sourceIndex);

    // An element whose wire values lie right after the previous element's
    // joins its run when both are of the same kind and, in the interleaved
    // layout, its stored values lie right after the previous ones too.
    DecodeRun *last = plan.runs.empty() ? nullptr : &plan.runs.back();
    const Shape shape = interleaved ? Shape::Run : Shape::Blocks;
    const bool joins = last && last->wireType == wireType && last->frameType == frameType &&
                       elements[i - 1].encoding == e.encoding && nativeDecoders(frameType, wireType, e.encoding, shape) &&
                       last->fullOffset + last->count * e.wireSize == wireSum &&
                       last->packedOffset + last->count * e.packedSize == packedSum &&
                       (!interleaved || last->base + last->count * e.frameTypeSize == buffer.storage[0].data() + e.offset);
    plan.blocks.push_back(buffer.storage[interleaved ? 0 : i].data());
    if (joins) {
      ++last->count;
    } else {
      DecodeRun run;
      run.wireType = wireType;
      run.frameType = frameType;
      run.count = 1;
      run.fullOffset = static_cast<uint32_t>(wireSum);
      run.packedOffset = static_cast<uint32_t>(packedSum);
      run.base = buffer.storage[interleaved ? 0 : i].data() + e.offset;
      run.dstStride = e.stride;
      run.first = static_cast<uint32_t>(i);
      plan.runs.push_back(run);
    }

    copyFrames = copyFrames && e.encoding == 0 && storesWireBytes(frameType, wireType) && e.offset == wireSum;
    wireSum += e.wireSize;
    packedSum += e.packedSize;
    frameSum += e.frameTypeSize;
  }
  if (wireSum != fullFrameSize || packedSum != packedFrameSize || frameSum != frameSize) return;

  // The arrays are complete: the runs may point into them now.
  for (DecodeRun &run : plan.runs) {
    run.scale32 = plan.scale32.data() + run.first;
    run.scale64 = plan.scale64.data() + run.first;
    run.lastValue = plan.lastValue.data() + run.first;
    run.blocks = plan.blocks.data() + run.first;
    chooseDecoders(run, elements[run.first].encoding, interleaved);
  }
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
  for (DecodeRun &run : plan.runs)
    run.full(run, src + run.fullOffset, 0, run.base + std::size_t{index} * run.dstStride, 1);
}

void storePackedFrames(DecodePlan &plan, const uint8_t *src, uint32_t first, uint32_t count) {
  if (count == 0) return;
  if (plan.copyFrames) {
    std::memcpy(plan.frameBase + std::size_t{first} * plan.frameSize, src, std::size_t{count} * plan.frameSize);
    return;
  }
  for (DecodeRun &run : plan.runs)
    run.packed(run, src + run.packedOffset, plan.packedFrameSize, run.base + std::size_t{first} * run.dstStride,
               count);
}

}  // namespace qlsn
