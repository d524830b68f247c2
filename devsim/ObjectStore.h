// The simulated device's data object store: named byte blocks kept in memory
// or as files of one directory. Shared by every connection to one simulated
// device, so it is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qlsn::devsim {

class ObjectStore {
 public:
  enum class Result { Ok, NotFound, BadName, TooLarge, IoError };

  // An empty directory keeps the objects in memory.
  explicit ObjectStore(std::string directory = {}, uint64_t maxObjectSize = 64ull << 20);
  ~ObjectStore();
  ObjectStore(const ObjectStore &) = delete;
  ObjectStore &operator=(const ObjectStore &) = delete;

  // False when the directory could not be opened (the store then refuses
  // every access with IoError).
  bool usable() const { return directory_.empty() || dirFd_ >= 0; }

  // Names are 1..63 characters of letters, digits and "._+-", not starting
  // with '.', so that a name can never leave the store's directory, name a
  // hidden or temporary file, or carry a path separator.
  static bool validName(std::string_view name);

  Result get(const std::string &name, std::vector<uint8_t> &out) const;
  // Replaces the object as a whole: a reader sees the old or the new content.
  Result put(const std::string &name, const std::vector<uint8_t> &data);
  // Stores an initial object unless one of that name exists already.
  void seed(const std::string &name, const std::vector<uint8_t> &data);

  uint64_t maxObjectSize() const { return maxObjectSize_; }

 private:
  mutable std::mutex mutex_;
  std::string directory_;
  int dirFd_ = -1;
  uint64_t maxObjectSize_;
  uint64_t tempCounter_ = 0;                              // guarded by mutex_
  std::map<std::string, std::vector<uint8_t>> memory_;  // guarded by mutex_
};

}  // namespace qlsn::devsim
