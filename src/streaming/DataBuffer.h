// One frame buffer. Its leading fields are the public record the application
// reads in place (QL_SN_DataBuffer); the library's own members follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "QuelvorSN.h"

namespace qlsn {

struct DataBufferStruct {
  enum State : uint32_t { Free = 0, Filling = 1, Ready = 2, Acquired = 3 };
  enum Flag : uint32_t {
    FirstFrame = 0x01,
    StreamEnd = 0x02,
    SegmentEnd = 0x04,
    Interleaved = 0x10,
    DataLost = 0x20,
    PackedInvalid = 0x40,
  };

  // Public leading fields, in the order and layout of QL_SN_DataBuffer.
  uint32_t bufferId = 0;
  uint32_t reserved = 0;
  uint32_t numElements = 0;
  uint32_t numFrames = 0;
  uint32_t flags = 0;
  uint8_t **data = nullptr;

  // Library-private members.
  std::vector<std::vector<uint8_t>> storage;  // storage blocks, zero-filled at creation
  std::vector<uint8_t *> blockPointers;       // entry i = start of block i; data points here
  uint32_t state = Free;

  QL_SN_DataBuffer *publicRecord() { return reinterpret_cast<QL_SN_DataBuffer *>(this); }
};

// The application reads the leading fields through QL_SN_DataBuffer, so they
// must sit exactly where the public record has them.
static_assert(std::is_standard_layout_v<DataBufferStruct>, "the public prefix needs a standard layout");
static_assert(offsetof(DataBufferStruct, bufferId) == offsetof(QL_SN_DataBuffer, bufferId));
static_assert(offsetof(DataBufferStruct, reserved) == offsetof(QL_SN_DataBuffer, reserved));
static_assert(offsetof(DataBufferStruct, numElements) == offsetof(QL_SN_DataBuffer, numElements));
static_assert(offsetof(DataBufferStruct, numFrames) == offsetof(QL_SN_DataBuffer, numFrames));
static_assert(offsetof(DataBufferStruct, flags) == offsetof(QL_SN_DataBuffer, flags));
static_assert(offsetof(DataBufferStruct, data) == offsetof(QL_SN_DataBuffer, data));
static_assert(DataBufferStruct::FirstFrame == QL_SN_BUFFER_FIRST_FRAME &&
              DataBufferStruct::StreamEnd == QL_SN_BUFFER_STREAM_END &&
              DataBufferStruct::SegmentEnd == QL_SN_BUFFER_SEGMENT_END &&
              DataBufferStruct::Interleaved == QL_SN_BUFFER_INTERLEAVED &&
              DataBufferStruct::DataLost == QL_SN_BUFFER_DATA_LOST &&
              DataBufferStruct::PackedInvalid == QL_SN_BUFFER_PACKED_INVALID);

}  // namespace qlsn
