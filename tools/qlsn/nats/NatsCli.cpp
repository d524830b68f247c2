/*
 * Declares the options of the publish command and the NATS options of the stream command, then
 * turns what the user typed into checked arguments. Work comes in two phases: the add functions
 * bind options to fields before the command line is parsed, and the check functions run after it.
 * Most numbers are bound as text, so that an empty string means "not given" and the default in
 * PublishArgs stays. A bad value or combination ends in a UsageError before any connection is made
 * here.
 */
#include "nats/NatsCli.h"

#include "Args.h"
#include "Common.h"

namespace qlsn::nats {

using tool::UsageError;

// CLI11 keeps references to the bound fields and writes to them during parsing, so cli must stay
// at its address until parsing is done.
void addPublishCommand(CLI::App &app, PublishCli &cli) {
  PublishArgs &a = cli.args;
  auto *cmd = app.add_subcommand("publish", "publish devices' frames, events and description into NATS JetStream");
  cli.command = cmd;
  cmd->add_option("LOCATOR", a.locators, "device locators: sim://PROFILE, tcp://HOST:PORT or usb:... (one or more)")
      ->required();
  addNatsOptions(*cmd, a.nats, true);
  cmd->add_option("--name", a.names, "the DEVICE subject token of each locator in order (default: its serial, or a name made of the locator)")
      ->type_name("NAME");
  cmd->add_option("--source", a.sources, "data source to publish, CH:SRC (repeatable; default all)");
  auto *frames = cmd->add_option("-n,--frames", cli.framesText, "stop after N frames of each device")->type_name("N");
  // Giving both --frames and --seconds is refused by the parser itself, so checkPublishCommand
  // does not look for that pair.
  cmd->add_option("-t,--seconds", cli.secondsText, "stop after S seconds")->type_name("S")->excludes(frames);
  cmd->add_option("--buffers", cli.buffersText, "number of frame buffers, 2..255 (default 16)")->type_name("N");
  cmd->add_option("--frames-per-buffer", cli.framesPerBufferText,
                  "frames one buffer holds: 0 (the device's frames per packet, default) or 32..1048576")
      ->type_name("N");
  cmd->add_option("--replicas", cli.replicasText, "replicas of a stream created here: 1 or 3 (default 1)")->type_name("N");
  cmd->add_option("--max-bytes", cli.maxBytesText, "a stream created here keeps at most this many bytes (default: no limit)")
      ->type_name("BYTES");
  cmd->add_option("--max-age", cli.maxAgeText, "a stream created here keeps messages this many seconds (default: for ever)")
      ->type_name("S");
  cmd->add_option("--storage", cli.storage, "storage of a stream created here: file (default) or memory")
      ->check(CLI::IsMember({"file", "memory"}));
  cmd->add_option("--window", cli.windowText,
                  "bytes queued or awaiting acknowledgement at most, per device; frames beyond are dropped (default 64 MiB)")
      ->type_name("BYTES");
  cmd->add_option("--message-bytes", cli.messageBytesText,
                  "frames of buffers waiting together go in one message up to this size (default 1 MiB, at most a quarter of the window)")
      ->type_name("BYTES");
}

// Call it once, after parsing. The order inside matters in two places: checkNatsArgs sets
// nats.jetstream, which the last check reads, and the window is settled before the message size
// that is derived from it.
void checkPublishCommand(PublishCli &cli) {
  PublishArgs &a = cli.args;
  checkNatsArgs(a.nats);
  // Names are matched to locators by position. Fewer names than locators is fine; the remaining
  // devices get a default.
  if (a.names.size() > a.locators.size()) throw UsageError("--name: more names than locators");
  for (const auto &n : a.names)
    if (!isToken(n)) throw UsageError("--name '" + tool::printable(n) + "': expected letters, digits, '-' and '_' (1..64)");
  for (const auto &l : a.locators)
    if (isNatsSource(l)) throw UsageError("'" + tool::printable(l) + "': publish takes device locators, not nats:// sources");
  // The result is dropped: the call is here for its check, and the texts stay in a.sources.
  for (const auto &text : a.sources) tool::parseSourcePair(text, "--source");
  if (!cli.framesText.empty()) a.frames = tool::countArg("--frames", cli.framesText, 1, tool::kMaxFrames);
  if (!cli.secondsText.empty()) a.seconds = tool::secondsArg("--seconds", cli.secondsText);
  if (!cli.buffersText.empty())
    a.buffers = static_cast<uint32_t>(tool::countArg("--buffers", cli.buffersText, tool::kMinBuffers, tool::kMaxBuffers));
  if (!cli.framesPerBufferText.empty())
    a.framesPerBuffer = tool::framesPerBufferArg("--frames-per-buffer", cli.framesPerBufferText);
  // No test for empty text is needed, because replicasText starts as "1". The range lets 2, 4 and
  // 5 through, and the next line refuses them.
  a.replicas = static_cast<int>(tool::countArg("--replicas", cli.replicasText, 1, 5));
  if (a.replicas != 1 && a.replicas != 3) throw UsageError("--replicas '" + cli.replicasText + "': expected 1 or 3");
  if (!cli.maxBytesText.empty())
    a.maxBytes = static_cast<int64_t>(tool::countArg("--max-bytes", cli.maxBytesText, 1 << 20, uint64_t{1} << 50));
  // Seconds become nanoseconds, the unit of the stream's MaxAge: 1.5 gives 1500000000.
  if (!cli.maxAgeText.empty())
    a.maxAgeNs = static_cast<int64_t>(tool::secondsArg("--max-age", cli.maxAgeText) * 1e9);
  a.memory = cli.storage == "memory";
  if (!cli.windowText.empty())
    a.publisher.windowBytes = tool::countArg("--window", cli.windowText, 64 << 10, uint64_t{1} << 32);
  // The upper bound of 64 MiB fits the 32-bit field, so the cast loses nothing.
  if (!cli.messageBytesText.empty())
    a.publisher.maxMessageBytes =
        static_cast<uint32_t>(tool::countArg("--message-bytes", cli.messageBytesText, 1024, 64 << 20));
  else
    a.publisher.maxMessageBytes = static_cast<uint32_t>(std::min<uint64_t>(1 << 20, a.publisher.windowBytes / 4));
  // By default a message is the smaller of 1 MiB and a quarter of the window: a 64 KiB window
  // gives 16 KiB, a 64 MiB window gives 1 MiB. So this can fail only for a size given explicitly.
  if (a.publisher.maxMessageBytes > a.publisher.windowBytes)
    throw UsageError("--message-bytes is more than --window");
  // The replicas are compared as text with the default, so an explicit "--replicas 1" passes
  // together with --no-jetstream.
  if (!a.nats.jetstream && (cli.replicasText != "1" || !cli.maxBytesText.empty() || !cli.maxAgeText.empty()))
    throw UsageError("--no-jetstream: no stream is made, so --replicas, --max-bytes and --max-age do not apply");
}

void addStreamNatsOptions(CLI::App &stream, StreamNatsCli &cli) {
  NatsSourceArgs &a = cli.args;
  addNatsOptions(stream, a.nats, false);
  stream.add_option("--from", cli.fromText,
                    "nats://: where to start: start (the device's latest session, default), now, a stream sequence "
                    "number or a UTC time 2024-05-01T12:00:00Z")
      ->type_name("WHERE");
  stream.add_flag("--follow", a.follow, "nats://: go on with live frames after what is stored");
  stream.add_option("--durable", a.durable, "nats://: a durable consumer of this name, resuming where it stopped")
      ->type_name("NAME");
}

void checkStreamNatsOptions(StreamNatsCli &cli, const std::string &locator, CLI::App &stream) {
  if (isNatsSource(locator)) {
    if (!cli.fromText.empty()) {
      cli.args.from = parseFrom(cli.fromText);
      // Tells an explicit "--from start" from no --from at all; both leave the kind at Start.
      cli.args.fromGiven = true;
    }
    // CLI11's count() throws for an option the command does not have, so the names here and in the
    // list below must all be registered on stream before this runs.
    for (const char *opt : {"--buffers", "--frames-per-buffer", "--layout"})
      if (stream.count(opt) > 0)
        throw UsageError(std::string(opt) + ": a published device comes in the messages it was published in");
    return;
  }
  // For a device locator, options that would have no effect are refused instead of being ignored
  // silently.
  for (const char *opt : {"--server", "--stream", "--no-jetstream", "--from", "--follow", "--durable", "--user",
                          "--password-file", "--token-file", "--nkey", "--nkey-seed", "--creds", "--tls-ca",
                          "--tls-cert", "--tls-key"})
    if (stream.count(opt) > 0) throw UsageError(std::string(opt) + ": only for a nats:// source");
}

}  // namespace qlsn::nats
