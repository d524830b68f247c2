// The library's 31 exported functions. Each is a shim: look the handle up,
// hold the device for the call, delegate, return the result code.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QuelvorSN.h"
#include "api/HandleTable.h"
#include "device/Device.h"
#include "discovery/Enumeration.h"
#include "protocol/Keys.h"

// Turns the C++ device objects into plain C functions, so that callers deal only in numeric
// handles, result codes and memory they supply. The macro gives each function an unmangled name
// and keeps it visible even in a build that hides symbols by default. A device enters the shared
// handle table only once its connection is open, and closing takes it out again. In between, calls
// find it through withDevice, which borrows a reference for as long as the call runs. Discovery,
// key building and the version string work without a handle.
#define QL_SN_API extern "C" __attribute__((visibility("default")))

using qlsn::Device;

namespace {

// A device for the handle table. Its last reference is dropped by
// QL_SN_Close, by a call that was still running when the close came, by a
// failed open or at unload; whichever drops it closes the link (streaming
// off, waits cancelled, the transport connection closed) before the device
// goes.
std::shared_ptr<Device> newDevice() {
  return std::shared_ptr<Device>(new Device, [](Device *d) {
    d->closeLink(1);
    delete d;
  });
}

// Runs `op` on the device of `handle`, holding a reference for the call;
// 0xF007 when the handle names no device.
template <typename Op>
uint32_t withDevice(uint32_t handle, Op &&op) {
  // This local reference keeps the device alive until op returns, even if another thread closes
  // the handle in the meantime.
  std::shared_ptr<Device> device = qlsn::handles::lookup(handle);
  // The handle is tested before op runs, so a bad handle is reported ahead of any bad argument
  // that op itself would refuse.
  if (!device) return QL_SN_ERROR_INVALID_HANDLE;
  // op runs synchronously, which is why the callers' lambdas may capture their parameters by
  // reference.
  return op(*device);
}

// Copies the values of a numeric read to the caller by the ioArraySize rules.
template <typename T>
uint32_t copyOut(const std::vector<T> &result, T *values, uint32_t *ioArraySize) {
  const std::size_t n = result.size();
  // With a size pointer the result must fit in the stated count; without one, at most a single
  // value is accepted. Four values against a count of 3, or against a null pointer, are refused,
  // while one value with a null pointer passes. On refusal neither the array nor the count is
  // changed, so the caller does not learn the needed size.
  if (ioArraySize ? n > *ioArraySize : n > 1) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  // An empty result needs no array, so values may be null when n is 0.
  if (n > 0 && !values) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (n > 0) std::memcpy(values, result.data(), n * sizeof(T));
  // On success the count changes from the capacity given to the number of values written: a
  // capacity of 8 and a result of 3 leaves 3.
  if (ioArraySize) *ioArraySize = static_cast<uint32_t>(n);
  return QL_SN_OK;
}

// Numeric property getters: the device reads under its mutex; the values are
// copied out after it has been released.
template <typename T>
uint32_t getProperty(uint32_t handle, uint32_t key, T *values, uint32_t *ioArraySize) {
  return withDevice(handle, [&](Device &d) -> uint32_t {
    // The element type of this vector selects the getProperty overload of the device. Reading into
    // it first also leaves the caller's array untouched when the read fails.
    std::vector<T> result;
    const uint32_t rc = d.getProperty(key, result);
    if (rc != QL_SN_OK) return rc;
    return copyOut(result, values, ioArraySize);
  });
}

// T is deduced from the exported function's value parameter and selects the matching setProperty
// overload, so changing that parameter's type changes which write is made.
template <typename T>
uint32_t setProperty(uint32_t handle, uint32_t key, T value) {
  return withDevice(handle, [&](Device &d) { return d.setProperty(key, value); });
}

}  // namespace

// ---- Discovery -------------------------------------------------------------

QL_SN_API uint32_t QL_SN_EnumerateDevices(const char *options, char *buffer, uint32_t *ioSize) {
  return qlsn::enumerateDevices(options, buffer, ioSize);
}

QL_SN_API uint32_t QL_SN_EnumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize) {
  return qlsn::enumerateInterfaces(options, buffer, ioSize);
}

// ---- Connection ------------------------------------------------------------

QL_SN_API uint32_t QL_SN_Open(uint32_t *handle, const char *locator, const char *options) {
  if (!handle) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  *handle = 0;
  if (!locator) return QL_SN_ERROR_INVALID_LOCATOR;
  std::shared_ptr<Device> device;
  try {
    device = newDevice();
  } catch (const std::bad_alloc &) {
    return QL_SN_ERROR_OTHER;
  }
  uint32_t rc = device->open(locator, options);
  if (rc != QL_SN_OK) return rc;
  uint32_t newHandle = 0;
  rc = qlsn::handles::insert(std::move(device), newHandle);
  if (rc != QL_SN_OK) return rc;
  *handle = newHandle;
  return QL_SN_OK;
}

QL_SN_API uint32_t QL_SN_Close(uint32_t handle) {
  // Removal comes before the cancel, so new calls can no longer find the device while those
  // already running are told to stop. They hold their own references, so the object may outlive
  // this function.
  std::shared_ptr<Device> device = qlsn::handles::remove(handle);
  if (!device) return QL_SN_ERROR_INVALID_HANDLE;
  // The result of cancel is not passed on: once the handle has been removed, closing reports
  // success.
  device->cancel();
  return QL_SN_OK;
}

QL_SN_API uint32_t QL_SN_Cancel(uint32_t handle) {
  return withDevice(handle, [](Device &d) { return d.cancel(); });
}

QL_SN_API const char *QL_SN_GetFullVersionString(void) {
  // The array has static storage, so the pointer stays valid after the call and the caller must
  // not free it.
  static const char version[] = QLSN_FULL_VERSION;
  return version;
}

// ---- Properties ------------------------------------------------------------

QL_SN_API uint32_t QL_SN_EPK(uint32_t code, uint32_t index, uint32_t subIndex) {
  // Pure arithmetic with no device involved: code 0x1001, index 2 and sub-index 0xFF give
  // 0x100102FF.
  return qlsn::protocol::makeKey(code, index, subIndex);
}

QL_SN_API uint32_t QL_SN_GetProperty_i32(uint32_t handle, uint32_t key, int32_t *values, uint32_t *ioArraySize) {
  return getProperty(handle, key, values, ioArraySize);
}

QL_SN_API uint32_t QL_SN_GetProperty_i64(uint32_t handle, uint32_t key, int64_t *values, uint32_t *ioArraySize) {
  return getProperty(handle, key, values, ioArraySize);
}

QL_SN_API uint32_t QL_SN_GetProperty_f32(uint32_t handle, uint32_t key, float *values, uint32_t *ioArraySize) {
  return getProperty(handle, key, values, ioArraySize);
}

QL_SN_API uint32_t QL_SN_GetProperty_f64(uint32_t handle, uint32_t key, double *values, uint32_t *ioArraySize) {
  return getProperty(handle, key, values, ioArraySize);
}

QL_SN_API uint32_t QL_SN_GetProperty_s(uint32_t handle, uint32_t key, char *value, uint32_t *ioArraySize) {
  return withDevice(handle, [&](Device &d) -> uint32_t {
    // Without a buffer and its size nothing could be returned: do not ask.
    if (!value || !ioArraySize) return QL_SN_ERROR_BUFFER_TOO_SMALL;
    std::string result;
    const uint32_t rc = d.getProperty(key, result);
    if (rc != QL_SN_OK) return rc;
    const std::size_t n = result.size();
    // Equality is refused too, because the terminator needs a byte: a text of 5 characters
    // requires a size of at least 6.
    if (n >= *ioArraySize) return QL_SN_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(value, result.data(), n);
    // The size reported next leaves out this terminator, so those 5 characters are reported as 5.
    // A caller reusing the variable must set it back to the buffer's capacity before the next
    // read.
    value[n] = '\0';
    *ioArraySize = static_cast<uint32_t>(n);
    return QL_SN_OK;
  });
}

QL_SN_API uint32_t QL_SN_SetProperty_i32(uint32_t handle, uint32_t key, int32_t value) {
  return setProperty(handle, key, value);
}

QL_SN_API uint32_t QL_SN_SetProperty_i64(uint32_t handle, uint32_t key, int64_t value) {
  return setProperty(handle, key, value);
}

QL_SN_API uint32_t QL_SN_SetProperty_f32(uint32_t handle, uint32_t key, float value) {
  return setProperty(handle, key, value);
}

QL_SN_API uint32_t QL_SN_SetProperty_f64(uint32_t handle, uint32_t key, double value) {
  return setProperty(handle, key, value);
}

QL_SN_API uint32_t QL_SN_SetProperty_s(uint32_t handle, uint32_t key, const char *value) {
  return withDevice(handle, [&](Device &d) -> uint32_t {
    // Null has to be caught here, since strnlen may not be given a null pointer.
    if (!value) return QL_SN_ERROR_INVALID_VALUE;
    // Only the first 64 bytes matter: anything longer is refused as too long.
    const std::string text(value, strnlen(value, 64));
    // The copy is bounded, so a text of 200 characters arrives here as 64 and its full length is
    // no longer known.
    return d.setProperty(key, text);
  });
}

// ---- Data sources and single values ----------------------------------------

QL_SN_API uint32_t QL_SN_GetDataSource(uint32_t handle, int32_t identity1, int32_t identity2, int32_t identity3,
                                       uint32_t *channelIndex, uint32_t *dataSourceIndex) {
  return withDevice(handle, [&](Device &d) {
    return d.getDataSource(identity1, identity2, identity3, channelIndex, dataSourceIndex);
  });
}

QL_SN_API uint32_t QL_SN_GetValue_i64(uint32_t handle, uint32_t channelIndex, uint32_t dataSourceIndex,
                                      int64_t *value) {
  return withDevice(handle, [&](Device &d) { return d.getValue(channelIndex, dataSourceIndex, value); });
}

QL_SN_API uint32_t QL_SN_GetValue_f64(uint32_t handle, uint32_t channelIndex, uint32_t dataSourceIndex,
                                      double *value) {
  return withDevice(handle, [&](Device &d) { return d.getValue(channelIndex, dataSourceIndex, value); });
}

// ---- Streaming -------------------------------------------------------------

QL_SN_API uint32_t QL_SN_ResetStreamingConfiguration(uint32_t handle) {
  return withDevice(handle, [](Device &d) { return d.resetStreamingConfiguration(); });
}

// The mode is forwarded as given; its range is not checked at this level.
QL_SN_API uint32_t QL_SN_SetStreamingMode(uint32_t handle, uint32_t mode) {
  return withDevice(handle, [&](Device &d) { return d.setStreamingMode(mode); });
}

QL_SN_API uint32_t QL_SN_AcquireBuffer(uint32_t handle, uint32_t bufferId, QL_SN_DataBuffer **buffer) {
  return withDevice(handle, [&](Device &d) { return d.acquireBuffer(bufferId, buffer); });
}

QL_SN_API uint32_t QL_SN_ReleaseBuffer(uint32_t handle, uint32_t bufferId) {
  return withDevice(handle, [&](Device &d) { return d.releaseBuffer(bufferId); });
}

QL_SN_API uint32_t QL_SN_GetBufferInfo(uint32_t handle, uint32_t bufferId, uint32_t *reserved, uint32_t *numElements,
                                       uint32_t *numFrames, uint32_t *flags) {
  return withDevice(handle,
                    [&](Device &d) { return d.getBufferInfo(bufferId, reserved, numElements, numFrames, flags); });
}

QL_SN_API uint32_t QL_SN_GetFrameElementIndex(uint32_t handle, uint32_t channelIndex, uint32_t sourceIndex,
                                              uint32_t *elementIndex) {
  return withDevice(handle,
                    [&](Device &d) { return d.getFrameElementIndex(channelIndex, sourceIndex, elementIndex); });
}

QL_SN_API uint32_t QL_SN_GetFrameElementDataSource(uint32_t handle, uint32_t elementIndex, uint32_t *channelIndex,
                                                   uint32_t *sourceIndex) {
  return withDevice(handle,
                    [&](Device &d) { return d.getFrameElementDataSource(elementIndex, channelIndex, sourceIndex); });
}

QL_SN_API uint32_t QL_SN_CopyBuffer(uint32_t handle, uint32_t bufferId, uint32_t elementIndex, void *destination,
                                    uint32_t size) {
  return withDevice(handle, [&](Device &d) { return d.copyBuffer(bufferId, elementIndex, destination, size); });
}

// ---- Events ----------------------------------------------------------------

QL_SN_API uint32_t QL_SN_WaitForEvent(uint32_t handle, QL_SN_Event *event, uint32_t timeout) {
  return withDevice(handle, [&](Device &d) { return d.waitForEvent(event, timeout); });
}

// ---- Data objects ----------------------------------------------------------

QL_SN_API uint32_t QL_SN_ReadDataObject(uint32_t handle, const char *name, void *data, uint64_t *size) {
  return withDevice(handle, [&](Device &d) { return d.readDataObject(name, data, size); });
}

QL_SN_API uint32_t QL_SN_WriteDataObject(uint32_t handle, const char *name, const void *data, uint64_t size) {
  return withDevice(handle, [&](Device &d) { return d.writeDataObject(name, data, size); });
}
