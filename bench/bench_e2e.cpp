// The shipped libraries end to end, each figure against its reference in the
// same iteration, phases alternating:
//
//  * BM_Stream: frames of the unpaced "fast" profile (8 INT32 sources) into
//    frame buffers, every buffer acquired and released, nothing lost, from
//      - a replay device in this program: a loopback TCP server whose stream
//        packets are built before the run and sent as they are (its requests
//        other than the streaming mode are answered by a simulator session);
//      - a plain socket reader taking the same replayed bytes (the reference
//        of the replay);
//      - sim://fast and tcp:// to qlsn-devsim's fast device (their reference:
//        the replay, what the library takes when the device costs nothing).
//  * BM_PropertyGet/<sim|tcp>/callers:<1|32>: property gets that go to the
//    device and back, from 1 or 32 threads on one device, against a condition
//    variable ping-pong of as many threads (sim://) or a raw TCP client to the
//    same qlsn-devsim (tcp://): one request at a time for 1 caller, 32
//    requests kept in flight on one socket for 32.
//
// Counters: rates in millions a second, and the ratios `<a>_vs_<b>` (rates
// divided; for one caller also `time_vs_<b>`, time per request divided).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ObjectStore.h"
#include "Profile.h"
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "Session.h"
#include "TransportBench.h"
#include "protocol/PropertyPackets.h"
#include "protocol/Status.h"
#include "protocol/StreamPackets.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace protocol = qlsn::protocol;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------------------
// Sockets

int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

uint16_t portOf(const std::string &locator) {
  return static_cast<uint16_t>(std::stoi(locator.substr(locator.rfind(':') + 1)));
}

bool sendAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A finished request frame without CRC, with its request id.
std::vector<uint8_t> request(void (*encode)(protocol::FrameWriter &, uint32_t), uint32_t arg, uint8_t id) {
  std::vector<uint8_t> f(64);
  protocol::FrameWriter w(f.data(), f.size());
  encode(w, arg);
  f[4] = id;
  f.resize(w.finish(false));
  return f;
}

void encodeMode(protocol::FrameWriter &w, uint32_t mode) { protocol::encodeSetStreamingMode(w, static_cast<uint8_t>(mode)); }
void encodeGet(protocol::FrameWriter &w, uint32_t key) { protocol::encodeGetProperty(w, key); }

// Cuts a byte stream into frames by their length fields.
class FrameCutter {
 public:
  // Calls f(frame, size) for each frame these bytes complete.
  template <typename F>
  void feed(const uint8_t *p, size_t n, F &&f) {
    while (n > 0) {
      const size_t want = held_ < 3 ? 3 : size_t{3} + protocol::frameLength(buf_);
      const size_t take = std::min(want - held_, n);
      std::memcpy(buf_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ >= 3 && held_ == size_t{3} + protocol::frameLength(buf_)) {
        f(static_cast<const uint8_t *>(buf_), held_);
        held_ = 0;
      }
    }
  }

 private:
  uint8_t buf_[protocol::kMaxFrameSize + 8];
  size_t held_ = 0;
};

// ---------------------------------------------------------------------------
// The replay device

constexpr uint32_t kFastElements = 8;
constexpr uint32_t kFramesPerPacket = 1000;  // the fast profile's
constexpr uint32_t kReplayPackets = 64;      // packets built once, sent again and again

class ReplayServer {
 public:
  // framesPerStream - 1 must be a multiple of the profile's frames per packet.
  explicit ReplayServer(uint64_t framesPerStream) : packetsPerStream_((framesPerStream - 1) / kFramesPerPacket) {
    std::string err;
    auto profile = std::make_shared<qlsn::devsim::Profile>();
    qlsn::devsim::builtinProfile("fast", *profile, err);
    profile_ = profile;
    build();
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ReplayServer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return active_ == 0; });
    ::close(listen_);
  }

  uint16_t port() const { return port_; }
  std::string locator() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  uint64_t framesPerStream() const { return 1 + packetsPerStream_ * kFramesPerPacket; }
  // The bytes of one stream after the reply to the streaming mode.
  uint64_t streamBytes() const {
    return head_.size() + (packetsPerStream_ / kReplayPackets) * block_.size() +
           (packetsPerStream_ % kReplayPackets) * packetSize_ + tail_.size();
  }

 private:
  // Stream start and one full frame; packed frames with count; stream end.
  void build() {
    std::vector<uint8_t> frame(protocol::kMaxFrameSize + 8);
    protocol::FrameWriter w(frame.data(), frame.size());
    auto append = [&](std::vector<uint8_t> &to) {
      const size_t n = w.finish(false);
      to.insert(to.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    };
    protocol::encodeStreamStart(w);
    append(head_);
    uint8_t *p = protocol::beginFullFrame(w, true, kFastElements * 4);
    std::memset(p, 0, kFastElements * 4);
    append(head_);
    uint32_t v = 1;
    for (uint32_t i = 0; i < kReplayPackets; ++i) {
      p = protocol::beginPackedFrames(w, true, true, kFramesPerPacket, kFramesPerPacket * kFastElements * 4);
      for (uint32_t k = 0; k < kFramesPerPacket * kFastElements; ++k, p += 4) protocol::putU32(p, v++);
      packetSize_ = append(block_);
    }
    protocol::encodeStreamEnd(w, true, 0);
    append(tail_);
  }

  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      ++active_;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  // Requests go to a simulator session, except the streaming mode, which is
  // answered here and followed by the replayed stream for a non-zero mode.
  void serve(int fd) {
    qlsn::devsim::Session session(profile_, std::make_shared<qlsn::devsim::ObjectStore>(), {},
                                  Clock::now());
    auto cutter = std::make_unique<FrameCutter>();
    std::vector<uint8_t> in(64 * 1024);
    std::vector<uint8_t> reply(64);
    bool open = true;
    while (open && !stopping_) {
      const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n <= 0) break;
      bool stream = false;
      cutter->feed(in.data(), static_cast<size_t>(n), [&](const uint8_t *f, size_t size) {
        if (f[0] == protocol::kStartByte && f[3] == protocol::kSetStreamingMode && size >= 8) {
          // Whatever the session produced before this request goes first.
          auto &out = session.output();
          open = open && sendAll(fd, out.data(), out.size());
          out.clear();
          protocol::FrameWriter w(reply.data(), reply.size());
          protocol::encodeStatusReply(w, f[4], 0);
          open = open && sendAll(fd, reply.data(), w.finish(false));
          stream = stream || f[5] != 0;
          return;
        }
        session.receive(f, size, Clock::now());
      });
      auto &out = session.output();
      open = open && sendAll(fd, out.data(), out.size());
      out.clear();
      if (open && stream) open = replay(fd);
    }
    std::lock_guard lock(mutex_);
    ::close(fd);
    std::erase(connections_, fd);
    if (--active_ == 0) idle_.notify_all();
  }

  bool replay(int fd) {
    if (!sendAll(fd, head_.data(), head_.size())) return false;
    uint64_t left = packetsPerStream_;
    while (left > 0) {
      const uint64_t k = std::min<uint64_t>(left, kReplayPackets);
      if (!sendAll(fd, block_.data(), k * packetSize_)) return false;
      left -= k;
    }
    return sendAll(fd, tail_.data(), tail_.size());
  }

  std::shared_ptr<const qlsn::devsim::Profile> profile_;
  const uint64_t packetsPerStream_;
  std::vector<uint8_t> head_, block_, tail_;
  size_t packetSize_ = 0;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<int> connections_;  // guarded by mutex_
  int active_ = 0;                // guarded by mutex_
};

// The reference of the replay: one stream's bytes read into a reused buffer
// and dropped. Seconds from the request to the last byte, or a negative
// value on failure.
double plainReader(const ReplayServer &replay) {
  const int fd = connectLoopback(replay.port());
  if (fd < 0) return -1;
  std::vector<uint8_t> buf(256 * 1024);
  const std::vector<uint8_t> start = request(encodeMode, 1, 0);
  const auto t0 = Clock::now();
  uint64_t left = replay.streamBytes() + 8;  // the 8-byte status reply first
  bool ok = sendAll(fd, start.data(), start.size());
  while (ok && left > 0) {
    const ssize_t n = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), left), 0);
    if (n <= 0) ok = false;
    else left -= static_cast<uint64_t>(n);
  }
  const double s = secondsSince(t0);
  ::close(fd);
  return ok ? s : -1;
}

// One opened device streaming the fast profile's 8 sources.
class StreamingDevice {
 public:
  // With `frameLimit` the device ends each stream by itself after so many
  // frames (the replay device ends its streams anyway).
  StreamingDevice(const std::string &locator, int32_t frameLimit) {
    if (QL_SN_Open(&h_, locator.c_str(), nullptr) != QL_SN_OK) return;
    for (uint32_t s = 0; s < kFastElements; ++s) QL_SN_SetProperty_i32(h_, QL_SN_EPK(QL_SN_PROP_STREAMED, 0, s), 1);
    QL_SN_SetProperty_i32(h_, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, 0xFF, 0xFF), 16);
    // A low nominal rate gives the library a long wait for a free buffer.
    QL_SN_SetProperty_f64(h_, QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 0xFF, 0xFF), 1000.0);
    if (frameLimit) QL_SN_SetProperty_i32(h_, QL_SN_EPK(QL_SN_PROP_STREAM_FRAME_LIMIT, 0xFF, 0xFF), frameLimit);
    ok_ = true;
  }
  ~StreamingDevice() {
    if (ok_) QL_SN_Close(h_);
  }
  bool ok() const { return ok_; }

  // Seconds from switching streaming on to the end of the stream, with
  // every buffer taken and given back; negative when frames were lost or
  // fewer than `frames` came.
  double stream(uint64_t frames) {
    uint64_t got = 0;
    bool lost = false;
    const auto t0 = Clock::now();
    if (QL_SN_SetStreamingMode(h_, 1) != QL_SN_OK) return -1;
    for (bool stopped = false; !stopped;) {
      QL_SN_Event ev{};
      const uint32_t rc = QL_SN_WaitForEvent(h_, &ev, 10000);
      if (rc != QL_SN_OK) {
        lost = true;
        if (rc == QL_SN_ERROR_TIMEOUT || rc == QL_SN_ERROR_NOT_OPEN) break;
        continue;
      }
      if (ev.type == QL_SN_EVENT_STREAMING_STOPPED) stopped = true;
      if (ev.type != QL_SN_EVENT_BUFFER_READY) continue;
      QL_SN_DataBuffer *b = nullptr;
      if (QL_SN_AcquireBuffer(h_, static_cast<uint32_t>(ev.parameter), &b) != QL_SN_OK) continue;
      got += b->numFrames;
      lost = lost || (b->flags & QL_SN_BUFFER_DATA_LOST) != 0;
      benchmark::DoNotOptimize(b->data[0][0]);
      QL_SN_ReleaseBuffer(h_, b->bufferId);
    }
    const double s = secondsSince(t0);
    QL_SN_SetStreamingMode(h_, 0);
    return lost || got != frames ? -1 : s;
  }

 private:
  uint32_t h_ = 0;
  bool ok_ = false;
};

std::string gTcpFast;  // qlsn-devsim's fast device
std::string gTcpDemo;  // qlsn-devsim's demo device

constexpr uint64_t kStreamFrames = 2000001;  // one full frame and 2000 packets

void BM_Stream(benchmark::State &state) {
  ReplayServer replay(kStreamFrames);
  StreamingDevice replayed(replay.locator(), 0);
  StreamingDevice sim("sim://fast", static_cast<int32_t>(kStreamFrames));
  StreamingDevice tcp(gTcpFast, static_cast<int32_t>(kStreamFrames));
  if (!replayed.ok() || !sim.ok() || !tcp.ok()) {
    state.SkipWithError("a device did not open");
    return;
  }
  double tReplay = 0, tReader = 0, tSim = 0, tTcp = 0;
  for (auto _ : state) {
    const double r = replayed.stream(kStreamFrames);
    const double p = plainReader(replay);
    const double s = sim.stream(kStreamFrames);
    const double t = tcp.stream(kStreamFrames);
    if (r < 0 || p < 0 || s < 0 || t < 0) {
      state.SkipWithError(r < 0   ? "frames were lost or a stream failed: replay"
                          : p < 0 ? "frames were lost or a stream failed: plain reader"
                          : s < 0 ? "frames were lost or a stream failed: sim://fast"
                                  : "frames were lost or a stream failed: tcp://");
      return;
    }
    tReplay += r, tReader += p, tSim += s, tTcp += t;
  }
  const double frames = static_cast<double>(kStreamFrames * state.iterations());
  const auto rate = [&](double t) { return frames / t / 1e6; };
  state.counters["replay_Mfps"] = rate(tReplay);
  state.counters["reader_Mfps"] = rate(tReader);
  state.counters["sim_Mfps"] = rate(tSim);
  state.counters["tcp_Mfps"] = rate(tTcp);
  state.counters["replay_vs_reader"] = tReader / tReplay;
  state.counters["sim_vs_replay"] = tReplay / tSim;
  state.counters["tcp_vs_replay"] = tReplay / tTcp;
}
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// ---------------------------------------------------------------------------
// Property gets

// Property 0x000B of the demo profile is not in the library's model: every
// get goes to the device and back.
const uint32_t kKey = QL_SN_EPK(0x000B, 0xFF, 0xFF);
constexpr double kPhaseSeconds = 0.1;

// Requests completed by `callers` threads each calling `one` until the
// phase ends; false from `one` is a failure. One caller is the calling
// thread itself, as for the raw TCP reference.
template <typename F>
double phaseRate(int callers, F &&one, std::atomic<bool> &failed) {
  if (callers == 1) {
    uint64_t done = 0;
    const auto t0 = Clock::now();
    while (secondsSince(t0) < kPhaseSeconds) {
      if (!one(0)) failed = true;
      ++done;
    }
    return static_cast<double>(done) / secondsSince(t0);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!one(c)) failed = true;
        ++mine;
      }
      done += mine;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseSeconds));
  stop = true;
  for (auto &t : threads) t.join();
  return static_cast<double>(done.load()) / secondsSince(t0);
}

// Condition variable ping-pong: callers hand a request to one server thread
// through a queue and each waits on a condition variable of its own for the
// answer, the way callers and a receive thread meet in the library.
class CondvarServer {
 public:
  explicit CondvarServer(int callers) : slots_(static_cast<size_t>(callers)) {
    server_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const int c = queue_.front();
        queue_.pop_front();
        slots_[static_cast<size_t>(c)].answered = true;
        slots_[static_cast<size_t>(c)].cv.notify_one();
      }
    });
  }
  ~CondvarServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    server_.join();
  }
  bool call(int c) {
    std::unique_lock lock(mutex_);
    Slot &s = slots_[static_cast<size_t>(c)];
    s.answered = false;
    queue_.push_back(c);
    work_.notify_one();
    s.cv.wait(lock, [&] { return s.answered; });
    return true;
  }

 private:
  struct Slot {
    std::condition_variable cv;
    bool answered = false;
  };
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<int> queue_;
  std::vector<Slot> slots_;
  bool stop_ = false;
  std::thread server_;
};

// Raw TCP to qlsn-devsim: get requests of the same key, `inFlight` of them
// outstanding at once, each reply answered by the next request. Replies a
// second over the phase.
double rawTcpRate(uint16_t port, int inFlight, std::atomic<bool> &failed) {
  const int fd = connectLoopback(port);
  if (fd < 0) {
    failed = true;
    return 0;
  }
  std::vector<std::vector<uint8_t>> requests;
  for (int i = 0; i < inFlight; ++i) requests.push_back(request(encodeGet, kKey, static_cast<uint8_t>(i)));
  auto cutter = std::make_unique<FrameCutter>();
  std::vector<uint8_t> buf(64 * 1024);
  std::vector<uint8_t> out;
  for (const auto &r : requests) out.insert(out.end(), r.begin(), r.end());
  uint64_t replies = 0;
  const auto t0 = Clock::now();
  bool ok = sendAll(fd, out.data(), out.size());
  while (ok && secondsSince(t0) < kPhaseSeconds) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.clear();
    cutter->feed(buf.data(), static_cast<size_t>(n), [&](const uint8_t *f, size_t) {
      if (f[3] != protocol::kPropertyReply) ok = false;
      const auto &next = requests[f[4] % requests.size()];
      out.insert(out.end(), next.begin(), next.end());
      ++replies;
    });
    ok = ok && sendAll(fd, out.data(), out.size());
  }
  const double s = secondsSince(t0);
  ::close(fd);
  if (!ok) failed = true;
  return static_cast<double>(replies) / s;
}

uint32_t gSimDemo = 0;
uint32_t gTcpDemoHandle = 0;

bool libraryGet(uint32_t h) {
  int32_t v = 0;
  uint32_t n = 1;
  return QL_SN_GetProperty_i32(h, kKey, &v, &n) == QL_SN_OK;
}

// Args: 0 sim:// or 1 tcp://, number of callers.
void BM_PropertyGet(benchmark::State &state) {
  const bool tcp = state.range(0) == 1;
  const int callers = static_cast<int>(state.range(1));
  const uint32_t h = tcp ? gTcpDemoHandle : gSimDemo;
  std::atomic<bool> failed{false};
  CondvarServer condvar(callers);
  double library = 0, reference = 0;
  for (auto _ : state) {
    library += phaseRate(callers, [h](int) { return libraryGet(h); }, failed);
    reference += tcp ? rawTcpRate(portOf(gTcpDemo), callers, failed)
                     : phaseRate(callers, [&](int c) { return condvar.call(c); }, failed);
  }
  if (failed) {
    state.SkipWithError("a request failed");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  const char *ref = tcp ? (callers == 1 ? "pingpong" : "inflight") : "condvar";
  state.counters["library_Mrps"] = library / n / 1e6;
  state.counters[std::string(ref) + "_Mrps"] = reference / n / 1e6;
  state.counters[std::string("library_vs_") + ref] = library / reference;
  if (callers == 1) state.counters[std::string("time_vs_") + ref] = reference / library;
}
BENCHMARK(BM_PropertyGet)
    ->ArgNames({"tcp", "callers"})
    ->Args({0, 1})
    ->Args({0, 32})
    ->Args({1, 1})
    ->Args({1, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  qlsn_bench::Devsim server({"demo", "fast"});
  if (server.locators().size() < 2) {
    std::fprintf(stderr, "bench_e2e: qlsn-devsim did not start\n");
    return 1;
  }
  gTcpDemo = server.locators()[0];
  gTcpFast = server.locators()[1];
  if (QL_SN_Open(&gSimDemo, "sim://demo", nullptr) != QL_SN_OK ||
      QL_SN_Open(&gTcpDemoHandle, gTcpDemo.c_str(), nullptr) != QL_SN_OK) {
    std::fprintf(stderr, "bench_e2e: cannot open the simulated devices\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QL_SN_Close(gSimDemo);
  QL_SN_Close(gTcpDemoHandle);
  return 0;
}
