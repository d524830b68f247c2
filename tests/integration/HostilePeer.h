// A device on the network that does what no well-behaved one does, for the
// tests of how the library holds up against it: a TCP listener on loopback
// that serves one connection with the simulator's session (so the library
// opens it as it opens any device) and, when the test says so, floods the
// host with malformed frames and events, never ends an object read, cuts the
// link halfway through a reply, sends its bytes one at a time, or goes
// silent. Every frame it sends is built by the protocol component.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../devsim/Profile.h"
#include "../../devsim/Session.h"
#include "protocol/EventPackets.h"
#include "protocol/Frame.h"
#include "protocol/ObjectPackets.h"
#include "protocol/PacketTypes.h"
#include "protocol/Status.h"

namespace qlsn_it {

class HostilePeer {
 public:
  enum class Mode {
    Normal,       // the simulated device answers
    Silent,       // nothing is answered any more (the connection stays)
    EndlessRead,  // every read-chunk request gets another chunk; the object never ends
    Flood,        // malformed frames and device events without pause, requests still answered
  };
  using Clock = std::chrono::steady_clock;

  explicit HostilePeer(const std::string &profile = "demo") {
    qlsn::devsim::Profile p;
    std::string err;
    if (qlsn::devsim::builtinProfile(profile, p, err)) profile_ = std::make_shared<qlsn::devsim::Profile>(std::move(p));
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HostilePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  HostilePeer(const HostilePeer &) = delete;
  HostilePeer &operator=(const HostilePeer &) = delete;

  bool ready() const { return profile_ && port_ != 0; }
  std::string locator() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  void setMode(Mode m) { mode_ = m; }
  // Every byte sent on its own, with a pause after it.
  void setBytewise(bool on) { bytewise_ = on; }
  // When the next request of `packetType` arrives, the first `bytes` of its
  // reply go out and the connection is closed.
  void cutAtRequest(uint8_t packetType, std::size_t bytes = 5) {
    cutBytes_ = bytes;
    cutType_ = packetType;
  }

  // Frames of a type the host has sent (0xB4 frames by packet type).
  uint64_t received(uint8_t type) const {
    std::lock_guard lock(mutex_);
    auto it = received_.find(type);
    return it == received_.end() ? 0 : it->second;
  }
  bool waitForReceived(uint8_t type, uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
      auto it = received_.find(type);
      return it != received_.end() && it->second >= n;
    });
  }
  // The host has closed the connection (or the peer has cut it).
  bool waitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return closed_; });
  }
  Clock::time_point closedAt() const {
    std::lock_guard lock(mutex_);
    return closedAt_;
  }
  uint64_t floodedFrames() const { return flooded_; }

 private:
  void run() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    qlsn::devsim::Session session(profile_, std::make_shared<qlsn::devsim::ObjectStore>(), {}, Clock::now());
    std::vector<uint8_t> in(64 * 1024), frame, out;
    std::size_t outPos = 0;
    bool open = true;
    while (!stop_ && open) {
      const bool flooding = mode_ == Mode::Flood;
      if (flooding && out.size() - outPos < 16 * 1024) appendFlood(out);
      pollfd p{fd, static_cast<short>(POLLIN | (outPos < out.size() ? POLLOUT : 0)), 0};
      ::poll(&p, 1, outPos < out.size() ? 1 : 10);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
        for (ssize_t i = 0; i < n; ++i) {
          frame.push_back(in[static_cast<std::size_t>(i)]);
          if (frame.size() >= qlsn::protocol::kHeaderSize &&
              frame.size() == qlsn::protocol::kHeaderSize + qlsn::protocol::frameLength(frame.data())) {
            if (!handle(session, frame, out)) open = false;
            frame.clear();
          }
        }
      }
      if (!open) {
        // The cut: what is queued goes out, the reply's first bytes last,
        // then the link ends.
        while (outPos < out.size()) {
          const ssize_t n = ::send(fd, out.data() + outPos, out.size() - outPos, MSG_NOSIGNAL);
          if (n > 0) {
            outPos += static_cast<std::size_t>(n);
          } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd w{fd, POLLOUT, 0};
            ::poll(&w, 1, 100);
          } else {
            break;
          }
        }
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
      session.service(Clock::now(), 256 * 1024);
      auto &produced = session.output();
      out.insert(out.end(), produced.begin(), produced.end());
      produced.clear();
      // Send what the socket takes (one byte, then a pause, when bytewise).
      while (outPos < out.size()) {
        const std::size_t want = bytewise_ ? 1 : out.size() - outPos;
        const ssize_t n = ::send(fd, out.data() + outPos, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        outPos += static_cast<std::size_t>(n);
        if (bytewise_) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (outPos == out.size()) out.clear(), outPos = 0;
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    closedAt_ = Clock::now();
    cond_.notify_all();
  }

  // One frame from the host; false when the connection is to be cut.
  bool handle(qlsn::devsim::Session &session, const std::vector<uint8_t> &f, std::vector<uint8_t> &out) {
    const uint8_t type = f.size() > 3 ? f[3] : 0;
    {
      std::lock_guard lock(mutex_);
      if (f[0] == qlsn::protocol::kStartByte) ++received_[type];
      cond_.notify_all();
    }
    const Mode mode = mode_;
    if (mode == Mode::Silent) return true;
    const uint8_t id = f.size() > 4 ? f[4] : 0;
    if (f[0] == qlsn::protocol::kStartByte && cutType_ >= 0 && type == cutType_) {
      // The session's reply, cut short, and the link with it.
      session.receive(f.data(), f.size(), Clock::now());
      auto &reply = session.output();
      out.insert(out.end(), reply.begin(),
                 reply.begin() + static_cast<std::ptrdiff_t>(std::min(cutBytes_.load(), reply.size())));
      reply.clear();
      return false;
    }
    if (mode == Mode::EndlessRead && f[0] == qlsn::protocol::kStartByte) {
      uint8_t buf[2048];
      qlsn::protocol::FrameWriter w(buf, sizeof buf);
      if (type == qlsn::protocol::kTransferStart) {
        qlsn::protocol::encodeTransferReply(w, id, 1, 0);
      } else if (type == qlsn::protocol::kReadChunk) {
        const std::vector<uint8_t> chunk(1000, 0x5A);
        qlsn::protocol::encodeChunkReply(w, id, 1, chunk.data(), static_cast<uint16_t>(chunk.size()));
      } else if (type == qlsn::protocol::kTransferEnd) {
        qlsn::protocol::encodeStatusReply(w, id, 0);
      } else {
        session.receive(f.data(), f.size(), Clock::now());
        return true;
      }
      const std::size_t n = w.finish(false);
      out.insert(out.end(), buf, buf + n);
      return true;
    }
    session.receive(f.data(), f.size(), Clock::now());
    return true;
  }

  // A batch of malformed frames (a length of 3: each one an error event)
  // and device events.
  void appendFlood(std::vector<uint8_t> &out) {
    static const uint8_t bad[] = {qlsn::protocol::kStartByte, 0x03, 0x00, qlsn::protocol::kDeviceEvent, 0, 0};
    uint8_t event[32];
    qlsn::protocol::FrameWriter w(event, sizeof event);
    qlsn::protocol::encodeDeviceEvent(w, 0x7777, 7);
    const std::size_t eventSize = w.finish(false);
    for (int i = 0; i < 256; ++i) {
      out.insert(out.end(), bad, bad + sizeof bad);
      out.insert(out.end(), event, event + eventSize);
    }
    flooded_ += 512;
  }

  std::shared_ptr<const qlsn::devsim::Profile> profile_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::Normal};
  std::atomic<bool> bytewise_{false};
  std::atomic<int> cutType_{-1};
  std::atomic<std::size_t> cutBytes_{5};
  std::atomic<uint64_t> flooded_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::map<uint8_t, uint64_t> received_;  // guarded by mutex_
  bool closed_ = false;                   // guarded by mutex_
  Clock::time_point closedAt_{};          // guarded by mutex_
  std::thread thread_;
};

}  // namespace qlsn_it
