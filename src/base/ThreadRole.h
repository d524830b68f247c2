// Thread roles the compiler checks. A role is a capability that a thread
// holds while it works as that role; state that only one role may touch is
// GUARDED_BY it, and functions that only it may call REQUIRE it, so clang's
// analysis (protocol/ThreadSafety.h) refuses any other caller, as it refuses
// an access to GUARDED_BY(deviceMutex) state without the device mutex.
//
// The receive thread: the transport calls a connection's receive callback
// from one thread at a time, and everything that callback runs holds the
// role (ReceivePath::receive takes it). A thread that is not the transport's
// takes it only where it stands in for the receive callback, as a test or
// a benchmark handing bytes to the receive path does.
#pragma once

#include "protocol/ThreadSafety.h"

namespace qlsn {

class CAPABILITY("role") ThreadRole {};

extern ThreadRole receiveThread;

// Holds the receive thread's role for the scope. Nothing happens at run time.
class SCOPED_CAPABILITY AsReceiveThread {
 public:
  AsReceiveThread() ACQUIRE(receiveThread) NO_THREAD_SAFETY_ANALYSIS {}
  ~AsReceiveThread() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
  AsReceiveThread(const AsReceiveThread &) = delete;
  AsReceiveThread &operator=(const AsReceiveThread &) = delete;
};

}  // namespace qlsn
