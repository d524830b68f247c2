// The replay module: the reader of recordings, which links the HDF5
// library, loaded the first time a process opens sim://replay. Applications
// that never replay load neither it nor HDF5 (and the libraries HDF5 pulls
// in). It is found beside this library only, as quelvorio/replay.so in the
// directory libQuelvorIO.so was loaded from; the path is never taken from
// the environment or from a peer.
#pragma once

#include <string>

#include "Recording.h"

namespace qlio {

// Reads and checks the recording at `path`; false with the reason in `err`
// (also when the module cannot be loaded).
bool readRecording(const std::string &path, qlsn::devsim::RecordingInfo &info, std::string &err);

}  // namespace qlio
