// The host side of the wire protocol in raw frames, enough for the transport
// tests to talk to a simulated device directly (over sim:// or an emulated
// USB device) without the device library.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "TransportTestSupport.h"
#include "protocol/Frame.h"
#include "protocol/Handshake.h"
#include "protocol/Keys.h"
#include "protocol/PropertyPackets.h"
#include "protocol/StreamPackets.h"

namespace qlio_test {

inline std::vector<uint8_t> handshakeFrame(bool crc) {
  const auto f = qlsn::protocol::encodeHandshake(crc);
  return std::vector<uint8_t>(f.begin(), f.end());
}

// The request an encoder writes, with request id `id`.
template <typename Encode>
std::vector<uint8_t> encodedRequest(uint8_t id, bool crc, Encode &&encode) {
  std::vector<uint8_t> f(qlsn::protocol::kRequestBufferSize);
  qlsn::protocol::FrameWriter w(f.data(), f.size());
  encode(w);
  f[4] = id;
  f.resize(w.finish(crc));
  return f;
}

// A frame of any content: body is the packet type, request id and parameters.
inline std::vector<uint8_t> requestFrame(const std::vector<uint8_t> &body, bool crc) {
  return encodedRequest(body.size() > 1 ? body[1] : 0, crc, [&](qlsn::protocol::FrameWriter &w) {
    w.begin(qlsn::protocol::kStartByte, body.empty() ? 0 : body[0]);
    if (body.size() > 1) w.bytes(body.data() + 1, body.size() - 1);
  });
}

inline std::vector<uint8_t> getProperty(uint8_t id, uint32_t key, bool crc = false) {
  return encodedRequest(id, crc, [&](qlsn::protocol::FrameWriter &w) { qlsn::protocol::encodeGetProperty(w, key); });
}

inline std::vector<uint8_t> setPropertyI32(uint8_t id, uint32_t key, int32_t v) {
  return encodedRequest(id, false, [&](qlsn::protocol::FrameWriter &w) {
    uint8_t value[4];
    qlsn::protocol::putU32(value, static_cast<uint32_t>(v));
    qlsn::protocol::encodeSetProperty(w, QL_SN_DTYPE_INT32, key, value, sizeof value);
  });
}

inline std::vector<uint8_t> setPropertyString(uint8_t id, uint32_t key, const std::string &v) {
  return encodedRequest(id, false, [&](qlsn::protocol::FrameWriter &w) {
    qlsn::protocol::encodeSetPropertyString(w, QL_SN_DTYPE_STRING, key, v);
  });
}

// The requests that start an unpaced stream of every source of the "fast"
// profile: handshake, sources selected, mode 1.
inline std::vector<uint8_t> fastStreamRequests() {
  std::vector<uint8_t> all = handshakeFrame(false);
  for (uint8_t s = 0; s < 8; ++s) {
    const auto f = setPropertyI32(s, qlsn::protocol::makeKey(QL_SN_PROP_STREAMED, 0, s), 1);
    all.insert(all.end(), f.begin(), f.end());
  }
  const auto mode = encodedRequest(9, false, [](qlsn::protocol::FrameWriter &w) {
    qlsn::protocol::encodeSetStreamingMode(w, 1);
  });
  all.insert(all.end(), mode.begin(), mode.end());
  return all;
}

// Splits the observer's kept bytes into frames (no CRC).
inline std::vector<std::vector<uint8_t>> frames(Observer &o) {
  std::lock_guard lock(o.framesMutex);
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  while (pos + 3 <= o.received.size()) {
    const size_t n = 3 + qlsn::protocol::getU16(&o.received[pos + 1]);
    if (pos + n > o.received.size()) break;
    out.emplace_back(o.received.begin() + static_cast<long>(pos), o.received.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  return out;
}

}  // namespace qlio_test
