#include "base/Mutex.h"

namespace qlsn {

DeviceMutexCapability deviceMutex;

}  // namespace qlsn
