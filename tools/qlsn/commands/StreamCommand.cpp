// stream: one stream from a source (sources/Sources.h) through the stream
// core (stream/StreamCore.h) into a CSV, raw or HDF5 file, with the buffer
// table beside a CSV or raw file (sinks/Sinks.h). Its options are checked
// here, before anything is opened.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Args.h"
#include "base/Failure.h"
#include "base/OutputFile.h"
#include "base/Parse.h"
#include "base/Text.h"
#include "commands/Commands.h"
#include "device/DataTypes.h"
#include "commands/NatsOptions.h"
#include "sinks/Sinks.h"
#include "sources/Sources.h"
#include "stream/StreamCore.h"

namespace qlsn::tool {

namespace {

// Selects the sink that openSink() builds. Csv and Raw write through an OutputFile, which may be
// standard output; Hdf5 hands the path to its own sink and so needs a real file name.
enum class Format { Csv, Raw, Hdf5 };

// The length is tested first because s.size() - n would wrap around for a shorter name. The
// comparison is case-sensitive: "run.h5" matches ".h5", "run.H5" does not and so ends up as csv
// unless --format is given.
bool endsWith(const std::string &s, const char *suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Takes the name or its number and returns the number that goes into setup.mode; any other text is
// a usage error.
uint32_t modeOf(const std::string &name) {
  if (name == "continuous" || name == "1") return 1;
  if (name == "full-frames" || name == "2") return 2;
  if (name == "segmented" || name == "3") return 3;
  throw UsageError("--mode '" + printable(name) + "': expected continuous, full-frames or segmented (1, 2, 3)");
}

// define() binds the options to the text members, validate() turns them into plan_, format_ and
// compress_, and run() opens the source and the output from those. validate() appends to the
// source and type lists of plan_, so a second call on the same object would enter each of them
// twice.
class StreamCommand final : public Command {
 public:
  void define(CommandOptions &o) override;
  void validate(const CommonOptions &common) override;
  int run(const CommonOptions &common) override;
  // A second signal gives up waiting for the rest of the stream.
  int signalPatience() const override { return 2; }

 private:
  // The sink that writes the stream as asked; `file` takes the output file
  // when it is one of its own.
  std::unique_ptr<StreamSink> openSink(const StreamDescription &description, std::unique_ptr<OutputFile> &file) const;

  // As given on the command line.
  std::string locator_;
  std::vector<std::string> sources_;  // "CH:SRC"
  // Kept as text so that validate() can tell an option left out (empty) from one given with its
  // default value.
  std::string framesText_, secondsText_, formatText_, buffersText_, framesPerBufferText_, modeText_, compressText_;
  std::string layoutText_ = "interleaved";
  std::vector<std::string> types_;  // "CH:SRC=TYPE"
  std::string output_;              // empty or "-": standard output
  std::string bufferTable_;         // csv, raw: a CSV file of the buffer table
  bool index_ = false;              // csv: a leading frame-index column
  bool header_ = false;             // csv: "#" lines describing the recording
  bool compressFlag_ = false;
  SourceOptions sourceOptions_;  // of a nats:// source

  // Checked and derived by validate().
  StreamPlan plan_;
  Format format_ = Format::Csv;
  int compress_ = 0;  // hdf5: deflate level, 0 none
};

void StreamCommand::define(CommandOptions &o) {
  o.positional("LOCATOR", locator_,
               "device locator: sim://PROFILE, tcp://HOST:PORT or usb:...; or a published device "
               "nats://HOST:PORT/PREFIX.DEVICE");
  o.repeated("--source", sources_, "data source to stream, CH:SRC (repeatable; default all)", "CH:SRC", ',');
  const auto frames = o.option("-n,--frames", framesText_, "stop after N frames, 1..9223372036854775807", "N");
  const auto secs = o.option("-t,--seconds", secondsText_, "stop after S seconds, above 0, at most 1e9", "S");
  // At most one of the two limits reaches the plan; with neither, the plan keeps its own defaults.
  o.excludes(frames, secs);
  o.option("-f,--format", formatText_,
           "csv, raw or hdf5 (default: hdf5 for an output FILE ending in .h5 or .hdf5, raw for .raw, else csv)",
           "FORMAT", {"csv", "raw", "hdf5"});
  o.option("-o,--output", output_, "file to write (default standard output)", "FILE");
  o.option("--buffers", buffersText_, "number of frame buffers, 2..255 (default 16)", "N");
  o.option("--frames-per-buffer", framesPerBufferText_,
           "frames one buffer holds: 0 (the device's frames per packet, default) or 32..1048576; all buffers "
           "together at most 1 GiB",
           "N");
  o.option("--layout", layoutText_, "buffer layout: interleaved (default) or per-element", "LAYOUT",
           {"interleaved", "per-element"});
  o.repeated("--type", types_, "deliver a source as another data type, CH:SRC=TYPE (repeatable)", "CH:SRC=TYPE");
  o.option("--mode", modeText_, "streaming mode: continuous (default), full-frames or segmented", "MODE");
  o.flag("--index", index_, "csv: a leading column 'frame', the frame's index in the file");
  o.flag("--header", header_, "csv: '#' lines before the column names: locator, versions, start time, sources");
  o.option("--buffer-table", bufferTable_,
           "csv, raw: also write the buffer table (first frame, frames, flags of every buffer) to FILE", "FILE");
  o.flag("--compress", compressFlag_, "hdf5: compress the frames (shuffle and deflate, level 4)");
  o.option("--compress-level", compressText_, "hdf5: compress with this deflate level, 1..9", "LEVEL");
  nats::addSourceOptions(o, sourceOptions_);
}

void StreamCommand::validate(const CommonOptions &) {
  StreamSetup &setup = plan_.setup;
  // An empty text means the option was not given, and the default already in the plan stands.
  if (!framesText_.empty()) plan_.frames = countArg("--frames", framesText_, 1, kMaxFrames);
  if (!secondsText_.empty()) plan_.seconds = secondsArg("--seconds", secondsText_);
  if (!buffersText_.empty())
    setup.buffers = static_cast<uint32_t>(countArg("--buffers", buffersText_, kMinBuffers, kMaxBuffers));
  if (!framesPerBufferText_.empty())
    setup.framesPerBuffer = framesPerBufferArg("--frames-per-buffer", framesPerBufferText_);
  // A level switches compression on by itself and wins over the plain flag: --compress with
  // --compress-level 9 gives 9, --compress alone gives 4.
  if (!compressText_.empty())
    compress_ = static_cast<int>(countArg("--compress-level", compressText_, kMinCompress, kMaxCompress));
  else if (compressFlag_)
    compress_ = 4;
  if (!modeText_.empty()) {
    setup.mode = modeOf(modeText_);
    // Derived from the number, not from the text typed, so that "2" and "full-frames" both carry
    // the name "full-frames".
    setup.modeName = setup.mode == 1 ? "continuous" : setup.mode == 2 ? "full-frames" : "segmented";
  }
  // Any other text would mean per-element here; the choices listed in define() are just these two.
  setup.interleaved = layoutText_ == "interleaved";
  std::string formatName = formatText_;
  // The suffix counts only without --format: "--format csv -o run.h5" still writes CSV. An empty
  // output or "-" matches no suffix and becomes csv.
  if (formatName.empty()) {
    if (endsWith(output_, ".h5") || endsWith(output_, ".hdf5")) formatName = "hdf5";
    else if (endsWith(output_, ".raw")) formatName = "raw";
  }
  format_ = formatName == "raw" ? Format::Raw : formatName == "hdf5" ? Format::Hdf5 : Format::Csv;
  for (const auto &text : sources_) {
    const auto [ch, src] = parseSourcePair(text, "--source");
    plan_.sources.push_back(SourceRef{ch, src, text});
  }
  for (const auto &text : types_) {
    // For "1:2=float64" eq is 3, the pair is read from "1:2" and the type from "float64". Without
    // '=' the whole text is parsed as the pair first, so a malformed pair is reported before the
    // absent type.
    const size_t eq = text.find('=');
    const auto [ch, src] = parseSourcePair(text.substr(0, eq), "--type");
    const auto type = eq == std::string::npos ? std::nullopt : parseTypeName(text.substr(eq + 1));
    if (!type)
      throw UsageError("--type '" + printable(text) + "': expected CH:SRC=TYPE, TYPE a name such as float64");
    setup.types.push_back(DeliveryType{ch, src, *type, text.substr(0, eq)});
  }
  // These checks need the final format, which may come from the suffix: "-o run.h5 --index" is
  // refused although no --format was given.
  const bool csv = format_ == Format::Csv;
  if (!csv && index_) throw UsageError("--index: only for --format csv");
  if (!csv && header_) throw UsageError("--header: only for --format csv");
  if (format_ != Format::Hdf5 && compress_) throw UsageError("--compress: only for --format hdf5");
  if (format_ == Format::Hdf5 && (output_.empty() || output_ == "-"))
    throw UsageError("--format hdf5: give --output FILE (an HDF5 file cannot be written to a pipe)");
  if (format_ == Format::Hdf5 && !bufferTable_.empty())
    throw UsageError("--buffer-table: an HDF5 file holds the buffer table itself (dataset 'buffers')");
  // Collects the device setup options that were given, for the check against the source's locator.
  // The test is on the text, so "--buffers 16" counts as given although 16 is the default.
  std::vector<std::string> deviceOptions;
  if (!buffersText_.empty()) deviceOptions.push_back("--buffers");
  if (!framesPerBufferText_.empty()) deviceOptions.push_back("--frames-per-buffer");
  if (!types_.empty()) deviceOptions.push_back("--type");
  if (!modeText_.empty()) deviceOptions.push_back("--mode");
  // This text is never empty by default, so it is compared by value; an explicit "--layout
  // interleaved" is not listed.
  if (layoutText_ != "interleaved") deviceOptions.push_back("--layout");
  nats::checkSourceOptions(sourceOptions_, locator_, deviceOptions, !framesText_.empty());
}

// The CSV and raw sinks get the output by reference, so the caller must keep `file` alive as long
// as the returned sink. `file` stays null for standard output and for HDF5.
std::unique_ptr<StreamSink> StreamCommand::openSink(const StreamDescription &description,
                                                    std::unique_ptr<OutputFile> &file) const {
  std::unique_ptr<StreamSink> sink;
  if (format_ == Format::Hdf5) {
    sink = makeHdf5Sink(output_, description, compress_);
  } else {
    OutputFile *out = nullptr;
    if (output_.empty() || output_ == "-") {
      out = &standardOutput();
    } else {
      file = std::make_unique<OutputFile>(output_);
      out = file.get();
    }
    if (format_ == Format::Csv) sink = makeCsvSink(*out, description, index_, header_, csvWorkers());
    else sink = makeRawSink(*out, description, csvWorkers() > 0);
  }
  // The wrapper takes over the sink and owns the table's file. validate() has refused a buffer
  // table with HDF5, so only a CSV or raw sink is wrapped here.
  if (!bufferTable_.empty()) sink = withBufferTable(std::move(sink), std::make_unique<OutputFile>(bufferTable_));
  return sink;
}

int StreamCommand::run(const CommonOptions &common) {
  const bool toStdout = output_.empty() || output_ == "-";
  // Tested before openSource(), so that a refusal leaves the device unopened.
  if (format_ == Format::Raw && toStdout && ::isatty(STDOUT_FILENO) == 1)
    throw UsageError("raw frames are not written to a terminal; give --output FILE");

  // Declared before the source, so that the device is closed before the
  // outputs go.
  std::unique_ptr<OutputFile> file;
  // Declared after `file`, so that the sink is destroyed before the output it writes through.
  std::unique_ptr<StreamSink> sink;
  const std::unique_ptr<StreamSource> source = openSource(locator_, common, &sourceOptions_);
  // A copy, because the core takes its plan by move while plan_ keeps what validate() derived.
  StreamPlan plan = plan_;
  // Progress on a terminal, unless it would mix with frames on the same one.
  plan.progress = !common.quiet && ::isatty(STDERR_FILENO) == 1 && !(toStdout && ::isatty(STDOUT_FILENO) == 1);
  StreamCore core(*source, std::move(plan), common);
  // The sinks need the description to be built. Preparing first also means that a failure thrown
  // here comes before any output file is opened.
  const StreamDescription &description = core.prepare();
  sink = openSink(description, file);
  return finishStream(core.run({sink.get()}), common);
}

}  // namespace

// The class is local to this file, so the command is handed out through its base type.
std::unique_ptr<Command> makeStreamCommand() { return std::make_unique<StreamCommand>(); }

}  // namespace qlsn::tool
