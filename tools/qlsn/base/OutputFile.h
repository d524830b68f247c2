// Where qlsn writes: a file or standard output, written through one large
// buffer with every short write and interruption retried, so that every byte
// reaches the file or the failure is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

  // Throw Failure("cannot write <name>: <reason>") on an error, and
  // OutputClosed when the reader of a pipe has gone.
  // With `direct`, what is buffered goes out first and then `data` in one
  // call of its own, whatever its size (for large blocks that would only be
  // copied into the buffer).
  void write(const void *data, size_t size, bool direct = false);
  void write(std::string_view text) { write(text.data(), text.size()); }
  void flush();
  // Flushes and closes; a file on disk is also synced to storage.
  void close();

  const std::string &name() const { return name_; }

 private:
  void writeAll(const char *data, size_t size);
  void startWriteback();

  int fd_ = -1;
  bool ownsFd_ = false;
  std::string name_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  bool writeback_ = false;        // a regular file of ours: written out to storage while streaming
  uint64_t written_ = 0;          // bytes written to the file
  uint64_t writebackStart_ = 0;  // written out (or started) up to here
};

// The text the subcommands print on standard output, through one buffer.
OutputFile &standardOutput();
// One line of text (a '\n' is added).
void printLine(std::string_view line);

// Reads a whole file (or standard input for "-"). Throws Failure.
std::vector<unsigned char> readWholeFile(const std::string &path);

}  // namespace qlsn::tool
