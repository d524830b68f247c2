// The frame CRC: the standard CRC-32 of ISO-HDLC / IEEE 802.3 (reflected
// polynomial 0xEDB88320, register preset to all ones, result complemented).
// Frames are whole 32-bit words, so the CRC runs a word at a time. This is
// the one CRC of the library, the simulator and the tests.
//
// How it is computed is this file's own business: with ISA-L (Debian's
// libisal) its carry-less multiplication kernels, which run an order of
// magnitude faster than a table over long frames and still about twice as
// fast over a 36-byte frame; without it a slicing-by-8 table. Both give the
// same register for the same bytes (the tests hold them to zlib's crc32).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlsn::protocol {

// The register after a frame whose CRC is appended: a received frame checks
// when running the register over all of it, CRC included, ends here.
inline constexpr uint32_t kCrcResidue = 0xDEBB20E3u;

// Runs the CRC register `c` over `words` little-endian 32-bit words at `p`.
uint32_t crcUpdateWords(uint32_t c, const uint8_t *p, std::size_t words);

// The table method behind crcUpdateWords when ISA-L is not there; exposed
// so that tests and benchmarks can hold the two against each other.
uint32_t crcUpdateWordsPortable(uint32_t c, const uint8_t *p, std::size_t words);

// "isa-l" or "slicing-by-8": the method crcUpdateWords uses.
const char *crcMethod();

// CRC-32 of a frame prefix whose length is a multiple of four bytes.
inline uint32_t frameCrc(const uint8_t *p, std::size_t bytes) { return ~crcUpdateWords(0xFFFFFFFFu, p, bytes / 4); }

// Whether a frame of n bytes (whole words) ends with the CRC of what precedes it.
inline bool crcOk(const uint8_t *p, std::size_t n) { return crcUpdateWords(0xFFFFFFFFu, p, n / 4) == kCrcResidue; }

}  // namespace qlsn::protocol
