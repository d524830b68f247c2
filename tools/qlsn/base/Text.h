// Text for people and for files: device strings made safe for a terminal,
// a command line as a shell would read it back, the time as UTC, and numbers
// as the shortest decimal text that reads back to the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlsn::tool {

// The text with control characters shown as \xNN, so that device strings
// cannot drive the terminal.
std::string printable(std::string_view text);

// The words of a command line joined as a POSIX shell would read them back
// (words with special characters in single quotes).
std::string shellJoin(const std::vector<std::string> &words);

// "1 buffer", "3 buffers".
std::string plural(uint64_t n, const char *word);

// Now as UTC in ISO 8601 with milliseconds: "2024-05-01T12:34:56.789Z".
std::string utcNow();

// Shortest decimal text that reads back to the same value.
void appendFloat32(std::string &out, float v);
void appendFloat64(std::string &out, double v);
void appendInt64(std::string &out, int64_t v);
void appendUInt64(std::string &out, uint64_t v);

}  // namespace qlsn::tool
