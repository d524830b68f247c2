/*
 * Turns command-line text into numbers and lists. Each number parser lets std::from_chars convert
 * and then requires that it stopped exactly at the end of the text, so "12x" is refused instead of
 * read as 12. Bad text comes back as nullopt, and only parseSourcePair() turns that into an
 * exception.
 */
#include "base/Parse.h"

#include <charconv>

#include "base/Failure.h"
#include "base/Text.h"

namespace qlsn::tool {

std::optional<uint64_t> parseHex(std::string_view text, size_t maxDigits) {
  // The prefix goes only when a digit position follows it: a bare "0x" stays whole and fails below
  // at the 'x'. `maxDigits` counts what is left, leading zeros included.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    // Empty parts are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty part.
    // The parts are views, so `text` must outlive them.
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::pair<uint32_t, uint32_t> parseSourcePair(const std::string &text, const std::string &what) {
  const auto parts = split(text, ':');
  std::optional<int64_t> ch, src;
  if (parts.size() == 2) {
    ch = parseInteger(parts[0], 0, 255);
    src = parseInteger(parts[1], 0, 255);
  }
  // Both stay unset unless there were exactly two parts, so "1", "1:2:3" and "1:256" all end here.
  if (!ch || !src)
    throw UsageError(what + " '" + printable(text) + "': expected CHANNEL:SOURCE, two numbers 0..255");
  return {static_cast<uint32_t>(*ch), static_cast<uint32_t>(*src)};
}

std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max) {
  bool negative = false;
  // The sign is taken off first, so that "-0x10" works too and gives -16.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const auto v = parseHex(text, 16);
    if (!v) return std::nullopt;
    magnitude = *v;
  } else {
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  // The magnitude of INT64_MIN, 2^63, is one more than INT64_MAX, so it cannot be cast and then
  // negated like the others.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  int64_t value = 0;
  if (negative) {
    if (magnitude > kMinMagnitude) return std::nullopt;
    value = magnitude == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    value = static_cast<int64_t>(magnitude);
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

namespace {
template <typename T>
std::optional<T> parseFloat(std::string_view text) {
  // std::from_chars takes a leading '-' but not a '+'.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<float> parseFloat32(std::string_view text) { return parseFloat<float>(text); }
std::optional<double> parseFloat64(std::string_view text) { return parseFloat<double>(text); }

}  // namespace qlsn::tool
