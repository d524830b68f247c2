// qlsn-devsim: serves simulated Quelvor sensors over TCP and answers
// discovery probes, so that the device library can be used without hardware.
//
//   qlsn-devsim                           one demo device on 127.0.0.1, any free port
//   qlsn-devsim -d demo@7000 -d fast@7001 two devices on fixed ports
//   qlsn-devsim -d my-profile.json --objects /tmp/objects --fault "cut-after 100000"
//
// Once listening it prints one line per device ("device LOCATOR PROFILE"),
// one "discovery HOST:PORT" line when discovery is on, and "ready", then
// serves until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include "Discovery.h"
#include "ExitStatus.h"
#include "Faults.h"
#include "ObjectStore.h"
#include "Profile.h"
#include "Server.h"

using namespace qlsn::devsim;
using qlsn::tool::kExitFailure;
using qlsn::tool::kExitOk;
using qlsn::tool::kExitUsage;

#ifndef QLSN_VERSION
// Used when the build does not define the version. It has to be a string literal or convert to a
// string, since it is appended to the name shown by --version.
#define QLSN_VERSION "unknown"
#endif

namespace {

// "7000" -> 7000; nothing but decimal digits, 0..65535.
bool parsePort(const std::string &text, int &port) {
  // Five digits reach at most 99999, so the sum below cannot overflow an int, and the range check
  // can wait until the end. Leading zeros count towards the length: "00080" gives 80, "000080" is
  // refused.
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  // Written only once the whole text has passed, so a refused text leaves the caller's value as it
  // was.
  port = v;
  return true;
}

// Why a directory cannot be opened ("No such file or directory").
std::string directoryError(const std::string &path) {
  // O_DIRECTORY makes the open fail on a plain file too, so that case also gets its reason from
  // errno.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  // The directory opened, so errno holds no reason to report, only the caller's finding that the
  // store is not usable.
  return "cannot be used";
}

// Prints the message and hands back the status for main to return, which lets every argument check
// be a single return statement.
int usage(const std::string &message) {
  std::cerr << "qlsn-devsim: " << message << "\n";
  return kExitUsage;
}

// The ready file is written under a temporary name and renamed, so that a
// reader never sees half of it. Creating the temporary file once before
// anything starts finds a path that cannot be written while it is still an
// argument error.
bool writeReadyFile(const std::string &path, const std::string &text, std::string &err) {
  const std::string temp = path + ".tmp";
  std::FILE *f = std::fopen(temp.c_str(), "w");
  if (!f) {
    err = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // also flushes the buffered bytes, so a full disk may show up only here.
  if (std::fclose(f) != 0 || !written) {
    err = "cannot write " + temp + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  // The temporary name is the path plus ".tmp", hence in the same directory, where rename replaces
  // an existing file in one step.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    err = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Works in two phases. Until the signal mask is set, it parses and checks the arguments and builds
// the devices, and errors there return kExitUsage. After that it starts the server, reports what
// is listening and waits for a signal; errors there return kExitFailure.
int main(int argc, char **argv) {
  CLI::App app{"qlsn-devsim: serves simulated Quelvor sensors over TCP and answers discovery probes.", "qlsn-devsim"};
  std::vector<std::string> deviceSpecs;
  std::string host = "127.0.0.1";
  int port = 0;
  int discoveryPort = kDiscoveryPort;
  bool noDiscovery = false;
  std::string objectsDir;
  std::vector<std::string> faultSpecs;
  std::string readyFile;
  bool listProfiles = false;
  std::string printProfile;
  ServerLimits limits;
  // The option is a plain number of seconds, so the default is taken out of the limits here and
  // the result is put back before the server starts.
  int idleSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count());
  uint64_t storeLimit = ObjectStore::kDefaultTotalLimit;
  app.set_version_flag("-V,--version", std::string("qlsn-devsim ") + QLSN_VERSION);
  app.add_option("-d,--device", deviceSpecs,
                 "device to serve (repeatable): PROFILE or PROFILE@PORT; PROFILE is a built-in name or a JSON "
                 "file (default demo)")
      ->type_name("PROFILE[@PORT]");
  app.add_option("-l,--listen", host, "address to listen on (default 127.0.0.1)")->type_name("ADDRESS");
  app.add_option("-p,--port", port,
                 "port of the first device without @PORT, the next ones counting up (default 0: any free port)")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  // The option is kept because its value cannot tell whether the port was given: the user may name
  // the default port explicitly, and a failure to start is then handled differently.
  auto *discOpt = app.add_option("--discovery-port", discoveryPort,
                                 "UDP port for discovery probes (default 47180, 0: any free port)")
                      ->type_name("PORT")
                      ->check(CLI::Range(0, 65535));
  app.add_flag("--no-discovery", noDiscovery, "do not answer discovery probes");
  app.add_option("--objects", objectsDir, "keep data objects as files in this existing directory (default: in memory)")
      ->type_name("DIR");
  app.add_option("-f,--fault", faultSpecs,
                 "fault for every connection (repeatable), e.g. \"drop-reply 5\" or \"cut-after 100000\"")
      ->type_name("FAULT");
  app.add_option("--ready-file", readyFile, "once listening, write the printed lines also to this file")
      ->type_name("FILE");
  app.add_option("--max-connections", limits.maxConnections,
                 "connections served at once; more are closed at once (default 256)")
      ->type_name("N")
      ->check(CLI::Range(1, 4096));
  app.add_option("--idle-timeout", idleSeconds,
                 "close a connection after this many seconds without a whole frame in or a byte out (default 300, 0: never)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 86400));
  // With false, the size transform counts every unit in powers of 1024: 512M becomes 536870912
  // bytes.
  app.add_option("--store-limit", storeLimit,
                 "bytes the data objects of a device and its writes in progress may hold together, e.g. 512M "
                 "(default 256M)")
      ->type_name("SIZE")
      ->transform(CLI::AsSizeValue(false))
      // Added last, so it runs first, on the text as given: the size
      // transform would read "-5" as a huge unsigned number.
      ->transform(CLI::Validator(
          [](std::string &text) {
            // For a validator an empty result means accepted; other text is the error message. The
            // text itself passes on unchanged to the size transform.
            return text.find('-') == std::string::npos ? std::string() : "a size is not negative: " + text;
          },
          ""));
  app.add_flag("--list-profiles", listProfiles, "print the built-in profile names and exit");
  app.add_option("--print-profile", printProfile, "print a built-in profile's JSON and exit")->type_name("NAME");
  app.footer("Prints \"device LOCATOR PROFILE\" for each device, \"discovery HOST:PORT\" and \"ready\" once\n"
             "listening, then serves until SIGINT or SIGTERM. Documentation: devsim/README.md.\n\n" +
             qlsn::tool::exitStatusHelp());
  // Help and version requests arrive as exceptions derived from ParseError, so they must be caught
  // before it. app.exit prints their text and gives their status, while real parse errors get this
  // tool's own usage status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return usage(std::string(e.what()) + " (see qlsn-devsim --help)");
  }

  if (listProfiles) {
    for (const auto &b : kBuiltinProfiles) std::cout << b.name << "\n";
    return kExitOk;
  }
  if (!printProfile.empty()) {
    for (const auto &b : kBuiltinProfiles)
      if (b.name == printProfile) {
        std::cout << b.json << "\n";
        return kExitOk;
      }
    return usage("--print-profile: no built-in profile '" + printProfile + "'");
  }

  // One list for the whole server: faults from the command line come first, then those of each
  // profile are appended in device order. A profile's faults are therefore not tied to its own
  // device.
  std::vector<Fault> faults;
  std::string bad;
  if (!parseFaults(faultSpecs, faults, bad)) return usage("--fault: not a fault: '" + bad + "'");
  if (deviceSpecs.empty()) deviceSpecs.push_back("demo");
  // Checked before any device is built, so that a bad address is reported as an argument error and
  // not as a failed start.
  if (!listenAddressResolves(host)) return usage("--listen '" + host + "': not an IPv4 address or a host name that resolves to one");

  std::vector<ServedDevice> devices;
  // Advances only for devices without @PORT. With -p 7000 and devices a, b@9000 and c, the ports
  // are 7000, 9000 and 7001. At 0 it stays 0, so each such device asks for any free port.
  int nextPort = port;
  for (const auto &spec : deviceSpecs) {
    std::string name = spec;
    int devPort = nextPort;
    const auto at = spec.rfind('@');
    if (at != std::string::npos) {
      name = spec.substr(0, at);
      if (!parsePort(spec.substr(at + 1), devPort))
        return usage("--device '" + spec + "': the port after @ is a number 0..65535");
    } else if (nextPort != 0) {
      ++nextPort;
      // 65536 is allowed here because it only means that 65535 has just been handed out. A further
      // device without @PORT raises it to 65537 and ends here, before 65536 could be used as a
      // port.
      if (nextPort > 65536) return usage("--port " + std::to_string(port) + ": too few ports left for every device");
    }
    auto profile = std::make_shared<Profile>();
    std::string err;
    if (!resolveProfile(name, *profile, err)) return usage("--device '" + spec + "': " + err);
    std::vector<Fault> profileFaults;
    if (!parseFaults(profile->faults, profileFaults, bad))
      return usage("--device '" + spec + "': the profile has a bad fault '" + bad + "'");
    if (!profileFaults.empty()) faults.insert(faults.end(), profileFaults.begin(), profileFaults.end());
    // Each device has a store of its own, so storeLimit applies per device, although all stores
    // are given the same directory.
    auto store = std::make_shared<ObjectStore>(objectsDir, profile->maxObjectSize, storeLimit);
    if (!store->usable()) return usage("--objects '" + objectsDir + "': " + directoryError(objectsDir));
    // The profile's objects are part of the device: one that cannot be
    // stored is an error, not a device that silently lacks it.
    for (const auto &[objName, content] : profile->objects) {
      switch (store->seed(objName, std::vector<uint8_t>(content.begin(), content.end()))) {
        case ObjectStore::Result::Ok: break;
        // Two limits lead to this result. Comparing the size with the profile's limit tells which:
        // content within maxObjectSize must have failed on the store limit.
        case ObjectStore::Result::TooLarge:
          return usage("--device '" + spec + "': the profile's data object '" + objName + "' (" +
                       std::to_string(content.size()) + " bytes) " +
                       (content.size() > profile->maxObjectSize
                            ? "is larger than the profile's maxObjectSize"
                            : "does not fit --store-limit " + std::to_string(storeLimit)));
        case ObjectStore::Result::BadName:
          return usage("--device '" + spec + "': the profile's data object name '" + objName + "' is not valid");
        default:
          return usage("--device '" + spec + "': cannot store the profile's data object '" + objName + "' in '" +
                       objectsDir + "'");
      }
    }
    ServedDevice d;
    d.profile = profile;
    d.store = store;
    // The cast loses nothing: parsePort and the check on nextPort both keep the value within
    // 0..65535.
    d.port = static_cast<uint16_t>(devPort);
    devices.push_back(std::move(d));
  }
  // Comes after all other argument checks, so that an error in one of them leaves an existing
  // ready file alone.
  if (!readyFile.empty()) {
    std::string err;
    if (!writeReadyFile(readyFile, "", err)) return usage("--ready-file: " + err);
    // The trial has put an empty file in place of one from an earlier run. It is removed so that
    // the file exists only once this run is listening.
    std::remove(readyFile.c_str());
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must precede the first Server, as a thread started earlier would keep the signals unblocked. A
  // signal that arrives during the start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  limits.idleTimeout = std::chrono::seconds(idleSeconds);
  Server::Failure failed = Server::Failure::None;
  // Makes a fresh Server for each attempt. The reason for a failure is copied to failed first,
  // because the Server is destroyed on return.
  auto start = [&](int disc, std::string &err) {
    auto s = std::make_unique<Server>(host, faults, limits);
    if (!s->start(devices, disc, err)) {
      failed = s->failure();
      return std::unique_ptr<Server>{};
    }
    return s;
  };
  std::string err;
  std::unique_ptr<Server> server = start(noDiscovery ? -1 : discoveryPort, err);
  // Retries only if discovery was what failed and its port was left to the default. A port the
  // user asked for is binding, so its failure ends the program.
  if (!server && failed == Server::Failure::Discovery && discOpt->count() == 0) {
    // The default discovery port may be taken by another server: serve
    // without discovery rather than not at all.
    std::cerr << "qlsn-devsim: " << err << "; serving without discovery\n";
    server = start(-1, err);
  }
  if (!server) {
    std::cerr << "qlsn-devsim: " << err << "\n";
    return kExitFailure;
  }

  std::string lines;
  // Read back from the running server, because a requested port of 0 does not say where it
  // listens.
  for (const auto &d : server->devices()) lines += "device " + d.locator + " " + d.profile->name + "\n";
  if (server->discoveryPort() >= 0) lines += "discovery " + host + ":" + std::to_string(server->discoveryPort()) + "\n";
  lines += "ready\n";
  // The flush is needed because the program now waits: piped output would otherwise sit in the
  // buffer and a parent process would not see "ready".
  std::cout << lines << std::flush;
  if (!readyFile.empty() && !writeReadyFile(readyFile, lines, err)) {
    std::cerr << "qlsn-devsim: --ready-file: " << err << "\n";
    // The server is already serving and "ready" has been printed, so it is stopped before the
    // failure is returned.
    server->stop();
    return kExitFailure;
  }

  int sig = 0;
  // Blocks the main thread until either signal comes. The stop then runs as ordinary code, free of
  // the restrictions on signal handlers, and both signals end with kExitOk.
  sigwait(&sigs, &sig);
  server->stop();
  return kExitOk;
}
