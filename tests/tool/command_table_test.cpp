// qlsn's subcommands from their one table: the help lists each with its
// summary, in the table's order; the messages for a missing or unknown
// subcommand name them all; and each subcommand checks its own arguments
// before anything is opened (exit status 2, one line naming the option).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Cli.h"
#include "CommandTable.h"

namespace qlsn::tool {
namespace {

struct Result {
  int status;
  std::string out, err;
};

// Runs qlsn in this process. Only for command lines that end before a
// subcommand runs: help, version and usage errors.
Result qlsn(std::vector<std::string> args) {
  args.insert(args.begin(), "qlsn");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = runQlsn(static_cast<int>(argv.size()), argv.data());
  Result r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}

TEST(CommandTable, TheHelpListsEverySubcommandWithItsSummaryInTableOrder) {
  const Result r = qlsn({"--help"});
  ASSERT_EQ(0, r.status);
  size_t at = 0;
  std::set<std::string> names;
  for (const CommandEntry &c : commandTable()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " twice";
    const size_t line = r.out.find("\n  " + std::string(c.name) + " ", at);
    ASSERT_NE(std::string::npos, line) << c.name << " missing or out of order in\n" << r.out;
    const size_t end = r.out.find('\n', line + 1);
    EXPECT_NE(std::string::npos, r.out.substr(line, end - line).find(c.summary)) << c.name;
    at = line + 1;

    const Result own = qlsn({c.name, "--help"});
    EXPECT_EQ(0, own.status) << c.name;
    EXPECT_EQ(0u, own.out.find(std::string(c.summary) + "\nUsage: qlsn " + c.name)) << own.out;
  }
}

TEST(CommandTable, AMissingOrUnknownSubcommandNamesThemAll) {
  const std::string all = commandNames();
  EXPECT_EQ(0u, all.find("list, interfaces, info"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "qlsn: a subcommand is required (one of " + all + ")\n"},
      {{"--crc", "--timeout", "5", "streem", "sim://demo"}, "qlsn: unknown subcommand 'streem' (one of " + all + ")\n"},
  };
  for (const auto &c : cases) {
    const Result r = qlsn(c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ("", r.out);
  }
}

// A locator that would fail at once if it were opened: these end earlier.
TEST(CommandTable, EachSubcommandChecksItsArgumentsBeforeAnythingIsOpened) {
  const std::string loc = "nope://never-opened";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the start of the one line on stderr
  } cases[] = {
      {{"stream", loc, "--index", "-f", "raw"}, "qlsn: --index: only for --format csv"},
      {{"stream", loc, "--header", "-o", "x.raw"}, "qlsn: --header: only for --format csv"},
      {{"stream", loc, "--compress", "-o", "x.csv"}, "qlsn: --compress: only for --format hdf5"},
      {{"stream", loc, "-f", "hdf5"}, "qlsn: --format hdf5: give --output FILE"},
      {{"stream", loc, "-o", "x.h5", "--buffer-table", "t.csv"}, "qlsn: --buffer-table: an HDF5 file holds"},
      {{"stream", loc, "--type", "0:0"}, "qlsn: --type '0:0': expected CH:SRC=TYPE"},
      {{"stream", loc, "--source", "0:1,300:1"}, "qlsn: --source '300:1': expected CHANNEL:SOURCE"},
      {{"stream", loc, "--mode", "fast"}, "qlsn: --mode 'fast': expected continuous, full-frames or segmented"},
      {{"stream", loc, "--buffers", "1"}, "qlsn: --buffers '1': expected a whole number 2..255"},
      {{"stream", loc, "-n", "5", "-t", "1"}, "qlsn: --frames excludes --seconds"},
      {{"stream", loc, "--layout", "diagonal"}, "qlsn: --layout: diagonal not in {interleaved,per-element}"},
      {{"events", loc, "-t", "0"}, "qlsn: --seconds '0': expected seconds above 0"},
      {{"read", loc, "0", "256"}, "qlsn: SOURCE '256': expected a whole number 0..255"},
      {{"get", loc, "0xZZ"}, "qlsn: bad key '0xZZ'"},
      {{"--json", "set", loc, "0x0025FFFF", "1"}, "qlsn: --json: set without --read-back prints no table or value"},
      {{"--json", "object", "get", loc, "name", "file"}, "qlsn: --json: object prints no table or value"},
      {{"object", loc}, "qlsn: A subcommand is required"},
      {{"--timeout", "0", "info", loc}, "qlsn: --timeout '0': expected a whole number 1..3600000"},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = qlsn(c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(0u, r.err.rfind(c.message, 0)) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }
}

}  // namespace
}  // namespace qlsn::tool
