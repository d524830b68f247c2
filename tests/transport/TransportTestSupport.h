// Helpers of the transport tests: a loopback TCP peer owned by the test, an
// observer behind both callbacks that checks what the transport promises
// (one callback at a time, none after close) and can hold a callback inside
// for as long as a test needs, and a view of the process's threads, so that
// a test waits for another thread to be blocked, or to be gone, instead of
// sleeping and hoping it got there.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QuelvorIO.h"

namespace qlio_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until pred holds, looking every 2 ms.
template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 2);
  }
  return pred();
}

// ---- Threads of this process ---------------------------------------------------

// The calling thread's id, as /proc/self/task names it.
inline pid_t threadId() { return static_cast<pid_t>(::gettid()); }

// Names the calling thread a helper of the test ("test:" and `what`):
// connectionThreads() leaves it out.
inline void nameTestThread(const char *what) {
  char name[16];
  std::snprintf(name, sizeof name, "test:%s", what);
  ::pthread_setname_np(::pthread_self(), name);
}

// A field of /proc/self/task/TID: "stat" (its state is the field after the
// name in parentheses) or "comm" (its name); empty once the thread is gone.
inline std::string taskFile(pid_t tid, const char *file) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/" + file;
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return read ? std::string(line) : std::string();
}

// Thread `tid` sleeps in the kernel (or is gone): it waits for something.
inline bool threadBlocked(pid_t tid) {
  const std::string stat = taskFile(tid, "stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'R';
}

// Waits (bounded) until thread `tid` is blocked, seen so twice 2 ms apart,
// so that a moment's wait on the way (a lock, a page) does not count.
inline bool eventuallyBlocked(pid_t tid, std::chrono::milliseconds limit = 10s) {
  int seen = 0;
  return eventually([&] { return (seen = threadBlocked(tid) ? seen + 1 : 0) >= 2; }, limit);
}

inline std::set<pid_t> threadIds() {
  // A runtime may start a thread of its own along with the process's first
  // other thread (ThreadSanitizer does): one started and ended here first
  // makes sure such a thread counts as there before.
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  std::set<pid_t> ids;
  DIR *dir = ::opendir("/proc/self/task");
  if (!dir) return ids;
  while (const dirent *e = ::readdir(dir))
    if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
  ::closedir(dir);
  return ids;
}

// Threads that exist now but not in `before`, helpers of the test aside:
// the threads the transport started since then.
inline std::set<pid_t> connectionThreads(const std::set<pid_t> &before) {
  std::set<pid_t> ids;
  for (const pid_t tid : threadIds())
    if (!before.count(tid) && taskFile(tid, "comm").rfind("test:", 0) != 0) ids.insert(tid);
  return ids;
}

// Waits (bounded) until every thread the transport started since `before`
// has ended: from then on no callback can come, late or not.
inline bool transportThreadsGone(const std::set<pid_t> &before) {
  return eventually([&] { return connectionThreads(before).empty(); });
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
  // While holdReceive (holdLink) is set, the next receive (link) callback
  // announces itself in `held` and stays inside until release() clears the
  // flag: a callback running for as long as the test wants.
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
    flag.wait(true);
  }
  static void release(std::atomic<bool> &flag) {
    flag = false;
    flag.notify_all();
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
