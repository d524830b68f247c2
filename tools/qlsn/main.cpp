// qlsn: the QuelvorSN device library from a shell. Lists devices, describes
// them, reads and writes properties and single values, records streams to
// CSV, raw or HDF5 files, watches events and moves data objects.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Args.h"
#include "Commands.h"
#include "Output.h"
#include "QuelvorSN.h"
#include "nats/NatsCli.h"

using namespace qlsn::tool;

#ifndef QLSN_VERSION
#define QLSN_VERSION "unknown"
#endif

namespace {

const char *const kLocatorHelp = "device locator: sim://PROFILE, tcp://HOST:PORT or usb:...";

const char *const kSubcommands[] = {"list", "interfaces", "info", "props", "get",
                                    "set",  "read",       "stream", "events", "object", "publish"};

std::string subcommandList() {
  std::string text;
  for (const char *name : kSubcommands) text += std::string(text.empty() ? "" : ", ") + name;
  return text;
}

// CLI11 takes a word that is no subcommand for a stray argument and then
// misses the subcommand; the first word that is not an option (or the value
// of a common option) is the one meant as the subcommand.
void checkSubcommand(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return;
    if (!arg.empty() && arg[0] == '-') {
      if (arg == "--options" || arg == "--timeout") ++i;
      continue;
    }
    for (const char *name : kSubcommands)
      if (arg == name) return;
    throw UsageError("unknown subcommand '" + printable(arg) + "' (one of " + subcommandList() + ")");
  }
}

// --json applies to the subcommands that print tables, values or a summary;
// elsewhere it would be silently ignored.
void checkJson(const CommonOptions &common, const char *subcommand) {
  if (common.json) throw UsageError(std::string("--json: ") + subcommand + " prints no table or value");
}

Format formatOf(const std::string &name) {
  if (name == "raw") return Format::Raw;
  if (name == "hdf5") return Format::Hdf5;
  return Format::Csv;
}

bool endsWith(const std::string &s, const char *suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

uint32_t modeOf(const std::string &name) {
  if (name == "continuous" || name == "1") return 1;
  if (name == "full-frames" || name == "2") return 2;
  if (name == "segmented" || name == "3") return 3;
  throw UsageError("--mode '" + printable(name) + "': expected continuous, full-frames or segmented (1, 2, 3)");
}

// Writes what is still buffered for standard output; a reader that has
// gone is no failure.
int finish(int status) {
  try {
    standardOutput().flush();
  } catch (const OutputClosed &) {
  } catch (const Failure &e) {
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    return status == kExitOk ? kExitFailure : status;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away (qlsn ... | head) shows as a write error, which
  // ends the command quietly, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"qlsn: list, inspect and stream from Quelvor measuring devices.", "qlsn"};
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.set_version_flag("-V,--version",
                       std::string("qlsn ") + QLSN_VERSION + "\nlibrary " + QL_SN_GetFullVersionString());

  CommonOptions common;
  std::string timeoutText;
  app.add_option("--options", common.options, "option text for opening (one line each, repeatable)")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_flag("--crc", common.crc, "ask for CRC-protected frames (enable-crc-check)");
  app.add_option("--timeout", timeoutText, "longest wait for the device, 1..3600000 ms (default 5000)")
      ->type_name("MS");
  auto *quiet = app.add_flag("-q,--quiet", common.quiet, "no summary, progress or result lines on stderr");
  app.add_flag("-v,--verbose", common.verbose, "say on stderr what is being done")->excludes(quiet);
  app.add_flag("--json", common.json,
               "machine-readable output (list, interfaces, info, props, get, set --read-back, read, events; "
               "stream: the summary)");

  ListArgs listArgs;
  auto *list = app.add_subcommand("list", "list the devices that can be opened");
  list->add_flag("--extended", listArgs.extended, "show interface and description beside each locator");
  list->add_flag("--no-network", listArgs.noNetwork, "leave network devices out");

  auto *interfaces = app.add_subcommand("interfaces", "list the interfaces of the transport");

  std::string infoLocator;
  auto *info = app.add_subcommand("info", "show a device's versions, channels and data sources");
  info->add_option("LOCATOR", infoLocator, kLocatorHelp)->required();

  std::string propsLocator;
  auto *props = app.add_subcommand("props", "list the device's known properties with names, types and values");
  props->add_option("LOCATOR", propsLocator, kLocatorHelp)->required();

  GetArgs getArgs;
  auto *get = app.add_subcommand("get", "read a property (arrays one value a line)");
  get->add_option("LOCATOR", getArgs.locator, kLocatorHelp)->required();
  get->add_option("KEY", getArgs.key, "property key: 0x0011FFFF or code:index:subindex (0x2002:0:1)")->required();
  get->add_option("--type", getArgs.type, "value type (default i32)")
      ->check(CLI::IsMember({"i32", "i64", "f32", "f64", "s"}));

  SetArgs setArgs;
  auto *set = app.add_subcommand("set", "write a property");
  set->add_option("LOCATOR", setArgs.locator, kLocatorHelp)->required();
  set->add_option("KEY", setArgs.key, "property key: 0x0007FFFF or code:index:subindex")->required();
  set->add_option("VALUE", setArgs.value, "the value")->required();
  set->add_option("--type", setArgs.type, "value type (default i32)")
      ->check(CLI::IsMember({"i32", "i64", "f32", "f64", "s"}));
  set->add_flag("--read-back", setArgs.readBack, "read the property back after writing it and print it");

  ReadArgs readArgs;
  std::string readChannel, readSource;
  auto *read = app.add_subcommand("read", "read the present value of one data source, scaled to its unit");
  read->add_option("LOCATOR", readArgs.locator, kLocatorHelp)->required();
  read->add_option("CHANNEL", readChannel, "channel index, 0..255")->required();
  read->add_option("SOURCE", readSource, "data source index within the channel, 0..255")->required();
  read->add_flag("--int", readArgs.asInteger, "the raw value as an integer, unscaled");

  StreamArgs streamArgs;
  std::string framesText, secondsText, buffersText, framesPerBufferText, layoutText = "interleaved", modeText,
      compressText;
  bool compress = false;
  auto *stream = app.add_subcommand("stream", "record a stream of frames to a CSV, raw or HDF5 file");
  stream->add_option("LOCATOR", streamArgs.locator,
                     "device locator: sim://PROFILE, tcp://HOST:PORT or usb:...; or a published device "
                     "nats://HOST:PORT/PREFIX.DEVICE")
      ->required();
  stream->add_option("--source", streamArgs.sources, "data source to stream, CH:SRC (repeatable; default all)")
      ->type_name("CH:SRC")
      ->allow_extra_args(false)
      ->delimiter(',');
  auto *frames =
      stream->add_option("-n,--frames", framesText, "stop after N frames, 1..9223372036854775807")->type_name("N");
  auto *secs = stream->add_option("-t,--seconds", secondsText, "stop after S seconds, above 0, at most 1e9")
                   ->type_name("S");
  frames->excludes(secs);
  auto *format = stream->add_option("-f,--format", streamArgs.formatName,
                                    "csv, raw or hdf5 (default: hdf5 for an output FILE ending in .h5 or .hdf5, "
                                    "raw for .raw, else csv)")
                     ->type_name("FORMAT")
                     ->check(CLI::IsMember({"csv", "raw", "hdf5"}));
  stream->add_option("-o,--output", streamArgs.output, "file to write (default standard output)")->type_name("FILE");
  stream->add_option("--buffers", buffersText, "number of frame buffers, 2..255 (default 16)")->type_name("N");
  stream
      ->add_option("--frames-per-buffer", framesPerBufferText,
                   "frames one buffer holds: 0 (the device's frames per packet, default) or 32..1048576; all "
                   "buffers together at most 1 GiB")
      ->type_name("N");
  stream->add_option("--layout", layoutText, "buffer layout: interleaved (default) or per-element")
      ->type_name("LAYOUT")
      ->check(CLI::IsMember({"interleaved", "per-element"}));
  stream->add_option("--type", streamArgs.types, "deliver a source as another data type, CH:SRC=TYPE (repeatable)")
      ->type_name("CH:SRC=TYPE")
      ->allow_extra_args(false);
  stream->add_option("--mode", modeText, "streaming mode: continuous (default), full-frames or segmented")
      ->type_name("MODE");
  stream->add_flag("--index", streamArgs.index, "csv: a leading column 'frame', the frame's index in the file");
  stream->add_flag("--header", streamArgs.header,
                   "csv: '#' lines before the column names: locator, versions, start time, sources");
  stream->add_option("--buffer-table", streamArgs.bufferTable,
                     "csv, raw: also write the buffer table (first frame, frames, flags of every buffer) to FILE")
      ->type_name("FILE");
  stream->add_flag("--compress", compress, "hdf5: compress the frames (shuffle and deflate, level 4)");
  stream->add_option("--compress-level", compressText, "hdf5: compress with this deflate level, 1..9")
      ->type_name("LEVEL");

  qlsn::nats::StreamNatsCli streamNats;
  qlsn::nats::addStreamNatsOptions(*stream, streamNats);

  EventsArgs eventsArgs;
  std::string eventsSeconds;
  auto *events = app.add_subcommand("events", "print the device's events as they arrive");
  events->add_option("LOCATOR", eventsArgs.locator, kLocatorHelp)->required();
  events->add_option("-t,--seconds", eventsSeconds, "stop after S seconds (default: until Ctrl-C)")->type_name("S");

  ObjectArgs objectArgs;
  auto *object = app.add_subcommand("object", "read or write a named data object");
  object->require_subcommand(1, 1);
  auto *objectGet = object->add_subcommand("get", "read an object into FILE ('-': standard output)");
  auto *objectPut = object->add_subcommand("put", "write FILE ('-': standard input) as an object");
  for (auto *sub : {objectGet, objectPut}) {
    sub->add_option("LOCATOR", objectArgs.locator, kLocatorHelp)->required();
    sub->add_option("NAME", objectArgs.name, "object name, 1..63 characters")->required();
    sub->add_option("FILE", objectArgs.file, "local file")->required();
  }

  qlsn::nats::PublishCli publish;
  qlsn::nats::addPublishCommand(app, publish);

  // Set last, so that the subcommands do not take it over.
  for (auto *sub : app.get_subcommands({}))
    sub->footer("The common options (--options, --crc, --timeout, -q, -v, --json) may also be given; see qlsn "
                "--help.");
  app.footer("Common options may stand before or after the subcommand. Every subcommand has its own --help.\n"
             "Documentation: docs/qlsn.md.\n\n" +
             exitStatusHelp());

  try {
    checkSubcommand(argc, argv);
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
      return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
      return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
      return app.exit(e);
    } catch (const CLI::RequiredError &e) {
      if (app.get_subcommands().empty())
        throw UsageError("a subcommand is required (one of " + subcommandList() + ")");
      throw UsageError(std::string(e.what()) + " (see qlsn " + app.get_subcommands().front()->get_name() +
                       " --help)");
    } catch (const CLI::ParseError &e) {
      throw UsageError(std::string(e.what()) + " (see qlsn --help)");
    }

    // Every number is checked before anything is opened.
    if (!timeoutText.empty())
      common.timeoutMs = static_cast<uint32_t>(countArg("--timeout", timeoutText, kMinTimeoutMs, kMaxTimeoutMs));
    common.commandLine = shellJoin(std::vector<std::string>(argv, argv + argc));
    if (*read) {
      readArgs.channel = static_cast<uint32_t>(countArg("CHANNEL", readChannel, 0, 255));
      readArgs.source = static_cast<uint32_t>(countArg("SOURCE", readSource, 0, 255));
    }
    if (*events && !eventsSeconds.empty()) eventsArgs.seconds = secondsArg("--seconds", eventsSeconds);
    if (*stream) {
      if (!framesText.empty()) streamArgs.frames = countArg("--frames", framesText, 1, kMaxFrames);
      if (!secondsText.empty()) streamArgs.seconds = secondsArg("--seconds", secondsText);
      if (!buffersText.empty())
        streamArgs.buffers = static_cast<uint32_t>(countArg("--buffers", buffersText, kMinBuffers, kMaxBuffers));
      if (!framesPerBufferText.empty())
        streamArgs.framesPerBuffer = framesPerBufferArg("--frames-per-buffer", framesPerBufferText);
      if (!compressText.empty())
        streamArgs.compress = static_cast<int>(countArg("--compress-level", compressText, kMinCompress, kMaxCompress));
      else if (compress)
        streamArgs.compress = 4;
      if (!modeText.empty()) {
        streamArgs.mode = modeOf(modeText);
        streamArgs.modeName = streamArgs.mode == 1 ? "continuous" : streamArgs.mode == 2 ? "full-frames" : "segmented";
      }
      streamArgs.interleaved = layoutText == "interleaved";
      if (format->count() == 0) {
        if (endsWith(streamArgs.output, ".h5") || endsWith(streamArgs.output, ".hdf5")) streamArgs.formatName = "hdf5";
        else if (endsWith(streamArgs.output, ".raw")) streamArgs.formatName = "raw";
      }
      streamArgs.format = formatOf(streamArgs.formatName);
      for (const auto &text : streamArgs.sources) parseSourcePair(text, "--source");
      for (const auto &text : streamArgs.types) {
        const size_t eq = text.find('=');
        parseSourcePair(text.substr(0, eq), "--type");
        if (eq == std::string::npos || !parseTypeName(text.substr(eq + 1)))
          throw UsageError("--type '" + printable(text) + "': expected CH:SRC=TYPE, TYPE a name such as float64");
      }
      const bool csv = streamArgs.format == Format::Csv;
      if (!csv && streamArgs.index) throw UsageError("--index: only for --format csv");
      if (!csv && streamArgs.header) throw UsageError("--header: only for --format csv");
      if (streamArgs.format != Format::Hdf5 && streamArgs.compress)
        throw UsageError("--compress: only for --format hdf5");
      if (streamArgs.format == Format::Hdf5 && (streamArgs.output.empty() || streamArgs.output == "-"))
        throw UsageError("--format hdf5: give --output FILE (an HDF5 file cannot be written to a pipe)");
      if (streamArgs.format == Format::Hdf5 && !streamArgs.bufferTable.empty())
        throw UsageError("--buffer-table: an HDF5 file holds the buffer table itself (dataset 'buffers')");
      qlsn::nats::checkStreamNatsOptions(streamNats, streamArgs.locator, *stream);
    }
    if (*publish.command) qlsn::nats::checkPublishCommand(publish);
    if (*objectGet || *objectPut) checkJson(common, "object");
    if (*set && !setArgs.readBack) checkJson(common, "set without --read-back");
    if (*get || *set) {
      parseKey(*get ? getArgs.key : setArgs.key);
    }

    Signals::start();
    if (*stream || *publish.command) Signals::setPatience(2);
    int status = kExitUsage;
    try {
      if (*list) status = runList(common, listArgs);
      else if (*interfaces) status = runInterfaces(common);
      else if (*info) status = runInfo(common, infoLocator);
      else if (*props) status = runProps(common, propsLocator);
      else if (*get) status = runGet(common, getArgs);
      else if (*set) status = runSet(common, setArgs);
      else if (*read) status = runRead(common, readArgs);
      else if (*stream && qlsn::nats::isNatsSource(streamArgs.locator))
        status = qlsn::nats::runNatsStream(common, streamArgs, streamNats.args);
      else if (*stream) status = runStream(common, streamArgs);
      else if (*publish.command) status = qlsn::nats::runPublish(common, publish.args);
      else if (*events) status = runEvents(common, eventsArgs);
      else if (*objectGet) status = runObjectGet(common, objectArgs);
      else if (*objectPut) status = runObjectPut(common, objectArgs);
    } catch (const OutputClosed &) {
      status = kExitOk;
    } catch (const Failure &) {
      // A failure caused by the interruption itself is no failure to report.
      if (Signals::count() == 0) throw;
      status = kExitOk;
    }
    status = finish(status);
    // Ctrl-C ends every subcommand with 130 (SIGTERM 143), once it has
    // stopped cleanly.
    if (Signals::count() > 0) return Signals::exitStatus();
    return status;
  } catch (const OutputClosed &) {
    return finish(kExitOk);
  } catch (const Failure &e) {
    try {
      standardOutput().flush();
    } catch (const Failure &) {
    }
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    if (Signals::count() > 0) return Signals::exitStatus();
    return e.exitStatus();
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "qlsn: out of memory\n");
    return kExitFailure;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    return kExitFailure;
  }
}
