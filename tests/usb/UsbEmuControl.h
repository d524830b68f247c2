// The test side of qlsn-usbemu's control socket (tests/usb/emulator/main.cpp):
// plugging emulated USB devices in and out, and changing how they behave.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>

namespace qlsn_usbemu {

// The control socket, or -1 when this process does not run under
// qlsn-usbemu.
inline int controlFd() {
  static const int fd = [] {
    const char *text = std::getenv("QLSN_USBEMU_FD");
    return text ? std::atoi(text) : -1;
  }();
  return fd;
}

inline bool available() { return controlFd() >= 0; }

// Sends one command; its answer line, or "error ..." (bounded wait).
inline std::string command(const std::string &line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const int fd = controlFd();
  if (fd < 0) return "error not running under qlsn-usbemu";
  const std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "error send";
  std::string reply;
  char c = 0;
  while (c != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::recv(fd, &c, 1, 0) != 1) return "error no answer";
    if (c != '\n') reply += c;
  }
  return reply;
}

struct Plugged {
  int id = 0;
  std::string serial, port;
  std::string bySerial() const { return "usb:" + serial; }
  std::string byPort() const { return "usb:" + port; }
};

// Plugs in a device ("PROFILE[,key=value...]", see Emulator.h).
inline bool add(const std::string &setup, Plugged &out, std::string &err) {
  const std::string reply = command("add " + setup);
  std::istringstream in(reply);
  std::string ok;
  if (!(in >> ok >> out.id >> out.serial >> out.port) || ok != "ok") {
    err = reply;
    return false;
  }
  return true;
}

inline bool unplug(int id) { return command("unplug " + std::to_string(id)) == "ok"; }
inline bool replug(int id) { return command("replug " + std::to_string(id)) == "ok"; }
// normal, stall-in, stall-out, hang-out, short-out or mute.
inline bool setMode(int id, const std::string &mode) {
  return command("mode " + std::to_string(id) + " " + mode) == "ok";
}

}  // namespace qlsn_usbemu
