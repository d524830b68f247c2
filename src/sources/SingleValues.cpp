#include "sources/SingleValues.h"

#include "QuelvorSN.h"
#include "protocol/PacketTypes.h"
#include "protocol/ValuePackets.h"
#include "values/ValueTypes.h"

namespace qlsn {

// The decoded answer to one get-value request.
struct SingleValues::Answer {
  bool hasValue = false;  // false for a status reply, whatever its status
  uint8_t dataType = 0;
  RawValue raw = 0;
  double scale64 = 1.0;
};

// Sends the get-value request for (channel, source) and evaluates the reply.
// Returns the call's result; `answer.hasValue` tells whether a value came.
// A missing output is refused before the device is asked.
uint32_t SingleValues::requestValue(uint32_t channel, uint32_t source, bool haveOutput, Answer &answer) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (channel >= model_.channelCount()) return QL_SN_ERROR_INVALID_CHANNEL;
  if (source >= model_.sourceCount(channel)) return QL_SN_ERROR_INVALID_DATA_SOURCE;
  if (!haveOutput) return QL_SN_ERROR_BUFFER_TOO_SMALL;

  RequestFrame frame;
  protocol::encodeGetValue(frame.writer(), static_cast<uint8_t>(channel), static_cast<uint8_t>(source));
  const Reply reply = requests_.request(frame);
  if (!reply.answered()) return reply.result();
  const RequestSlot &slot = reply.slot();

  if (reply.isStatus()) return reply.status();
  if (slot.replyType != protocol::kValueReply) return QL_SN_ERROR_UNEXPECTED_REPLY;
  answer.hasValue = true;
  answer.dataType = slot.dataType;
  answer.raw = slot.scalar;
  // The model outlives the connection and keeps its shape, so the indices
  // checked before the wait are still valid; the factor is taken now because
  // a model update may have changed it meanwhile.
  answer.scale64 = model_.source(channel, source).scale64;
  return QL_SN_OK;
}

uint32_t SingleValues::getDataSource(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t *channelIndex,
                                     uint32_t *dataSourceIndex) {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  if (!channelIndex || !dataSourceIndex) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  // Channel order first, then source order: the first match wins when
  // several sources carry the same identity.
  uint32_t channel = 0, source = 0;
  if (!model_.find(identity1, identity2, identity3, channel, source)) return QL_SN_ERROR_INVALID_VALUE;
  *channelIndex = channel;
  *dataSourceIndex = source;
  return QL_SN_OK;
}

uint32_t SingleValues::getValueI64(uint32_t channelIndex, uint32_t dataSourceIndex, int64_t *value) {
  Answer answer;
  const uint32_t rc = requestValue(channelIndex, dataSourceIndex, value != nullptr, answer);
  if (rc != QL_SN_OK || !answer.hasValue) return rc;
  switch (answer.dataType) {
    case QL_SN_DTYPE_UINT64:
    case QL_SN_DTYPE_FLOAT64:
    case QL_SN_DTYPE_STRING: return QL_SN_ERROR_WRONG_DATA_TYPE;
    default: break;
  }
  // Integers come unscaled; floats are truncated toward zero.
  *value = toInt64(answer.raw, answer.dataType);
  return QL_SN_OK;
}

uint32_t SingleValues::getValueF64(uint32_t channelIndex, uint32_t dataSourceIndex, double *value) {
  Answer answer;
  const uint32_t rc = requestValue(channelIndex, dataSourceIndex, value != nullptr, answer);
  if (rc != QL_SN_OK || !answer.hasValue) return rc;
  switch (answer.dataType) {
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
    case QL_SN_DTYPE_STRING: return QL_SN_ERROR_WRONG_DATA_TYPE;
    default: break;
  }
  // Every accepted type is scaled to the source's unit, floats included.
  *value = toFloat64(answer.raw, answer.dataType) * answer.scale64;
  return QL_SN_OK;
}

void SingleValues::onValueReply(const uint8_t *frame, std::size_t n) {
  const protocol::ValueReply reply = protocol::decodeValueReply(frame, n);
  if (reply.kind == protocol::ValueReply::Malformed || reply.requestId >= kRequestSlotCount) {
    events_.reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  // Strings and non-type codes have no fixed size and cannot be a value.
  if (reply.kind == protocol::ValueReply::Unstorable) {
    requests_.failSlot(reply.requestId);
    return;
  }
  const RawValue raw = readRaw(reply.value, reply.dataType);

  DeviceLock lock(sync_.mutex);
  // The model's shape is fixed while the device is open; checking it under
  // the mutex also keeps a stray reply during model loading race-free.
  if (reply.channel >= model_.channelCount() || reply.source >= model_.sourceCount(reply.channel)) {
    lock.unlock();
    requests_.failSlot(reply.requestId);
    return;
  }
  // A reply whose request already timed out (or was never made) is dropped.
  requests_.answer(reply.requestId, protocol::kValueReply, reply.dataType, raw);
}

}  // namespace qlsn
