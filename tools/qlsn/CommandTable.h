// The one table of qlsn's subcommands: name, one-line summary and the
// command (its arguments, their checks and its run). The parser, the
// "unknown subcommand" message and the help are made from it.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "commands/Command.h"

namespace qlsn::tool {

struct CommandEntry {
  const char *name;
  const char *summary;
  std::unique_ptr<Command> (*make)();
};

// In the order of the help.
std::span<const CommandEntry> commandTable();

// "list, interfaces, ...": the names, for messages.
std::string commandNames();

}  // namespace qlsn::tool
