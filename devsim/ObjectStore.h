// The simulated device's data object store: named byte blocks kept in memory
// or as files of one directory. Shared by every connection to one simulated
// device, so it is thread-safe.
//
// Memory stays bounded whatever the hosts ask for:
// - a read transfer holds a Reader, which shares the stored object (memory)
//   or keeps the file open (directory) and copies one chunk at a time, so
//   any number of reads of one object cost no copy of it;
// - the objects stored and the writes in progress together hold at most
//   `totalLimit` bytes: a write reserves its declared size when it starts
//   (reserve()), and the reservation is given back when it ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qlsn::devsim {

class ObjectStore {
 public:
  enum class Result { Ok, NotFound, BadName, TooLarge, IoError };

  static constexpr uint64_t kDefaultMaxObjectSize = uint64_t{64} << 20;
  static constexpr uint64_t kDefaultTotalLimit = uint64_t{256} << 20;

  // An empty directory keeps the objects in memory.
  explicit ObjectStore(std::string directory = {}, uint64_t maxObjectSize = kDefaultMaxObjectSize,
                       uint64_t totalLimit = kDefaultTotalLimit);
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

  // One read's view of an object as it was when the read opened it (a later
  // put replaces the stored object, not what a reader sees).
  class Reader {
   public:
    Reader() = default;
    ~Reader();
    Reader(Reader &&other) noexcept;
    Reader &operator=(Reader &&other) noexcept;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    uint64_t size() const { return size_; }
    // Copies up to `n` bytes from `offset` to `out`; the count copied (fewer
    // only at the end, or 0 when a file can no longer be read).
    size_t read(uint64_t offset, uint8_t *out, size_t n) const;

   private:
    friend class ObjectStore;
    std::shared_ptr<const std::vector<uint8_t>> bytes_;  // memory store
    int fd_ = -1;                                       // directory store
    uint64_t size_ = 0;
  };
  Result open(const std::string &name, Reader &out) const;
  // The whole object (for tests and seeding checks).
  Result get(const std::string &name, std::vector<uint8_t> &out) const;

  // Room for a write of `size` bytes: held from a write's start to its end,
  // so that writes in progress and stored objects together stay within the
  // total limit. Given back when destroyed.
  class Reservation {
   public:
    Reservation() = default;
    ~Reservation();
    Reservation(Reservation &&other) noexcept;
    Reservation &operator=(Reservation &&other) noexcept;
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    uint64_t size() const { return size_; }

   private:
    friend class ObjectStore;
    void release();
    ObjectStore *store_ = nullptr;
    uint64_t size_ = 0;
  };
  // TooLarge when the object is larger than an object may be, or when it
  // does not fit beside what is stored (the object of this name, which the
  // write replaces, aside) and reserved.
  Result reserve(const std::string &name, uint64_t size, Reservation &out);

  // Replaces the object as a whole: a reader sees the old or the new
  // content. `reservation` (the write's, or none) counts as room already
  // taken: the put fails with TooLarge only if the store would go beyond its
  // limit without it.
  Result put(const std::string &name, const std::vector<uint8_t> &data, const Reservation *reservation = nullptr);
  // Stores an initial object unless one of that name exists already (Ok
  // then too). BadName, TooLarge when it is larger than an object may be or
  // does not fit beside what is stored, IoError when its file cannot be
  // written.
  Result seed(const std::string &name, const std::vector<uint8_t> &data);

  uint64_t maxObjectSize() const { return maxObjectSize_; }
  uint64_t totalLimit() const { return totalLimit_; }
  // Bytes stored and bytes reserved by writes in progress.
  uint64_t storedBytes() const;
  uint64_t reservedBytes() const;

 private:
  uint64_t storedLocked() const;  // mutex_ held
  uint64_t fileSize(const std::string &name) const;  // 0 when absent; mutex_ held

  mutable std::mutex mutex_;
  std::string directory_;
  int dirFd_ = -1;
  uint64_t maxObjectSize_;
  uint64_t totalLimit_;
  uint64_t tempCounter_ = 0;  // guarded by mutex_
  uint64_t reserved_ = 0;     // guarded by mutex_
  uint64_t memoryBytes_ = 0;  // guarded by mutex_: the bytes of memory_
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> memory_;  // guarded by mutex_
};

}  // namespace qlsn::devsim
