// A backend of the transport as the callback tests see it: a connection
// whose device the test can make talk once, talk without pause, or drop the
// link. One implementation per locator scheme; the tests of the callback
// guarantees (callback_gate_test.cpp) run over each.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "RawFrames.h"
#include "TransportTestSupport.h"

namespace qlio_test {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Opens a connection whose callbacks go to `o` (o.handle is set); 0 when
  // it failed (a test failure has been added).
  virtual uint32_t open(Observer &o) = 0;
  // The device sends a few bytes soon.
  virtual void poke(uint32_t h) = 0;
  // The device sends without pause from now on.
  virtual void flood(uint32_t h) = 0;
  // The device side ends the link.
  virtual void cut(uint32_t h) = 0;
};

struct EndpointKind {
  const char *name;
  std::unique_ptr<Endpoint> (*make)();
};

inline void PrintTo(const EndpointKind &k, std::ostream *os) { *os << k.name; }
inline std::string endpointName(const testing::TestParamInfo<EndpointKind> &info) { return info.param.name; }

// The suite of callback_gate_test.cpp; each test program instantiates it
// with the backends it can reach.
class CallbackGate : public testing::TestWithParam<EndpointKind> {
 protected:
  std::unique_ptr<Endpoint> ep_ = GetParam().make();
};

inline uint32_t openWith(Observer &o, const std::string &locator, const std::string &options) {
  uint32_t h = 0;
  EXPECT_EQ(QL_IO_OK, QL_IO_Open(&h, locator.c_str(), options.c_str(), &o, onReceive, onLink)) << locator;
  o.handle = h;
  return h;
}

// tcp://: a loopback peer of the test's own plays the device and sends the
// pattern bytes the observer checks.
class TcpEndpoint final : public Endpoint {
 public:
  ~TcpEndpoint() override { stopFeeder(); }
  uint32_t open(Observer &o) override {
    const uint32_t h = openWith(o, peer_.locator(), "");
    EXPECT_TRUE(peer_.accept());
    return h;
  }
  void poke(uint32_t) override { sendPattern(64); }
  void flood(uint32_t) override {
    feeder_ = std::thread([this] {
      nameTestThread("feeder");
      while (!stop_ && sendPattern(4096)) {
      }
    });
  }
  void cut(uint32_t) override {
    stopFeeder();
    peer_.closeConnection();
  }

 private:
  bool sendPattern(size_t n) {
    std::vector<uint8_t> data(n);
    for (auto &b : data) b = patternByte(next_++);
    return peer_.sendAll(data.data(), data.size());
  }
  void stopFeeder() {
    if (!feeder_.joinable()) return;
    stop_ = true;
    ::shutdown(peer_.fd(), SHUT_RDWR);  // unblocks a send that waits for room
    feeder_.join();
  }
  Peer peer_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
  uint64_t next_ = 0;  // the pattern index of the next byte sent
};

// Devices that speak the protocol (sim://, and emulated USB devices): poked
// with a property read, flooded with an unpaced stream of the "fast"
// profile, cut with the simulator's cut-after fault armed at run time.
class ProtocolEndpoint : public Endpoint {
 public:
  ProtocolEndpoint(std::string locator, std::string options)
      : locator_(std::move(locator)), options_(std::move(options)) {}
  uint32_t open(Observer &o) override {
    o.discard = true;
    return openWith(o, locator_, options_);
  }
  void poke(uint32_t h) override { send(h, getProperty(1, 0x0011FFFF)); }
  void flood(uint32_t h) override { send(h, fastStreamRequests()); }
  void cut(uint32_t h) override {
    // The device drops the link 64 bytes after the fault's acknowledgement;
    // a few replies more make up those bytes. The link may be gone before
    // the last of these requests, so their statuses do not matter.
    const auto arm = setPropertyString(2, 0x0FF0FFFF, "cut-after +0");
    QL_IO_Send(h, arm.data(), arm.size());
    const auto get = getProperty(1, 0x0011FFFF);
    for (int i = 0; i < 8; ++i) QL_IO_Send(h, get.data(), get.size());
  }

 protected:
  static void send(uint32_t h, const std::vector<uint8_t> &bytes) {
    EXPECT_EQ(QL_IO_OK, QL_IO_Send(h, bytes.data(), bytes.size()));
  }

 private:
  std::string locator_, options_;
};

}  // namespace qlio_test
