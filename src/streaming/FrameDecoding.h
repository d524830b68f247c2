// Decoding of stream frames into a frame buffer.
//
// Everything that depends on the data types of the frame layout is decided
// once, when a buffer is taken for filling: each element gets a column
// decoder chosen for its (wire type, frame type, encoding) and precomputed
// source offsets and destination addresses in that buffer. Storing frames is
// then a loop over the elements with one indirect call per element and run of
// frames; a layout whose stored frames are byte for byte the frames on the
// wire is stored with a single copy per run.
//
// The plan is a snapshot taken together with the buffer it fills, so a packet
// is always decoded with sizes that match that buffer's storage, even if the
// configuration was changed (while no stream runs) after the buffer was taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "values/ValueTypes.h"

namespace qlsn {

struct StreamElement;
struct DataBufferStruct;

struct DecodeStep;

// Stores `frames` values of one element: the first read at `src`, the next
// `srcStride` bytes further on; the first written at `dst`, the next
// `step.dstStride` bytes further on.
using ColumnDecoder = void (*)(DecodeStep &step, const uint8_t *src, std::size_t srcStride, uint8_t *dst,
                               uint32_t frames);

// One element of the layout as the decoder sees it.
struct DecodeStep {
  ColumnDecoder full = nullptr;    // values given in full (full frames; packed frames for encoding 0)
  ColumnDecoder packed = nullptr;  // values as packed frames carry them
  Converter convert = nullptr;     // used by the type-independent decoders
  int32_t wireType = 0;
  int32_t frameType = 0;
  uint32_t fullOffset = 0;    // of the value within a full frame's payload
  uint32_t packedOffset = 0;  // of the value within one packed frame
  uint8_t *base = nullptr;    // where frame 0's value goes in the buffer being filled
  uint32_t dstStride = 0;
  float scale32 = 1.0f;
  double scale64 = 1.0;
  RawValue lastValue = 0;  // running base of the 16-bit extension (encoding 2)
  uint32_t channelIndex = 0;
  uint32_t sourceIndex = 0;
};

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
  std::vector<DecodeStep> steps;
};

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
