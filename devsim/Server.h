// qlsn-devsim's network side: serves simulated devices over TCP, one Session
// per accepted connection, and answers discovery probes over UDP.
#pragma once

#include <atomic>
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

class Server {
 public:
  Server(std::string host, std::vector<Fault> faults) : host_(std::move(host)), faults_(std::move(faults)) {}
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
};

}  // namespace qlsn::devsim
