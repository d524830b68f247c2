// Data sources and single values: finding a data source in the model by its
// identity values, and reading the present value of one source with one
// get-value request (0x23), whose value reply (0x85) this component handles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"
#include "events/EventQueue.h"
#include "link/LinkState.h"
#include "link/RequestEngine.h"
#include "model/DeviceModel.h"

namespace qlsn {

class SingleValues {
 public:
  SingleValues(DeviceSync &sync, const LinkState &link, const DeviceModel &model, RequestEngine &requests,
               EventQueue &events)
      : sync_(sync), link_(link), model_(model), requests_(requests), events_(events) {}
  SingleValues(const SingleValues &) = delete;
  SingleValues &operator=(const SingleValues &) = delete;

  // QL_SN_GetDataSource, QL_SN_GetValue_i64, QL_SN_GetValue_f64. A value
  // request releases the mutex while it is in flight.
  uint32_t getDataSource(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t *channelIndex,
                         uint32_t *dataSourceIndex) REQUIRES(deviceMutex);
  uint32_t getValueI64(uint32_t channelIndex, uint32_t dataSourceIndex, int64_t *value) REQUIRES(deviceMutex);
  uint32_t getValueF64(uint32_t channelIndex, uint32_t dataSourceIndex, double *value) REQUIRES(deviceMutex);

  // The value reply's handler, on the receive thread.
  void onValueReply(const uint8_t *frame, std::size_t n) EXCLUDES(deviceMutex);

 private:
  struct Answer;
  uint32_t requestValue(uint32_t channel, uint32_t source, bool haveOutput, Answer &answer) REQUIRES(deviceMutex);

  DeviceSync &sync_;
  const LinkState &link_;
  const DeviceModel &model_;
  RequestEngine &requests_;
  EventQueue &events_;
};

}  // namespace qlsn
