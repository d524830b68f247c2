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

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include "Discovery.h"
#include "Faults.h"
#include "ObjectStore.h"
#include "Profile.h"
#include "Server.h"

using namespace qlsn::devsim;

int main(int argc, char **argv) {
  CLI::App app{"Serves simulated Quelvor sensors over TCP (see the README for the protocol and profiles)."};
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
  app.add_option("-d,--device", deviceSpecs,
                 "Device to serve: PROFILE or PROFILE@PORT; PROFILE is a built-in name or a JSON file (default demo)");
  app.add_option("-l,--listen", host, "Address to listen on (default 127.0.0.1)");
  app.add_option("-p,--port", port, "Port of the first device without @PORT; the next ones count up (default: any free port)")
      ->check(CLI::Range(0, 65535));
  auto *discOpt = app.add_option("--discovery-port", discoveryPort, "UDP port for discovery probes (default 47180, 0: any)")
                      ->check(CLI::Range(0, 65535));
  app.add_flag("--no-discovery", noDiscovery, "Do not answer discovery probes");
  app.add_option("--objects", objectsDir, "Keep data objects as files in this directory (default: in memory)");
  app.add_option("-f,--fault", faultSpecs, "Fault for every connection, e.g. \"drop-reply 5\" or \"cut-after 100000\"");
  app.add_option("--ready-file", readyFile, "Write the printed lines also to this file once listening");
  app.add_flag("--list-profiles", listProfiles, "Print the built-in profile names and exit");
  app.add_option("--print-profile", printProfile, "Print a built-in profile's JSON and exit");
  CLI11_PARSE(app, argc, argv);

  if (listProfiles) {
    for (const auto &b : kBuiltinProfiles) std::cout << b.name << "\n";
    return 0;
  }
  if (!printProfile.empty()) {
    for (const auto &b : kBuiltinProfiles)
      if (b.name == printProfile) {
        std::cout << b.json << "\n";
        return 0;
      }
    std::cerr << "qlsn-devsim: no built-in profile '" << printProfile << "'\n";
    return 2;
  }

  std::vector<Fault> faults;
  std::string bad;
  if (!parseFaults(faultSpecs, faults, bad)) {
    std::cerr << "qlsn-devsim: not a fault: '" << bad << "'\n";
    return 2;
  }
  if (deviceSpecs.empty()) deviceSpecs.push_back("demo");

  std::vector<ServedDevice> devices;
  int nextPort = port;
  for (const auto &spec : deviceSpecs) {
    std::string name = spec;
    int devPort = nextPort;
    const auto at = spec.rfind('@');
    if (at != std::string::npos) {
      name = spec.substr(0, at);
      try {
        devPort = std::stoi(spec.substr(at + 1));
      } catch (...) {
        devPort = -1;
      }
      if (devPort < 0 || devPort > 65535) {
        std::cerr << "qlsn-devsim: bad port in '" << spec << "'\n";
        return 2;
      }
    } else if (nextPort != 0) {
      ++nextPort;
    }
    auto profile = std::make_shared<Profile>();
    std::string err;
    if (!resolveProfile(name, *profile, err)) {
      std::cerr << "qlsn-devsim: " << err << "\n";
      return 2;
    }
    std::vector<Fault> profileFaults;
    if (!parseFaults(profile->faults, profileFaults, bad)) {
      std::cerr << "qlsn-devsim: profile '" << name << "' has a bad fault '" << bad << "'\n";
      return 2;
    }
    if (!profileFaults.empty()) faults.insert(faults.end(), profileFaults.begin(), profileFaults.end());
    auto store = std::make_shared<ObjectStore>(objectsDir, profile->maxObjectSize);
    if (!store->usable()) {
      std::cerr << "qlsn-devsim: cannot open object directory '" << objectsDir << "'\n";
      return 2;
    }
    for (const auto &[objName, content] : profile->objects)
      store->seed(objName, std::vector<uint8_t>(content.begin(), content.end()));
    ServedDevice d;
    d.profile = profile;
    d.store = store;
    d.port = static_cast<uint16_t>(devPort);
    devices.push_back(std::move(d));
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto start = [&](int disc, std::string &err) {
    auto s = std::make_unique<Server>(host, faults);
    if (!s->start(devices, disc, err)) return std::unique_ptr<Server>{};
    return s;
  };
  std::string err;
  std::unique_ptr<Server> server = start(noDiscovery ? -1 : discoveryPort, err);
  if (!server && !noDiscovery && discOpt->count() == 0) {
    // The default discovery port may be taken by another server: serve
    // without discovery rather than not at all.
    std::cerr << "qlsn-devsim: " << err << "; serving without discovery\n";
    server = start(-1, err);
  }
  if (!server) {
    std::cerr << "qlsn-devsim: " << err << "\n";
    return 1;
  }

  std::string lines;
  for (const auto &d : server->devices()) lines += "device " + d.locator + " " + d.profile->name + "\n";
  if (server->discoveryPort() >= 0) lines += "discovery " + host + ":" + std::to_string(server->discoveryPort()) + "\n";
  lines += "ready\n";
  std::cout << lines << std::flush;
  if (!readyFile.empty()) {
    const std::string temp = readyFile + ".tmp";
    {
      std::ofstream f(temp);
      f << lines;
    }
    std::rename(temp.c_str(), readyFile.c_str());
  }

  int sig = 0;
  sigwait(&sigs, &sig);
  server->stop();
  return 0;
}
