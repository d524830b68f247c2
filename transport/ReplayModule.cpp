#include "ReplayModule.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#ifndef QLSN_VERSION
#define QLSN_VERSION "unknown"
#endif

namespace qlio {

namespace {

using ReadFunction = bool (*)(const char *, qlsn::devsim::RecordingInfo *, std::string *);
using VersionFunction = const char *(*)();

// The module's path: quelvorio/replay.so in the directory of the object
// that holds this function, which is libQuelvorIO.so.
std::string modulePath() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&modulePath), &self) == 0 || !self.dli_fname) return "";
  std::string dir = self.dli_fname;
  const auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  return dir + "/quelvorio/replay.so";
}

// Loaded once and kept for the life of the process: recordings being
// served hold objects of the module.
ReadFunction loadModule(std::string &err) {
  static std::mutex mutex;
  static ReadFunction read = nullptr;
  static std::string failure;
  std::lock_guard lock(mutex);
  if (read) return read;
  if (!failure.empty()) {
    err = failure;
    return nullptr;
  }
  const std::string path = modulePath();
  void *module = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char *why = ::dlerror();
    failure = "the replay module " + (path.empty() ? std::string("quelvorio/replay.so") : path) +
              " cannot be loaded" + (why ? std::string(": ") + why : std::string());
    err = failure;
    return nullptr;
  }
  auto version = reinterpret_cast<VersionFunction>(::dlsym(module, "qlsnReplayModuleVersion"));
  auto entry = reinterpret_cast<ReadFunction>(::dlsym(module, "qlsnReadRecording"));
  if (!version || !entry) {
    failure = "the replay module " + path + " is not one of this library";
  } else if (std::strcmp(version(), QLSN_VERSION) != 0) {
    // Its objects are this library's own types: only the module of the
    // same build may be used.
    failure = "the replay module " + path + " is of version " + version() + ", this library of " + QLSN_VERSION;
  }
  if (!failure.empty()) {
    err = failure;
    return nullptr;
  }
  read = entry;
  return read;
}

}  // namespace

bool readRecording(const std::string &path, qlsn::devsim::RecordingInfo &info, std::string &err) {
  ReadFunction read = loadModule(err);
  if (!read) return false;
  return read(path.c_str(), &info, &err);
}

}  // namespace qlio
