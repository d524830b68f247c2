#include "base/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Failure.h"

namespace qlsn::tool {

namespace {
constexpr size_t kBufferSize = size_t{1} << 20;
// Bytes of a file on disk after which their write-out to storage is started
// while streaming goes on, so that the sync at close finds little left to do.
constexpr uint64_t kWritebackChunk = uint64_t{8} << 20;

std::string reason(int error) { return std::strerror(error); }
}  // namespace

OutputFile::OutputFile(const std::string &path) : buffer_(kBufferSize) {
  if (path.empty() || path == "-") {
    fd_ = STDOUT_FILENO;
    name_ = "standard output";
    return;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Failure("cannot create " + path + ": " + reason(errno));
  ownsFd_ = true;
  name_ = path;
  struct stat st {};
  writeback_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

OutputFile::~OutputFile() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

void OutputFile::writeAll(const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reader of a pipe has gone: not an error of this program.
      if (errno == EPIPE) {
        used_ = 0;
        throw OutputClosed();
      }
      throw Failure("cannot write " + name_ + ": " + reason(errno));
    }
    if (n == 0) throw Failure("cannot write " + name_ + ": no progress");
    data += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  if (writeback_ && written_ - writebackStart_ >= kWritebackChunk) startWriteback();
}

// Starts writing what was written since the last call out to storage,
// without waiting for it. Errors show at the sync in close(); a file system
// without this call is simply synced then.
void OutputFile::startWriteback() {
  const uint64_t length = written_ - writebackStart_;
  if (::sync_file_range(fd_, static_cast<off_t>(writebackStart_), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0 &&
      (errno == ENOSYS || errno == EINVAL || errno == ESPIPE))
    writeback_ = false;
  writebackStart_ = written_;
}

void OutputFile::write(const void *data, size_t size, bool direct) {
  if (fd_ < 0) throw Failure("cannot write " + name_ + ": already closed");
  const char *p = static_cast<const char *>(data);
  if (direct) {
    flush();
    writeAll(p, size);
    return;
  }
  if (used_ + size <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, p, size);
    used_ += size;
    return;
  }
  flush();
  // Large blocks (whole frame buffers) go straight to the file.
  if (size >= buffer_.size() / 2) {
    writeAll(p, size);
    return;
  }
  std::memcpy(buffer_.data(), p, size);
  used_ = size;
}

void OutputFile::flush() {
  if (used_ == 0) return;
  const size_t n = used_;
  used_ = 0;
  writeAll(buffer_.data(), n);
}

void OutputFile::close() {
  if (fd_ < 0) return;
  flush();
  if (ownsFd_) {
    // A full disk may only show at sync or close; both count as write errors.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd_) != 0 && errno != EINVAL)
      throw Failure("cannot write " + name_ + ": " + reason(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw Failure("cannot write " + name_ + ": " + reason(errno));
  } else {
    fd_ = -1;
  }
}

std::vector<unsigned char> readWholeFile(const std::string &path) {
  const bool useStdin = path == "-";
  const int fd = useStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string name = useStdin ? "standard input" : path;
  if (fd < 0) throw Failure("cannot open " + name + ": " + reason(errno));
  std::vector<unsigned char> data;
  unsigned char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (!useStdin) ::close(fd);
      throw Failure("cannot read " + name + ": " + reason(error));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  if (!useStdin) ::close(fd);
  return data;
}

OutputFile &standardOutput() {
  // Never destroyed: written to until the very end of main().
  static OutputFile *out = new OutputFile("-");
  return *out;
}

void printLine(std::string_view line) {
  OutputFile &out = standardOutput();
  out.write(line);
  out.write("\n", 1);
}

}  // namespace qlsn::tool
