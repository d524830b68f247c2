// Helpers for the stream reception and frame buffer tests (and the streaming
// benchmark): a Device whose stream is laid out and given buffers the way a
// prepare does it, without a device to ask, and builders for stream packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "device/Device.h"
#include "../DeviceTestAccess.h"
#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"
#include "values/ValueTypes.h"

namespace qlsn::streamtest {

using Bytes = std::vector<uint8_t>;
using protocol::StreamPacket;

// Runs `f` with the device mutex held.
template <class F>
auto under(Device &d, F &&f) {
  DeviceLock lock(Inside::sync(d).mutex);
  return f();
}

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

// A Device without a connection. Its link is detached before it goes, so its
// destruction does not try to switch streaming off over a transport.
inline std::shared_ptr<Device> makeDevice() {
  return std::shared_ptr<Device>(new Device, [](Device *d) {
    under(*d, [&] { Inside::link(*d).detach(); });
    delete d;
  });
}

// The packet rate that gives a buffer wait of `us` microseconds for
// `bufferCount` buffers (an infinite rate: no wait at all).
inline float packetRateFor(uint32_t us, uint32_t bufferCount) {
  if (us == 0) return std::numeric_limits<float>::infinity();
  return static_cast<float>(1e6 * bufferCount / us);
}

// Lays the stream out as a prepare does: a model with the elements' sources,
// the sources selected, the settings, installLayout with the packet
// parameters; then the device counts as open and streaming.
inline void setUpStream(Device &d, const StreamSetup &setup) {
  under(d, [&] {
    Inside::link(d).setProtocolVersion(setup.newNumbering ? std::vector<int32_t>{1, 2, 0, 0}
                                                   : std::vector<int32_t>{1, 1, 9, 9});
    DeviceModel::Channels channels;
    for (const ElementSetup &es : setup.elements) {
      if (channels.size() <= es.channel) channels.resize(es.channel + 1);
      if (channels[es.channel].size() <= es.source) channels[es.channel].resize(es.source + 1);
      DataSourceInfo &info = channels[es.channel][es.source];
      info.dataType = es.wireType;
      info.outputDataType = es.frameType;
      info.streamEncoding = static_cast<int32_t>(es.encoding);
      info.scale32 = es.scale32;
      info.scale64 = es.scale64;
    }
    Inside::model(d).install(std::move(channels));
    StreamConfig &s = Inside::streamConfig(d);
    Inside::streamControl(d).resetState();
    for (const ElementSetup &es : setup.elements) s.selectSource(es.channel, es.source, true);
    s.settings().interleaved = setup.interleaved;
    s.settings().bufferCount = setup.bufferCount;
    s.settings().framesPerBufferOverride = setup.framesPerBuffer;
    if (Inside::streamControl(d).installLayout(
            {setup.framesPerPacket, packetRateFor(setup.bufferWaitTimeoutUs, setup.bufferCount)}) != QL_SN_OK)
      throw std::runtime_error("the stream setup was refused");
    Inside::link(d).markOpen();
    s.modeAccepted(1);
  });
}

// A complete stream frame: header, payload from byte 4, fill, and the CRC
// when asked.
inline Bytes streamFrame(uint8_t type, const Bytes &payload, bool withCrc = false) {
  Bytes f(4 + payload.size() + 8, 0);
  protocol::FrameWriter w(f.data(), f.size());
  w.begin(protocol::kStartByte, type).bytes(payload.data(), payload.size());
  f.resize(w.finish(withCrc));
  return f;
}

// The packet type of a stream packet in the device's numbering class.
inline uint8_t typeOf(Device &d, StreamPacket packet) {
  return protocol::streamPacketType(packet, Inside::link(d).newNumbering());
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
inline void receive(Device &d, const Bytes &frame) { Inside::receivePath(d).receive(frame.data(), frame.size()); }

inline void send(Device &d, StreamPacket packet, const Bytes &payload = {}) {
  receive(d, streamFrame(typeOf(d, packet), payload, Inside::link(d).crcEnabled()));
}

// Stream start (a full frame without values on devices that have none).
inline void start(Device &d) {
  if (Inside::link(d).newNumbering()) send(d, StreamPacket::Start);
}

inline Bytes counted(uint32_t count, const Bytes &frames) {
  Bytes out(4);
  protocol::putU32(out.data(), count);
  out.insert(out.end(), frames.begin(), frames.end());
  return out;
}

// Takes every queued event off the device.
inline std::vector<QL_SN_Event> takeEvents(Device &d) {
  return under(d, [&] {
    std::vector<QL_SN_Event> out = Inside::events(d).queued();
    Inside::events(d).clear();
    return out;
  });
}

// The queued events, in queue order, as one list of (type, parameter).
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

// The pool and reception state, read under the mutex.
inline const DataBufferStruct *fillBuffer(Device &d) {
  return under(d, [&] { return Inside::framePool(d).filling().get(); });
}
inline const DataBufferStruct &bufferOf(Device &d, uint32_t id) {
  return *under(d, [&] { return Inside::framePool(d).buffer(id); });
}
inline StreamReceiver::Reception reception(Device &d) {
  return under(d, [&] { return Inside::streamReceiver(d).reception(); });
}
// The test hands the receive path its bytes on its own thread: it stands in
// for the receive thread.
inline uint32_t framesLeft(Device &d) {
  const AsReceiveThread role;
  return under(d, [&] { return Inside::streamReceiver(d).framesLeft(); });
}
inline StreamLayout layoutOf(Device &d) {
  return under(d, [&] { return Inside::streamConfig(d).layout(); });
}

// A value of type T stored at `offset` of block `block` of a buffer.
template <typename T>
T storedAt(const DataBufferStruct &b, std::size_t block, std::size_t offset) {
  T v{};
  std::memcpy(&v, b.storage.at(block).data() + offset, sizeof(T));
  return v;
}

// Element i's value in frame f, by the stream's layout.
template <typename T>
T stored(Device &d, const DataBufferStruct &b, std::size_t element, std::size_t frame) {
  const auto [e, interleaved] =
      under(d, [&] { return std::pair{Inside::streamConfig(d).layout().elements.at(element), Inside::streamConfig(d).settings().interleaved}; });
  const std::size_t block = interleaved ? 0 : element;
  return storedAt<T>(b, block, e.offset + frame * e.stride);
}

}  // namespace qlsn::streamtest
