#include "api/HandleTable.h"

#include <array>

#include "base/Mutex.h"
#include "device/Device.h"

namespace qlsn::handles {
namespace {

struct HandleTable {
  Mutex mutex;
  std::array<std::shared_ptr<Device>, kHandleCount> entries GUARDED_BY(mutex);
  bool alive GUARDED_BY(mutex) = true;  // false from unload on: no device enters any more
};

// The table lives in static storage that is never destroyed, so a call that
// arrives after unload (from another library's static destructor, say) still
// meets a valid mutex and an empty table rather than destroyed objects.
union TableStorage {
  HandleTable table;
  TableStorage() : table() {}
  ~TableStorage() {}
};
TableStorage storage;
HandleTable &table = storage.table;

// Unload: close every device's link while the table is locked, then drop the
// table's references outside the lock, destroying every device no call still
// holds. Defined after `storage`, so it is torn down first. The table mutex
// itself stays usable (see above).
struct Unloader {
  ~Unloader() {
    std::array<std::shared_ptr<Device>, kHandleCount> dropped;
    {
      MutexLock guard(table.mutex);
      for (auto &entry : table.entries)
        if (entry) entry->closeLink(0);
      dropped = std::move(table.entries);
      table.alive = false;
    }
    for (auto &entry : dropped) entry.reset();
  }
};
Unloader unloader;

}  // namespace

uint32_t insert(std::shared_ptr<Device> device, uint32_t &handle) {
  MutexLock guard(table.mutex);
  if (!table.alive) return QL_SN_ERROR_NO_FREE_HANDLE;
  for (uint32_t i = 0; i < kHandleCount; ++i) {
    if (!table.entries[i]) {
      table.entries[i] = std::move(device);
      handle = i;
      return QL_SN_OK;
    }
  }
  return QL_SN_ERROR_NO_FREE_HANDLE;
}

std::shared_ptr<Device> lookup(uint32_t handle) {
  if (handle >= kHandleCount) return {};
  MutexLock guard(table.mutex);
  return table.entries[handle];
}

std::shared_ptr<Device> remove(uint32_t handle) {
  if (handle >= kHandleCount) return {};
  MutexLock guard(table.mutex);
  return std::move(table.entries[handle]);
}

}  // namespace qlsn::handles
