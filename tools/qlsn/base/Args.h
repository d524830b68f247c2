// The numbers of qlsn's command line and their ranges. Every number is
// checked against its range before a device is opened or anything is
// allocated; a number out of range is a usage error (exit status 2) with one
// line naming the option and the range.
#pragma once

#include <cstdint>
#include <string>

namespace qlsn::tool {

// --frames N: at least 1, below 2^63.
inline constexpr uint64_t kMaxFrames = (uint64_t{1} << 63) - 1;
// --seconds S: finite, above 0, at most about 31 years.
inline constexpr double kMaxSeconds = 1e9;
// --buffers N: the library's range of library key 0xF001.
inline constexpr uint64_t kMinBuffers = 2, kMaxBuffers = 255;
// --frames-per-buffer N: 0 (the device's frames per packet) or 32..2^20.
inline constexpr uint64_t kMinFramesPerBuffer = 32, kMaxFramesPerBuffer = uint64_t{1} << 20;
// All frame buffers together (buffers x frames per buffer x frame size): at
// most 1 GiB, checked once the frame size is known, before streaming starts.
inline constexpr uint64_t kMaxPoolBytes = uint64_t{1} << 30;
// --timeout MS: 1 ms to 1 hour.
inline constexpr uint64_t kMinTimeoutMs = 1, kMaxTimeoutMs = 3600000;
// --compress LEVEL: deflate levels.
inline constexpr uint64_t kMinCompress = 1, kMaxCompress = 9;

// A whole number (decimal or 0x hexadecimal) in [min, max]; throws
// UsageError("<option> '<text>': expected a whole number min..max").
uint64_t countArg(const std::string &option, const std::string &text, uint64_t min, uint64_t max);

// --frames-per-buffer: 0, or kMinFramesPerBuffer..kMaxFramesPerBuffer.
uint32_t framesPerBufferArg(const std::string &option, const std::string &text);

// A number of seconds, finite, above 0 and at most kMaxSeconds.
double secondsArg(const std::string &option, const std::string &text);

}  // namespace qlsn::tool
