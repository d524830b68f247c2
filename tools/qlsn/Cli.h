// qlsn's command line: the common options and the subcommands of the table
// (CommandTable.h), parsed, checked before anything is opened, and run.
#pragma once

namespace qlsn::tool {

// Runs qlsn with these arguments and returns its exit status; messages go to
// stderr, results to stdout.
int runQlsn(int argc, char **argv);

}  // namespace qlsn::tool
