/*
 * Keeps named byte objects in a map or as files of one directory, the choice being fixed by
 * whether the directory name is empty. open() finds an object under mutex_ and hands out a Reader,
 * which then reads without that lock. A write normally calls reserve() first, passes the
 * Reservation to put(), then drops it. Both weigh the new bytes against what is stored plus
 * reserved_, leaving out the object about to be replaced. Directory access goes through dirFd_,
 * with names relative to it.
 */
#include "ObjectStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlsn::devsim {

ObjectStore::ObjectStore(std::string directory, uint64_t maxObjectSize, uint64_t totalLimit)
    : directory_(std::move(directory)), maxObjectSize_(maxObjectSize), totalLimit_(totalLimit) {
  // On failure dirFd_ stays -1, which open(), put() and seed() answer with IoError. The directory
  // has to exist already, since nothing here creates it.
  if (!directory_.empty()) dirFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A Reader has its own descriptor or shared bytes and may outlive the store. A Reservation points
// back to the store and must be gone before it.
ObjectStore::~ObjectStore() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

// ---- Readers -------------------------------------------------------------

ObjectStore::Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor is exchanged for -1, because a plain copy would let both destructors close the
// same number.
ObjectStore::Reader::Reader(Reader &&other) noexcept
    : bytes_(std::move(other.bytes_)), fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ObjectStore::Reader &ObjectStore::Reader::operator=(Reader &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    bytes_ = std::move(other.bytes_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// The size is the one taken at open. With size 10, offset 8 and n 4, two bytes are copied; an
// offset of 10 or more gives 0, which also keeps the subtraction from wrapping.
size_t ObjectStore::Reader::read(uint64_t offset, uint8_t *out, size_t n) const {
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (bytes_) {
    std::memcpy(out, bytes_->data() + offset, n);
    return n;
  }
  size_t got = 0;
  while (got < n) {
    // pread() may return less than asked, so the loop goes on from what it has. It returns 0 if
    // the file has shrunk since it was opened, and the short count is passed on.
    const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

ObjectStore::Result ObjectStore::open(const std::string &name, Reader &out) const {
  if (!validName(name)) return Result::BadName;
  std::lock_guard lock(mutex_);
  if (directory_.empty()) {
    auto it = memory_.find(name);
    if (it == memory_.end()) return Result::NotFound;
    Reader r;
    r.bytes_ = it->second;
    r.size_ = it->second->size();
    out = std::move(r);
    return Result::Ok;
  }
  if (dirFd_ < 0) return Result::IoError;
  // O_NOFOLLOW: a symbolic link planted in the directory must not lead out of it.
  Reader r;
  r.fd_ = ::openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // ENOENT alone means the object is absent; a symbolic link fails with another errno and gives
  // IoError. On the refusals further down, the destructor of r closes the descriptor.
  if (r.fd_ < 0) return errno == ENOENT ? Result::NotFound : Result::IoError;
  struct stat st {};
  if (::fstat(r.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Result::NotFound;
  if (static_cast<uint64_t>(st.st_size) > maxObjectSize_) return Result::TooLarge;
  r.size_ = static_cast<uint64_t>(st.st_size);
  out = std::move(r);
  return Result::Ok;
}

ObjectStore::Result ObjectStore::get(const std::string &name, std::vector<uint8_t> &out) const {
  Reader r;
  const Result result = open(name, r);
  if (result != Result::Ok) return result;
  out.resize(static_cast<size_t>(r.size()));
  // Shrinks the result to the bytes really read, so a file cut short leaves no zero padding at the
  // end.
  out.resize(r.read(0, out.data(), out.size()));
  return Result::Ok;
}

// ---- Room ----------------------------------------------------------------

ObjectStore::Reservation::~Reservation() { release(); }

ObjectStore::Reservation::Reservation(Reservation &&other) noexcept
    : store_(std::exchange(other.store_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ObjectStore::Reservation &ObjectStore::Reservation::operator=(Reservation &&other) noexcept {
  if (this != &other) {
    release();
    store_ = std::exchange(other.store_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// An empty reservation returns before locking. reserve() depends on that: its moved-from local is
// destroyed while mutex_, which is not recursive, is still held.
void ObjectStore::Reservation::release() {
  if (!store_) return;
  std::lock_guard lock(store_->mutex_);
  store_->reserved_ -= size_;
  store_ = nullptr;
  size_ = 0;
}

ObjectStore::Result ObjectStore::reserve(const std::string &name, uint64_t size, Reservation &out) {
  if (size > maxObjectSize_) return Result::TooLarge;
  std::lock_guard lock(mutex_);
  // The object the write will replace gives its room back then.
  uint64_t replaced = 0;
  if (directory_.empty()) {
    auto it = memory_.find(name);
    if (it != memory_.end()) replaced = it->second->size();
  } else if (dirFd_ >= 0 && validName(name)) {
    // storedLocked() counts valid names only, so no other file's size may be subtracted from its
    // total.
    replaced = fileSize(name);
  }
  // With a limit of 256, 200 stored, 40 of them replaced, and 50 reserved, held is 210: a size of
  // 46 fits, 47 does not. Testing size against the limit first keeps the next line's subtraction
  // from wrapping.
  const uint64_t held = storedLocked() - std::min(replaced, storedLocked()) + reserved_;
  if (size > totalLimit_ || held > totalLimit_ - size) return Result::TooLarge;
  Reservation r;
  r.store_ = this;
  r.size_ = size;
  reserved_ += size;
  out = std::move(r);
  return Result::Ok;
}

uint64_t ObjectStore::storedBytes() const {
  std::lock_guard lock(mutex_);
  return storedLocked();
}

uint64_t ObjectStore::reservedBytes() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

// Memory mode answers from a running count, while directory mode lists the directory on each call.
// Code that already holds mutex_ must call this and not storedBytes(), which would lock again.
uint64_t ObjectStore::storedLocked() const {
  if (directory_.empty()) return memoryBytes_;
  if (dirFd_ < 0) return 0;
  // The directory's objects as they are now (another program may change them).
  const int fd = ::dup(dirFd_);
  if (fd < 0) return 0;
  // closedir() also closes the descriptor it works on, so a duplicate is handed over and dirFd_
  // stays open. The two share one read position; without the rewind, a later scan would start
  // where the last one ended.
  DIR *dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  ::rewinddir(dir);
  uint64_t total = 0;
  while (const dirent *e = ::readdir(dir)) {
    // Passes over "." and "..", put()'s temporary files and foreign names, none of which count
    // towards the limit.
    if (!validName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dirFd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(dir);
  return total;
}

// Links and other non-regular entries give 0, as in storedLocked(), so the two figures can be set
// against each other.
uint64_t ObjectStore::fileSize(const std::string &name) const {
  struct stat st {};
  if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Refusing a NUL byte matters too: c_str() would end the name there and reach a different file.
bool ObjectStore::validName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The reservation is only read here. Its bytes stay in reserved_ until its owner drops it.
ObjectStore::Result ObjectStore::put(const std::string &name, const std::vector<uint8_t> &data,
                                     const Reservation *reservation) {
  if (!validName(name)) return Result::BadName;
  if (data.size() > maxObjectSize_) return Result::TooLarge;
  std::lock_guard lock(mutex_);
  // The object replaces one of its name; the room this write reserved is
  // part of what the others hold.
  const uint64_t own = reservation && reservation->store_ == this ? reservation->size_ : 0;
  const uint64_t others = reserved_ - own;
  if (directory_.empty()) {
    auto it = memory_.find(name);
    const uint64_t replaced = it == memory_.end() ? 0 : it->second->size();
    // With a limit of 100, 50 stored, 20 replaced and 10 reserved by others, 40 remain taken and
    // up to 60 bytes fit.
    if (memoryBytes_ - replaced + others > totalLimit_ || data.size() > totalLimit_ - (memoryBytes_ - replaced + others))
      return Result::TooLarge;
    // Copied before the count changes, so a failed allocation here leaves the store as it was.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(data);
    memoryBytes_ = memoryBytes_ - replaced + data.size();
    if (it == memory_.end()) {
      memory_.emplace(name, std::move(bytes));
    } else {
      it->second = std::move(bytes);  // readers keep the old content
    }
    return Result::Ok;
  }
  if (dirFd_ < 0) return Result::IoError;
  {
    const uint64_t rest = storedLocked() - fileSize(name) + others;
    if (rest > totalLimit_ || data.size() > totalLimit_ - rest) return Result::TooLarge;
  }
  // Written under a hidden temporary name (valid names never start with '.')
  // and renamed into place, so a reader never sees half an object.
  const std::string temp = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++tempCounter_);
  // O_EXCL turns a temporary name already in use into an error instead of writing over that file.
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
  // close() can report a write error that came late, so it is checked before the rename makes the
  // object visible.
  if (::close(fd) != 0) ok = false;
  // Replaces the directory entry only: a Reader that has the old file open goes on reading the old
  // content.
  if (ok && ::renameat(dirFd_, temp.c_str(), dirFd_, name.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlinkat(dirFd_, temp.c_str(), 0);
    return Result::IoError;
  }
  return Result::Ok;
}

ObjectStore::Result ObjectStore::seed(const std::string &name, const std::vector<uint8_t> &data) {
  if (!validName(name)) return Result::BadName;
  if (data.size() > maxObjectSize_) return Result::TooLarge;
  std::lock_guard lock(mutex_);
  if (directory_.empty()) {
    if (memory_.count(name)) return Result::Ok;
    if (data.size() > totalLimit_ - std::min(memoryBytes_, totalLimit_)) return Result::TooLarge;
    memory_.emplace(name, std::make_shared<const std::vector<uint8_t>>(data));
    memoryBytes_ += data.size();
    return Result::Ok;
  }
  if (dirFd_ < 0) return Result::IoError;
  struct stat st {};
  // Any entry of this name counts as existing, even a link or a subdirectory, and is left alone.
  if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Result::Ok;
  const uint64_t stored = storedLocked() + reserved_;
  if (stored > totalLimit_ || data.size() > totalLimit_ - stored) return Result::TooLarge;
  // Written straight under its final name; mutex_ is held throughout, so open() on this store
  // waits until the file is whole.
  const int fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
  // A partial file left behind would pass for an existing object at the next seed(). O_EXCL
  // ensures that the file removed is the one created here.
  if (!ok) {
    ::unlinkat(dirFd_, name.c_str(), 0);
    return Result::IoError;
  }
  return Result::Ok;
}

}  // namespace qlsn::devsim
