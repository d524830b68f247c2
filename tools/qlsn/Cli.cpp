/*
 * Builds the command-line parser from the command table, parses the arguments and runs the chosen
 * command. Each table entry gets its own CLI11 subcommand, and its Command declares arguments
 * through Cli11Options, which binds them to variables that the parser fills in. After parsing, the
 * timeout check and the command's validate() come before signal handling starts and run() is
 * called. Failures travel as exceptions to the handlers in runQlsn, which turn them into a line on
 * stderr and an exit status, after flushing the results still buffered for standard output.
 */
#include "Cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "QuelvorSN.h"
#include "base/Args.h"
#include "base/Failure.h"
#include "base/OutputFile.h"
#include "base/Signals.h"
#include "base/Text.h"

#ifndef QLSN_VERSION
#define QLSN_VERSION "unknown"
#endif

namespace qlsn::tool {

namespace {

// The subcommands' arguments as CLI11 options. This is the one place that
// knows the parser, so that the commands' own files stay free of it.
class Cli11Options final : public CommandOptions {
 public:
  explicit Cli11Options(CLI::App &app) : app_(app) {}

  // The parser keeps a reference to `value` and writes it during app.parse(), so the variable must
  // outlive the parser's use of it. The same holds for the other methods that take a variable.
  Id positional(const char *name, std::string &value, const char *help) override {
    return add(app_.add_option(name, value, help)->required());
  }
  Id positionals(const char *name, std::vector<std::string> &values, const char *help) override {
    return add(app_.add_option(name, values, help)->required());
  }
  Id option(const char *names, std::string &value, const char *help, const char *typeName,
            const std::vector<std::string> &choices) override {
    CLI::Option *o = app_.add_option(names, value, help);
    if (typeName) o->type_name(typeName);
    if (!choices.empty()) o->check(CLI::IsMember(choices));
    return add(o);
  }
  Id repeated(const char *names, std::vector<std::string> &values, const char *help, const char *typeName,
              char delimiter) override {
    // One value per occurrence: otherwise a vector option would go on to take the positional words
    // that follow it.
    CLI::Option *o = app_.add_option(names, values, help)->type_name(typeName)->allow_extra_args(false);
    // A delimiter of '\0' means none; with ',' the single word "a,b" gives two values.
    if (delimiter) o->delimiter(delimiter);
    return add(o);
  }
  Id flag(const char *names, bool &value, const char *help) override { return add(app_.add_flag(names, value, help)); }
  // Ids are indexes into this object's own options_, so both must come from this object and not
  // from a nested subcommand's.
  void excludes(Id a, Id b) override { options_.at(a)->excludes(options_.at(b)); }
  CommandOptions &subcommand(const char *name, const char *help) override {
    // Once a nested subcommand exists, exactly one must be given; repeating the call for further
    // ones changes nothing.
    app_.require_subcommand(1, 1);
    subcommands_.push_back(std::make_unique<Cli11Options>(*app_.add_subcommand(name, help)));
    // The reference stays valid when the vector grows, because the vector moves only the pointers
    // and not the objects.
    return *subcommands_.back();
  }
  bool chosen() const override { return static_cast<bool>(app_); }

 private:
  Id add(CLI::Option *o) {
    options_.push_back(o);
    return options_.size() - 1;
  }

  CLI::App &app_;
  std::vector<CLI::Option *> options_;
  std::vector<std::unique_ptr<Cli11Options>> subcommands_;
};

// One subcommand of the table as the parser holds it.
struct Subcommand {
  // Owned by the parent CLI::App, so it is valid only as long as that lives.
  CLI::App *app;
  std::unique_ptr<Command> command;
  std::unique_ptr<Cli11Options> options;
};

// CLI11 takes a word that is no subcommand for a stray argument and then
// misses the subcommand; the first word that is not an option (or the value
// of a common option) is the one meant as the subcommand.
void checkSubcommand(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // What follows "--" is positional, so it is left to the parser.
    if (arg == "--") return;
    if (!arg.empty() && arg[0] == '-') {
      // Skips the value too: in "--timeout 100 list" the word 100 is not the subcommand. The form
      // "--timeout=100" is one word and needs no skip. A new common option that takes a separate
      // value has to be added here.
      if (arg == "--options" || arg == "--timeout") ++i;
      continue;
    }
    for (const CommandEntry &c : commandTable())
      if (arg == c.name) return;
    throw UsageError("unknown subcommand '" + printable(arg) + "' (one of " + commandNames() + ")");
  }
}

// Writes what is still buffered for standard output; a reader that has
// gone is no failure.
int finish(int status) {
  try {
    standardOutput().flush();
  } catch (const OutputClosed &) {
  } catch (const Failure &e) {
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    // A failed flush turns success into failure, but a command that had already failed keeps its
    // own status.
    return status == kExitOk ? kExitFailure : status;
  }
  return status;
}

}  // namespace

int runQlsn(int argc, char **argv) {
  CLI::App app{"qlsn: list, inspect and stream from Quelvor measuring devices.", "qlsn"};
  app.require_subcommand(1, 1);
  // Set before the subcommands are added, since each takes this setting over from its parent on
  // creation; it lets a common option stand after the subcommand.
  app.fallthrough();
  app.set_version_flag("-V,--version",
                       std::string("qlsn ") + QLSN_VERSION + "\nlibrary " + QL_SN_GetFullVersionString());

  CommonOptions common;
  std::string timeoutText;
  app.add_option("--options", common.options, "option text for opening (one line each, repeatable)")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_flag("--crc", common.crc, "ask for CRC-protected frames (enable-crc-check)");
  app.add_option("--timeout", timeoutText, "longest wait for the device, 1..3600000 ms (default 5000)")
      ->type_name("MS");
  auto *quiet = app.add_flag("-q,--quiet", common.quiet, "no summary, progress or result lines on stderr");
  app.add_flag("-v,--verbose", common.verbose, "say on stderr what is being done")->excludes(quiet);
  app.add_flag("--json", common.json,
               "machine-readable output (list, interfaces, info, props, get, set --read-back, read, events; "
               "stream: the summary)");

  std::vector<Subcommand> subcommands;
  for (const CommandEntry &entry : commandTable()) {
    Subcommand s{app.add_subcommand(entry.name, entry.summary), entry.make(), nullptr};
    s.options = std::make_unique<Cli11Options>(*s.app);
    // The command binds its own members as option targets here, so it is kept in `subcommands`
    // until parsing and the run are over.
    s.command->define(*s.options);
    subcommands.push_back(std::move(s));
  }

  // Set last, so that the subcommands do not take it over.
  for (auto *sub : app.get_subcommands({}))
    sub->footer("The common options (--options, --crc, --timeout, -q, -v, --json) may also be given; see qlsn "
                "--help.");
  app.footer("Common options may stand before or after the subcommand. Every subcommand has its own --help.\n"
             "Documentation: docs/qlsn.md.\n\n" +
             exitStatusHelp());

  try {
    checkSubcommand(argc, argv);
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
      // Help and version requests arrive as exceptions derived from ParseError, so their handlers
      // stand before the general one; exit() prints the text and gives status 0.
      return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
      return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
      return app.exit(e);
    } catch (const CLI::RequiredError &e) {
      // Without arguments, get_subcommands() lists only those that were parsed. An empty list
      // means the subcommand itself is missing; otherwise one of its required arguments is, and
      // the message points to that subcommand's help.
      if (app.get_subcommands().empty())
        throw UsageError("a subcommand is required (one of " + commandNames() + ")");
      throw UsageError(std::string(e.what()) + " (see qlsn " + app.get_subcommands().front()->get_name() +
                       " --help)");
    } catch (const CLI::ParseError &e) {
      throw UsageError(std::string(e.what()) + " (see qlsn --help)");
    }

    // Every number is checked before anything is opened.
    if (!timeoutText.empty())
      common.timeoutMs = static_cast<uint32_t>(countArg("--timeout", timeoutText, kMinTimeoutMs, kMaxTimeoutMs));
    common.commandLine = shellJoin(std::vector<std::string>(argv, argv + argc));
    Command *command = nullptr;
    for (const Subcommand &s : subcommands)
      if (*s.app) command = s.command.get();
    if (!command) throw UsageError("a subcommand is required (one of " + commandNames() + ")");
    command->validate(common);

    // Started only after validation, so an argument error ends the program before any signal
    // setup.
    Signals::start();
    Signals::setPatience(command->signalPatience());
    int status = kExitUsage;
    try {
      status = command->run(common);
    } catch (const OutputClosed &) {
      // A reader such as "head" that has gone ends the command normally. OutputClosed is itself a
      // Failure, so it has to be caught first.
      status = kExitOk;
    } catch (const Failure &) {
      // A failure caused by the interruption itself is no failure to report.
      if (Signals::count() == 0) throw;
      status = kExitOk;
    }
    status = finish(status);
    // Ctrl-C ends every subcommand with 130 (SIGTERM 143), once it has
    // stopped cleanly.
    if (Signals::count() > 0) return Signals::exitStatus();
    return status;
  } catch (const OutputClosed &) {
    return finish(kExitOk);
  } catch (const Failure &e) {
    // Results produced before the failure are written ahead of the message; if this flush fails
    // too, the first failure is still the one reported.
    try {
      standardOutput().flush();
    } catch (const Failure &) {
    }
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    if (Signals::count() > 0) return Signals::exitStatus();
    return e.exitStatus();
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "qlsn: out of memory\n");
    return kExitFailure;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    return kExitFailure;
  }
}

}  // namespace qlsn::tool
