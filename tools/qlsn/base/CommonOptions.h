// The options every qlsn subcommand takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qlsn::tool {

struct CommonOptions {
  std::vector<std::string> options;  // --options, one line of option text each
  bool crc = false;                  // --crc
  uint32_t timeoutMs = 5000;         // --timeout: longest wait for the device
  bool quiet = false;                // -q: no summary, progress or result lines
  bool verbose = false;              // -v: say what is done, on stderr
  bool json = false;                 // --json: machine-readable output
  std::string commandLine;           // the command line, as a shell would take it

  // The option text for QL_SN_Open and the enumeration: the --options lines,
  // "enable-crc-check" when --crc is given, and "log-errors", which makes the
  // transport name the reason of a failed open on stderr.
  std::string openOptions() const;
};

// One line on stderr, "qlsn: <text>", when -v is given.
void note(const CommonOptions &common, const std::string &text);

}  // namespace qlsn::tool
