// qlsn-devsim against hostile clients: too many connections, half-open and
// silent ones, many reads of a large object, a full store, garbage. Each
// case asserts its bound (threads or memory of the server, the time until
// a connection is dropped) and that the server still answers another client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "StreamCheck.h"
#include "QuelvorSNProperties.h"
#include "protocol/Frame.h"
#include "protocol/Handshake.h"
#include "protocol/ObjectPackets.h"
#include "protocol/PacketTypes.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QLSN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QLSN_TEST_SANITIZED 1
#endif
#endif

namespace qlsn_it {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// A line of /proc/PID/status as a number ("Threads", "VmRSS" in KiB).
long procStatus(pid_t pid, const char *field) {
  std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const std::string prefix = std::string(field) + ":";
  while (std::fgets(line, sizeof line, f))
    if (std::string(line).rfind(prefix, 0) == 0) value = std::atol(line + prefix.size());
  std::fclose(f);
  return value;
}

// Waits (10 s at most) until every thread of process `pid` is blocked, seen
// so twice 20 ms apart: the process has done all the work it was given.
bool awaitAllThreadsBlocked(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  auto allBlocked = [&] {
    DIR *dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    bool blocked = true;
    while (const dirent *e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::FILE *f = std::fopen((tasks + "/" + e->d_name + "/stat").c_str(), "r");
      if (!f) continue;
      char line[512] = {};
      const bool read = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      // "TID (NAME) STATE ...": the state follows the last parenthesis.
      const char *close = read ? std::strrchr(line, ')') : nullptr;
      if (close && close[1] == ' ' && close[2] == 'R') blocked = false;
    }
    ::closedir(dir);
    return blocked;
  };
  const auto deadline = Clock::now() + 10s;
  int seen = 0;
  while (Clock::now() < deadline) {
    seen = allBlocked() ? seen + 1 : 0;
    if (seen == 2) return true;
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 20);
  }
  return false;
}

// A raw TCP client of the server: bytes in, bytes out, nothing else.
class RawClient {
 public:
  explicit RawClient(const std::string &locator) {
    const std::string port = locator.substr(locator.rfind(':') + 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) ::close(fd_), fd_ = -1;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends as much of `b` as the connection takes until it takes nothing
  // for `stall`; the count sent.
  std::size_t sendUntilFull(const Bytes &b, std::chrono::milliseconds stall) {
    std::size_t at = 0;
    while (at < b.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) != 1) break;
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    return at;
  }
  bool send(const uint8_t *p, std::size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
  bool send(const Bytes &b) { return send(b.data(), b.size()); }
  // Reads until the server closes the connection (true) or `timeout` passes.
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  // Reads frames until `count` of packet type `type` have come.
  bool awaitFrames(uint8_t type, int count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (count > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rx_.insert(rx_.end(), buf, buf + n);
      while (rx_.size() >= qlsn::protocol::kHeaderSize) {
        const std::size_t total = qlsn::protocol::kHeaderSize + qlsn::protocol::frameLength(rx_.data());
        if (rx_.size() < total) break;
        if (rx_[3] == type) --count;
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  Bytes rx_;
};

Bytes handshake() {
  const auto h = qlsn::protocol::encodeHandshake(false);
  return Bytes(h.begin(), h.end());
}

Bytes readStart(uint8_t requestId, const std::string &name, uint16_t chunk = 4096) {
  Bytes f(128);
  qlsn::protocol::FrameWriter w(f.data(), f.size());
  qlsn::protocol::encodeTransferStart(w, qlsn::protocol::kTransferRead, chunk, 0, name);
  f.resize(w.finish(false));
  f[4] = requestId;
  return f;
}

// `count` read-chunk requests of transfer `handle`, back to back.
Bytes readChunks(uint8_t handle, int count) {
  Bytes all;
  for (int i = 0; i < count; ++i) {
    Bytes f(16);
    qlsn::protocol::FrameWriter w(f.data(), f.size());
    qlsn::protocol::encodeReadChunk(w, handle);
    f.resize(w.finish(false));
    f[4] = static_cast<uint8_t>(i & 31);
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

class DevsimHostileClients : public testing::Test {
 protected:
  void start(std::vector<std::string> args, const std::string &profile = "demo") {
    args.insert(args.begin(), {"-d", profile, "--no-discovery"});
    std::string err;
    ASSERT_TRUE(server_.start(args, err)) << err;
    locator_ = server_.locators().front();
  }
  // Another client, through the library: opens, reads the protocol version.
  void expectServed() {
    uint32_t h = 0;
    QL_ASSERT_OK(QL_SN_Open(&h, locator_.c_str(), ""));
    int32_t v[4] = {};
    uint32_t n = 4;
    QL_EXPECT_OK(QL_SN_GetProperty_i32(h, key(QL_SN_PROP_PROTOCOL_VERSION), v, &n));
    EXPECT_EQ(2, v[2]);
    QL_EXPECT_OK(QL_SN_Close(h));
  }

  Devsim server_;
  std::string locator_;
};

// 40 connections against a limit of 8: the server keeps 8 (one thread each)
// and closes the rest at once; a library client is refused while the 8 are
// held and served once they are gone.
TEST_F(DevsimHostileClients, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  start({"--max-connections", "8"});
  const long idleThreads = procStatus(server_.pid(), "Threads");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<RawClient>(locator_));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (std::size_t i = 0; i < clients.size(); ++i)
    EXPECT_EQ(i >= 8, clients[i]->closedWithin(i < 8 ? 50ms : 1000ms)) << "connection " << i;
  const long threads = procStatus(server_.pid(), "Threads");
  EXPECT_LE(threads, 8 + 3) << "threads of the server";
  uint32_t h = 0;
  const auto t0 = Clock::now();
  EXPECT_NE(0u, QL_SN_Open(&h, locator_.c_str(), ""));
  EXPECT_LT(Clock::now() - t0, 2500ms);
  clients.clear();
  // The server has noticed: the connections' threads have ended.
  EXPECT_TRUE(qlsn_wait::waitFor([&] { return procStatus(server_.pid(), "Threads") <= idleThreads; }, 10s));
  expectServed();
}

// A client that stopped halfway through a frame and one that never said
// anything are dropped after the idle timeout; a working client is served
// all the while.
TEST_F(DevsimHostileClients, HalfOpenAndSilentConnectionsAreDropped) {
  start({"--idle-timeout", "1"});
  RawClient halfFrame(locator_), silent(locator_);
  ASSERT_TRUE(halfFrame.connected() && silent.connected());
  const Bytes h = handshake();
  ASSERT_TRUE(halfFrame.send(h.data(), 7));
  const auto t0 = Clock::now();
  expectServed();
  EXPECT_TRUE(halfFrame.closedWithin(3s));
  EXPECT_TRUE(silent.closedWithin(3s));
  const auto dropped = Clock::now() - t0;
  EXPECT_GE(dropped, 900ms);
  EXPECT_LT(dropped, 3s);
  expectServed();
}

// A client that sends a byte every 300 ms but never completes a frame is
// idle: bytes alone do not hold the connection (before, each byte started the
// idle timeout anew, and such clients could hold every connection slot).
TEST_F(DevsimHostileClients, ADribbleOfBytesThatNeverEndsAFrameIsIdle) {
  start({"--idle-timeout", "1"});
  RawClient dribble(locator_);
  ASSERT_TRUE(dribble.connected());
  // A request header announcing 1000 bytes, then its bytes one at a time.
  const Bytes header = {qlsn::protocol::kStartByte, 0xE8, 0x03, qlsn::protocol::kGetProperty};
  ASSERT_TRUE(dribble.send(header));
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    const uint8_t b = 0;
    if (!dribble.send(&b, 1)) break;
    closed = dribble.closedWithin(300ms);
  }
  EXPECT_TRUE(closed) << "the server kept a connection that never completed a frame for 12 s";
  expectServed();
}

// A host that only receives a stream is not idle: a 3 s stream (a frame
// limit of 3000 at 1000 frames/s) over a connection with a 1 s idle timeout
// ends by its limit, with the device's stream end, not as a lost link.
TEST_F(DevsimHostileClients, AHostThatOnlyReceivesAStreamIsNotIdle) {
  start({"--idle-timeout", "1"});
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, locator_.c_str(), ""));
  const sim::Profile p = builtin("demo");
  const auto elements = selectSources(h, p, {{0, 0}});
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(QL_SN_PROP_STREAM_FRAME_LIMIT), 3000));
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  const StreamResult r = drainStream(h, elements, UINT64_MAX);
  EXPECT_TRUE(r.stopped) << "the stream ended with " << (r.errors.empty() ? 0u : r.errors.back());
  EXPECT_EQ(0, r.stopParameter);
  EXPECT_EQ(3000u, r.frames);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  EXPECT_TRUE(r.errors.empty());
  QL_EXPECT_OK(QL_SN_Close(h));
}

// 8 connections each with 4 reads of a 32 MiB object open: the server
// shares the object instead of copying it per read (32 copies would be
// 1 GiB), and still answers.
TEST_F(DevsimHostileClients, ReadsOfALargeObjectAreNotCopiedPerTransfer) {
  nlohmann::json profile;
  for (const auto &b : sim::kBuiltinProfiles)
    if (b.name == "demo") profile = nlohmann::json::parse(b.json);
  profile["chunkLimit"] = 65527;
  TempProfile file(profile.dump());
  start({}, file.path());
  // The object goes in through the library.
  const Bytes object(32u << 20, 0xA7);
  {
    uint32_t h = 0;
    QL_ASSERT_OK(QL_SN_Open(&h, locator_.c_str(), ""));
    QL_ASSERT_OK(QL_SN_WriteDataObject(h, "big", object.data(), object.size()));
    QL_EXPECT_OK(QL_SN_Close(h));
  }
  const long before = procStatus(server_.pid(), "VmRSS");
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int c = 0; c < 8; ++c) {
    readers.push_back(std::make_unique<RawClient>(locator_));
    RawClient &r = *readers.back();
    ASSERT_TRUE(r.send(handshake()));
    for (uint8_t id = 0; id < 4; ++id) ASSERT_TRUE(r.send(readStart(id, "big")));
    ASSERT_TRUE(r.awaitFrames(qlsn::protocol::kTransferReply, 4, 10s)) << "connection " << c;
  }
  const long after = procStatus(server_.pid(), "VmRSS");
  std::printf("[ figures  ] server resident memory %ld KiB before, %ld KiB with 32 reads open\n", before, after);
  EXPECT_LT(after - before, 64 * 1024) << "KiB";
  expectServed();
}

// Resident memory the server gains while `connections` clients each open a
// read of a 32 MiB object (chunks of `chunk` bytes) and send 8192 read-chunk
// requests without reading a reply, in KiB per connection once the server
// has done what it can with them.
long readFloodGrowth(int connections, uint16_t chunk) {
  nlohmann::json profile;
  for (const auto &b : sim::kBuiltinProfiles)
    if (b.name == "demo") profile = nlohmann::json::parse(b.json);
  profile["chunkLimit"] = 65527;
  TempProfile file(profile.dump());
  Devsim server;
  std::string err;
  EXPECT_TRUE(server.start({"-d", file.path(), "--no-discovery"}, err)) << err;
  if (server.locators().empty()) return -1;
  const std::string locator = server.locators().front();
  {
    const Bytes object(32u << 20, 0xA7);
    uint32_t h = 0;
    EXPECT_EQ(0u, QL_SN_Open(&h, locator.c_str(), ""));
    EXPECT_EQ(0u, QL_SN_WriteDataObject(h, "big", object.data(), object.size()));
    QL_SN_Close(h);
  }
  const long before = procStatus(server.pid(), "VmRSS");
  std::vector<std::unique_ptr<RawClient>> readers;
  const Bytes flood = readChunks(1, 8192);
  for (int c = 0; c < connections; ++c) {
    readers.push_back(std::make_unique<RawClient>(locator));
    RawClient &r = *readers.back();
    EXPECT_TRUE(r.send(handshake()));
    EXPECT_TRUE(r.send(readStart(0, "big", chunk)));
    EXPECT_TRUE(r.awaitFrames(qlsn::protocol::kTransferReply, 1, 10s)) << "connection " << c;
    EXPECT_EQ(flood.size(), r.sendUntilFull(flood, 5s));
  }
  EXPECT_TRUE(awaitAllThreadsBlocked(server.pid()));
  const long after = procStatus(server.pid(), "VmRSS");
  const long perConnection = (after - before) / connections;
  std::printf("[ figures  ] %d read floods of %u-byte chunks: server resident memory %ld KiB before, %ld KiB after, "
              "%ld KiB per connection\n",
              connections, chunk, before, after, perConnection);
  return perConnection;
}

// 8192 read-chunk requests sent at once and never read: the session stops
// taking them while about 1 MiB of replies waits, instead of answering all
// of them into memory (32 MiB).
TEST_F(DevsimHostileClients, PipelinedUnreadRequestsStopTheInput) {
  EXPECT_LT(readFloodGrowth(1, 4096), 8 * 1024) << "KiB";
}

// Read floods of the largest chunks on 8 connections: each holds its 1 MiB
// of replies and its frame buffers, about 1.3 MiB, within the documented
// 1.5 MiB (its output buffer doubled to 2 MiB before, 3 MiB resident).
TEST_F(DevsimHostileClients, ReadFloodsStayWithinTheConnectionBound) {
  const long perConnection = readFloodGrowth(8, 65520);
#ifdef QLSN_TEST_SANITIZED
  // A sanitizer's shadow memory and quarantine count as the server's own.
  EXPECT_LT(perConnection, 8 * 1024) << "KiB";
#else
  EXPECT_LE(perConnection, 1536) << "KiB";
#endif
}

// A host writing 4096 user string properties of 63 characters, the most a
// connection keeps: the server holds them in 288 KiB (960 KiB before, in
// entries that no limit counted).
TEST_F(DevsimHostileClients, UserPropertiesTakeBoundedMemory) {
  start({});
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, locator_.c_str(), ""));
  const long before = procStatus(server_.pid(), "VmRSS");
  const std::string text(63, 'u');
  for (uint32_t i = 0; i < 4096; ++i) QL_ASSERT_OK(QL_SN_SetProperty_s(h, 0x70000000u + i, text.c_str()));
  QL_EXPECT_RC(QL_SN_STATUS_BAD_VALUE, QL_SN_SetProperty_s(h, 0x7FFF0000u, text.c_str()));
  const long after = procStatus(server_.pid(), "VmRSS");
  std::printf("[ figures  ] 4096 user strings: server resident memory %ld KiB before, %ld KiB after\n", before, after);
#ifdef QLSN_TEST_SANITIZED
  EXPECT_LT(after - before, 4 * 1024) << "KiB";
#else
  EXPECT_LE(after - before, 384) << "KiB";
#endif
  QL_EXPECT_OK(QL_SN_Close(h));
}

// The store's limit holds for writes: one that does not fit beside what is
// stored is refused at its start; replacing an object counts it once.
TEST_F(DevsimHostileClients, WritesBeyondTheStoreLimitAreRefused) {
  start({"--store-limit", "1M"});
  const Bytes part(600 << 10, 1);
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, locator_.c_str(), ""));
  QL_EXPECT_OK(QL_SN_WriteDataObject(h, "a", part.data(), part.size()));
  QL_EXPECT_RC(QL_SN_STATUS_OBJECT_TOO_LARGE, QL_SN_WriteDataObject(h, "b", part.data(), part.size()));
  const Bytes larger(part.size() + 1000, 2);
  QL_EXPECT_OK(QL_SN_WriteDataObject(h, "a", larger.data(), larger.size()));
  QL_EXPECT_OK(QL_SN_Close(h));
}

// A megabyte of random bytes: the connection is only a bad host, the
// server goes on serving.
TEST_F(DevsimHostileClients, GarbageLeavesTheServerServing) {
  start({"--idle-timeout", "1"});
  RawClient garbage(locator_);
  ASSERT_TRUE(garbage.connected());
  std::mt19937 random(99);
  Bytes noise(1 << 20);
  for (auto &b : noise) b = static_cast<uint8_t>(random());
  std::thread sender([&] { garbage.send(noise); });
  expectServed();
  sender.join();
  EXPECT_TRUE(garbage.closedWithin(5s));
  expectServed();
}

}  // namespace
}  // namespace qlsn_it
