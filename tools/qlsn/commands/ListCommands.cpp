// list and interfaces: what the transport can reach.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ExitStatus.h"
#include "QuelvorSN.h"
#include "base/Failure.h"
#include "base/OutputFile.h"
#include "base/Text.h"
#include "commands/Commands.h"
#include "commands/JsonOutput.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

// Calls an enumeration function with a buffer that grows to the size the
// transport asks for; returns the listed text.
template <typename Enumerate>
std::string enumerateText(Enumerate enumerate, const std::string &what) {
  // Doubles as the first guess at the size: a listing that fits in 4096 bytes takes a single call.
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Both input and output: the capacity goes in and the size comes back, so it must be set
    // afresh from the buffer on each attempt.
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const uint32_t rc = enumerate(buffer.data(), &size);
    // Growth stops once the buffer has reached 16 MiB; from there the code falls through to check
    // like any other error. With the least growth the attempts use 4 KiB, 16 KiB, 64 KiB, 256 KiB,
    // 1 MiB and 4 MiB.
    if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && buffer.size() < (size_t{16} << 20)) {
      // The transport writes back the size it needs; grow at least fourfold
      // in case the list grew in between.
      buffer.resize(std::max<size_t>(size_t{size} + 1, buffer.size() * 4));
      continue;
    }
    if (rc == QL_SN_ERROR_OTHER)
      throw Failure(what + ": " + resultText(rc) + " (the transport refused the search; its reason is above)");
    check(rc, what);
    // The reported size is capped at the buffer and the text ends at the first NUL within it, so
    // neither a large size nor a missing terminator leads to a read past the end.
    const size_t used = std::min<size_t>(size, buffer.size());
    return std::string(buffer.data(), ::strnlen(buffer.data(), used));
  }
  // Reached only when each of the six attempts found the buffer too small.
  check(QL_SN_ERROR_BUFFER_TOO_SMALL, what);
  return {};
}

// A final newline adds no empty line, but empty lines in between are kept: "a\nb\n" gives "a" and
// "b", "a\n\nb" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The transport's listing: lines of fields separated by tabs, which stay.
void printListing(const std::string &text) {
  for (const auto &line : splitLines(text)) {
    std::string shown;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      // Each field goes through printable by itself, and the tab is put back by hand below, so the
      // columns survive whatever printable does to control characters.
      shown += printable(std::string_view(line).substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      shown += '\t';
      start = tab + 1;
    }
    printLine(shown);
  }
}

class ListCommand final : public Command {
 public:
  void define(CommandOptions &o) override {
    o.flag("--extended", args_.extended, "show interface and description beside each locator");
    o.flag("--no-network", args_.noNetwork, "leave network devices out");
  }
  int run(const CommonOptions &common) override;

 private:
  struct {
    bool extended = false;
    bool noNetwork = false;
  } args_;
};

int ListCommand::run(const CommonOptions &common) {
  std::string options;
  if (args_.noNetwork) options += "no-network-devices\n";
  // JSON output always has the interface and description keys, so it asks for the extended format
  // even without --extended.
  if (args_.extended || common.json) options += "extended-format\n";
  options += common.openOptions();
  const std::string text = enumerateText(
      [&](char *buffer, uint32_t *size) { return QL_SN_EnumerateDevices(options.c_str(), buffer, size); },
      "cannot list devices");
  if (!common.json) {
    printListing(text);
    return kExitOk;
  }
  // An explicit array, so that an empty listing prints as [] and not as null.
  Json devices = Json::array();
  for (const auto &line : splitLines(text)) {
    // LOCATOR TAB INTERFACE TAB DESCRIPTION
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
    // Without a tab the whole line is the locator, and the other two keys stay null instead of
    // going missing.
    Json d{{"locator", line.substr(0, tab1)}, {"interface", nullptr}, {"description", nullptr}};
    // For "usb:7\tUSB\tScope" the tabs are at 5 and 9, so 3 characters from 6 on give "USB". With
    // no second tab the count wraps to a huge number, and substr stops at the end of the line.
    if (tab1 != std::string::npos) d["interface"] = line.substr(tab1 + 1, tab2 - tab1 - 1);
    if (tab2 != std::string::npos) d["description"] = line.substr(tab2 + 1);
    devices.push_back(d);
  }
  printJson(devices);
  return kExitOk;
}

class InterfacesCommand final : public Command {
 public:
  void define(CommandOptions &) override {}
  int run(const CommonOptions &common) override;
};

int InterfacesCommand::run(const CommonOptions &common) {
  const std::string options = common.openOptions();
  const std::string text = enumerateText(
      [&](char *buffer, uint32_t *size) { return QL_SN_EnumerateInterfaces(options.c_str(), buffer, size); },
      "cannot list interfaces");
  if (!common.json) {
    printListing(text);
    return kExitOk;
  }
  Json names = Json::array();
  // Each line is taken whole as one string; unlike the device listing it is not split at tabs.
  for (const auto &line : splitLines(text)) names.push_back(line);
  printJson(names);
  return kExitOk;
}

}  // namespace

std::unique_ptr<Command> makeListCommand() { return std::make_unique<ListCommand>(); }
std::unique_ptr<Command> makeInterfacesCommand() { return std::make_unique<InterfacesCommand>(); }

}  // namespace qlsn::tool
