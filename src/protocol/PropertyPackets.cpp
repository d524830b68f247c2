/*
 * Decodes a property reply in one pass, raising its kind from Malformed to Unstorable to Value as
 * checks pass; non-empty values point into the frame, which must outlive the result.
 */
#include "protocol/PropertyPackets.h"

#include <cstring>

#include "protocol/DataTypes.h"

namespace qlsn::protocol {

PropertyReply decodePropertyReply(const uint8_t *f, std::size_t n) {
  PropertyReply r;
  if (n < 10) return r;
  r.requestId = f[4];
  r.dataType = f[5];
  r.key = getU32(f + 6);
  // Later early returns keep the request id, so the failure can still be matched to its request.
  r.kind = PropertyReply::Unstorable;
  const uint32_t size = dataTypeSize(r.dataType);
  if (size == 0 && r.dataType != QL_SN_DTYPE_STRING) return r;

  const bool isArray = f[3] == kPropertyArrayReply;
  if (isArray && n < 12) return r;
  const std::size_t start = isArray ? 12 : 10;
  const std::size_t count = isArray ? getU16(f + 10) : 1;

  if (r.dataType == QL_SN_DTYPE_STRING) {
    // Count the NULs of the expected strings; the value ends before the last.
    static const uint8_t kEmptyString = 0;
    // Strings 61 00 62 00 from offset 12 put lastNul at 15, giving size 3; a count of 0 leaves it
    // at start, giving size 0.
    std::size_t nuls = 0, lastNul = start;
    const uint8_t *p = f + start;
    const uint8_t *const end = f + n;
    while (nuls < count && p < end) {
      const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (!nul) break;
      ++nuls;
      lastNul = static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - f);
      p = static_cast<const uint8_t *>(nul) + 1;
    }
    if (nuls < count) return r;
    r.bytes = f + start;
    r.size = lastNul - start;
    if (r.size == 0) {
      r.bytes = &kEmptyString;
      r.size = 1;
    }
  } else {
    r.size = static_cast<std::size_t>(size) * count;
    // A numeric count of 0 stays Unstorable, while surplus bytes pass because n includes the fill.
    if (r.size == 0 || r.size > n - start) return r;
    r.bytes = f + start;
  }
  r.kind = PropertyReply::Value;
  return r;
}

}  // namespace qlsn::protocol
