// qlsn-devsim's network side: serves simulated devices over TCP, one Session
// per accepted connection, and answers discovery probes over UDP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Faults.h"
#include "ObjectStore.h"
#include "Signals.h"

namespace qlsn::devsim {

struct ServedDevice {
  std::shared_ptr<const Profile> profile;
  std::shared_ptr<ObjectStore> store;
  uint16_t port = 0;  // 0: any free port; the bound port is written back by start()
  int listenFd = -1;
  std::string locator;
};

// What one server grants its clients, whatever they send.
struct ServerLimits {
  // Connections served at once, over all devices; a connection beyond it is
  // accepted and closed at once, so that its host learns at the handshake.
  size_t maxConnections = 256;
  // A connection on which nothing has been received or sent for this long
  // (a host gone silent, one stuck halfway through a frame, one that no
  // longer reads what the device sends) is closed. Zero: never.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
};

// True when `host` names an IPv4 address (a dotted address or a name that
// resolves to one), as the server listens on.
bool listenAddressResolves(const std::string &host);

class Server {
 public:
  Server(std::string host, std::vector<Fault> faults, ServerLimits limits = {})
      : host_(std::move(host)), faults_(std::move(faults)), limits_(limits) {}
  ~Server();

  // Which socket a failed start() could not set up.
  enum class Failure { None, Device, Discovery };

  // Binds every device's listening socket and the discovery socket
  // (discoveryPort 0: any free port; -1: no discovery). False with a message
  // naming the address in `err` when a socket cannot be bound; failure()
  // then says which one.
  bool start(std::vector<ServedDevice> devices, int discoveryPort, std::string &err);
  Failure failure() const { return failure_; }
  // Stops accepting, drops every connection and joins every thread.
  void stop();

  const std::vector<ServedDevice> &devices() const { return devices_; }
  int discoveryPort() const { return discoveryPort_; }

 private:
  void acceptLoop(size_t index);
  void discoveryLoop();
  void serveConnection(int fd, size_t index);

  std::string host_;
  std::vector<Fault> faults_;
  ServerLimits limits_;
  std::vector<ServedDevice> devices_;
  int discoveryFd_ = -1;
  int discoveryPort_ = -1;
  Failure failure_ = Failure::None;
  int wakePipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  // Connection threads run detached; stop() shuts their sockets down and
  // waits for the count to reach zero.
  std::mutex connMutex_;
  std::condition_variable connDone_;
  std::vector<int> connFds_;  // guarded by connMutex_
  size_t connCount_ = 0;      // guarded by connMutex_
  bool atLimit_ = false;      // guarded by connMutex_: the limit was reached (said once)
  uint64_t refused_ = 0;      // guarded by connMutex_
};

}  // namespace qlsn::devsim
