// The process-wide table of 128 device handles.
#pragma once

#include <cstdint>
#include <memory>

namespace qlsn {

class Device;

inline constexpr uint32_t kHandleCount = 128;

namespace handles {

// Stores the device in the lowest free entry: its index, or 0xF000 when full.
uint32_t insert(std::shared_ptr<Device> device, uint32_t &handle);
// A new reference to the entry's device, or empty.
std::shared_ptr<Device> lookup(uint32_t handle);
// Moves the entry's reference out and frees the entry, or empty.
std::shared_ptr<Device> remove(uint32_t handle);

}  // namespace handles
}  // namespace qlsn
