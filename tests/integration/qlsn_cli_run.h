// Runs the built qlsn program for the command-line tests: output captured in
// files of a scratch directory, every run bounded by a timeout after which
// the program is killed.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessWait.h"

extern char **environ;

namespace qlsn_cli {

// A scratch directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/qlsn-cli-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  std::string file(const std::string &name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed by one
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// One qlsn process: started with its output going to files, then waited for.
class ToolProcess {
 public:
  explicit ToolProcess(const ScratchDir &dir) : outPath_(dir.file("stdout")), errPath_(dir.file("stderr")) {
    static int counter = 0;
    const std::string n = std::to_string(++counter);
    outPath_ += n;
    errPath_ += n;
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ToolProcess(const ToolProcess &) = delete;
  ToolProcess &operator=(const ToolProcess &) = delete;

  // How the program is started, beyond its arguments.
  struct Options {
    std::string program;             // empty: qlsn
    uint64_t addressSpaceLimit = 0;  // bytes (RLIMIT_AS); 0: none
    int stdoutFd = -1;               // standard output, instead of the capture file
  };

  bool start(const std::vector<std::string> &args) { return start(args, Options{}); }

  bool start(const std::vector<std::string> &args, const Options &o) {
#ifndef QLSN_TOOL_PATH
    (void)args;
    (void)o;
    return false;
#else
    std::vector<std::string> argv{o.program.empty() ? std::string(QLSN_TOOL_PATH) : o.program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Everything the child needs is ready before the fork: it calls only
    // async-signal-safe functions.
    const char *outPath = outPath_.c_str(), *errPath = errPath_.c_str();
    const rlimit limit{o.addressSpaceLimit, o.addressSpaceLimit};
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (o.addressSpaceLimit != 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = o.stdoutFd >= 0 ? o.stdoutFd : ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), environ);
      ::_exit(127);
    }
    return true;
#endif
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The running program's process id (-1 once it has been waited for).
  pid_t pid() const { return pid_; }

  RunResult wait(std::chrono::milliseconds timeout) {
    RunResult r;
    int status = 0;
    if (pid_ > 0 && !qlsn_wait::waitForExit(pid_, timeout, status)) {
      r.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
    r.out = readFile(outPath_);
    r.err = readFile(errPath_);
    return r;
  }

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};

// Runs qlsn with `args` to its end, at most `timeout`.
inline RunResult runTool(const ScratchDir &dir, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ToolProcess p(dir);
  if (!p.start(args)) {
    RunResult r;
    r.err = "qlsn could not be started";
    return r;
  }
  return p.wait(timeout);
}

// Whether this machine has an established TCP connection to 127.0.0.1:`port`
// (a client of a qlsn-devsim that the test started).
inline bool connectedTo(int port) {
  std::istringstream in(readFile("/proc/net/tcp"));
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == want && state == "01") return true;
  }
  return false;
}

// The port of a "tcp://HOST:PORT" locator.
inline int locatorPort(const std::string &locator) {
  return std::atoi(locator.substr(locator.rfind(':') + 1).c_str());
}

// The last line of a text (the error line of a failing run).
inline std::string lastLine(const std::string &text) {
  const auto all = lines(text);
  return all.empty() ? std::string() : all.back();
}

// The value of "  label   value" in qlsn's stream summary.
inline std::string summaryField(const std::string &err, const std::string &label) {
  for (const auto &line : lines(err)) {
    const std::string head = "  " + label + " ";
    if (line.rfind(head, 0) == 0) {
      const size_t start = line.find_first_not_of(' ', head.size());
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

}  // namespace qlsn_cli

#define QLSN_CLI_REQUIRE_TOOL()                            \
  do {                                                     \
    if (std::string(QLSN_CLI_TOOL_PATH_TEXT).empty())      \
      GTEST_SKIP() << "the qlsn tool was not built";       \
  } while (0)

#ifdef QLSN_TOOL_PATH
#define QLSN_CLI_TOOL_PATH_TEXT QLSN_TOOL_PATH
#else
#define QLSN_CLI_TOOL_PATH_TEXT ""
#endif
