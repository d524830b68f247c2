// The sources a streaming subcommand can read from, chosen by its SOURCE
// argument: a device published into NATS by another qlsn
// (nats://HOST:PORT/PREFIX.DEVICE), else a device locator.
#pragma once

#include <memory>
#include <string>

#include "base/CommonOptions.h"
#include "stream/Source.h"

namespace qlsn::tool {

// Options of the sources that are not devices (nats/NatsSource.h).
struct SourceOptions;

// The source `locator` names, opened, with `options` where the command line
// gave some. Throws Failure.
std::unique_ptr<StreamSource> openSource(const std::string &locator, const CommonOptions &common,
                                         const SourceOptions *options = nullptr);

}  // namespace qlsn::tool
