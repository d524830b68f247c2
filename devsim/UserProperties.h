// User properties of one session (codes QL_SN_PROP_USER_FIRST to _LAST that
// the profile does not define): created by their first write, of whatever
// type is written, one value each. Kept in fixed-size entries sorted by key,
// so that a host writing ever new keys costs at most kMaxCount entries:
// kMaxBytes, however long its strings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qlsn::devsim {

class UserProperties {
 public:
  static constexpr std::size_t kMaxCount = 4096;
  // A value: a string of up to 63 characters (kept without its NUL) or one
  // number of up to 8 bytes.
  static constexpr std::size_t kMaxValueSize = 63;

  struct Entry {
    uint32_t key = 0;
    uint8_t type = 0;
    uint8_t size = 0;
    uint8_t bytes[kMaxValueSize] = {};
  };
  static constexpr std::size_t kMaxBytes = kMaxCount * sizeof(Entry);

  const Entry *find(uint32_t key) const {
    const auto it = lowerBound(key);
    return it != entries_.end() && it->key == key ? &*it : nullptr;
  }

  // Writes the value of `key`, creating it unless kMaxCount are held; false
  // when there is no room for a new key.
  bool set(uint32_t key, int32_t type, const uint8_t *bytes, std::size_t size) {
    if (size > kMaxValueSize) return false;
    auto it = lowerBound(key);
    if (it == entries_.end() || it->key != key) {
      if (entries_.size() >= kMaxCount) return false;
      // The room for all of them at once: growing by doubling would leave
      // the smaller copies behind as well (the pages are taken only as the
      // entries fill them).
      if (entries_.capacity() < kMaxCount) {
        const size_t at = static_cast<size_t>(it - entries_.begin());
        entries_.reserve(kMaxCount);
        it = entries_.begin() + static_cast<std::ptrdiff_t>(at);
      }
      it = entries_.insert(it, Entry{});
      it->key = key;
    }
    it->type = static_cast<uint8_t>(type);
    it->size = static_cast<uint8_t>(size);
    if (size > 0) std::memcpy(it->bytes, bytes, size);
    return true;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  template <typename Entries>
  static auto lowerBound(Entries &entries, uint32_t key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const Entry &e, uint32_t k) { return e.key < k; });
  }
  std::vector<Entry>::const_iterator lowerBound(uint32_t key) const { return lowerBound(entries_, key); }
  std::vector<Entry>::iterator lowerBound(uint32_t key) { return lowerBound(entries_, key); }

  std::vector<Entry> entries_;
};

}  // namespace qlsn::devsim
