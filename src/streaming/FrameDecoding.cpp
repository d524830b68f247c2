#include "streaming/FrameDecoding.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>

#if QLSN_WIDE_DECODERS_X86_64
#include <cpuid.h>
#endif

#include "protocol/ByteOrder.h"
#include "streaming/DataBuffer.h"
#include "streaming/DecodeKernels.h"
#include "streaming/StreamLayout.h"

namespace qlsn {
namespace {

// The native decoders read wire values with plain loads, which gives the
// wire's little-endian values only on a little-endian host; elsewhere every
// element uses the type-independent decoders built on readRaw.
constexpr bool kNativeLoads = std::endian::native == std::endian::little;

// --- Instruction sets -----------------------------------------------------------
//
// The library is built for the baseline of its architecture (SSE2 on
// x86-64). Two decoders gain much from wider vector units: the per-element
// run (fullBlocks), whose conversions of a transposed tile become single
// instructions, and the 16-bit packed run (packedRun), which there keeps its
// running values in registers from frame to frame. On x86-64 those two are
// compiled twice more, for x86-64-v3 (AVX2) and x86-64-v4 (AVX-512), in
// sources of their own (FrameDecodingX86V3.cpp, FrameDecodingX86V4.cpp).
// Nothing else is: built for AVX2/AVX-512 as a whole, the library copies
// interleaved frames more slowly, and code built for a wider set must never
// run on a CPU without it.
//
// The set is detected once, with cpuid, and chooseDecoders takes the wide
// decoders when a plan is built (once per buffer), so the loops over the
// frames have no branch for it. The widest set the CPU runs is taken:
// AVX-512 is faster still for the packed run and as fast for the per-element
// run. Tests choose each set in turn with useDecoderIsa, so that every
// variant is checked on a CPU that runs it.

// Whether the CPU and the operating system run code built with
// -march=x86-64-v3 / -march=x86-64-v4: every feature those levels let the
// compiler use, and the register state the OS saves (XCR0).
DecoderIsa detectDecoderIsa() {
#if QLSN_WIDE_DECODERS_X86_64
  unsigned a = 0, b = 0, c = 0, d = 0;
  const auto bit = [](unsigned reg, int n) { return (reg >> n & 1u) != 0; };
  if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &a, &b, &c, &d)) return DecoderIsa::Baseline;
  // SSE3, SSSE3, FMA, CMPXCHG16B, SSE4.1, SSE4.2, MOVBE, POPCNT, OSXSAVE, AVX, F16C.
  for (int n : {0, 9, 12, 13, 19, 20, 22, 23, 27, 28, 29})
    if (!bit(c, n)) return DecoderIsa::Baseline;
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 0x6) != 0x6) return DecoderIsa::Baseline;  // SSE and AVX state
  unsigned ext = 0;
  if (!__get_cpuid(0x80000001, &a, &b, &ext, &d) || !bit(ext, 0) || !bit(ext, 5))  // LAHF, LZCNT
    return DecoderIsa::Baseline;
  __cpuid_count(7, 0, a, b, c, d);
  // BMI1, AVX2, BMI2.
  for (int n : {3, 5, 8})
    if (!bit(b, n)) return DecoderIsa::Baseline;
  // AVX512F, AVX512DQ, AVX512CD, AVX512BW, AVX512VL; opmask and ZMM state.
  for (int n : {16, 17, 28, 30, 31})
    if (!bit(b, n)) return DecoderIsa::X86_64_V3;
  if ((xcr0 & 0xE0) != 0xE0) return DecoderIsa::X86_64_V3;
  return DecoderIsa::X86_64_V4;
#else
  return DecoderIsa::Baseline;
#endif
}

// The set plans built from now on use; the widest there is until a test
// chooses another.
std::atomic<DecoderIsa> &chosenDecoderIsa() {
  static std::atomic<DecoderIsa> chosen{widestDecoderIsa()};
  return chosen;
}

// The decoders of one wide set.
struct WideDecoders {
  RunDecoder (*fullBlocks)(int32_t frameType, int32_t wireType) = nullptr;
  RunDecoder (*packedRun)(int32_t frameType, int32_t wireType) = nullptr;
};

WideDecoders wideDecoders(DecoderIsa isa) {
  switch (isa) {
#if QLSN_WIDE_DECODERS_X86_64
    case DecoderIsa::X86_64_V3: return {&decode_x86_64_v3::fullBlocks, &decode_x86_64_v3::packedRun};
    case DecoderIsa::X86_64_V4: return {&decode_x86_64_v4::fullBlocks, &decode_x86_64_v4::packedRun};
#endif
    default: return {};
  }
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
    // The same decoders compiled for a wider set, where there are such.
    const WideDecoders wide = wideDecoders(chosenDecoderIsa().load(std::memory_order_relaxed));
    if (shape == Shape::Blocks && !track && wide.fullBlocks) {
      if (RunDecoder d = wide.fullBlocks(target, source)) full = packed = d;
    }
    if (shape == Shape::Run && track && wide.packedRun) {
      if (RunDecoder d = wide.packedRun(target, source)) packed = d;
    }
  } else if (kNativeLoads && !track && storesWireBytes(target, source) && dataTypeSize(source) == 6) {
    full = packed = &copy48;
  }
  // Only runs of one element reach the type-independent decoders.
  run.full = full ? full : (track ? &fullGeneric<true> : &fullGeneric<false>);
  run.packed = packed ? packed : (track ? &packedGeneric : run.full);
}

}  // namespace

DecoderIsa widestDecoderIsa() {
  static const DecoderIsa widest = detectDecoderIsa();
  return widest;
}

DecoderIsa decoderIsa() { return chosenDecoderIsa().load(std::memory_order_relaxed); }

bool useDecoderIsa(DecoderIsa isa) {
  // Only a build with wide decoders detects a set above the baseline.
  if (isa > widestDecoderIsa()) return false;
  chosenDecoderIsa().store(isa, std::memory_order_relaxed);
  return true;
}

const char *decoderIsaName(DecoderIsa isa) {
  switch (isa) {
    case DecoderIsa::Baseline: return "baseline";
    case DecoderIsa::X86_64_V3: return "x86_64_v3";
    case DecoderIsa::X86_64_V4: return "x86_64_v4";
  }
  return "?";
}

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
