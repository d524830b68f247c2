// The thread-safety attributes live with the protocol component, the floor
// that the library, the simulator and the transport all build on.
#pragma once

#include "protocol/ThreadSafety.h"
