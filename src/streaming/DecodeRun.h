// One run of a decode plan (see FrameDecoding.h): the elements that one
// decoder stores together, and the decoder's signature.
//
// Kept apart from FrameDecoding.h, which holds the plan and its containers,
// because it is also included by the sources that compile decoders for wider
// vector units (FrameDecodingX86V3.cpp, FrameDecodingX86V4.cpp): those must
// not instantiate anything that the rest of the library shares, and this
// header holds nothing but plain types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/ValueTypes.h"

namespace qlsn {

struct DecodeRun;

// Stores `frames` frames of a run: the run's first wire value of the first
// frame at `src`, of the next frame `srcStride` bytes further on; the first
// stored value at `dst`, the next frame's `run.dstStride` bytes further on.
using RunDecoder = void (*)(DecodeRun &run, const uint8_t *src, std::size_t srcStride, uint8_t *dst,
                            uint32_t frames);

// Consecutive elements of the layout that one decoder stores.
struct DecodeRun {
  RunDecoder full = nullptr;    // values given in full (full frames; packed frames for encoding 0)
  RunDecoder packed = nullptr;  // values as packed frames carry them
  Converter convert = nullptr;  // used by the type-independent decoders (runs of one element)
  int32_t wireType = 0;
  int32_t frameType = 0;
  uint32_t first = 0;         // index of its first element
  uint32_t count = 0;         // elements
  uint32_t fullOffset = 0;    // of the first value within a full frame's payload
  uint32_t packedOffset = 0;  // of the first value within one packed frame
  uint8_t *base = nullptr;    // where frame 0's first value goes in the buffer being filled
  uint32_t dstStride = 0;     // bytes between two frames' values
  // The run's elements in the plan's per-element arrays (from `first` on).
  const float *scale32 = nullptr;
  const double *scale64 = nullptr;
  RawValue *lastValue = nullptr;  // running base of the 16-bit extension (encoding 2)
  uint8_t *const *blocks = nullptr;  // each element's block (per-element layout)
};

// The decoders compiled once more for a wider instruction set, one namespace
// per set; each gives the decoder of a (frame type, wire type) pair, nullptr
// when the pair has no native rule. They exist where the build defines
// QLSN_WIDE_DECODERS_X86_64 (x86-64 with a compiler that takes the flags)
// and may only be called on a CPU that runs that set (FrameDecoding.cpp
// checks).
//  - fullBlocks: a per-element run of 16- or 32-bit values given in full;
//  - packedRun: an interleaved run of 16-bit packed values.
namespace decode_x86_64_v3 {
RunDecoder fullBlocks(int32_t frameType, int32_t wireType);
RunDecoder packedRun(int32_t frameType, int32_t wireType);
}  // namespace decode_x86_64_v3
namespace decode_x86_64_v4 {
RunDecoder fullBlocks(int32_t frameType, int32_t wireType);
RunDecoder packedRun(int32_t frameType, int32_t wireType);
}  // namespace decode_x86_64_v4

}  // namespace qlsn
