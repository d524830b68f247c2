// nats-server processes for the tests: one server with JetStream, or a
// cluster of three with routes on loopback, each on free loopback ports,
// its JetStream storage in the test's scratch directory. Readiness and the
// stream's state are read from the servers' monitoring endpoint, never
// guessed from time. Every server is stopped when its object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qlsn_nats_test {

inline const char *natsServerPath() { return "/usr/sbin/nats-server"; }
inline bool haveNatsServer() { return ::access(natsServerPath(), X_OK) == 0; }

// A port that nothing listens on now (the kernel's choice for port 0).
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One HTTP GET of a monitoring path on loopback; the body, or empty.
inline std::string httpGet(int port, const std::string &path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.find(" 200 ") == std::string::npos) return {};
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// Polls `done` until it holds or `timeout` passes.
inline bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class NatsServer {
 public:
  NatsServer(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    port_ = freePort();
    monitorPort_ = freePort();
    clusterPort_ = freePort();
  }
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer &) = delete;
  NatsServer &operator=(const NatsServer &) = delete;

  int port() const { return port_; }
  int monitorPort() const { return monitorPort_; }
  int clusterPort() const { return clusterPort_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

  // Writes the configuration; `routes` are the other members' cluster
  // ports (none: a single server).
  void configure(const std::vector<int> &routes, const std::string &extra = "") {
    std::filesystem::create_directories(dir_ + "/" + name_);
    std::ofstream c(config());
    c << "server_name: " << name_ << "\nlisten: 127.0.0.1:" << port_ << "\nhttp: 127.0.0.1:" << monitorPort_
      << "\njetstream { store_dir: \"" << dir_ << "/" << name_ << "\", max_memory_store: 256MB, max_file_store: 2GB }\n"
      << extra << "\n";
    if (!routes.empty()) {
      c << "cluster { name: qlsn-test, listen: 127.0.0.1:" << clusterPort_ << ", routes: [";
      for (size_t i = 0; i < routes.size(); ++i) c << (i ? ", " : "") << "nats-route://127.0.0.1:" << routes[i];
      c << "] }\n";
    }
  }

  bool start() {
    const std::string cfg = config(), log = dir_ + "/" + name_ + ".log";
    const std::string program = natsServerPath();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      std::freopen(log.c_str(), "a", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execl(program.c_str(), program.c_str(), "-c", cfg.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    return true;
  }

  // Ready: the monitoring endpoint answers its health check, JetStream
  // included.
  bool healthy() const { return !httpGet(monitorPort_, "/healthz?js-enabled-only=true").empty(); }
  bool waitHealthy(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return waitFor([&] { return healthy(); }, timeout);
  }

  // The monitoring view of JetStream (streams with their state).
  nlohmann::json jsz() const {
    const std::string body = httpGet(monitorPort_, "/jsz?streams=true");
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }

  void kill9() { signalAndWait(SIGKILL); }
  void stop() { signalAndWait(SIGTERM); }

 private:
  std::string config() const { return dir_ + "/" + name_ + ".conf"; }
  void signalAndWait(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    const bool ok = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
    if (!ok) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  std::string dir_, name_;
  int port_ = -1, monitorPort_ = -1, clusterPort_ = -1;
  pid_t pid_ = -1;
};

// One server, or three routed together.
class NatsServers {
 public:
  // `extra`: more configuration for every server (authorization, ...).
  NatsServers(const std::string &dir, int count, const std::string &extra = "") {
    for (int i = 0; i < count; ++i) servers_.push_back(std::make_unique<NatsServer>(dir, "n" + std::to_string(i + 1)));
    for (auto &s : servers_) {
      std::vector<int> routes;
      if (count > 1)
        for (auto &o : servers_) routes.push_back(o->clusterPort());
      s->configure(routes, extra);
    }
  }
  bool start() {
    for (auto &s : servers_)
      if (!s->start()) return false;
    for (auto &s : servers_)
      if (!s->waitHealthy()) return false;
    return servers_.size() == 1 || waitMetaLeader();
  }
  // A cluster serves JetStream once its members agree on a leader of its
  // metadata.
  bool waitMetaLeader(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return waitFor(
        [&] {
          std::string leader;
          for (auto &s : servers_) {
            const auto j = s->jsz();
            if (!j.is_object() || !j.contains("meta_cluster")) return false;
            const std::string l = j["meta_cluster"].value("leader", "");
            if (l.empty() || (!leader.empty() && l != leader)) return false;
            leader = l;
          }
          return true;
        },
        timeout);
  }
  NatsServer &operator[](size_t i) { return *servers_[i]; }
  size_t size() const { return servers_.size(); }
  // "nats://127.0.0.1:P1,nats://127.0.0.1:P2,..."
  std::string urls() const {
    std::string u;
    for (auto &s : servers_) u += (u.empty() ? "" : ",") + s->url();
    return u;
  }

  // The state of a stream as one of the servers sees it ("messages",
  // "bytes", "last_seq"...), from the first server that answers.
  nlohmann::json streamState(const std::string &name) const {
    for (auto &s : servers_) {
      const auto j = s->jsz();
      if (!j.is_object() || !j.contains("account_details")) continue;
      for (const auto &a : j["account_details"])
        for (const auto &st : a.value("stream_detail", nlohmann::json::array()))
          if (st.value("name", "") == name) return st["state"];
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

}  // namespace qlsn_nats_test
