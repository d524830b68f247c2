// One qlsn subcommand: the arguments it takes, their checks and its run.
// The subcommands are listed in one table (CommandTable.h) from which the
// command line's parser, its help and its messages are made.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/CommonOptions.h"

namespace qlsn::tool {

// The help of the LOCATOR argument of the subcommands that open a device.
inline constexpr const char *kLocatorHelp = "device locator: sim://PROFILE, tcp://HOST:PORT or usb:...";

// The arguments of one subcommand as it declares them to the parser, in the
// order its help lists them. Parsing writes the values into the variables
// given here; this object and those variables live until the command has
// run. Names are as the parser takes them: "LOCATOR" for a positional
// argument, "-n,--frames" for an option.
class CommandOptions {
 public:
  using Id = size_t;  // one declared argument, for excludes() and given()

  virtual ~CommandOptions() = default;

  // A positional argument that must be given.
  virtual Id positional(const char *name, std::string &value, const char *help) = 0;
  // One or more positional arguments, all that are left.
  virtual Id positionals(const char *name, std::vector<std::string> &values, const char *help) = 0;
  // An option with one value, shown in the help as `typeName` (none: the
  // parser's own) and, with `choices`, taking only those words.
  virtual Id option(const char *names, std::string &value, const char *help, const char *typeName = nullptr,
                    const std::vector<std::string> &choices = {}) = 0;
  // An option that may be given more than once; with `delimiter`, one value
  // may also hold several, separated by it.
  virtual Id repeated(const char *names, std::vector<std::string> &values, const char *help, const char *typeName,
                      char delimiter = '\0') = 0;
  // An option without a value.
  virtual Id flag(const char *names, bool &value, const char *help) = 0;
  // `a` and `b` may not both be given.
  virtual void excludes(Id a, Id b) = 0;

  // A subcommand of this one, with arguments of its own; exactly one of
  // them must then be given.
  virtual CommandOptions &subcommand(const char *name, const char *help) = 0;
  // After parsing: whether this (sub)command is the one the command line
  // chose.
  virtual bool chosen() const = 0;
};

class Command {
 public:
  virtual ~Command() = default;

  // Declares the subcommand's arguments.
  virtual void define(CommandOptions &options) = 0;

  // Checks every argument after parsing, before anything is opened or
  // allocated; throws UsageError.
  virtual void validate(const CommonOptions &) {}

  // Runs the subcommand: its exit status, or Failure thrown.
  virtual int run(const CommonOptions &common) = 0;

  // Signals (SIGINT, SIGTERM) taken before the program ends at once: a
  // stream stops cleanly on the first and gives up its drain on the second.
  virtual int signalPatience() const { return 1; }
};

}  // namespace qlsn::tool
