/*
 * Builds newline-terminated option text and prints the -v notes.
 */
#include "base/CommonOptions.h"

#include <cstdio>

namespace qlsn::tool {

std::string CommonOptions::openOptions() const {
  std::string text;
  for (const auto &line : options) {
    text += line;
    // The empty() test guards back(); an empty first option yields a lone newline, a later empty
    // one adds nothing.
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  if (crc) text += "enable-crc-check\n";
  text += "log-errors\n";
  return text;
}

void note(const CommonOptions &common, const std::string &text) {
  if (common.verbose) std::fprintf(stderr, "qlsn: %s\n", text.c_str());
}

}  // namespace qlsn::tool
