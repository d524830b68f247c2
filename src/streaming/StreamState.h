// Streaming configuration and reception state of one device.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "properties/ValueTypes.h"
#include "streaming/DataBuffer.h"
#include "streaming/FrameDecoding.h"

namespace qlsn {

// One streamed data source: where its values come from in a stream packet
// and where they go in a frame buffer. Prepared fields are fixed at prepare.
struct StreamElement {
  uint32_t channelIndex = 0;
  uint32_t sourceIndex = 0;
  uint32_t wireType = 0;       // data type code in stream packets
  uint32_t encoding = 0;       // 0 full values, 2 low 16 bits in packed frames
  uint32_t frameType = 0;      // data type code stored in buffers
  uint32_t wireSize = 0;
  uint32_t packedSize = 0;     // bytes in a packed-frames packet
  uint32_t frameTypeSize = 0;
  uint32_t offset = 0;         // interleaved: byte offset within a frame
  uint32_t stride = 0;         // bytes between two frames' values
  float scale32 = 1.0f;
  double scale64 = 1.0;
  RawValue lastValue = 0;      // base of the 16-bit extension (encoding 2)
};

using BufferRef = std::shared_ptr<DataBufferStruct>;

struct StreamState {
  std::vector<StreamElement> elements;  // sorted by (channel, source), no duplicates
  uint32_t framesPerPacket = 1;         // device property 0x0023 at prepare
  float packetRate = 0.0f;              // 0x0025 / framesPerPacket
  uint32_t bufferWaitTimeout = 0;       // microseconds
  uint32_t bufferCount = 2;             // library key 0xF001
  bool interleaved = true;              // library key 0xF002
  uint32_t nextBufferId = 0;
  std::vector<BufferRef> allBuffers;    // index = buffer id
  std::deque<BufferRef> freeBuffers;
  std::vector<BufferRef> readyBuffers;  // in hand-over order
  uint32_t fullFrameSize = 0;
  uint32_t packedFrameSize = 0;
  bool streamStarted = false;
  bool awaitingFullFrame = true;
  bool anyPacked = false;
  bool lossPending = false;
  bool packedDataInvalid = false;
  uint32_t frameSize = 0;
  uint32_t framesPerBufferOverride = 0; // library key 0xF003
  uint32_t framesPerBuffer = 0;
  uint32_t framesLeft = 0;
  bool overflowReported = false;
  // How packets are stored into the fill buffer: rebuilt by takeNextBuffer
  // for each buffer it takes (receive path only, under the mutex).
  DecodePlan decodePlan;
};

}  // namespace qlsn
