#include "ObjectStore.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlsn::devsim {

ObjectStore::ObjectStore(std::string directory, uint64_t maxObjectSize)
    : directory_(std::move(directory)), maxObjectSize_(maxObjectSize) {
  if (!directory_.empty()) dirFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ObjectStore::~ObjectStore() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

bool ObjectStore::validName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ObjectStore::Result ObjectStore::get(const std::string &name, std::vector<uint8_t> &out) const {
  if (!validName(name)) return Result::BadName;
  std::lock_guard lock(mutex_);
  if (directory_.empty()) {
    auto it = memory_.find(name);
    if (it == memory_.end()) return Result::NotFound;
    out = it->second;
    return Result::Ok;
  }
  if (dirFd_ < 0) return Result::IoError;
  // O_NOFOLLOW: a symbolic link planted in the directory must not lead out of it.
  const int fd = ::openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Result::NotFound : Result::IoError;
  struct stat st {};
  Result r = Result::Ok;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r = Result::NotFound;
  } else if (static_cast<uint64_t>(st.st_size) > maxObjectSize_) {
    r = Result::TooLarge;
  } else {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return r;
}

ObjectStore::Result ObjectStore::put(const std::string &name, const std::vector<uint8_t> &data) {
  if (!validName(name)) return Result::BadName;
  if (data.size() > maxObjectSize_) return Result::TooLarge;
  std::lock_guard lock(mutex_);
  if (directory_.empty()) {
    memory_[name] = data;
    return Result::Ok;
  }
  if (dirFd_ < 0) return Result::IoError;
  // Written under a hidden temporary name (valid names never start with '.')
  // and renamed into place, so a reader never sees half an object.
  const std::string temp = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++tempCounter_);
  const int fd = ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Result::IoError;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::renameat(dirFd_, temp.c_str(), dirFd_, name.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlinkat(dirFd_, temp.c_str(), 0);
    return Result::IoError;
  }
  return Result::Ok;
}

void ObjectStore::seed(const std::string &name, const std::vector<uint8_t> &data) {
  if (!validName(name) || data.size() > maxObjectSize_) return;
  std::lock_guard lock(mutex_);
  if (directory_.empty()) {
    memory_.emplace(name, data);
    return;
  }
  if (dirFd_ < 0) return;
  struct stat st {};
  if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  const int fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace qlsn::devsim
