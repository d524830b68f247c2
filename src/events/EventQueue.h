// The per-device queue of event records: first in, first out, unbounded,
// read and written only under the device mutex.
#pragma once

#include <deque>

#include "QuelvorSN.h"

namespace qlsn {

using EventQueue = std::deque<QL_SN_Event>;

}  // namespace qlsn
