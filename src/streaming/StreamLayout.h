// The frame layout of a stream: which data sources are streamed, in which
// order, and where each one's values come from in a stream packet and go in
// a frame buffer.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "values/ValueTypes.h"

namespace qlsn {

// One streamed data source. Prepared fields are fixed at prepare.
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

// The library's own streaming settings (library keys 0xF001..0xF003); they
// take effect at the next prepare.
struct StreamSettings {
  uint32_t bufferCount = 2;              // 0xF001, 2..255
  bool interleaved = true;               // 0xF002
  uint32_t framesPerBufferOverride = 0;  // 0xF003: 0 = framesPerPacket
};

// What a prepare fixes: the elements with their prepared fields and the sizes
// and packet parameters derived from them.
struct StreamLayout {
  std::vector<StreamElement> elements;  // sorted by (channel, source), no duplicates
  // (channel, source) of each element, at the same index: the frame element index.
  std::vector<std::pair<uint8_t, uint8_t>> frameElements;
  uint32_t framesPerPacket = 1;   // device property 0x0023 at prepare
  float packetRate = 0.0f;        // 0x0025 / framesPerPacket
  uint32_t bufferWaitTimeout = 0;  // microseconds
  uint32_t fullFrameSize = 0;
  uint32_t packedFrameSize = 0;
  uint32_t frameSize = 0;
  uint32_t framesPerBuffer = 0;
  bool anyPacked = false;
};

}  // namespace qlsn
