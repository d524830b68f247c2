// Waits of the integration tests on what another process does, each bounded:
// for a condition the test checks (a file's rows, a server's threads), for a
// child's exit, and for a process to have nothing left to do (every thread
// of it blocked), so that no test orders itself against another process by
// sleeping and hoping.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qlsn_wait {

// Waits until pred holds, looking every `every`; false when `limit` passed
// first.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, static_cast<int>(every.count()));
  }
}

// Reaps child `pid` once it has exited, waiting `limit` at most: true with
// its wait status in `status`, false when it still runs.
inline bool waitForExit(pid_t pid, std::chrono::milliseconds limit, int &status) {
  if (::waitpid(pid, &status, WNOHANG) == pid) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // A kernel without process descriptors: look now and then.
    return waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  }
  // The descriptor becomes readable when the process exits.
  const auto end = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return exited;
}

// The threads of process `pid` and whether each sleeps in the kernel: the
// number of threads, and of those not running.
inline void threadStates(pid_t pid, int &threads, int &blocked) {
  threads = blocked = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = ::opendir(tasks.c_str());
  if (!dir) return;
  while (const dirent *e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::FILE *f = std::fopen((tasks + "/" + e->d_name + "/stat").c_str(), "r");
    if (!f) continue;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) continue;
    ++threads;
    // "TID (NAME) STATE ...": the state follows the last parenthesis.
    const std::string text(line);
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'R') ++blocked;
  }
  ::closedir(dir);
}

// Waits (`limit` at most) until process `pid` has at least `minThreads`
// threads and every one of them is blocked, five times in a row 2 ms apart:
// it waits for something that is not coming at once (an event, a reply held
// back, a reader), not for the next of a quick run of replies.
inline bool waitUntilIdle(pid_t pid, int minThreads, std::chrono::milliseconds limit) {
  int seen = 0;
  return waitFor(
      [&] {
        int threads = 0, blocked = 0;
        threadStates(pid, threads, blocked);
        seen = threads >= minThreads && blocked == threads ? seen + 1 : 0;
        return seen >= 5;
      },
      limit, std::chrono::milliseconds(2));
}

}  // namespace qlsn_wait
