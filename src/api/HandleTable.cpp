#include "api/HandleTable.h"

#include <array>
#include <mutex>

#include "api/Device.h"

namespace qlsn::handles {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::array<std::shared_ptr<Device>, kHandleCount> entries;
  bool alive = true;

  // Unload: close every device's link while the table is locked, then drop
  // the table's references, destroying every device no call still holds.
  ~HandleTable() {
    std::array<std::shared_ptr<Device>, kHandleCount> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (auto &entry : entries)
        if (entry) entry->closeLink(0);
      dropped = std::move(entries);
      alive = false;
    }
    for (auto &entry : dropped) entry.reset();
  }
};

// Constructed at load, destroyed at unload. Calls arriving after the
// destructor started (from other static destructors) find no device.
HandleTable table;

}  // namespace

uint32_t insert(std::shared_ptr<Device> device, uint32_t &handle) {
  std::lock_guard<std::mutex> guard(table.mutex);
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
  std::lock_guard<std::mutex> guard(table.mutex);
  return table.entries[handle];
}

std::shared_ptr<Device> remove(uint32_t handle) {
  if (handle >= kHandleCount) return {};
  std::lock_guard<std::mutex> guard(table.mutex);
  return std::move(table.entries[handle]);
}

}  // namespace qlsn::handles
