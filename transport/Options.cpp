#include "Options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>

#include "Backends.h"
#include "Discovery.h"
#include "Faults.h"
#include "Replay.h"
#include "QuelvorIO.h"

namespace qlio {

namespace {

// Carriage returns count as blanks, so texts with CRLF line ends read the same.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Where a parsed line goes: the open options, the search options, or both
// when one text serves either (words of the other kind are checked only).
struct Targets {
  // The two parse functions below set one pointer and leave the other null. A row therefore checks
  // its argument first and tests the pointer before it writes, so a bad argument is refused for
  // either kind of text.
  OpenOptions *open = nullptr;
  SearchOptions *search = nullptr;
};

// Reads one line's argument into the targets; false with the reason in `why`.
using Apply = bool (*)(const std::string &argument, Targets &t, std::string &why);

// parseText refuses an argument for a word that takes none, but does not refuse a missing one:
// `apply` then gets an empty string and must reject it itself, as number() does through
// parseNumber.
struct Word {
  std::string_view word;
  std::string_view argument;  // what the argument is, for messages; empty: the word takes none
  Apply apply;
};

bool number(const std::string &arg, uint64_t min, uint64_t max, uint64_t &v, std::string &why, const char *what) {
  if (parseNumber(arg, min, max, v)) return true;
  why = std::string("expected ") + what + " " + std::to_string(min) + ".." + std::to_string(max);
  return false;
}

// For words that must be known here, so that they do not refuse the text, but change nothing in
// the targets.
bool noEffect(const std::string &, Targets &, std::string &) { return true; }

// A USB id, hexadecimal as USB ids are written, with or without "0x", into
// the open and search options' `Id`.
template <uint16_t UsbMatch::*Id>
bool usbId(const std::string &arg, Targets &t, std::string &why) {
  std::string_view hex = arg;
  // A bare "0x" keeps its prefix; from_chars then stops at the 'x' and the check below refuses it.
  if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  uint16_t v = 0;
  const char *end = hex.data() + hex.size();
  // Four digits at most always fit 16 bits, so overflow cannot occur. Comparing `ptr` with `end`
  // catches trailing characters: "12g4" stops at the 'g'.
  if (hex.empty() || hex.size() > 4 || std::from_chars(hex.data(), end, v, 16).ptr != end) {
    why = "expected a hexadecimal USB id 0..ffff";
    return false;
  }
  if (t.open) t.open->usb.*Id = v;
  if (t.search) t.search->usbMatch.*Id = v;
  return true;
}

// Every word of option and search texts. A new word is one row here (and a
// member of OpenOptions or SearchOptions for what it says).
const Word kWords[] = {
    // Read by the device library itself (QL_SN_Open, QL_SN_EnumerateDevices).
    {"no-crc-check", "", noEffect},
    {"enable-crc-check", "", noEffect},
    {"no-network-devices", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.search) t.search->noNetwork = true;
       return true;
     }},
    {"extended-format", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.search) t.search->extended = true;
       return true;
     }},
    {"open-timeout", "MS",
     [](const std::string &arg, Targets &, std::string &why) {
       uint64_t v = 0;
       return number(arg, 1, 0xFFFFFFFFu, v, why, "milliseconds");
     }},
    // Lines the device library appends: "product-name" for USB locators
    // (a USB word below), "iface" for network locators and searches, the
    // rest for searches.
    {"iface", "NAME",
     [](const std::string &arg, Targets &t, std::string &why) {
       if (arg != "network:all" && arg != "network:none") {
         why = "expected network:all or network:none";
         return false;
       }
       // "network:all" probes loopback and the named hosts; "network:none"
       // only the named hosts.
       if (t.search && arg == "network:none") t.search->loopback = false;
       return true;
     }},
    {"find-protocol-id", "N",
     [](const std::string &arg, Targets &t, std::string &why) {
       uint64_t v = 0;
       if (!number(arg, 0, 0xFFFFFFFFu, v, why, "a protocol family number")) return false;
       // Any number in range is accepted; one that differs from kProtocolId makes the search list
       // nothing.
       if (t.search) t.search->protocolOk = v == qlsn::devsim::kProtocolId;
       return true;
     }},
    {"find-only-available", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.search) t.search->onlyAvailable = true;
       return true;
     }},
    {"iface-type", "TYPE",
     [](const std::string &arg, Targets &t, std::string &why) {
       if (arg != "usb" && arg != "network") {
         why = "expected usb or network";
         return false;
       }
       // Lines add up: one for usb and one for network search both. `anyIfaceType` tells "none
       // given", which means both kinds, from an explicit choice.
       if (t.search) {
         t.search->anyIfaceType = true;
         (arg == "usb" ? t.search->usb : t.search->network) = true;
       }
       return true;
     }},
    {"only-locator", "", noEffect},
    {"include-locator", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.search) t.search->extended = true;
       return true;
     }},
    // Opening.
    {"connect-timeout", "MS",
     [](const std::string &arg, Targets &t, std::string &why) {
       uint64_t v = 0;
       if (!number(arg, 1, 600000, v, why, "milliseconds")) return false;
       if (t.open) t.open->connectTimeoutMs = static_cast<uint32_t>(v);
       return true;
     }},
    {"send-timeout", "MS",
     [](const std::string &arg, Targets &t, std::string &why) {
       uint64_t v = 0;
       if (!number(arg, 1, 600000, v, why, "milliseconds")) return false;
       if (t.open) t.open->sendTimeoutMs = static_cast<uint32_t>(v);
       return true;
     }},
    {"sim-fault", "FAULT",
     [](const std::string &arg, Targets &t, std::string &why) {
       // The fault is checked here but kept as text; openSim parses it again and appends it to the
       // profile's own faults, so the order of the lines is kept.
       if (!qlsn::devsim::parseFault(arg)) {
         why = "not a fault (drop-reply K, delay-reply K MS, corrupt-reply K, flip-crc K, cut-after N, "
               "drop-handshake)";
         return false;
       }
       if (t.open) t.open->simFaults.push_back(arg);
       return true;
     }},
    {"sim-objects", "DIR",
     [](const std::string &arg, Targets &t, std::string &why) {
       if (arg.empty()) {
         why = "expected a directory";
         return false;
       }
       if (t.open) t.open->simObjects = arg;
       return true;
     }},
    // A recording served as the device sim://replay.
    {"replay-file", "PATH",
     [](const std::string &arg, Targets &t, std::string &why) {
       if (arg.empty()) {
         why = "expected the path of a recording";
         return false;
       }
       if (t.open) t.open->replayFile = arg;
       return true;
     }},
    {"replay-speed", "X",
     [](const std::string &arg, Targets &t, std::string &why) {
       qlsn::devsim::ReplaySettings settings;
       if (!qlsn::devsim::parseReplaySpeed(arg, settings)) {
         why = "expected a factor of the recorded frame rate, 0.001..1000000, or max";
         return false;
       }
       if (t.open) {
         t.open->replay.speed = settings.speed;
         t.open->replay.paced = settings.paced;
       }
       return true;
     }},
    {"replay-loop", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.open) t.open->replay.loop = true;
       return true;
     }},
    // Which USB devices match, when opening and searching alike.
    {"usb-vendor-id", "HEX", usbId<&UsbMatch::vendorId>},
    {"usb-product-id", "HEX", usbId<&UsbMatch::productId>},
    {"product-name", "NAME",
     [](const std::string &arg, Targets &t, std::string &why) {
       // A USB string descriptor holds at most 126 characters.
       if (arg.empty() || arg.size() > 126) {
         why = "expected a product name of 1 to 126 characters";
         return false;
       }
       if (t.open) t.open->usb.productName = arg;
       if (t.search) t.search->usbMatch.productName = arg;
       return true;
     }},
    // Searching.
    {"no-sim-devices", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.search) t.search->noSim = true;
       return true;
     }},
    {"no-usb-devices", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.search) t.search->noUsb = true;
       return true;
     }},
    {"discover-host", "HOST[:PORT]",
     [](const std::string &arg, Targets &t, std::string &why) {
       std::string host;
       uint16_t port = 0;
       if (!splitHostPort(arg, host, port, false)) {
         why = "expected HOST or HOST:PORT";
         return false;
       }
       // Port 0 is stored as it is and replaced when the probe is sent, so a "discover-port" line
       // further down still applies to this host.
       if (t.search) t.search->discoverHosts.emplace_back(host, port);
       return true;
     }},
    {"discover-port", "PORT",
     [](const std::string &arg, Targets &t, std::string &why) {
       uint64_t v = 0;
       if (!number(arg, 1, 65535, v, why, "a UDP port")) return false;
       if (t.search) t.search->discoverPort = static_cast<uint16_t>(v);
       return true;
     }},
    {"discover-timeout", "MS",
     [](const std::string &arg, Targets &t, std::string &why) {
       uint64_t v = 0;
       if (!number(arg, 0, 10000, v, why, "milliseconds")) return false;
       if (t.search) t.search->discoverTimeoutMs = static_cast<uint32_t>(v);
       return true;
     }},
    {"discover-broadcast", "",
     [](const std::string &, Targets &t, std::string &) {
       if (t.search) t.search->broadcast = true;
       return true;
     }},
    // Both.
    {"log-errors", "",
     [](const std::string &, Targets &t, std::string &) {
       // loggingWanted has already set the flag by now; the row is needed so that the word is
       // known.
       if (t.open) t.open->logErrors = true;
       if (t.search) t.search->logErrors = true;
       return true;
     }},
};

// Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
// first i characters of `a` into the first j of `b`. "prot" to "port" costs 2, as a swap counts as
// two replacements.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known word nearest to a typo, or empty when none is near.
std::string_view nearestWord(std::string_view typo) {
  std::string_view best;
  // One more than the largest distance accepted: 'discover-prot' has 13 characters, 13 / 3 = 4, so
  // up to 4 edits pass; words under 9 characters allow 2. On a tie the earlier row of kWords wins.
  size_t bestDistance = std::max<size_t>(2, typo.size() / 3) + 1;
  for (const auto &w : kWords) {
    const size_t d = editDistance(typo, w.word);
    if (d < bestDistance) {
      bestDistance = d;
      best = w.word;
    }
  }
  return best;
}

// Makes user text fit a one-line message: control characters become '?', and anything past 80
// bytes is cut and marked with dots.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? '?' : c;
  }
  if (text.size() > 80) out += "...";
  return out;
}

// Lines are applied as they are read, so after a refusal the target still holds what the lines
// before the bad one set. When a word with a single value is repeated, the last line wins.
int32_t parseText(const char *text, Targets t, std::string &error) {
  for (const auto &l : splitOptionLines(text)) {
    const auto w = std::find_if(std::begin(kWords), std::end(kWords), [&](const Word &k) { return k.word == l.word; });
    if (w == std::end(kWords)) {
      error = "unknown option word '" + shown(l.word) + "'";
      const std::string_view near = nearestWord(l.word);
      if (!near.empty()) error += " (did you mean '" + std::string(near) + "'?)";
      return QL_IO_ERROR_BAD_OPTIONS;
    }
    // A non-empty `why` is what marks the line as bad below, so an `apply` that fails without a
    // reason is given a general one.
    std::string why;
    if (w->argument.empty() && !l.argument.empty()) why = "takes no argument";
    else if (!w->apply(l.argument, t, why) && why.empty()) why = "bad argument";
    if (!why.empty()) {
      // For "connect-timeout 0" this gives: option 'connect-timeout 0': expected milliseconds
      // 1..600000 (connect-timeout MS).
      error = "option '" + shown(l.word + (l.argument.empty() ? "" : " " + l.argument)) + "': " + why;
      if (!w->argument.empty()) error += " (" + std::string(w->word) + " " + std::string(w->argument) + ")";
      return QL_IO_ERROR_BAD_OPTIONS;
    }
  }
  return QL_IO_OK;
}

}  // namespace

// Copies the words out of the text, so the result does not depend on its lifetime.
// "connect-timeout \t 500\r\n\n" gives one line, with the argument "500"; blank lines are skipped.
std::vector<OptionLine> splitOptionLines(const char *text) {
  std::vector<OptionLine> lines;
  if (!text) return lines;
  std::string_view all(text);
  while (!all.empty()) {
    const size_t nl = all.find('\n');
    const std::string line = trim(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    if (line.empty()) continue;
    // The line is trimmed and not empty, so the word is never empty, and a blank found here has an
    // argument after it.
    const size_t sp = line.find_first_of(" \t");
    OptionLine l;
    l.word = line.substr(0, sp);
    if (sp != std::string::npos) l.argument = trim(std::string_view(line).substr(sp + 1));
    lines.push_back(std::move(l));
  }
  return lines;
}

bool parseNumber(const std::string &text, uint64_t min, uint64_t max, uint64_t &out) {
  // Nineteen digits at most keep the sum below 2^64, so the loop cannot overflow. Leading zeros
  // count towards the limit, and `out` is untouched on failure.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

int32_t parseOpenOptions(const char *text, OpenOptions &out, std::string &error) {
  out.logErrors = loggingWanted(text);
  return parseText(text, Targets{&out, nullptr}, error);
}

int32_t parseSearchOptions(const char *text, SearchOptions &out, std::string &error) {
  out.logErrors = loggingWanted(text);
  return parseText(text, Targets{nullptr, &out}, error);
}

bool loggingWanted(const char *text) {
  const char *env = std::getenv("QL_IO_LOG_ERRORS");
  if (env && *env && std::string_view(env) != "0") return true;
  // Matches the word alone: "log-errors x" turns logging on here, and parseText then refuses it
  // with the refusal logged.
  for (const auto &l : splitOptionLines(text))
    if (l.word == "log-errors") return true;
  return false;
}

void logFailure(std::string_view message) {
  // One write, so that lines of concurrent callers do not interleave.
  std::string line = "QuelvorIO: ";
  line += message;
  line += '\n';
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // An interrupted write is retried and a partial one continued; on other errors the message is
    // dropped, as there is nowhere left to report it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qlio
