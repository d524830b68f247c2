// Strict parsing of command-line values: the whole text must be the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlsn::tool {

// Integers in decimal or 0x-prefixed hexadecimal, within [min, max].
std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max);
std::optional<float> parseFloat32(std::string_view text);
std::optional<double> parseFloat64(std::string_view text);

// Hexadecimal digits, with or without "0x", at most `maxDigits` of them.
std::optional<uint64_t> parseHex(std::string_view text, size_t maxDigits);

// The parts of `text` between the separators (one part for no separator).
std::vector<std::string_view> split(std::string_view text, char sep);

// "CH:SRC" with two decimal numbers 0..255. Throws UsageError naming `what`.
std::pair<uint32_t, uint32_t> parseSourcePair(const std::string &text, const std::string &what);

}  // namespace qlsn::tool
