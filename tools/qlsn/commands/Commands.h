// The subcommands of qlsn, each made by its function here; CommandTable.cpp
// lists them with their names and summaries.
#pragma once

#include <memory>

#include "commands/Command.h"

namespace qlsn::tool {

std::unique_ptr<Command> makeListCommand();
std::unique_ptr<Command> makeInterfacesCommand();
std::unique_ptr<Command> makeInfoCommand();
std::unique_ptr<Command> makePropsCommand();
std::unique_ptr<Command> makeGetCommand();
std::unique_ptr<Command> makeSetCommand();
std::unique_ptr<Command> makeReadCommand();
std::unique_ptr<Command> makeStreamCommand();
std::unique_ptr<Command> makeEventsCommand();
std::unique_ptr<Command> makeObjectCommand();
std::unique_ptr<Command> makePublishCommand();

}  // namespace qlsn::tool
