// The command line of qlsn publish and the nats:// options of qlsn stream,
// so that main() only adds them and runs them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "nats/NatsCommands.h"

namespace qlsn::nats {

struct PublishCli {
  CLI::App *command = nullptr;
  PublishArgs args;
  std::string framesText, secondsText, buffersText, framesPerBufferText, replicasText = "1", maxBytesText, maxAgeText,
      storage = "file", windowText, messageBytesText;
};
void addPublishCommand(CLI::App &app, PublishCli &cli);
// Checks every number and name before anything is opened (UsageError).
void checkPublishCommand(PublishCli &cli);

struct StreamNatsCli {
  NatsSourceArgs args;
  std::string fromText;
};
void addStreamNatsOptions(CLI::App &stream, StreamNatsCli &cli);
// Throws UsageError when a nats:// option is given with a device locator.
void checkStreamNatsOptions(StreamNatsCli &cli, const std::string &locator, CLI::App &stream);

}  // namespace qlsn::nats
