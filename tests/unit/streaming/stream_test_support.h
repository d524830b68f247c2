// Helpers for the stream reception and frame buffer tests: the streaming
// components composed without a Device (StreamRig), a stream laid out and
// given buffers the way a prepare does it without a device to ask, and
// builders for stream packets. The same helpers take a whole Device too, for
// the streaming benchmark and the fuzz targets.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadRole.h"
#include "base/Timeouts.h"
#include "device/Device.h"
#include "../DeviceTestAccess.h"
#include "events/EventQueue.h"
#include "io/Transport.h"
#include "link/LinkState.h"
#include "link/ReceivePath.h"
#include "link/RequestEngine.h"
#include "model/DeviceModel.h"
#include "properties/DeviceProperties.h"
#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"
#include "streaming/FramePool.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamControl.h"
#include "streaming/StreamReceiver.h"
#include "values/ValueTypes.h"

namespace qlsn::streamtest {

using Bytes = std::vector<uint8_t>;
using protocol::StreamPacket;

// The streaming components of one device and what of a device they use, as
// a Device composes them, with a receive path that routes the stream
// packets to the receiver. It has no transport connection: a test lays the
// stream out (setUpStream) and hands the receive path its packets.
struct StreamRig {
  StreamRig() {
    using protocol::Incoming;
    path.route<&StreamReceiver::onStreamStart>(Incoming::StreamStart, receiver);
    path.route<&StreamReceiver::onFullFrame>(Incoming::FullFrame, receiver);
    path.route<&StreamReceiver::onPackedFrames>(Incoming::PackedFrames, receiver);
    path.route<&StreamReceiver::onPackedFramesWithCount>(Incoming::PackedFramesWithCount, receiver);
    path.route<&StreamReceiver::onSegmentEnd>(Incoming::SegmentEnd, receiver);
    path.route<&StreamReceiver::onStreamEndWithStatus>(Incoming::StreamEndWithStatus, receiver);
    path.route<&StreamReceiver::onStreamEnd>(Incoming::StreamEnd, receiver);
  }
  StreamRig(const StreamRig &) = delete;
  StreamRig &operator=(const StreamRig &) = delete;

  // The application's calls, each under the mutex as a Device makes them.
  uint32_t acquireBuffer(uint32_t id, QL_SN_DataBuffer **buffer) {
    DeviceLock lock(sync.mutex);
    return pool.acquireBuffer(id, buffer);
  }
  uint32_t releaseBuffer(uint32_t id) {
    DeviceLock lock(sync.mutex);
    return pool.releaseBuffer(id);
  }
  uint32_t getBufferInfo(uint32_t id, uint32_t *reserved, uint32_t *numElements, uint32_t *numFrames,
                         uint32_t *flags) {
    DeviceLock lock(sync.mutex);
    return pool.getBufferInfo(id, reserved, numElements, numFrames, flags);
  }
  uint32_t copyBuffer(uint32_t id, uint32_t element, void *destination, uint32_t size) {
    DeviceLock lock(sync.mutex);
    return pool.copyBuffer(id, element, destination, size);
  }
  uint32_t waitForEvent(QL_SN_Event *event, uint32_t timeoutMs) {
    DeviceLock lock(sync.mutex);
    return events.wait(event, timeoutMs);
  }

  DeviceSync sync;
  Timeouts timeouts;
  LinkState link{sync, linkedTransport()};
  EventQueue events{sync, link};
  RequestEngine requests{sync, link, events, timeouts};
  DeviceProperties properties{sync, requests, events};
  DeviceModel model;
  StreamConfig config{model};
  FramePool pool{sync, link, events, config};
  StreamReceiver receiver{sync, link, events, config, pool};
  StreamControl control{sync, link, requests, properties, config, pool, timeouts};
  ReceivePath path{link, events};
};

inline std::shared_ptr<StreamRig> makeRig() { return std::make_shared<StreamRig>(); }

// The components the helpers below work on: a rig's, or a Device's.
struct StreamParts {
  StreamParts(StreamRig &r)
      : sync(r.sync), link(r.link), events(r.events), model(r.model), config(r.config), pool(r.pool),
        receiver(r.receiver), control(r.control), path(r.path) {}
  // The benchmark and the fuzz targets run whole Devices, with the routes
  // and hooks of a real one, laid out without a transport to prepare over.
  StreamParts(Device &d)
      : sync(Inside::sync(d)), link(Inside::link(d)), events(Inside::events(d)), model(Inside::model(d)),
        config(Inside::streamConfig(d)), pool(Inside::framePool(d)), receiver(Inside::streamReceiver(d)),
        control(Inside::streamControl(d)), path(Inside::receivePath(d)) {}

  DeviceSync &sync;
  LinkState &link;
  EventQueue &events;
  DeviceModel &model;
  StreamConfig &config;
  FramePool &pool;
  StreamReceiver &receiver;
  StreamControl &control;
  ReceivePath &path;
};

// Runs `f` with the device mutex held.
template <class F>
auto under(StreamParts p, F &&f) {
  DeviceLock lock(p.sync.mutex);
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
    StreamParts p(*d);
    under(p, [&] { p.link.detach(); });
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
inline void setUpStream(StreamParts p, const StreamSetup &setup) {
  under(p, [&] {
    p.link.setProtocolVersion(setup.newNumbering ? std::vector<int32_t>{1, 2, 0, 0}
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
    p.model.install(std::move(channels));
    StreamConfig &s = p.config;
    p.control.resetState();
    for (const ElementSetup &es : setup.elements) s.selectSource(es.channel, es.source, true);
    s.settings().interleaved = setup.interleaved;
    s.settings().bufferCount = setup.bufferCount;
    s.settings().framesPerBufferOverride = setup.framesPerBuffer;
    if (p.control.installLayout(
            {setup.framesPerPacket, packetRateFor(setup.bufferWaitTimeoutUs, setup.bufferCount)}) != QL_SN_OK)
      throw std::runtime_error("the stream setup was refused");
    p.link.markOpen();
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
inline uint8_t typeOf(StreamParts p, StreamPacket packet) {
  return protocol::streamPacketType(packet, p.link.newNumbering());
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
inline void receive(StreamParts p, const Bytes &frame) { p.path.receive(frame.data(), frame.size()); }

inline void send(StreamParts p, StreamPacket packet, const Bytes &payload = {}) {
  receive(p, streamFrame(typeOf(p, packet), payload, p.link.crcEnabled()));
}

// Stream start (a full frame without values on devices that have none).
inline void start(StreamParts p) {
  if (p.link.newNumbering()) send(p, StreamPacket::Start);
}

inline Bytes counted(uint32_t count, const Bytes &frames) {
  Bytes out(4);
  protocol::putU32(out.data(), count);
  out.insert(out.end(), frames.begin(), frames.end());
  return out;
}

// Takes every queued event off the device.
inline std::vector<QL_SN_Event> takeEvents(StreamParts p) {
  return under(p, [&] {
    std::vector<QL_SN_Event> out = p.events.queued();
    p.events.clear();
    return out;
  });
}

// The queued events, in queue order, as one list of (type, parameter).
inline std::vector<std::pair<uint32_t, int32_t>> eventList(StreamParts p) {
  std::vector<std::pair<uint32_t, int32_t>> out;
  for (const QL_SN_Event &e : takeEvents(p)) out.emplace_back(e.type, e.parameter);
  return out;
}

inline std::pair<uint32_t, int32_t> errorEvent(uint32_t code) {
  return {QL_SN_EVENT_ERROR, static_cast<int32_t>(code)};
}
inline std::pair<uint32_t, int32_t> readyEvent(uint32_t id) {
  return {QL_SN_EVENT_BUFFER_READY, static_cast<int32_t>(id)};
}

// The pool and reception state, read under the mutex.
inline const DataBufferStruct *fillBuffer(StreamParts p) {
  return under(p, [&] { return p.pool.filling().get(); });
}
inline const DataBufferStruct &bufferOf(StreamParts p, uint32_t id) {
  return *under(p, [&] { return p.pool.buffer(id); });
}
inline StreamReceiver::Reception reception(StreamParts p) {
  return under(p, [&] { return p.receiver.reception(); });
}
// The test hands the receive path its bytes on its own thread: it stands in
// for the receive thread.
inline uint32_t framesLeft(StreamParts p) {
  const AsReceiveThread role;
  return under(p, [&] { return p.receiver.framesLeft(); });
}
inline StreamLayout layoutOf(StreamParts p) {
  return under(p, [&] { return p.config.layout(); });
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
T stored(StreamParts p, const DataBufferStruct &b, std::size_t element, std::size_t frame) {
  const auto [e, interleaved] =
      under(p, [&] { return std::pair{p.config.layout().elements.at(element), p.config.settings().interleaved}; });
  const std::size_t block = interleaved ? 0 : element;
  return storedAt<T>(b, block, e.offset + frame * e.stride);
}

}  // namespace qlsn::streamtest
