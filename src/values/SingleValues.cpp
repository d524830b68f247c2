// Finding a data source by its identity values, and reading the present value
// of one data source with a single get-value request.
#include "api/Device.h"
#include "properties/ValueTypes.h"
#include "protocol/Status.h"
#include "protocol/ValuePackets.h"

namespace qlsn {

namespace {

// The decoded answer to one get-value request.
struct ValueAnswer {
  bool hasValue = false;  // false for a status reply, whatever its status
  uint8_t dataType = 0;
  RawValue raw = 0;
  double scale64 = 1.0;
};

// Sends the get-value request for (channel, source) and evaluates the reply.
// Returns the call's result; `answer.hasValue` tells whether a value came.
// A missing output is refused before the device is asked.
uint32_t requestValue(Device &d, uint32_t channel, uint32_t source, bool haveOutput, ValueAnswer &answer,
                      Lock &lock) {
  if (!d.isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (channel >= d.channels.size()) return QL_SN_ERROR_INVALID_CHANNEL;
  if (source >= d.channels[channel].size()) return QL_SN_ERROR_INVALID_DATA_SOURCE;
  if (!haveOutput) return QL_SN_ERROR_BUFFER_TOO_SMALL;

  RequestFrame frame;
  protocol::encodeGetValue(frame.writer(), static_cast<uint8_t>(channel), static_cast<uint8_t>(source));
  uint8_t id = kNoRequestId;
  const uint32_t rc = d.transact(frame, id, kRequestTimeoutMs, lock);
  if (rc != QL_SN_OK) return rc;
  SlotGuard guard(d, id);
  const RequestSlot &slot = d.requestSlots[id];

  if (slot.replyType == protocol::kStatusReply) return slot.status();
  if (slot.replyType != protocol::kValueReply) return QL_SN_ERROR_UNEXPECTED_REPLY;
  answer.hasValue = true;
  answer.dataType = slot.dataType;
  answer.raw = slot.scalar;
  // The model outlives the connection and keeps its shape, so the indices
  // checked before the wait are still valid; the factor is taken now because
  // a model update may have changed it meanwhile.
  answer.scale64 = d.channels[channel][source].scale64;
  return QL_SN_OK;
}

}  // namespace

uint32_t Device::getDataSource(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t *channelIndex,
                               uint32_t *dataSourceIndex) {
  std::lock_guard<std::mutex> guard(mutex);
  if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
  if (!channelIndex || !dataSourceIndex) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  // Channel order first, then source order: the first match wins when
  // several sources carry the same identity.
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const ChannelInfo &channel = channels[c];
    for (std::size_t s = 0; s < channel.size(); ++s) {
      const DataSourceInfo &info = channel[s];
      if (info.identity1 == identity1 && info.identity2 == identity2 && info.identity3 == identity3) {
        *channelIndex = static_cast<uint32_t>(c);
        *dataSourceIndex = static_cast<uint32_t>(s);
        return QL_SN_OK;
      }
    }
  }
  return QL_SN_ERROR_INVALID_VALUE;
}

uint32_t Device::getValueI64(uint32_t channelIndex, uint32_t dataSourceIndex, int64_t *value) {
  Lock lock(mutex);
  ValueAnswer answer;
  const uint32_t rc = requestValue(*this, channelIndex, dataSourceIndex, value != nullptr, answer, lock);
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

uint32_t Device::getValueF64(uint32_t channelIndex, uint32_t dataSourceIndex, double *value) {
  Lock lock(mutex);
  ValueAnswer answer;
  const uint32_t rc = requestValue(*this, channelIndex, dataSourceIndex, value != nullptr, answer, lock);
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

void Device::handleValueReply(const uint8_t *frame, std::size_t n) {
  const protocol::ValueReply reply = protocol::decodeValueReply(frame, n);
  if (reply.kind == protocol::ValueReply::Malformed || reply.requestId >= kRequestSlotCount) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  const uint8_t id = reply.requestId;
  const uint8_t channel = reply.channel;
  const uint8_t source = reply.source;
  const uint8_t type = reply.dataType;
  // Strings and non-type codes have no fixed size and cannot be a value.
  if (reply.kind == protocol::ValueReply::Unstorable) {
    failSlot(id);
    return;
  }
  const RawValue raw = readRaw(reply.value, type);

  Lock lock(mutex);
  // The model's shape is fixed while the device is open; checking it under
  // the mutex also keeps a stray reply during model loading race-free.
  if (channel >= channels.size() || source >= channels[channel].size()) {
    lock.unlock();
    failSlot(id);
    return;
  }
  RequestSlot &slot = requestSlots[id];
  // A reply whose request already timed out (or was never made) is dropped.
  if (slot.state != RequestSlot::Pending) return;
  slot.replyType = protocol::kValueReply;
  slot.dataType = type;
  slot.scalar = raw;
  slot.state = RequestSlot::Answered;
  cond.notify_all();
}

}  // namespace qlsn
