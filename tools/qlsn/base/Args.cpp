/*
 * Turns option text into numbers within their ranges. Text that does not parse and values out of
 * range both end in a UsageError naming the option.
 */
#include "base/Args.h"

#include <cmath>

#include "base/Failure.h"
#include "base/Parse.h"
#include "base/Text.h"

namespace qlsn::tool {

namespace {
// The cut at 60 counts bytes of the raw text, before printable() sees it; 61 bytes show 60 and
// dots.
std::string quoted(const std::string &option, const std::string &text) {
  return option + " '" + printable(text.substr(0, 60)) + (text.size() > 60 ? "...'" : "'");
}
}  // namespace

uint64_t countArg(const std::string &option, const std::string &text, uint64_t min, uint64_t max) {
  const auto v = parseInteger(text, 0, INT64_MAX);
  // The parse starts at 0, so the casts cannot turn a negative number into a huge one.
  if (!v || static_cast<uint64_t>(*v) < min || static_cast<uint64_t>(*v) > max)
    throw UsageError(quoted(option, text) + ": expected a whole number " + std::to_string(min) + ".." +
                     std::to_string(max));
  return static_cast<uint64_t>(*v);
}

uint32_t framesPerBufferArg(const std::string &option, const std::string &text) {
  const auto v = parseInteger(text, 0, INT64_MAX);
  // 0 skips the range check: 0 and 32 pass, 31 throws.
  if (!v || (*v != 0 && (static_cast<uint64_t>(*v) < kMinFramesPerBuffer ||
                         static_cast<uint64_t>(*v) > kMaxFramesPerBuffer)))
    throw UsageError(quoted(option, text) + ": expected 0 (the device's frames per packet) or a whole number " +
                     std::to_string(kMinFramesPerBuffer) + ".." + std::to_string(kMaxFramesPerBuffer));
  // At most 2^20 here, so narrowing loses nothing.
  return static_cast<uint32_t>(*v);
}

double secondsArg(const std::string &option, const std::string &text) {
  const auto v = parseFloat64(text);
  // NaN would pass both comparisons; isfinite stops it.
  if (!v || !std::isfinite(*v) || *v <= 0 || *v > kMaxSeconds)
    throw UsageError(quoted(option, text) + ": expected seconds above 0, at most 1000000000");
  return *v;
}

}  // namespace qlsn::tool
