// The transport's mutexes and condition variables are the checked ones of
// the protocol component (protocol/ThreadSafety.h), which the library's
// handle table uses too: the transport may build on nothing else of the
// library.
#pragma once

#include "protocol/ThreadSafety.h"

namespace qlio {

using qlsn::protocol::Condition;
using qlsn::protocol::Mutex;
using qlsn::protocol::MutexLock;

}  // namespace qlio
