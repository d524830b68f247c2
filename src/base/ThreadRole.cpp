#include "base/ThreadRole.h"

namespace qlsn {

ThreadRole receiveThread;

}  // namespace qlsn
