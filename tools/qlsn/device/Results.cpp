#include "device/Results.h"

#include <cstdio>

#include "QuelvorSNProperties.h"
#include "QuelvorSNResult.h"
#include "base/Failure.h"

namespace qlsn::tool {

std::string resultText(uint32_t rc, bool withMeaning) {
  char code[32];
  std::string text;
  const char *name = QL_SN_ResultName(rc);
  const char *statusName = QL_SN_DeviceStatusName(rc);
  const char *statusMeaning = QL_SN_DeviceStatusMeaning(rc);
  if (name) {
    std::snprintf(code, sizeof code, " (0x%04X)", static_cast<unsigned>(rc));
    text = name + std::string(code);
    // The two library codes that also carry a device's answer to a request:
    // the device's meaning says more than the library's.
    if (withMeaning && (rc == QL_SN_STATUS_UNKNOWN_PROPERTY || rc == QL_SN_STATUS_BAD_VALUE) && statusMeaning)
      text += std::string(": ") + statusMeaning;
  } else if (statusName) {
    std::snprintf(code, sizeof code, " (device status 0x%04X)", static_cast<unsigned>(rc));
    text = statusName + std::string(code) + ": " + statusMeaning;
  } else {
    std::snprintf(code, sizeof code, "device status 0x%04X", static_cast<unsigned>(rc));
    text = code;
  }
  return text;
}

void check(uint32_t rc, const std::string &what) {
  if (rc != QL_SN_OK) throw Failure(what + ": " + resultText(rc));
}

}  // namespace qlsn::tool
