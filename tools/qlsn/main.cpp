// qlsn: the QuelvorSN device library from a shell. Lists devices, describes
// them, reads and writes properties and single values, records streams to
// CSV, raw or HDF5 files, watches events and moves data objects.
#include <signal.h>

#include "Cli.h"

int main(int argc, char **argv) {
  // A reader that goes away (qlsn ... | head) shows as a write error, which
  // ends the command quietly, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return qlsn::tool::runQlsn(argc, argv);
}
