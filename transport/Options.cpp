#include "Options.h"

#include "Faults.h"
#include "QuelvorIO.h"

namespace qlio {

namespace {
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

std::vector<OptionLine> splitOptionLines(const char *text) {
  std::vector<OptionLine> lines;
  if (!text) return lines;
  std::string_view all(text);
  while (!all.empty()) {
    const size_t nl = all.find('\n');
    const std::string line = trim(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    if (line.empty()) continue;
    const size_t sp = line.find_first_of(" \t");
    OptionLine l;
    l.word = line.substr(0, sp);
    if (sp != std::string::npos) l.argument = trim(std::string_view(line).substr(sp + 1));
    lines.push_back(std::move(l));
  }
  return lines;
}

bool parseNumber(const std::string &text, uint64_t min, uint64_t max, uint64_t &out) {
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

int parseUsbMatchWord(const OptionLine &l, UsbMatch &m) {
  const bool vendor = l.word == "usb-vendor-id";
  if (vendor || l.word == "usb-product-id") {
    // Hexadecimal, as USB ids are written, with or without "0x".
    std::string_view hex = l.argument;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
    if (hex.empty() || hex.size() > 4) return -1;
    uint16_t v = 0;
    for (char c : hex) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = static_cast<uint16_t>(v << 4 | d);
    }
    (vendor ? m.vendorId : m.productId) = v;
    return 1;
  }
  if (l.word == "product-name") {
    if (l.argument.empty() || l.argument.size() > 126) return -1;
    m.productName = l.argument;
    return 1;
  }
  return 0;
}

int32_t parseOpenOptions(const char *text, OpenOptions &out) {
  for (const auto &l : splitOptionLines(text)) {
    uint64_t v = 0;
    if (const int usb = parseUsbMatchWord(l, out.usb); usb != 0) {
      if (usb < 0) return QL_IO_ERROR_BAD_OPTIONS;
    } else if (l.word == "connect-timeout") {
      if (!parseNumber(l.argument, 1, 600000, v)) return QL_IO_ERROR_BAD_OPTIONS;
      out.connectTimeoutMs = static_cast<uint32_t>(v);
    } else if (l.word == "send-timeout") {
      if (!parseNumber(l.argument, 1, 600000, v)) return QL_IO_ERROR_BAD_OPTIONS;
      out.sendTimeoutMs = static_cast<uint32_t>(v);
    } else if (l.word == "sim-fault") {
      if (!qlsn::devsim::parseFault(l.argument)) return QL_IO_ERROR_BAD_OPTIONS;
      out.simFaults.push_back(l.argument);
    } else if (l.word == "sim-objects") {
      if (l.argument.empty()) return QL_IO_ERROR_BAD_OPTIONS;
      out.simObjects = l.argument;
    }
  }
  return QL_IO_OK;
}

}  // namespace qlio
