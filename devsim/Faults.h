// Fault injection for the simulated device. A fault is one line of text:
//
//   drop-reply K        the reply to request K is never sent
//   delay-reply K MS    the reply to request K is sent MS milliseconds late
//                       (later replies overtake it)
//   corrupt-reply K     byte 5 of the reply to request K is inverted before
//                       the frame is finished (a CRC, if any, still matches)
//   flip-crc K          bit 0 of the last byte of the reply to request K is
//                       flipped after the frame is finished (with CRC on, the
//                       CRC no longer matches)
//   cut-after N         the device drops the connection after sending N bytes
//   drop-handshake      handshake requests get no reply
//
// Requests are counted from 1 in the order the device receives them, every
// 0xB4 request frame that passes the length and CRC checks counting once.
// K may be written "+K": K requests after the one that armed the fault (used
// when a host arms a fault at run time through the string property
// 0x0FF0FFFF); N may be written "+N" likewise, counting bytes from the moment
// of arming.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qlsn::devsim {

enum class FaultKind { DropReply, DelayReply, CorruptReply, FlipCrc, CutAfter, DropHandshake };

struct Fault {
  FaultKind kind = FaultKind::DropReply;
  uint64_t at = 0;       // request ordinal, or byte count for CutAfter
  bool relative = false;  // `at` counts from the moment of arming
  uint32_t delayMs = 0;
};

namespace fault_detail {
inline bool readCount(const std::string &word, uint64_t &value, bool &relative) {
  std::string w = word;
  relative = !w.empty() && w[0] == '+';
  if (relative) w.erase(0, 1);
  if (w.empty() || w.size() > 19) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  value = std::strtoull(w.c_str(), nullptr, 10);
  return true;
}
}  // namespace fault_detail

// Parses one fault line; nullopt when it is not a fault this simulator knows.
inline std::optional<Fault> parseFault(const std::string &text) {
  std::istringstream in(text);
  std::string kind, a, b, extra;
  in >> kind >> a >> b >> extra;
  if (!extra.empty()) return std::nullopt;
  Fault f;
  auto needCount = [&](const std::string &w) { return fault_detail::readCount(w, f.at, f.relative); };
  if (kind == "drop-reply" || kind == "corrupt-reply" || kind == "flip-crc") {
    if (!b.empty() || !needCount(a) || (!f.relative && f.at == 0)) return std::nullopt;
    f.kind = kind == "drop-reply" ? FaultKind::DropReply
             : kind == "corrupt-reply" ? FaultKind::CorruptReply
                                       : FaultKind::FlipCrc;
    return f;
  }
  if (kind == "delay-reply") {
    uint64_t ms = 0;
    bool rel = false;
    if (!needCount(a) || (!f.relative && f.at == 0) || !fault_detail::readCount(b, ms, rel) || rel ||
        ms > 600000)
      return std::nullopt;
    f.kind = FaultKind::DelayReply;
    f.delayMs = static_cast<uint32_t>(ms);
    return f;
  }
  if (kind == "cut-after") {
    if (!b.empty() || !needCount(a)) return std::nullopt;
    f.kind = FaultKind::CutAfter;
    return f;
  }
  if (kind == "drop-handshake") {
    if (!a.empty()) return std::nullopt;
    f.kind = FaultKind::DropHandshake;
    return f;
  }
  return std::nullopt;
}

// Parses a list of fault lines; false (with the offending line) on an error.
inline bool parseFaults(const std::vector<std::string> &lines, std::vector<Fault> &out, std::string &bad) {
  for (const auto &l : lines) {
    auto f = parseFault(l);
    if (!f) {
      bad = l;
      return false;
    }
    out.push_back(*f);
  }
  return true;
}

}  // namespace qlsn::devsim
