#include "Server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Discovery.h"
#include "QuelvorIO.h"
#include "Session.h"

namespace qlsn::devsim {

namespace {

using Clock = std::chrono::steady_clock;

// Stream output is produced while less than this is waiting to be sent.
constexpr size_t kStreamBudget = 256 * 1024;
// Host input is not read while this much output waits (the host does not
// read its replies): keeps a session's memory bounded.
constexpr size_t kInputStop = 1024 * 1024;
// What the session's output can hold at most: the input stop, the reply
// that crossed it and the packets that go with it. Reserved at once, so the
// buffer never grows by doubling to twice that (only the part written
// becomes resident). With the 64 KiB buffers of each direction a connection
// holds about 1.4 MiB at most.
constexpr size_t kOutputCapacity = kInputStop + 2 * (protocol::kMaxFrameSize + 64);

bool resolveIpv4(const std::string &host, uint16_t port, sockaddr_in &sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  sa.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::string tcpLocator(const std::string &host, uint16_t port) {
  return QL_IO_LocatorPrefix(QL_IO_IFACE_NETWORK) + host + ":" + std::to_string(port);
}

std::string addressText(const in_addr &a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

bool listenAddressResolves(const std::string &host) {
  sockaddr_in sa{};
  return resolveIpv4(host, 0, sa);
}

Server::~Server() { stop(); }

bool Server::start(std::vector<ServedDevice> devices, int discoveryPort, std::string &err) {
  devices_ = std::move(devices);
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    err = std::string("cannot create a pipe: ") + std::strerror(errno);
    failure_ = Failure::Device;
    return false;
  }
  for (auto &d : devices_) {
    sockaddr_in sa{};
    if (!resolveIpv4(host_, d.port, sa)) {
      err = "cannot resolve listen address '" + host_ + "'";
      failure_ = Failure::Device;
      return false;
    }
    d.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (d.listenFd >= 0) setsockopt(d.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (d.listenFd < 0 || bind(d.listenFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(d.listenFd, 64) != 0) {
      const int error = errno;
      err = "cannot listen on " + host_ + ":" + std::to_string(d.port) + " (" + d.profile->name +
            "): " + std::strerror(error);
      failure_ = Failure::Device;
      return false;
    }
    d.port = boundPort(d.listenFd);
    std::string shown = host_;
    if (sa.sin_addr.s_addr == htonl(INADDR_ANY)) shown = "127.0.0.1";
    d.locator = tcpLocator(shown, d.port);
  }
  if (discoveryPort >= 0) {
    sockaddr_in sa{};
    resolveIpv4(host_, static_cast<uint16_t>(discoveryPort), sa);
    discoveryFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (discoveryFd_ < 0 || bind(discoveryFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      const int error = errno;
      err = "cannot bind discovery port " + host_ + ":" + std::to_string(discoveryPort) + ": " + std::strerror(error);
      failure_ = Failure::Discovery;
      if (discoveryFd_ >= 0) close(discoveryFd_);
      discoveryFd_ = -1;
      return false;
    }
    discoveryPort_ = boundPort(discoveryFd_);
  }
  for (size_t i = 0; i < devices_.size(); ++i) threads_.emplace_back([this, i] { acceptLoop(i); });
  if (discoveryFd_ >= 0) threads_.emplace_back([this] { discoveryLoop(); });
  return true;
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (wakePipe_[1] >= 0) {
    const char c = 1;
    (void)!write(wakePipe_[1], &c, 1);
  }
  for (auto &t : threads_)
    if (t.joinable()) t.join();
  {
    std::unique_lock lock(connMutex_);
    for (int fd : connFds_) shutdown(fd, SHUT_RDWR);
    connDone_.wait_for(lock, std::chrono::seconds(10), [this] { return connCount_ == 0; });
  }
  for (auto &d : devices_)
    if (d.listenFd >= 0) close(d.listenFd);
  if (discoveryFd_ >= 0) close(discoveryFd_);
  for (int &fd : wakePipe_)
    if (fd >= 0) close(fd), fd = -1;
}

void Server::acceptLoop(size_t index) {
  const int lfd = devices_[index].listenFd;
  while (!stopping_) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors (or another passing failure): the pending
      // connection stays queued; try again shortly rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) poll(nullptr, 0, 100);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(connMutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    if (connCount_ >= limits_.maxConnections) {
      // Closed in order at once: the host sees the connection end at its
      // handshake instead of waiting in the backlog.
      shutdown(fd, SHUT_RDWR);
      close(fd);
      ++refused_;
      if (!atLimit_)
        std::fprintf(stderr, "qlsn-devsim: %zu connections open (--max-connections); refusing more\n",
                     limits_.maxConnections);
      atLimit_ = true;
      continue;
    }
    atLimit_ = false;
    connFds_.push_back(fd);
    ++connCount_;
    try {
      std::thread([this, fd, index] { serveConnection(fd, index); }).detach();
    } catch (const std::system_error &) {
      // No thread to serve it: the connection is closed like one beyond the limit.
      connFds_.pop_back();
      --connCount_;
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }
}

void Server::serveConnection(int fd, size_t index) {
  const ServedDevice &dev = devices_[index];
  Session session(dev.profile, dev.store, faults_, Clock::now());
  session.output().reserve(kOutputCapacity);
  std::vector<uint8_t> in(64 * 1024);
  // Input received but not yet taken by the session (it stops taking while
  // its answers wait to be sent): in[inPos, inEnd).
  size_t inPos = 0, inEnd = 0;
  bool peerOpen = true;
  const bool idleLimit = limits_.idleTimeout.count() > 0;
  // The host is active while whole frames come in or the device's bytes go
  // out. Bytes alone do not count: a host that sends a byte now and then
  // without ever completing a frame holds the connection without using it.
  Clock::time_point lastTraffic = Clock::now();
  uint64_t framesSeen = 0;
  auto noteFrames = [&](Clock::time_point at) {
    if (session.stats().frames == framesSeen) return;
    framesSeen = session.stats().frames;
    lastTraffic = at;
  };
  while (!stopping_ && peerOpen) {
    Clock::time_point now = Clock::now();
    // Nothing came in or went out for too long: the host is gone, stuck, or
    // holding the connection without using it.
    if (idleLimit && now - lastTraffic >= limits_.idleTimeout) break;
    auto &out = session.output();
    if (inPos < inEnd && session.pendingBytes() < kInputStop) {
      inPos += session.receive(in.data() + inPos, inEnd - inPos, now, kInputStop);
      noteFrames(now);
      if (session.cut()) inPos = inEnd;  // the device takes nothing more
      if (inPos == inEnd) inPos = inEnd = 0;
    }
    if (session.pendingBytes() < kStreamBudget) session.service(now, kStreamBudget);

    // Send what the socket takes now.
    size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      peerOpen = false;
      break;
    }
    if (sent) {
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
      lastTraffic = now;
    }
    if (!peerOpen) break;
    if (out.empty() && session.cut()) break;  // the cut-after fault: drop the link here

    // Wait for input, for room to send, or for the next due stream packet.
    const bool pending = !out.empty();
    short events = 0;
    if (session.pendingBytes() < kInputStop && inPos == inEnd) events |= POLLIN;
    if (pending) events |= POLLOUT;
    int timeoutMs = 200;  // also bounds how late a stop is noticed
    if (inPos < inEnd && session.pendingBytes() < kInputStop) {
      timeoutMs = 0;  // input still to take
    } else if (!(pending && out.size() >= kStreamBudget)) {
      const auto wake = session.nextWakeup(now);
      if (wake <= now) {
        timeoutMs = 0;
      } else if (wake != Clock::time_point::max()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
        timeoutMs = static_cast<int>(std::min<int64_t>(200, (us + 999) / 1000));
      }
    }
    pollfd p{fd, events, 0};
    if (idleLimit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastTraffic + limits_.idleTimeout - now);
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, timeoutMs));
    }
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) break;
    if (r > 0 && (p.revents & (POLLIN | POLLHUP)) && inPos == inEnd) {
      const ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (n > 0) {
        const auto at = Clock::now();
        inPos = session.receive(in.data(), static_cast<size_t>(n), at, kInputStop);
        noteFrames(at);
        inEnd = static_cast<size_t>(n);
        if (session.cut() || inPos == inEnd) inPos = inEnd = 0;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peerOpen = false;
    }
  }
  shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(connMutex_);
  connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
  close(fd);
  --connCount_;
  connDone_.notify_all();
}

void Server::discoveryLoop() {
  char buf[512];
  while (!stopping_) {
    pollfd fds[2] = {{discoveryFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(discoveryFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n <= 0) continue;
    if (std::string_view(buf, static_cast<size_t>(n)).substr(0, kDiscoveryProbe.size()) != kDiscoveryProbe) continue;
    // The address the prober reaches us by: the local end of a socket
    // connected towards it (matters when listening on all interfaces).
    std::string shown;
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&from), fromLen) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (getsockname(probe, reinterpret_cast<sockaddr *>(&local), &len) == 0) shown = addressText(local.sin_addr);
    }
    if (probe >= 0) close(probe);
    for (const auto &d : devices_) {
      DiscoveredDevice a;
      a.locator = d.locator;
      if (!shown.empty() && d.locator == tcpLocator("127.0.0.1", d.port) && host_ != "127.0.0.1")
        a.locator = tcpLocator(shown, d.port);
      a.protocolId = kProtocolId;
      a.profile = d.profile->name;
      a.serial = d.profile->serial;
      a.description = d.profile->description;
      const std::string text = formatDiscoveryAnswer(a);
      sendto(discoveryFd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
    }
  }
}

}  // namespace qlsn::devsim
