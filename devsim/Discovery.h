// The network discovery exchange between the transport library and device
// servers such as qlsn-devsim: one UDP datagram asks, every device answers
// with one datagram of "word value" lines.
//
//   probe:  "QLSN-DISCOVER 1\n"
//   answer: "QLSN-DEVICE 1\n"
//           "locator tcp://127.0.0.1:7000\n"
//           "protocol-id 180\n"
//           "profile demo\n"
//           "serial SIM-DEMO-0001\n"
//           "description Quelvor simulated sensor, demo profile\n"
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "QuelvorIO.h"

namespace qlsn::devsim {

inline constexpr uint16_t kDiscoveryPort = 47180;
inline constexpr std::string_view kDiscoveryProbe = "QLSN-DISCOVER 1\n";
inline constexpr std::string_view kDiscoveryAnswerHead = "QLSN-DEVICE 1\n";
inline constexpr uint32_t kProtocolId = 180;

struct DiscoveredDevice {
  std::string locator;
  uint32_t protocolId = 0;
  std::string profile;
  std::string serial;
  std::string description;
};

inline std::string formatDiscoveryAnswer(const DiscoveredDevice &d) {
  std::string s(kDiscoveryAnswerHead);
  s += "locator " + d.locator + "\n";
  s += "protocol-id " + std::to_string(d.protocolId) + "\n";
  s += "profile " + d.profile + "\n";
  s += "serial " + d.serial + "\n";
  s += "description " + d.description + "\n";
  return s;
}

// Reads one answer datagram; false when it is not a device answer. Values
// are cut at 200 characters and may hold no control characters.
inline bool parseDiscoveryAnswer(std::string_view text, DiscoveredDevice &d) {
  if (text.substr(0, kDiscoveryAnswerHead.size()) != kDiscoveryAnswerHead) return false;
  std::istringstream in{std::string(text.substr(kDiscoveryAnswerHead.size()))};
  std::string line;
  d = DiscoveredDevice{};
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string word = line.substr(0, space);
    std::string value = line.substr(space + 1, 200);
    for (char &c : value)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (word == "locator") d.locator = value;
    else if (word == "protocol-id") d.protocolId = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (word == "profile") d.profile = value;
    else if (word == "serial") d.serial = value;
    else if (word == "description") d.description = value;
  }
  return d.locator.rfind(QL_IO_LocatorPrefix(QL_IO_IFACE_NETWORK), 0) == 0;
}

}  // namespace qlsn::devsim
