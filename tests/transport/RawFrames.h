// The host side of the wire protocol in raw frames, enough for the transport
// tests to talk to a simulated device directly (over sim:// or an emulated
// USB device) without the device library.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../src/link/Wire.h"
#include "QuelvorSN.h"
#include "TransportTestSupport.h"

namespace qlio_test {

inline std::vector<uint8_t> handshakeFrame(bool crc) {
  std::vector<uint8_t> f(20, 0);
  f[0] = qlsn::wire::kHandshakeStartByte;
  qlsn::wire::putU16(&f[1], 17);
  f[3] = qlsn::wire::kHandshake;
  qlsn::wire::putU32(&f[4], qlsn::wire::kHandshakeMagic);
  f[8] = 1;
  f[10] = 1;
  qlsn::wire::putU32(&f[12], crc ? 1 : 0);
  qlsn::wire::putU32(&f[16], qlsn::wire::frameCrc(qlsn::wire::sharedCrcTable(), f.data(), 16));
  return f;
}

// body: packet type, request id, parameters.
inline std::vector<uint8_t> requestFrame(std::vector<uint8_t> body, bool crc) {
  std::vector<uint8_t> f(3 + body.size() + 8, 0);
  f[0] = qlsn::wire::kStartByte;
  qlsn::wire::putU16(&f[1], static_cast<uint16_t>(body.size()));
  std::memcpy(&f[3], body.data(), body.size());
  f.resize(qlsn::wire::finishFrame(qlsn::wire::sharedCrcTable(), f.data(), crc));
  return f;
}

inline std::vector<uint8_t> getProperty(uint8_t id, uint32_t key, bool crc = false) {
  std::vector<uint8_t> b{qlsn::wire::kGetProperty, id, 0, 0, 0, 0};
  qlsn::wire::putU32(&b[2], key);
  return requestFrame(b, crc);
}

inline std::vector<uint8_t> setPropertyI32(uint8_t id, uint32_t key, int32_t v) {
  std::vector<uint8_t> b{qlsn::wire::kSetProperty, id, QL_SN_DTYPE_INT32, 0, 0, 0, 0, 0, 0, 0, 0};
  qlsn::wire::putU32(&b[3], key);
  qlsn::wire::putU32(&b[7], static_cast<uint32_t>(v));
  return requestFrame(b, false);
}

inline std::vector<uint8_t> setPropertyString(uint8_t id, uint32_t key, const std::string &v) {
  std::vector<uint8_t> b{qlsn::wire::kSetProperty, id, QL_SN_DTYPE_STRING, 0, 0, 0, 0};
  qlsn::wire::putU32(&b[3], key);
  b.insert(b.end(), v.begin(), v.end());
  b.push_back(0);
  return requestFrame(b, false);
}

// The requests that start an unpaced stream of every source of the "fast"
// profile: handshake, sources selected, mode 1.
inline std::vector<uint8_t> fastStreamRequests() {
  std::vector<uint8_t> all = handshakeFrame(false);
  for (uint8_t s = 0; s < 8; ++s) {
    const auto f = setPropertyI32(s, 0x20050000u | s, 1);
    all.insert(all.end(), f.begin(), f.end());
  }
  const auto mode = requestFrame({qlsn::wire::kSetStreamingMode, 9, 1}, false);
  all.insert(all.end(), mode.begin(), mode.end());
  return all;
}

// Splits the observer's kept bytes into frames (no CRC).
inline std::vector<std::vector<uint8_t>> frames(Observer &o) {
  std::lock_guard lock(o.framesMutex);
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  while (pos + 3 <= o.received.size()) {
    const size_t n = 3 + qlsn::wire::getU16(&o.received[pos + 1]);
    if (pos + n > o.received.size()) break;
    out.emplace_back(o.received.begin() + static_cast<long>(pos), o.received.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  return out;
}

}  // namespace qlio_test
