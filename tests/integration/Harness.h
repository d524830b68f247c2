// Shared helpers of the integration tests: a qlsn-devsim process started on a
// free loopback port, the choice of backend for the conformance suites, and
// the profile definitions the simulator serves (to recompute every value).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ProcessWait.h"
#include "../../devsim/Profile.h"
#include "../../devsim/Signals.h"
#include "QuelvorSN.h"
#include "QuelvorSNResult.h"
#include "UsbEmuControl.h"

namespace qlsn_it {

namespace sim = qlsn::devsim;

// A result code with its name, for readable assertion messages.
inline std::string rcText(uint32_t rc) {
  const char *n = QL_SN_ResultName(rc);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", rc);
  return std::string(buf) + (n ? std::string(" ") + n : std::string());
}
#define QL_EXPECT_RC(expected, call) EXPECT_EQ(qlsn_it::rcText(expected), qlsn_it::rcText(call))
#define QL_ASSERT_RC(expected, call) ASSERT_EQ(qlsn_it::rcText(expected), qlsn_it::rcText(call))
#define QL_ASSERT_OK(call) QL_ASSERT_RC(QL_SN_OK, call)
#define QL_EXPECT_OK(call) QL_EXPECT_RC(QL_SN_OK, call)

// A qlsn-devsim child process; stopped (SIGTERM, then SIGKILL) on destruction.
class Devsim {
 public:
  Devsim() = default;
  Devsim(const Devsim &) = delete;
  Devsim &operator=(const Devsim &) = delete;
  ~Devsim() { stop(); }

  // Starts the server with the given arguments and waits until it is ready.
  // The devices' locators and the discovery port are read from its output.
  bool start(const std::vector<std::string> &args, std::string &err) {
#ifndef QLSN_DEVSIM_PATH
    (void)args;
    err = "qlsn-devsim was not built";
    return false;
#else
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      err = "pipe failed";
      return false;
    }
    std::vector<std::string> argv{QLSN_DEVSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      err = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      // The server must not outlive a test process that dies.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = "qlsn-devsim did not become ready: " + text;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        err = "qlsn-devsim ended early: " + text;
        return false;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      const std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.rfind("device ", 0) == 0) locators_.push_back(line.substr(7, line.find(' ', 7) - 7));
      if (line.rfind("discovery ", 0) == 0) discoveryPort_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }
    return !locators_.empty();
#endif
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      if (qlsn_wait::waitForExit(pid_, std::chrono::seconds(5), status)) pid_ = -1;
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (fd_ >= 0) close(fd_), fd_ = -1;
  }

  const std::vector<std::string> &locators() const { return locators_; }
  int discoveryPort() const { return discoveryPort_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<std::string> locators_;
  int discoveryPort_ = -1;
};

// The backend a conformance test runs against. Usb needs the emulated
// devices of qlsn-usbemu, which the USB test program runs under.
enum class Backend { Sim, Tcp, Usb };
inline std::string backendName(const testing::TestParamInfo<Backend> &info) {
  return info.param == Backend::Sim ? "sim" : info.param == Backend::Tcp ? "tcp" : "usb";
}

// A device to open: its locator and option text, with the server behind it
// for tcp. Faults use the simulator's fault lines (devsim/Faults.h).
struct Target {
  std::string locator;
  std::string options;
  std::unique_ptr<Devsim> server;
};

inline bool makeTarget(Backend backend, const std::string &profile, const std::vector<std::string> &faults,
                       Target &t, std::string &err, const std::vector<std::string> &extraServerArgs = {}) {
  if (backend == Backend::Sim) {
    t.locator = "sim://" + profile;
    for (const auto &f : faults) t.options += "sim-fault " + f + "\n";
    return true;
  }
  if (backend == Backend::Usb) {
    // A new emulated device for each target, found by its serial number.
    std::string setup = profile;
    for (const auto &f : faults) setup += ",fault=" + f;
    for (size_t i = 0; i + 1 < extraServerArgs.size(); i += 2)
      if (extraServerArgs[i] == "--objects") setup += ",objects=" + extraServerArgs[i + 1];
    qlsn_usbemu::Plugged d;
    if (!qlsn_usbemu::add(setup, d, err)) return false;
    t.locator = d.bySerial();
    return true;
  }
  t.server = std::make_unique<Devsim>();
  std::vector<std::string> args{"-d", profile, "--discovery-port", "0"};
  for (const auto &f : faults) {
    args.push_back("-f");
    args.push_back(f);
  }
  args.insert(args.end(), extraServerArgs.begin(), extraServerArgs.end());
  if (!t.server->start(args, err)) return false;
  t.locator = t.server->locators().front();
  return true;
}

inline sim::Profile builtin(const std::string &name) {
  sim::Profile p;
  std::string err;
  EXPECT_TRUE(sim::builtinProfile(name, p, err)) << err;
  return p;
}

// A JSON profile written to a temporary file, removed again on destruction.
class TempProfile {
 public:
  explicit TempProfile(const std::string &json) {
    char name[] = "/tmp/qlsn-profile-XXXXXX.json";
    const int fd = mkstemps(name, 5);
    if (fd >= 0) {
      (void)!write(fd, json.data(), json.size());
      close(fd);
      path_ = name;
    }
  }
  ~TempProfile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline uint32_t key(uint32_t code, uint32_t index = 0xFF, uint32_t sub = 0xFF) { return QL_SN_EPK(code, index, sub); }

}  // namespace qlsn_it
