// The frame CRC: the standard CRC-32 of ISO-HDLC / IEEE 802.3 (reflected
// polynomial 0xEDB88320, register preset to all ones, result complemented).
// Frames are whole 32-bit words, so the CRC runs a word at a time. This is
// the one CRC of the library, the simulator and the tests; how it is
// computed is this file's own business.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlsn::protocol {

// The register after a frame whose CRC is appended: a received frame checks
// when running the register over all of it, CRC included, ends here.
inline constexpr uint32_t kCrcResidue = 0xDEBB20E3u;

// Runs the CRC register `c` over `words` little-endian 32-bit words at `p`.
uint32_t crcUpdateWords(uint32_t c, const uint8_t *p, std::size_t words);

// CRC-32 of a frame prefix whose length is a multiple of four bytes.
inline uint32_t frameCrc(const uint8_t *p, std::size_t bytes) { return ~crcUpdateWords(0xFFFFFFFFu, p, bytes / 4); }

// Whether a frame of n bytes (whole words) ends with the CRC of what precedes it.
inline bool crcOk(const uint8_t *p, std::size_t n) { return crcUpdateWords(0xFFFFFFFFu, p, n / 4) == kCrcResidue; }

}  // namespace qlsn::protocol
