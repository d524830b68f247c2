// Reads the device's channels and data sources, one property at a time, and
// installs them as the device model only once every read has succeeded.
#include "api/Device.h"
#include "connection/DeviceModel.h"
#include "properties/ValueTypes.h"

namespace qlsn {
namespace {

constexpr int32_t kMaxCount = 255;  // an index must fit one byte of a key
constexpr uint32_t kNoIndex = 0xFF;

bool countInRange(int32_t count) { return count >= 1 && count <= kMaxCount; }

}  // namespace

uint32_t Device::loadModel(Lock &lock) {
  // Built on the side: a failed load leaves the previous model untouched, and
  // other threads never see a half-built one.
  DeviceModel model;

  int32_t channelCount = 0;
  uint32_t rc = readPropertyI32Single(makeKey(kChannelCountCode, kNoIndex, kNoIndex), channelCount, lock);
  if (rc != QL_SN_OK) return rc;
  if (!countInRange(channelCount)) return QL_SN_ERROR_OPEN_FAILED;
  model.resize(static_cast<std::size_t>(channelCount));

  for (uint32_t i = 0; i < model.size(); ++i) {
    int32_t sourceCount = 0;
    rc = readPropertyI32Single(makeKey(kSourceCountCode, i, kNoIndex), sourceCount, lock);
    if (rc != QL_SN_OK) return rc;
    if (!countInRange(sourceCount)) return QL_SN_ERROR_OPEN_FAILED;
    ChannelInfo &channel = model[i];
    channel.resize(static_cast<std::size_t>(sourceCount));

    for (uint32_t j = 0; j < channel.size(); ++j) {
      DataSourceInfo &info = channel[j];
      // The device is asked in exactly this order, one request at a time.
      int32_t v = 0;
      auto read = [&](uint32_t code) { return readPropertyI32Single(makeKey(code, i, j), v, lock); };

      if ((rc = read(kIdentity1Code)) != QL_SN_OK) return rc;
      info.identity1 = v;
      if ((rc = read(kIdentity2Code)) != QL_SN_OK) return rc;
      info.identity2 = v;
      if ((rc = read(kIdentity3Code)) != QL_SN_OK) return rc;
      info.identity3 = v;
      if ((rc = read(kDataTypeCode)) != QL_SN_OK) return rc;
      info.dataType = v;
      if ((rc = read(kDecimalExponentCode)) != QL_SN_OK) return rc;
      setDecimalExponent(info, v);
      if ((rc = read(kBinaryExponentCode)) != QL_SN_OK) return rc;
      setBinaryExponent(info, v);
      if ((rc = read(kFlag200ACode)) != QL_SN_OK) return rc;
      info.flag200A = v == 1;
      if ((rc = read(kStreamEncodingCode)) != QL_SN_OK) return rc;
      info.streamEncoding = v;
      info.outputDataType = deriveOutputDataType(info.dataType);
    }
  }

  channels = std::move(model);
  return QL_SN_OK;
}

}  // namespace qlsn
