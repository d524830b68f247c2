#include "protocol/Crc.h"

#include <array>

#include "protocol/ByteOrder.h"

namespace qlsn::protocol {
namespace {

// Slicing-by-4 tables: T0 is the byte table of the reflected polynomial;
// Tk[i] = (Tk-1[i] >> 8) ^ T0[Tk-1[i] & 0xFF] advances a byte k places
// further, so one lookup in each table consumes a whole word.
using CrcTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr CrcTables buildTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 4; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

constexpr CrcTables kTables = buildTables();

}  // namespace

uint32_t crcUpdateWords(uint32_t c, const uint8_t *p, std::size_t words) {
  const auto &t = kTables;
  for (std::size_t i = 0; i < words; ++i, p += 4) {
    c ^= getU32(p);
    c = t[3][c & 0xFFu] ^ t[2][(c >> 8) & 0xFFu] ^ t[1][(c >> 16) & 0xFFu] ^ t[0][c >> 24];
  }
  return c;
}

}  // namespace qlsn::protocol
