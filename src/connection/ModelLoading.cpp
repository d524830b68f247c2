// Reads the device's channels and data sources, one property at a time, and
// installs them as the device model only once every read has succeeded.
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "connection/Connection.h"
#include "protocol/Keys.h"

namespace qlsn {
namespace {

constexpr int32_t kMaxCount = 255;  // an index must fit one byte of a key
constexpr uint32_t kNoIndex = protocol::kNoIndex;

bool countInRange(int32_t count) { return count >= 1 && count <= kMaxCount; }

}  // namespace

uint32_t Connection::loadModel() {
  // Built on the side: a failed load leaves the previous model untouched, and
  // other threads never see a half-built one.
  DeviceModel::Channels model;

  int32_t channelCount = 0;
  uint32_t rc = properties_.readI32Single(protocol::makeKey(QL_SN_PROP_CHANNEL_COUNT, kNoIndex, kNoIndex), channelCount);
  if (rc != QL_SN_OK) return rc;
  if (!countInRange(channelCount)) return QL_SN_ERROR_OPEN_FAILED;
  model.resize(static_cast<std::size_t>(channelCount));

  for (uint32_t i = 0; i < model.size(); ++i) {
    int32_t sourceCount = 0;
    rc = properties_.readI32Single(protocol::makeKey(QL_SN_PROP_SOURCE_COUNT, i, kNoIndex), sourceCount);
    if (rc != QL_SN_OK) return rc;
    if (!countInRange(sourceCount)) return QL_SN_ERROR_OPEN_FAILED;
    DeviceModel::Channel &channel = model[i];
    channel.resize(static_cast<std::size_t>(sourceCount));

    for (uint32_t j = 0; j < channel.size(); ++j) {
      DataSourceInfo &info = channel[j];
      // The device is asked in exactly this order, one request at a time.
      int32_t v = 0;
      auto read = [&](uint32_t code) REQUIRES(deviceMutex) {
        return properties_.readI32Single(protocol::makeKey(code, i, j), v);
      };

      if ((rc = read(QL_SN_PROP_IDENTITY1)) != QL_SN_OK) return rc;
      info.identity1 = v;
      if ((rc = read(QL_SN_PROP_IDENTITY2)) != QL_SN_OK) return rc;
      info.identity2 = v;
      if ((rc = read(QL_SN_PROP_IDENTITY3)) != QL_SN_OK) return rc;
      info.identity3 = v;
      if ((rc = read(QL_SN_PROP_DATA_TYPE)) != QL_SN_OK) return rc;
      info.dataType = v;
      if ((rc = read(QL_SN_PROP_DECIMAL_EXPONENT)) != QL_SN_OK) return rc;
      setDecimalExponent(info, v);
      if ((rc = read(QL_SN_PROP_BINARY_EXPONENT)) != QL_SN_OK) return rc;
      setBinaryExponent(info, v);
      if ((rc = read(QL_SN_PROP_SOURCE_FLAG)) != QL_SN_OK) return rc;
      info.flag200A = v == 1;
      if ((rc = read(QL_SN_PROP_ENCODING)) != QL_SN_OK) return rc;
      info.streamEncoding = v;
      info.outputDataType = deriveOutputDataType(info.dataType);
    }
  }

  model_.install(std::move(model));
  return QL_SN_OK;
}

}  // namespace qlsn
