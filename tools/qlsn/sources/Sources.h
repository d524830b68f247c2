// The sources a streaming subcommand can read from, chosen by its SOURCE
// argument. Today every argument is a device locator; a recording to replay
// or a device published by another qlsn would be recognised here by theirs.
#pragma once

#include <memory>
#include <string>

#include "base/CommonOptions.h"
#include "stream/Source.h"

namespace qlsn::tool {

// The source `locator` names, opened. Throws Failure.
std::unique_ptr<StreamSource> openSource(const std::string &locator, const CommonOptions &common);

}  // namespace qlsn::tool
