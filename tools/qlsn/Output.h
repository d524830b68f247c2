// Where qlsn writes data: a file or standard output, written through one
// large buffer with every short write and interruption retried, so that the
// bytes of every frame buffer reach the file or the failure is reported.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qlsn::tool {

class OutputFile {
 public:
  // An empty path or "-" is standard output; anything else is created or
  // truncated. Throws Failure when the file cannot be opened.
  explicit OutputFile(const std::string &path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Throw Failure("cannot write <name>: <reason>") on an error.
  void write(const void *data, size_t size);
  void flush();
  // Flushes and closes; a file on disk is also synced to storage.
  void close();

  const std::string &name() const { return name_; }
  bool isTerminal() const;
  unsigned long long bytesWritten() const { return written_ + used_; }

 private:
  void writeAll(const char *data, size_t size);

  int fd_ = -1;
  bool ownsFd_ = false;
  std::string name_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  unsigned long long written_ = 0;
};

// Reads a whole file (or standard input for "-"). Throws Failure.
std::vector<unsigned char> readWholeFile(const std::string &path);

// SIGINT and SIGTERM while a stream or an event watch runs: the handler only
// counts; the command's loop looks at the count between waits.
class StopSignal {
 public:
  StopSignal();   // installs the handlers
  ~StopSignal();  // restores the previous ones
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

  // Number of signals received since construction.
  static int count();
};

}  // namespace qlsn::tool
