// Exit statuses of qlsn and qlsn-devsim: one table for both programs,
// X(name, value, meaning). The programs' --help and the documentation show
// it as it is here.
#pragma once

#include <cstdio>
#include <string>

#define QLSN_EXIT_STATUSES(X)                                                                                    \
  X(kExitOk, 0, "done (qlsn-devsim: stopped by SIGINT or SIGTERM)")                                              \
  X(kExitFailure, 1, "failed: the device, a library call, a file or a socket (the message says which)")         \
  X(kExitUsage, 2,                                                                                               \
    "the command line is wrong (unknown option, number out of range, bad key, profile or fault); nothing was "   \
    "started")                                                                                                   \
  X(kExitIncomplete, 3,                                                                                          \
    "qlsn stream: the output holds what arrived, but the summary reports losses or errors, the stream stopped "  \
    "short of --frames, or the device ended it with a non-zero status")                                         \
  X(kExitInterrupted, 130, "qlsn: stopped by Ctrl-C (SIGINT) after a clean stop; 143 for SIGTERM")

namespace qlsn::tool {

#define QLSN_EXIT_STATUS_CONSTANT(name, value, meaning) inline constexpr int name = value;
QLSN_EXIT_STATUSES(QLSN_EXIT_STATUS_CONSTANT)
#undef QLSN_EXIT_STATUS_CONSTANT

// The table as the footer of --help shows it: a heading, then one entry a
// line, the meaning folded to `width` columns under a hanging indent.
inline std::string exitStatusHelp(size_t width = 79) {
  std::string out = "Exit status:\n";
  const auto add = [&](int value, const char *meaning) {
    char head[16];
    std::snprintf(head, sizeof head, "  %-5d", value);
    std::string line = head;
    const size_t indent = line.size();
    std::string word;
    const std::string text = meaning;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ' ') {
        word += text[i];
        continue;
      }
      if (word.empty()) continue;
      if (line.size() > indent && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line.assign(indent, ' ');
      } else if (line.size() > indent) {
        line += ' ';
      }
      line += word;
      word.clear();
    }
    out += line + "\n";
  };
#define QLSN_EXIT_STATUS_HELP(name, value, meaning) add(value, meaning);
  QLSN_EXIT_STATUSES(QLSN_EXIT_STATUS_HELP)
#undef QLSN_EXIT_STATUS_HELP
  return out;
}

}  // namespace qlsn::tool
