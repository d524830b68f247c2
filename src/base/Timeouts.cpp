/*
 * Holds one process-wide Timeouts value, copied whole under a mutex so that no reader sees a
 * half-made change.
 */
#include "base/Timeouts.h"

#include "base/Mutex.h"

namespace qlsn {
namespace {

Mutex timeoutsMutex;
Timeouts current GUARDED_BY(timeoutsMutex);

}  // namespace

Timeouts defaultTimeouts() {
  MutexLock lock(timeoutsMutex);
  return current;
}

void setDefaultTimeouts(const Timeouts &timeouts) {
  MutexLock lock(timeoutsMutex);
  current = timeouts;
}

}  // namespace qlsn
