// The native stream decoders (see FrameDecoding.h), as templates over the
// C++ types of the wire value and the stored value.
//
// Included by every source that compiles decoders: FrameDecoding.cpp for the
// instruction set the library is built for, and FrameDecodingX86V3.cpp /
// FrameDecodingX86V4.cpp once more for wider vector units. Everything here
// lies in an unnamed namespace, so each of those sources has its own copy
// with internal linkage, compiled with its own flags: the linker can never
// take an instantiation made with AVX2 or AVX-512 instructions for one that
// the baseline code calls. For the same reason nothing here may call a
// function of the standard library or of another header that is not inlined
// for certain (an inline function compiled without inlining, as in a Debug
// build, is a weak symbol that every source compiling it offers the linker):
// copies go through memcpy (expanded by the compiler, or the C library's
// function, never a definition of this source's) and bit casts through
// __builtin_bit_cast rather than std::bit_cast. `nm -C` on the wide objects
// shows it: they define no weak symbol, and nothing global but their two
// functions.
//
// The values stored must be the same whichever set the decoders are compiled
// for: integer conversions are exact, integer to floating-point conversions
// round the same way on every vector unit, and the scale factor is one
// multiply with nothing added to it, so no fused multiply-add can form
// (the wide sources are compiled with -ffp-contract=off besides).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "QuelvorSN.h"
#include "streaming/DecodeRun.h"

namespace qlsn {
namespace {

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
    return __builtin_bit_cast(uint32_t, value);
  } else if constexpr (std::is_same_v<S, double>) {
    return __builtin_bit_cast(uint64_t, value);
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
// layout), the run's running values in a local array (or, where the vector
// unit is wide, in registers: packedRun).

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

// The width of the vector registers these decoders are compiled for.
#if defined(__AVX512BW__)
constexpr std::size_t kVectorBytes = 64;
#elif defined(__AVX2__)
constexpr std::size_t kVectorBytes = 32;
#else
constexpr std::size_t kVectorBytes = 16;
#endif

// Elements extended side by side in a local array, in chunks of this many.
constexpr std::size_t kExtendChunk = 64;

// With AVX2 and AVX-512 the elements of a run are extended in vector
// registers instead, kExtendLanes at a time (one register of 32-bit running
// values), which keeps the running values in registers from frame to frame
// rather than storing and reloading them. With SSE2 that is slower (its
// widening of 16-bit values takes several instructions), so there the local
// array serves every element.
constexpr bool kExtendInRegisters = kVectorBytes >= 32;
constexpr std::size_t kExtendLanes = kVectorBytes / 4;

template <typename S, typename D>
void packedRun(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst, uint32_t frames) {
  using U = std::make_unsigned_t<S>;
  const std::size_t n = run.count;
  const std::size_t dstStride = run.dstStride;
  // Groups of kExtendLanes elements, one lane per element: extend16 on whole
  // vectors (the step is the difference of the low halves as a signed 16-bit
  // number, widened to U, and the sum wraps within U). 8-bit values take the
  // array: the difference cannot be taken in U there.
  constexpr std::size_t W = kExtendLanes;
  using Low = Vector<uint16_t, W>;
  using Values = Vector<U, W>;
  using Out = Vector<D, W>;
  using Signed = Vector<std::make_signed_t<U>, W>;
  constexpr int kShift = sizeof(U) >= 2 ? 8 * static_cast<int>(sizeof(U)) - 16 : 0;
  std::size_t c0 = 0;
  for (; kExtendInRegisters && sizeof(U) >= 2 && c0 + W <= n; c0 += W) {
    Values last;
    for (std::size_t i = 0; i < W; ++i) last[i] = static_cast<U>(run.lastValue[c0 + i]);
    Vector<float, W> factor32;
    Vector<double, W> factor64;
    std::memcpy(&factor32, run.scale32 + c0, sizeof factor32);
    std::memcpy(&factor64, run.scale64 + c0, sizeof factor64);
    for (std::size_t k = 0; k < frames; ++k) {
      Low low;
      std::memcpy(&low, src + k * srcStride + c0 * 2, sizeof low);
      // The difference taken in U; its low 16 bits, sign-extended, are the step.
      const Values difference = __builtin_convertvector(low, Values) - last;
      last += (Values)((Signed)(difference << kShift) >> kShift);
      Out v = __builtin_convertvector((Vector<S, W>)last, Out);
      if constexpr (std::is_same_v<D, float>) v *= factor32;
      if constexpr (std::is_same_v<D, double>) v *= factor64;
      std::memcpy(dst + k * dstStride + c0 * sizeof(D), &v, sizeof v);
    }
    for (std::size_t i = 0; i < W; ++i)
      run.lastValue[c0 + i] = withLowBytes(run.lastValue[c0 + i], static_cast<S>(last[i]));
  }
  // The rest side by side in a local array, in chunks of kExtendChunk.
  for (; c0 < n; c0 += kExtendChunk) {
    const std::size_t m = n - c0 < kExtendChunk ? n - c0 : kExtendChunk;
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
  // 16-bit values are widened to 32 bits first (which keeps every value):
  // one vector instruction each way where the unit has wide registers,
  // rather than the compiler's split conversion straight to the target.
  using Mid = std::conditional_t<sizeof(S) == 2, Vector<int32_t, L>, Row>;
  std::size_t i0 = 0;
  for (; i0 + L <= n; i0 += L) {
    // The tile's blocks and factors in locals: the stores through uint8_t
    // pointers could alias the run's arrays, which would have them reloaded
    // for every tile.
    uint8_t *out[L];
    float factor32[L];
    double factor64[L];
    for (std::size_t e = 0; e < L; ++e) {
      out[e] = run.blocks[i0 + e] + at;
      factor32[e] = run.scale32[i0 + e];
      factor64[e] = run.scale64[i0 + e];
    }
    std::size_t k0 = 0;
    for (; k0 + L <= frames; k0 += L) {
      Row r[L];
      for (std::size_t t = 0; t < L; ++t) std::memcpy(&r[t], src + (k0 + t) * srcStride + i0 * sizeof(S), sizeof(Row));
      transposeTile(r);
      for (std::size_t e = 0; e < L; ++e) {
        Out v = __builtin_convertvector(__builtin_convertvector(r[e], Mid), Out);
        if constexpr (std::is_same_v<D, float>) v = v * factor32[e];
        if constexpr (std::is_same_v<D, double>) v = v * factor64[e];
        std::memcpy(out[e] + k0 * sizeof(D), &v, sizeof v);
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


// The per-element run decoder and the 16-bit packed run decoder of a
// (target, source) pair, as the wide sources offer them; nullptr where the
// pair has no such decoder.
inline RunDecoder fullBlocksOf(int32_t target, int32_t source) {
  return withNativeType(source, [&]<typename S>(std::type_identity<S>) {
    return withNativeType(target, [&]<typename D>(std::type_identity<D>) -> RunDecoder {
      if constexpr (kNativeRule<S, D> && (sizeof(S) == 2 || sizeof(S) == 4)) {
        return &fullBlocks<S, D>;
      } else {
        return nullptr;
      }
    });
  });
}

inline RunDecoder packedRunOf(int32_t target, int32_t source) {
  return withNativeType(source, [&]<typename S>(std::type_identity<S>) {
    return withNativeType(target, [&]<typename D>(std::type_identity<D>) -> RunDecoder {
      if constexpr (std::is_integral_v<S> && kNativeRule<S, D>) {
        return &packedRun<S, D>;
      } else {
        return nullptr;
      }
    });
  });
}

}  // namespace
}  // namespace qlsn
