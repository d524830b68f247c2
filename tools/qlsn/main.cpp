// qlsn: the QuelvorSN device library from a shell. Lists devices, describes
// them, reads and writes properties and single values, records streams to
// files, watches events and moves data objects.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "Commands.h"
#include "QuelvorSN.h"

using namespace qlsn::tool;

namespace {

const char *const kLocatorHelp = "device locator: sim://PROFILE, tcp://HOST:PORT or usb:...";

int finish(int status) {
  // Output that could not be written (a full disk, a closed pipe) fails the command.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "qlsn: cannot write standard output: %s\n", std::strerror(errno));
    return status == kExitOk ? kExitFailure : status;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away (qlsn ... | head) shows as a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"qlsn: list, inspect and stream from Quelvor measuring devices.", "qlsn"};
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("qlsn ") + QL_SN_GetFullVersionString());
  app.failure_message([](const CLI::App *, const CLI::Error &e) {
    return std::string("qlsn: ") + e.what() + "\nRun with --help for more information.\n";
  });

  CommonOptions common;
  app.add_option("--options", common.options, "option text for opening (one line each, repeatable)")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_flag("--crc", common.crc, "ask for CRC-protected frames (enable-crc-check)");
  app.add_option("--timeout", common.timeoutMs, "longest wait for the device in milliseconds (default 5000)")
      ->type_name("MS")
      ->check(CLI::Range(1u, 3600000u));

  ListArgs listArgs;
  auto *list = app.add_subcommand("list", "list the devices that can be opened");
  list->add_flag("--extended", listArgs.extended, "show interface and description beside each locator");
  list->add_flag("--no-network", listArgs.noNetwork, "leave network devices out");

  auto *interfaces = app.add_subcommand("interfaces", "list the interfaces of the transport");

  std::string infoLocator;
  auto *info = app.add_subcommand("info", "show a device's versions, channels and data sources");
  info->add_option("LOCATOR", infoLocator, kLocatorHelp)->required();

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
  auto *read = app.add_subcommand("read", "read the present value of one data source, scaled to its unit");
  read->add_option("LOCATOR", readArgs.locator, kLocatorHelp)->required();
  read->add_option("CHANNEL", readArgs.channel, "channel index")->required();
  read->add_option("SOURCE", readArgs.source, "data source index within the channel")->required();
  read->add_flag("--int", readArgs.asInteger, "the raw value as an integer, unscaled");

  StreamArgs streamArgs;
  std::string framesPerBuffer;
  auto *stream = app.add_subcommand("stream", "record a stream of frames to a CSV or raw file");
  stream->add_option("LOCATOR", streamArgs.locator, kLocatorHelp)->required();
  stream->add_option("--source", streamArgs.sources, "data source to stream, CH:SRC (repeatable; default all)")
      ->type_name("CH:SRC")
      ->allow_extra_args(false)
      ->delimiter(',');
  auto *frames = stream->add_option("--frames", streamArgs.frames, "stop after N frames")
                     ->type_name("N")
                     ->check(CLI::Range(uint64_t{1}, UINT64_MAX));
  auto *secs = stream->add_option("--seconds", streamArgs.seconds, "stop after S seconds")
                   ->type_name("S")
                   ->check(CLI::PositiveNumber);
  frames->excludes(secs);
  stream->add_option("--format", streamArgs.format, "csv (default) or raw")->check(CLI::IsMember({"csv", "raw"}));
  stream->add_option("--output", streamArgs.output, "file to write (default standard output)")->type_name("FILE");
  stream->add_option("--buffers", streamArgs.buffers, "number of frame buffers, 2..255 (default 16)")
      ->type_name("N")
      ->check(CLI::Range(2u, 255u));
  stream->add_option("--frames-per-buffer", framesPerBuffer, "frames one buffer holds: 0 (device default) or 32 and up")
      ->type_name("N");
  stream->add_option("--layout", streamArgs.layout, "buffer layout: interleaved (default) or per-element")
      ->check(CLI::IsMember({"interleaved", "per-element"}));
  stream->add_option("--type", streamArgs.types, "deliver a source as another data type, CH:SRC=TYPE (repeatable)")
      ->type_name("CH:SRC=TYPE")
      ->allow_extra_args(false);

  EventsArgs eventsArgs;
  auto *events = app.add_subcommand("events", "print the device's events as they arrive");
  events->add_option("LOCATOR", eventsArgs.locator, kLocatorHelp)->required();
  events->add_option("--seconds", eventsArgs.seconds, "stop after S seconds (default: until Ctrl-C)")
      ->type_name("S")
      ->check(CLI::PositiveNumber);

  ObjectArgs objectArgs;
  auto *object = app.add_subcommand("object", "read or write a named data object");
  object->require_subcommand(1, 1);
  auto *objectGet = object->add_subcommand("get", "read an object into FILE ('-': standard output)");
  auto *objectPut = object->add_subcommand("put", "write FILE ('-': standard input) as an object");
  for (auto *sub : {objectGet, objectPut}) {
    sub->add_option("LOCATOR", objectArgs.locator, kLocatorHelp)->required();
    sub->add_option("NAME", objectArgs.name, "object name, at most 63 characters")->required();
    sub->add_option("FILE", objectArgs.file, "local file")->required();
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int status = app.exit(e);
    return status == 0 ? kExitOk : kExitUsage;
  }

  try {
    if (!framesPerBuffer.empty()) {
      const auto n = parseInteger(framesPerBuffer, 0, INT32_MAX);
      if (!n) throw UsageError("--frames-per-buffer '" + framesPerBuffer + "': expected a number");
      streamArgs.framesPerBuffer = static_cast<uint32_t>(*n);
    }
    int status = kExitUsage;
    if (*list) status = runList(common, listArgs);
    else if (*interfaces) status = runInterfaces(common);
    else if (*info) status = runInfo(common, infoLocator);
    else if (*get) status = runGet(common, getArgs);
    else if (*set) status = runSet(common, setArgs);
    else if (*read) status = runRead(common, readArgs);
    else if (*stream) status = runStream(common, streamArgs);
    else if (*events) status = runEvents(common, eventsArgs);
    else if (*objectGet) status = runObjectGet(common, objectArgs);
    else if (*objectPut) status = runObjectPut(common, objectArgs);
    return finish(status);
  } catch (const Failure &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    return e.exitStatus();
  } catch (const std::bad_alloc &) {
    std::fflush(stdout);
    std::fprintf(stderr, "qlsn: out of memory\n");
    return kExitFailure;
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qlsn: %s\n", e.what());
    return kExitFailure;
  }
}
