// Helpers for the stream reception and frame buffer tests (and the streaming
// benchmark): a Device whose stream is laid out and given buffers the way a
// prepare does it, without a device to ask, and builders for stream packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "api/Device.h"
#include "protocol/Frame.h"
#include "protocol/Handshake.h"
#include "protocol/PacketTypes.h"
#include "properties/ValueTypes.h"

namespace qlsn::streamtest {

using Bytes = std::vector<uint8_t>;
using protocol::StreamPacket;

struct ElementSetup {
  uint32_t channel = 0;
  uint32_t source = 0;
  int32_t wireType = QL_SN_DTYPE_INT32;
  int32_t frameType = QL_SN_DTYPE_INT32;
  uint32_t encoding = 0;
  float scale32 = 1.0f;
  double scale64 = 1.0;
};

struct StreamSetup {
  std::vector<ElementSetup> elements;  // in frame element order
  bool interleaved = true;
  uint32_t framesPerPacket = 10;
  uint32_t framesPerBuffer = 0;  // 0: framesPerPacket
  uint32_t bufferCount = 3;
  uint32_t bufferWaitTimeoutUs = 0;
  bool newNumbering = true;
};

// A Device without a connection. It is marked closed before it goes, so its
// destruction does not try to switch streaming off over a transport.
inline std::shared_ptr<Device> makeDevice() {
  return std::shared_ptr<Device>(new Device, [](Device *d) {
    {
      std::lock_guard<std::mutex> guard(d->mutex);
      d->isOpen = false;
    }
    delete d;
  });
}

// Lays the stream out as prepareStreaming does (sizes, offsets, strides,
// flags), creates the buffer pool with allocateBuffer and marks the device
// open, so that the handlers and the buffer operations can run on it.
inline void setUpStream(Device &d, const StreamSetup &setup) {
  std::lock_guard<std::mutex> guard(d.mutex);
  d.setProtocolVersion(setup.newNumbering ? std::vector<int32_t>{1, 2, 0, 0} : std::vector<int32_t>{1, 1, 9, 9});
  StreamState &s = d.stream;
  s.elements.clear();
  d.frameElements.clear();
  s.interleaved = setup.interleaved;
  s.fullFrameSize = s.packedFrameSize = s.frameSize = 0;
  s.anyPacked = false;
  uint32_t offset = 0;
  for (const ElementSetup &es : setup.elements) {
    StreamElement e;
    e.channelIndex = es.channel;
    e.sourceIndex = es.source;
    e.wireType = static_cast<uint32_t>(es.wireType);
    e.frameType = static_cast<uint32_t>(es.frameType);
    e.encoding = es.encoding;
    e.wireSize = dataTypeSize(es.wireType);
    e.packedSize = es.encoding == 0 ? e.wireSize : 2;
    e.frameTypeSize = dataTypeSize(es.frameType);
    e.scale32 = es.scale32;
    e.scale64 = es.scale64;
    e.offset = setup.interleaved ? offset : 0;
    offset += setup.interleaved ? e.frameTypeSize : 0;
    s.anyPacked = s.anyPacked || es.encoding != 0;
    s.fullFrameSize += e.wireSize;
    s.packedFrameSize += e.packedSize;
    s.frameSize += e.frameTypeSize;
    s.elements.push_back(e);
    d.frameElements.emplace_back(static_cast<uint8_t>(es.channel), static_cast<uint8_t>(es.source));
  }
  for (StreamElement &e : s.elements) e.stride = setup.interleaved ? s.frameSize : e.frameTypeSize;
  s.framesPerPacket = setup.framesPerPacket;
  s.framesPerBuffer = setup.framesPerBuffer ? setup.framesPerBuffer : setup.framesPerPacket;
  s.bufferCount = setup.bufferCount;
  s.bufferWaitTimeout = setup.bufferWaitTimeoutUs;
  s.streamStarted = false;
  s.awaitingFullFrame = true;
  s.lossPending = s.packedDataInvalid = s.overflowReported = false;
  s.framesLeft = 0;
  d.fillBuffer.reset();
  s.freeBuffers.clear();
  s.readyBuffers.clear();
  s.allBuffers.clear();
  s.nextBufferId = 0;
  for (uint32_t i = 0; i < setup.bufferCount; ++i) d.allocateBuffer();
  d.isOpen = true;
  d.streamingEnabled = true;
  d.streamActive = true;
}

// A complete stream frame without CRC: header, payload from byte 4, fill.
inline Bytes streamFrame(uint8_t type, const Bytes &payload, bool withCrc = false) {
  Bytes f(4 + payload.size() + 8, 0);
  f[0] = protocol::kStartByte;
  protocol::putU16(f.data() + 1, static_cast<uint16_t>(1 + payload.size()));
  f[3] = type;
  if (!payload.empty()) std::memcpy(f.data() + 4, payload.data(), payload.size());
  f.resize(qlsn::protocol::finishFrame(f.data(), withCrc));
  return f;
}

// The packet type of a stream packet in the device's numbering class.
inline uint8_t typeOf(const Device &d, StreamPacket packet) {
  return protocol::streamPacketType(packet, d.newNumbering());
}

// Little-endian bytes of values of one type, back to back.
template <typename T>
Bytes values(std::initializer_list<T> list) {
  Bytes out;
  for (T v : list) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
  }
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the receive path on a frame, as the transport's receive callback does.
inline void receive(Device &d, const Bytes &frame) { d.receiveBytes(frame.data(), frame.size()); }

inline void send(Device &d, StreamPacket packet, const Bytes &payload = {}) {
  receive(d, streamFrame(typeOf(d, packet), payload, d.crcEnabled.load()));
}

// Stream start (a full frame without values on devices that have none).
inline void start(Device &d) {
  if (d.newNumbering()) send(d, StreamPacket::Start);
}

inline Bytes counted(uint32_t count, const Bytes &frames) {
  Bytes out(4);
  protocol::putU32(out.data(), count);
  out.insert(out.end(), frames.begin(), frames.end());
  return out;
}

// Takes every queued event off the device.
inline std::vector<QL_SN_Event> takeEvents(Device &d) {
  std::lock_guard<std::mutex> guard(d.mutex);
  std::vector<QL_SN_Event> out(d.events.begin(), d.events.end());
  d.events.clear();
  return out;
}

// The codes of the queued error events and the parameters of buffer-ready
// events, in queue order, as one list of (type, parameter).
inline std::vector<std::pair<uint32_t, int32_t>> eventList(Device &d) {
  std::vector<std::pair<uint32_t, int32_t>> out;
  for (const QL_SN_Event &e : takeEvents(d)) out.emplace_back(e.type, e.parameter);
  return out;
}

inline std::pair<uint32_t, int32_t> errorEvent(uint32_t code) {
  return {QL_SN_EVENT_ERROR, static_cast<int32_t>(code)};
}
inline std::pair<uint32_t, int32_t> readyEvent(uint32_t id) {
  return {QL_SN_EVENT_BUFFER_READY, static_cast<int32_t>(id)};
}

// A value of type T stored at `offset` of block `block` of a buffer.
template <typename T>
T storedAt(const DataBufferStruct &b, std::size_t block, std::size_t offset) {
  T v{};
  std::memcpy(&v, b.storage.at(block).data() + offset, sizeof(T));
  return v;
}

// Element i's value in frame f, by the buffer's layout.
template <typename T>
T stored(const Device &d, const DataBufferStruct &b, std::size_t element, std::size_t frame) {
  const StreamElement &e = d.stream.elements.at(element);
  const std::size_t block = d.stream.interleaved ? 0 : element;
  return storedAt<T>(b, block, e.offset + frame * e.stride);
}

}  // namespace qlsn::streamtest
