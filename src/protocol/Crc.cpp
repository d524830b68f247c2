#include "protocol/Crc.h"

#include <array>

#include "protocol/ByteOrder.h"

#if QLSN_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace qlsn::protocol {
namespace {

// Slicing tables: T0 is the byte table of the reflected polynomial;
// Tk[i] = (Tk-1[i] >> 8) ^ T0[Tk-1[i] & 0xFF] advances a byte k places
// further, so one lookup in each of eight tables consumes two words.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables buildTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

constexpr CrcTables kTables = buildTables();

}  // namespace

uint32_t crcUpdateWordsPortable(uint32_t c, const uint8_t *p, std::size_t words) {
  const auto &t = kTables;
  for (; words >= 2; words -= 2, p += 8) {
    const uint32_t lo = c ^ getU32(p);
    const uint32_t hi = getU32(p + 4);
    c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  if (words) {
    c ^= getU32(p);
    c = t[3][c & 0xFFu] ^ t[2][(c >> 8) & 0xFFu] ^ t[1][(c >> 16) & 0xFFu] ^ t[0][c >> 24];
  }
  return c;
}

#if QLSN_HAVE_ISAL
// ISA-L takes and returns the finished (complemented) CRC of what came
// before; the register is its complement.
uint32_t crcUpdateWords(uint32_t c, const uint8_t *p, std::size_t words) {
  return ~crc32_gzip_refl(~c, p, static_cast<uint64_t>(words) * 4);
}
const char *crcMethod() { return "isa-l"; }
#else
uint32_t crcUpdateWords(uint32_t c, const uint8_t *p, std::size_t words) { return crcUpdateWordsPortable(c, p, words); }
const char *crcMethod() { return "slicing-by-8"; }
#endif

}  // namespace qlsn::protocol
