// The failures that end a qlsn command. The command line's entry point
// prints "qlsn: <what()>" as one line on stderr and exits with the failure's
// exit status.
#pragma once

#include <stdexcept>
#include <string>

#include "ExitStatus.h"

namespace qlsn::tool {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string &message, int exitStatus = kExitFailure)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

// A command-line argument that cannot be used (exit status 2).
class UsageError : public Failure {
 public:
  explicit UsageError(const std::string &message) : Failure(message, kExitUsage) {}
};

// Standard output was closed by its reader (qlsn ... | head): the command
// ends quietly with status 0.
class OutputClosed : public Failure {
 public:
  OutputClosed() : Failure("standard output closed", kExitOk) {}
};

}  // namespace qlsn::tool
