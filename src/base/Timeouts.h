// The library's fixed timeouts, in one place so that tests can shorten them.
// A device takes the defaults when it is created; nothing in the exported
// interface changes them, except that an open's option text may name its
// own bound in place of `open`.
#pragma once

#include <chrono>

namespace qlsn {

struct Timeouts {
  // Every request waits this long for its reply (and for a free request slot)...
  std::chrono::milliseconds request{2000};
  // ...except the one that switches streaming off.
  std::chrono::milliseconds streamingOff{5000};
  // The wait for the handshake reply while a device is opened.
  std::chrono::milliseconds handshake{2000};
  // The bound of a whole open, from its start to the last reply of the open
  // sequence, over all its requests ("open-timeout MS" in the option text
  // names another). The default lets a device of 255 channels of 255 sources
  // (520 456 requests) answer each request in 3.4 ms on average.
  std::chrono::milliseconds open{1800000};
};

// The timeouts new devices take: the defaults above unless a test has set
// others. Safe to call from any thread.
Timeouts defaultTimeouts();
void setDefaultTimeouts(const Timeouts &timeouts);

}  // namespace qlsn
