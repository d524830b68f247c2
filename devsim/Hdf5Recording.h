// Reads the HDF5 recordings of qlsn stream (docs/qlsn.md, "HDF5 format")
// into a RecordingInfo for a replay. Everything is checked before anything
// is served: a file that is not ours, a truncated or damaged one, tables
// that contradict each other are refused with a one-line reason.
//
// The reader links the HDF5 library. qlsn-devsim links it directly; the
// transport library, which every application loads, loads it on demand as
// the replay module (ReplayModule.cpp in transport/), built from this file.
#pragma once

#include <string>

#include "Recording.h"

namespace qlsn::devsim {

// Versions of the file layout this reader knows (the root attribute
// qlsn_format); a later one is refused.
inline constexpr int kOldestRecordingFormat = 1;
inline constexpr int kNewestRecordingFormat = 2;

bool readHdf5Recording(const std::string &path, RecordingInfo &info, std::string &err);

}  // namespace qlsn::devsim

// The replay module's entries. The module is built with the transport
// library from the same sources; it answers its build's version, which the
// transport compares with its own before it calls the reader.
extern "C" {
const char *qlsnReplayModuleVersion(void);
bool qlsnReadRecording(const char *path, qlsn::devsim::RecordingInfo *info, std::string *err);
}
