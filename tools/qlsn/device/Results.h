// The library's result codes as qlsn's messages show them, and the one rule
// for repeating a cancelled wait.
#pragma once

#include <cstdint>
#include <string>

#include "QuelvorSN.h"

namespace qlsn::tool {

// A result code as a failure line shows it:
//   "QL_SN_ERROR_TIMEOUT (0x0004)"                      a library code
//   "QL_SN_ERROR_INVALID_VALUE (0x0013): value out of range, or the property
//    is read-only"                                      with the device's meaning
//   "QL_SN_STATUS_NO_OBJECT (device status 0x0030): no data object of that name"
//   "device status 0x1234"                              a status of no known name
// Without `withMeaning`, the name and value alone.
std::string resultText(uint32_t rc, bool withMeaning = true);

// Throws Failure("<what>: <resultText(rc)>") unless rc is 0.
void check(uint32_t rc, const std::string &what);

// qlsn never cancels a wait itself: QL_SN_ERROR_CANCELED from
// QL_SN_WaitForEvent means the library is closing a lost connection. The
// wait is then repeated, so that records queued before the loss are still
// taken and a later wait names the cause (the error event
// QL_SN_ERROR_COMMUNICATION, or QL_SN_ERROR_NOT_OPEN once the device is
// closed). `retry` answers whether to wait again; a run of cancelled waits
// with nothing else in between ends after a few repeats.
class CancelledWaits {
 public:
  bool retry(uint32_t rc) {
    if (rc != QL_SN_ERROR_CANCELED) {
      inARow_ = 0;
      return false;
    }
    return ++inARow_ <= kRepeats;
  }

 private:
  static constexpr int kRepeats = 3;
  int inARow_ = 0;
};

}  // namespace qlsn::tool
