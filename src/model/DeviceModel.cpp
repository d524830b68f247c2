#include "model/DeviceModel.h"

#include <cmath>

#include "QuelvorSN.h"

namespace qlsn {

int32_t deriveOutputDataType(int32_t dataType) {
  switch (dataType) {
    case QL_SN_DTYPE_INT8:
    case QL_SN_DTYPE_UINT8:
    case QL_SN_DTYPE_INT16:
    case QL_SN_DTYPE_UINT16:
    case QL_SN_DTYPE_INT32:
    case QL_SN_DTYPE_UINT32:
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
    case QL_SN_DTYPE_FLOAT32:
    case QL_SN_DTYPE_FLOAT64:
    case QL_SN_DTYPE_STRING:
      return dataType;
    case QL_SN_DTYPE_INT48:
      return QL_SN_DTYPE_INT64;
    default:
      // UINT48 and every code that names no type.
      return QL_SN_DTYPE_UINT64;
  }
}

void setDecimalExponent(DataSourceInfo &source, int32_t exponent) {
  source.decimalExponent = exponent;
  source.decimalFactor32 = std::pow(10.0f, static_cast<float>(exponent));
  source.decimalFactor64 = std::pow(10.0, static_cast<double>(exponent));
}

// Starts from the decimal factors, not the old scales, so repeated calls replace the result
// instead of compounding it. With decimal exponent -2 and binary exponent 3, scale64 becomes 8 *
// 0.01 = 0.08. The binary exponent itself is not stored, so after a change of the decimal exponent
// the scales stay stale until this runs again.
void setBinaryExponent(DataSourceInfo &source, int32_t exponent) {
  source.scale32 = std::pow(2.0f, static_cast<float>(exponent)) * source.decimalFactor32;
  source.scale64 = std::pow(2.0, static_cast<double>(exponent)) * source.decimalFactor64;
}

bool DeviceModel::find(int32_t identity1, int32_t identity2, int32_t identity3, uint32_t &channel,
                       uint32_t &source) const {
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    const Channel &ch = channels_[c];
    for (std::size_t s = 0; s < ch.size(); ++s) {
      const DataSourceInfo &info = ch[s];
      if (info.identity1 == identity1 && info.identity2 == identity2 && info.identity3 == identity3) {
        channel = static_cast<uint32_t>(c);
        source = static_cast<uint32_t>(s);
        return true;
      }
    }
  }
  // Without a match the output indexes keep what the caller put there.
  return false;
}

}  // namespace qlsn
