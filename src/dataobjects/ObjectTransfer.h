// State of the data-object read running on a device. Guarded by the device mutex.
#pragma once

#include <cstdint>

namespace qlsn {

struct ObjectTransfer {
  bool busy = false;            // a read is in progress
  uint8_t objectHandle = 0;     // from the transfer reply
  uint8_t *destination = nullptr;
  uint64_t capacity = 0;
  uint64_t received = 0;        // bytes stored in destination
  uint64_t total = 0;           // bytes the device sent, stored or not
  bool overflow = false;        // a chunk did not fit and was dropped
};

}  // namespace qlsn
