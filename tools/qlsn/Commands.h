// The qlsn subcommands. Each returns the program's exit status or throws
// Failure; main() turns a Failure into its one-line message. Every argument
// here has been checked against its range before the subcommand runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common.h"

namespace qlsn::tool {

struct ListArgs {
  bool extended = false;
  bool noNetwork = false;
};
int runList(const CommonOptions &common, const ListArgs &args);
int runInterfaces(const CommonOptions &common);

int runInfo(const CommonOptions &common, const std::string &locator);
int runProps(const CommonOptions &common, const std::string &locator);

struct GetArgs {
  std::string locator;
  std::string key;
  std::string type = "i32";
};
int runGet(const CommonOptions &common, const GetArgs &args);

struct SetArgs {
  std::string locator;
  std::string key;
  std::string value;
  std::string type = "i32";
  bool readBack = false;
};
int runSet(const CommonOptions &common, const SetArgs &args);

struct ReadArgs {
  std::string locator;
  uint32_t channel = 0;
  uint32_t source = 0;
  bool asInteger = false;
};
int runRead(const CommonOptions &common, const ReadArgs &args);

struct EventsArgs {
  std::string locator;
  double seconds = 0;  // 0: until Ctrl-C
};
int runEvents(const CommonOptions &common, const EventsArgs &args);

struct ObjectArgs {
  std::string locator;
  std::string name;
  std::string file;
};
int runObjectGet(const CommonOptions &common, const ObjectArgs &args);
int runObjectPut(const CommonOptions &common, const ObjectArgs &args);

enum class Format { Csv, Raw, Hdf5 };

struct StreamArgs {
  std::string locator;
  std::vector<std::string> sources;         // "CH:SRC"; empty: every source
  uint64_t frames = 0;                      // 0: no frame limit
  double seconds = 0;                       // 0: no time limit
  Format format = Format::Csv;
  std::string formatName = "csv";
  std::string output;                       // empty or "-": standard output
  uint32_t buffers = 16;                    // library key 0xF001
  std::optional<uint32_t> framesPerBuffer;  // library key 0xF003
  bool interleaved = true;                  // library key 0xF002
  std::vector<std::string> types;           // "CH:SRC=TYPE", library key 0xF000
  uint32_t mode = 1;                        // QL_SN_SetStreamingMode
  std::string modeName = "continuous";
  bool index = false;        // csv: a leading frame-index column
  bool header = false;       // csv: "#" lines describing the recording
  std::string bufferTable;   // csv, raw: a CSV file of the buffer table
  int compress = 0;          // hdf5: deflate level, 0 none
};
int runStream(const CommonOptions &common, const StreamArgs &args);

}  // namespace qlsn::tool
