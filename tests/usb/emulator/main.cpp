// qlsn-usbemu: runs a program with emulated Quelvor sensors on USB (see
// Emulator.h), for the USB tests and for trying the usb: backend by hand:
//
//   qlsn-usbemu [-d DEVICE]... [--] PROGRAM [ARGUMENT...]
//
//   -d DEVICE   plug in a device before the program starts (repeatable);
//               DEVICE is "PROFILE[,key=value...]", e.g. "demo,serial=QS7"
//
// The program runs under umockdev's preload library with the testbed's
// UMOCKDEV_DIR, so libusb in it (and in its children) sees the emulated
// devices and nothing of the machine's own USB. qlsn-usbemu ends when the
// program ends, with its exit status, and removes the testbed.
//
// Control: the program finds in QLSN_USBEMU_FD a socket on which it sends
// one-line commands, each answered by one line, "ok ..." or "error TEXT":
//
//   add DEVICE          plug in a device        → "ok ID SERIAL PORT"
//   unplug ID           unplug it               → "ok"
//   replug ID           plug it in again        → "ok"
//   mode ID MODE        normal, stall-in, stall-out, hang-out, short-out or mute → "ok"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Emulator.h"

// ThreadSanitizer builds: GLib and umockdev are not instrumented, and their
// own locking and descriptor handling show as races and lock inversions that
// are none, so the emulator reports nothing; the program it runs is checked
// as usual.
extern "C" const char *__tsan_default_options() { return "report_bugs=0"; }

namespace {

using qlsn::usbemu::Emulator;

#ifndef QLSN_VERSION
#define QLSN_VERSION "unknown"
#endif

int usage() {
  std::fprintf(stderr, "usage: qlsn-usbemu [-d PROFILE[,key=value...]]... [--] PROGRAM [ARGUMENT...]"
                       " (see qlsn-usbemu --help)\n");
  return 2;
}

int help() {
  std::printf(
      "qlsn-usbemu: runs a program with emulated Quelvor sensors on USB.\n"
      "Usage: qlsn-usbemu [-d DEVICE]... [--] PROGRAM [ARGUMENT...]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  -V,--version                Display program version information and exit\n"
      "  -d,--device DEVICE ...      plug in a device before the program starts (repeatable): PROFILE[,key=value...]\n"
      "                              with the keys serial, port (B-P[.P...]), vid, pid (hexadecimal), product,\n"
      "                              manufacturer, fault (a simulator fault line) and objects (a directory)\n"
      "\n"
      "The program (and its children) sees the emulated devices through libusb, and nothing of the\n"
      "machine's own USB; QLSN_USBEMU_FD names a socket for plugging devices in and out and changing\n"
      "how they behave, one command a line: add DEVICE, unplug ID, replug ID, mode ID MODE (normal,\n"
      "stall-in, stall-out, hang-out, short-out or mute). Ends with the program's exit status.\n");
  return 0;
}

std::string answer(Emulator &emu, const std::string &line) {
  const size_t sp = line.find(' ');
  const std::string verb = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  std::string err;
  if (verb == "add") {
    qlsn::usbemu::DeviceSetup setup;
    if (!qlsn::usbemu::parseDeviceSetup(rest, setup, err)) return "error " + err;
    const int id = emu.add(setup, err);
    return id ? "ok " + emu.describe(id) : "error " + err;
  }
  const int id = std::atoi(rest.c_str());
  if (verb == "unplug") return emu.unplug(id, err) ? "ok" : "error " + err;
  if (verb == "replug") return emu.replug(id, err) ? "ok" : "error " + err;
  if (verb == "mode") {
    qlsn::usbemu::Mode mode;
    const size_t sp2 = rest.find(' ');
    if (sp2 == std::string::npos || !qlsn::usbemu::parseMode(rest.substr(sp2 + 1), mode)) return "error bad mode";
    return emu.setMode(id, mode, err) ? "ok" : "error " + err;
  }
  return "error unknown command \"" + verb + "\"";
}

void writeAll(int fd, const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Puts umockdev's preload library first in LD_PRELOAD for programs started
// from now on. A sanitised program reports its runtime as not loaded first
// once the preload library precedes it; that order is intended here.
void preloadUmockdev() {
  const char *old = std::getenv("LD_PRELOAD");
  const std::string preload = std::string("libumockdev-preload.so.0") + (old && *old ? std::string(":") + old : "");
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  const char *asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return help();
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("qlsn-usbemu %s\n", QLSN_VERSION);
    return 0;
  }
  // The emulator itself runs under the preload too: the uevents it sends
  // describe devices libudev must find in the testbed.
  if (!std::getenv("QLSN_USBEMU_PRELOADED")) {
    ::setenv("QLSN_USBEMU_PRELOADED", "1", 1);
    preloadUmockdev();
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "qlsn-usbemu: cannot restart under the preload: %s\n", std::strerror(errno));
    return 1;
  }
  ::unsetenv("QLSN_USBEMU_PRELOADED");
  std::vector<std::string> setups;
  int first = 1;
  while (first < argc) {
    const std::string a = argv[first];
    if (a == "--") {
      ++first;
      break;
    }
    if ((a == "-d" || a == "--device") && first + 1 < argc) {
      setups.push_back(argv[first + 1]);
      first += 2;
      continue;
    }
    if (!a.empty() && a[0] == '-') return usage();
    break;
  }
  if (first >= argc) return usage();

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
  std::signal(SIGPIPE, SIG_IGN);

  auto *emu = new Emulator;
  if (emu->root().empty() || sigFd < 0) {
    std::fprintf(stderr, "qlsn-usbemu: cannot create the testbed\n");
    return 1;
  }
  for (const auto &text : setups) {
    qlsn::usbemu::DeviceSetup setup;
    std::string err;
    int id = 0;
    if (qlsn::usbemu::parseDeviceSetup(text, setup, err)) id = emu->add(setup, err);
    if (!id) {
      std::fprintf(stderr, "qlsn-usbemu: device \"%s\": %s\n", text.c_str(), err.c_str());
      delete emu;
      return 1;
    }
    std::fprintf(stderr, "qlsn-usbemu: device %s\n", emu->describe(id).c_str());
  }

  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) {
    delete emu;
    return 1;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(control[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    ::setenv("UMOCKDEV_DIR", emu->root().c_str(), 1);
    ::setenv("QLSN_USBEMU_FD", std::to_string(control[1]).c_str(), 1);
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "qlsn-usbemu: cannot run %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  ::close(control[1]);
  int status = 1;
  if (child < 0) {
    std::fprintf(stderr, "qlsn-usbemu: cannot start %s\n", argv[first]);
  } else {
    std::string pending;
    bool running = true;
    while (running) {
      pollfd fds[3] = {{sigFd, POLLIN, 0}, {control[0], POLLIN, 0}, {emu->wakeFd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) emu->service();
      if (fds[1].revents) {
        char buf[4096];
        const ssize_t n = ::recv(control[0], buf, sizeof buf, 0);
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
        else fds[1].fd = -1;
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          writeAll(control[0], answer(*emu, line) + "\n");
        }
        if (n <= 0) {
          // The program closed its end; it may still run.
          ::close(control[0]);
          control[0] = -1;
        }
      }
      if (fds[0].revents) {
        signalfd_siginfo si{};
        if (::read(sigFd, &si, sizeof si) != sizeof si) continue;
        if (si.ssi_signo != SIGCHLD) {
          ::kill(child, SIGTERM);
          continue;
        }
        int ws = 0;
        if (::waitpid(child, &ws, WNOHANG) == child) {
          status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          running = false;
        }
      }
    }
  }
  delete emu;
  // No exit handlers: a sanitised build's leak check would count what GLib
  // keeps for the process's lifetime.
  std::fflush(nullptr);
  _exit(status);
}
