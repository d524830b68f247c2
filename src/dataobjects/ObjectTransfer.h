// Data-object transfers: reading a named object into the caller's buffer and
// writing one from it, in chunks, over the request engine. A read's chunks
// go from the receive path straight into the caller's buffer; only one read
// runs per device at a time, and while it runs no write starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/RequestEngine.h"
#include "properties/DeviceProperties.h"

namespace qlsn {

class ObjectTransfer {
 public:
  ObjectTransfer(DeviceSync &sync, const LinkState &link, RequestEngine &requests, DeviceProperties &properties,
                 EventQueue &events)
      : sync_(sync), link_(link), requests_(requests), properties_(properties), events_(events) {}
  ObjectTransfer(const ObjectTransfer &) = delete;
  ObjectTransfer &operator=(const ObjectTransfer &) = delete;

  // QL_SN_ReadDataObject and QL_SN_WriteDataObject; the mutex is released
  // while each request is in flight. A cancel of the device's waits
  // (QL_SN_Cancel, QL_SN_Close) issued while one runs ends it between two
  // chunks: the transfer end is sent, and the call returns 0xF010.
  uint32_t read(const char *name, void *data, uint64_t *size) REQUIRES(deviceMutex);
  uint32_t write(const char *name, const void *data, uint64_t size) REQUIRES(deviceMutex);

  // The handlers of the transfer reply (0xA0) and the chunk reply (0xA2).
  void onTransferReply(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);
  void onChunkReply(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);

  // The state of the running read, for the chunk handler: a read sets it up
  // at its start and clears it at its end, whatever the outcome, so no late
  // chunk ever reaches a buffer the caller has taken back.
  struct ReadState {
    bool busy = false;          // a read is in progress
    uint8_t objectHandle = 0;   // from the transfer reply
    uint8_t *destination = nullptr;
    uint64_t capacity = 0;
    uint64_t received = 0;      // bytes stored in destination
    uint64_t total = 0;         // bytes the device sent, stored or not
    bool overflow = false;      // a chunk did not fit and was dropped
  };
  void beginRead(uint8_t *destination, uint64_t capacity) REQUIRES(deviceMutex);
  void endRead() REQUIRES(deviceMutex) { state_ = ReadState{}; }
  const ReadState &readState() const REQUIRES(deviceMutex) { return state_; }

 private:
  uint32_t endTransfer(uint8_t objectHandle) REQUIRES(deviceMutex);
  uint32_t startTransfer(uint8_t direction, uint16_t chunkHint, uint64_t size, const char *name, std::size_t nameLen,
                         uint8_t &objectHandle, bool &opened) REQUIRES(deviceMutex);
  uint32_t readChunks(uint8_t objectHandle, uint64_t generation, bool &endOfObject) REQUIRES(deviceMutex);
  uint32_t writeChunks(uint8_t objectHandle, const uint8_t *position, uint64_t remaining, uint32_t chunkLimit,
                       uint64_t generation) REQUIRES(deviceMutex);

  DeviceSync &sync_;
  const LinkState &link_;
  RequestEngine &requests_;
  DeviceProperties &properties_;
  EventQueue &events_;
  ReadState state_ GUARDED_BY(deviceMutex);
};

}  // namespace qlsn
