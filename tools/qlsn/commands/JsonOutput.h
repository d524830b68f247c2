// Machine-readable output of the subcommands (--json).
#pragma once

#include <nlohmann/json.hpp>

#include "base/OutputFile.h"

namespace qlsn::tool {

using Json = nlohmann::ordered_json;

// The value, indented, as one block of lines on standard output. Device
// strings need not be UTF-8: such bytes become U+FFFD.
inline void printJson(const Json &j) { printLine(j.dump(2, ' ', false, Json::error_handler_t::replace)); }

// The value on one line, for output a reader takes line by line.
inline std::string jsonLine(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace qlsn::tool
