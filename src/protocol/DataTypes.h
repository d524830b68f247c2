// Data type codes travel as one byte on the wire. The codes are the
// QL_SN_DTYPE_ constants of the public header and their sizes are those of
// QL_SN_DataTypeSize; this header only gives them the protocol's names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"

namespace qlsn::protocol {

// Size of one value of the code: 1, 2, 4, 6 or 8; 0 for the string type and
// for codes that name no type.
inline uint32_t dataTypeSize(int32_t code) { return QL_SN_DataTypeSize(code); }

inline bool isIntegerType(int32_t code) {
  return dataTypeSize(code) != 0 && code != QL_SN_DTYPE_FLOAT32 && code != QL_SN_DTYPE_FLOAT64;
}

inline bool isSignedType(int32_t code) {
  return code == QL_SN_DTYPE_INT8 || code == QL_SN_DTYPE_INT16 || code == QL_SN_DTYPE_INT32 ||
         code == QL_SN_DTYPE_INT48 || code == QL_SN_DTYPE_INT64;
}

// Texts exchanged with a device (string values, object names) are at most
// this many characters, NUL not counted.
inline constexpr std::size_t kMaxTextLength = 63;

}  // namespace qlsn::protocol
