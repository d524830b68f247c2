// One of the 32 slots that pair a request with its reply; the slot index is
// the request id on the wire.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/Frame.h"

namespace qlsn {

struct RequestSlot {
  enum State : uint32_t { Free = 0, Pending = 1, Answered = 2 };

  uint32_t state = Free;
  // Packet type of the request the slot carries (0 for one taken without a
  // request frame), so that a reply handler can tell whether the slot waits
  // for a reply of its own family.
  uint8_t requestType = 0;
  // Packet type of the reply: 0x81 status (also for a reply that could not be
  // stored), 0x82 property value (also 0x83), 0x85 value, 0xA0/0xA2 data object.
  uint32_t replyType = 0;
  std::vector<uint8_t> data;  // value bytes of a property value reply
  uint64_t scalar = 0;        // status, value, object handle or end-of-object flag
  uint32_t key = 0;           // property key echoed by a value reply
  uint8_t dataType = 0;       // data type code of the reply's value (3 for a status)

  uint16_t status() const { return static_cast<uint16_t>(scalar & 0xFFFFu); }
};

inline constexpr uint32_t kRequestSlotCount = protocol::kMaxRequests;
inline constexpr uint8_t kNoRequestId = 0xFF;

}  // namespace qlsn
