/*
 * Formats numbers, device strings, command lines and times as text. The append functions add to
 * the caller's string and share one template over std::to_chars, which ignores the locale; the
 * others return a new string.
 */
#include "base/Text.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace qlsn::tool {

namespace {
template <typename T>
void appendNumber(std::string &out, T v) {
  // Enough for the longest results: 20 characters for a 64-bit integer and 24 for a double.
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  if (ec == std::errc()) out.append(text, end);
}
}  // namespace

void appendFloat32(std::string &out, float v) { appendNumber(out, v); }
void appendFloat64(std::string &out, double v) { appendNumber(out, v); }
void appendInt64(std::string &out, int64_t v) { appendNumber(out, v); }
void appendUInt64(std::string &out, uint64_t v) { appendNumber(out, v); }

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // as unsigned they pass through, which keeps UTF-8 text whole.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string shellJoin(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    if (!out.empty()) out += ' ';
    // An empty word is not plain: it has to appear as '' or the shell would drop it.
    const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                          "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (const char c : w) {
      // No escape works inside single quotes, so the quote is closed, an escaped one added and a
      // new one opened: it's becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

std::string plural(uint64_t n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds come from this one reading, so they cannot disagree at a second's
  // turn.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

}  // namespace qlsn::tool
