// Helpers of the transport tests: a loopback TCP peer owned by the test, and
// an observer behind both callbacks that checks what the transport promises
// (one callback at a time, none after close) and can hold a callback inside
// for as long as a test needs.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QuelvorIO.h"

namespace qlio_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until pred holds.
template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A one-connection TCP server on 127.0.0.1 standing in for a device.
class Peer {
 public:
  Peer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(listenFd_, 4);
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Peer() {
    closeConnection();
    if (listenFd_ >= 0) close(listenFd_);
  }
  std::string locator() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  bool accept() {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  bool sendAll(const void *data, size_t n) {
    auto *p = static_cast<const uint8_t *>(data);
    while (n) {
      const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Reads exactly n bytes (bounded wait).
  bool readExactly(std::vector<uint8_t> &out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }
  // Reads until the connection ends (bounded wait): 0 when it ended in an
  // orderly way, the error number when it was reset, -1 on timeout.
  int readToEnd(std::vector<uint8_t> &out) {
    uint8_t buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return -1;
      const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k == 0) return 0;
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return errno;
      out.insert(out.end(), buf, buf + k);
    }
  }
  void closeConnection() {
    if (fd_ >= 0) close(fd_), fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Callback observer: counts bytes and calls, checks that calls never overlap
// and that none comes after the test declared the connection closed.
struct Observer {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> receiveCalls{0};
  std::atomic<int> linkCalls{0};
  std::atomic<int32_t> linkState{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  std::atomic<uint64_t> patternErrors{0};
  std::atomic<uint32_t> handle{0};
  std::atomic<bool> closeInReceive{false};
  std::atomic<bool> closeInLink{false};
  std::atomic<int32_t> closeStatus{-1};
  std::atomic<int> sleepMs{0};
  // While holdReceive (holdLink) is set, the next receive (link) callback
  // announces itself in `held` and stays inside until the flag is cleared:
  // a callback running for as long as the test wants.
  std::atomic<bool> holdReceive{false};
  std::atomic<bool> holdLink{false};
  std::atomic<bool> held{false};
  // Received bytes are kept (keep), only counted (discard), or else checked
  // against patternByte().
  bool keep = false;
  bool discard = false;
  uint64_t expectNext = 0;  // receive callback only
  std::mutex framesMutex;
  std::vector<uint8_t> received;  // guarded by framesMutex, when keeping bytes

  void enter() {
    if (inside.fetch_add(1) != 0) overlaps++;
    if (closed) afterClose++;
  }
  void waitWhileHeld(const std::atomic<bool> &flag) {
    if (!flag) return;
    held = true;
    while (flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void leave() { inside.fetch_sub(1); }
};

inline void onReceive(void *ctx, const uint8_t *bytes, uint64_t count) {
  auto *o = static_cast<Observer *>(ctx);
  o->enter();
  o->receiveCalls++;
  if (o->keep) {
    std::lock_guard lock(o->framesMutex);
    o->received.insert(o->received.end(), bytes, bytes + count);
  } else if (!o->discard) {
    for (uint64_t i = 0; i < count; ++i, ++o->expectNext)
      if (bytes[i] != static_cast<uint8_t>(o->expectNext * 131 + (o->expectNext >> 8)))
        o->patternErrors++;
  }
  o->bytes += count;
  if (o->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(o->sleepMs.load()));
  o->waitWhileHeld(o->holdReceive);
  if (o->closeInReceive.exchange(false)) o->closeStatus = QL_IO_Close(o->handle, 1);
  o->leave();
}

inline void onLink(void *ctx, int32_t state) {
  auto *o = static_cast<Observer *>(ctx);
  o->enter();
  // The state first: a test that sees the call counted reads the state next.
  o->linkState = state;
  o->linkCalls++;
  o->waitWhileHeld(o->holdLink);
  if (o->closeInLink.exchange(false)) o->closeStatus = QL_IO_Close(o->handle, 0);
  o->leave();
}

inline uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 8)); }

}  // namespace qlio_test
