// The library's data type codes: the names of QuelvorSNProperties.h
// ("int32"), sizes, the code from a name or a number, and one value of a
// type as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qlsn::tool {

std::string typeText(int32_t code);  // the name, or "type N"
uint32_t typeSize(int32_t code);     // 0 for strings and unknown codes
std::optional<int32_t> parseTypeName(const std::string &text);

// Appends one value of data type `code` stored little-endian at `p`
// (typeSize(code) bytes) as text.
void appendValue(std::string &out, const uint8_t *p, int32_t code);

}  // namespace qlsn::tool
