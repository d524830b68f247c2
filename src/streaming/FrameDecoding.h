// Decoding of stream frames into a frame buffer.
//
// Everything that depends on the data types of the frame layout is decided
// once, when a buffer is taken for filling: the elements are cut into runs
// that one decoder stores together, each with a decoder chosen for its
// (wire type, frame type, encoding) and precomputed source offsets and
// destination addresses in that buffer. Storing frames is then a loop over
// the runs with one indirect call per run and run of frames, and no branch
// per value:
//
//  - interleaved layout: neighbouring elements of the same wire type, frame
//    type and encoding form one run (their wire values and their stored
//    values both lie side by side), decoded frame by frame with an inner
//    loop over the run's elements that the compiler vectorises; a layout of
//    one type is then a single run;
//  - per-element layout: neighbouring elements of the same kind with 16- or
//    32-bit wire values form a run, stored through a transpose in registers
//    (square tiles of frames by elements); any other element is its own run,
//    decoded as a column into its contiguous block (vectorised too, its
//    loads strided);
//  - a layout whose stored frames are byte for byte the frames on the wire
//    is stored with a single copy per run of frames.
//
// The per-element runs and the 16-bit packed runs have variants compiled for
// wider vector units (x86-64-v3 and -v4), taken when the CPU runs them; they
// store the same values (FrameDecoding.cpp tells why, and how they are
// chosen).
//
// 16-bit packed values (encoding 2) extend per element along the frames: the
// step from the previous value is the difference of the low halves taken as
// a signed 16-bit number, so each frame adds one step per element, and the
// elements of a run extend side by side in vector lanes.
//
// The plan is a snapshot taken together with the buffer it fills, so a packet
// is always decoded with sizes that match that buffer's storage, even if the
// configuration was changed (while no stream runs) after the buffer was taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streaming/DecodeRun.h"
#include "values/ValueTypes.h"

namespace qlsn {

struct StreamElement;
struct DataBufferStruct;

struct DecodePlan {
  // False when the layout does not describe the buffer's storage; nothing
  // may then be stored into it.
  bool valid = false;
  // Every stored frame equals its wire frame, in one block.
  bool copyFrames = false;
  const DataBufferStruct *target = nullptr;  // the buffer the plan fills
  uint8_t *frameBase = nullptr;              // block 0 of that buffer
  uint32_t fullFrameSize = 0;
  uint32_t packedFrameSize = 0;
  uint32_t frameSize = 0;
  uint32_t capacity = 0;  // frames the buffer holds
  std::vector<DecodeRun> runs;
  // Per element, in element order.
  std::vector<float> scale32;
  std::vector<double> scale64;
  std::vector<RawValue> lastValue;
  std::vector<uint32_t> channelIndex;
  std::vector<uint32_t> sourceIndex;
  std::vector<uint8_t *> blocks;
};

// The instruction sets the decoders are compiled for, narrowest first: the
// build's own, and on x86-64 also x86-64-v3 (AVX2) and x86-64-v4 (AVX-512).
enum class DecoderIsa : uint8_t { Baseline, X86_64_V3, X86_64_V4 };

// The widest set this build has decoders for and this CPU runs, detected once.
DecoderIsa widestDecoderIsa();

// The set the plans built from now on use: the widest, unless changed with
// useDecoderIsa.
DecoderIsa decoderIsa();

// Makes the plans built from now on use the decoders of `isa`, so that tests
// and measurements can run each of them; false, and nothing changed, when
// this build or this CPU has no such decoders. Plans already built keep
// theirs.
bool useDecoderIsa(DecoderIsa isa);

// "baseline", "x86_64_v3" or "x86_64_v4".
const char *decoderIsaName(DecoderIsa isa);

// Rebuilds `plan` for filling `buffer` with `framesPerBuffer` frames of the
// given layout. The running 16-bit extension bases of the previous plan are
// written back to the elements they belong to first, so they carry over from
// one buffer to the next. Allocates only when the layout has grown.
void buildDecodePlan(DecodePlan &plan, std::vector<StreamElement> &elements, bool interleaved,
                     uint32_t fullFrameSize, uint32_t packedFrameSize, uint32_t frameSize, uint32_t framesPerBuffer,
                     DataBufferStruct &buffer);

// Stores one full frame (its payload at `src`) as frame `index` of the buffer.
void storeFullFrame(DecodePlan &plan, const uint8_t *src, uint32_t index);

// Stores `count` packed frames (the first at `src`) as frames `first`,
// first + 1, ... of the buffer.
void storePackedFrames(DecodePlan &plan, const uint8_t *src, uint32_t first, uint32_t count);

}  // namespace qlsn
