// The NATS options of qlsn publish and of qlsn stream with a nats://
// source: declared through CommandOptions, checked before anything is
// opened.
#pragma once

#include <string>
#include <vector>

#include "commands/Command.h"
#include "nats/NatsArgs.h"
#include "nats/NatsSource.h"

namespace qlsn::nats {

// Declares --server, --prefix (withPrefix), --stream, --no-jetstream and
// the authentication options.
void addNatsOptions(tool::CommandOptions &o, NatsArgs &args, bool withPrefix);

// Declares --server, --stream, --from, --follow, --durable and the rest.
void addSourceOptions(tool::CommandOptions &o, tool::SourceOptions &options);

// Checks the options against the locator before anything is opened:
// nats:// options only with a nats:// source, and with one, none of the
// device options in `deviceOptionsGiven`; --frames not with --durable.
// Throws UsageError.
void checkSourceOptions(tool::SourceOptions &options, const std::string &locator,
                        const std::vector<std::string> &deviceOptionsGiven, bool framesGiven);

}  // namespace qlsn::nats
