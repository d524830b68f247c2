// publish: one stream per device, each from its device source through
// a stream core of its own (on a thread of its own) into a publishing sink:
// the meta document first, then every block's frames, device events and
// gap records. The sink only copies a block's frames into the publisher's
// window and returns; the publisher sends on its own thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Args.h"
#include "base/Failure.h"
#include "base/Parse.h"
#include "base/Text.h"
#include "commands/Commands.h"
#include "commands/NatsOptions.h"
#include "device/Results.h"
#include "nats/NatsArgs.h"
#include "nats/PublishSink.h"
#include "sources/Sources.h"
#include "stream/StreamCore.h"

namespace qlsn::nats {

using tool::Failure;
using tool::UsageError;

namespace {

using Clock = std::chrono::steady_clock;
// Fills the channel or source place of a property key that applies to no particular one.
constexpr uint32_t kNoIndex = 0xFF;

// The device's subject token: --name, else its serial (usb:SERIAL), else
// one made of its locator (sim://demo -> sim-demo).
std::string deviceToken(const std::string &locator, const std::string &name, std::string &serial) {
  // Sets serial even when a name is given, since the caller also uses it for the description.
  // "usb:1234" gives "1234"; a usb: locator with a '-' in it, such as "usb:1-2", is not taken for
  // a serial and ends in a token made of the whole locator.
  if (locator.rfind("usb:", 0) == 0 && locator.find('-') == std::string::npos) serial = locator.substr(4);
  // Returned unchanged, because validate has already refused names that are not tokens.
  if (!name.empty()) return name;
  if (!serial.empty()) return tokenOf(serial);
  std::string t = locator;
  const size_t scheme = t.find("://");
  if (scheme != std::string::npos) t = t.substr(0, scheme) + "-" + t.substr(scheme + 3);
  return tokenOf(t);
}

// One string property of the device behind `source`, or empty.
std::string stringProperty(tool::StreamSource &source, uint32_t key) {
  tool::SourceControl *control = source.control();
  std::vector<std::string> values;
  // A source without a control, a failed read and an empty answer all come out as an empty string,
  // so a property that cannot be read never stops the publishing.
  if (control == nullptr || control->get(key, tool::ValueType::String, values) != QL_SN_OK || values.empty()) return {};
  return values.front();
}

// What one device's thread leaves for the main thread. If publishDevice throws, failure is set,
// outcome stays empty and only the locator is filled in; otherwise outcome is set and may carry a
// failure of its own.
struct DeviceResult {
  std::string locator, device;
  std::optional<tool::StreamOutcome> outcome;
  std::optional<std::string> failure;
  PublisherTally tally;
  uint64_t framesTaken = 0;
  bool complete = false;
};

// Runs one device from opening to the last acknowledgement, on the calling thread. The order
// matters: prepare yields the description, its gaps are filled, the publisher is built with the
// finished meta document and started, and only then does the core run and feed the sink.
DeviceResult publishDevice(const tool::CommonOptions &common, const PublishArgs &args, Connection &connection,
                           size_t index) {
  DeviceResult result;
  const std::string &locator = args.locators[index];
  result.locator = locator;
  std::string serial;
  Meta meta;
  // Names go to locators by position. With three locators and one --name, the second and third get
  // an empty name here and so their default token.
  meta.device = deviceToken(locator, index < args.names.size() ? args.names[index] : std::string(), serial);
  meta.session = newSessionId();
  result.device = meta.device;

  // Declared before the core and the publisher, so it is destroyed after both.
  const std::unique_ptr<tool::StreamSource> source = tool::openSource(locator, common);
  tool::StreamPlan plan;
  for (const auto &text : args.sources) {
    const auto [ch, src] = tool::parseSourcePair(text, "--source");
    plan.sources.push_back(tool::SourceRef{ch, src, text});
  }
  plan.setup.buffers = args.buffers;
  plan.setup.framesPerBuffer = args.framesPerBuffer;
  plan.frames = args.frames;
  plan.seconds = args.seconds;
  tool::StreamCore core(*source, std::move(plan), common);
  meta.description = core.prepare();
  // A reference into meta, so whatever is filled in below is part of the document handed to the
  // publisher. Only empty fields are filled; what prepare reported wins.
  tool::StreamDescription &d = meta.description;
  if (d.serial.empty()) d.serial = serial;
  if (d.identity.empty()) d.identity = stringProperty(*source, QL_SN_EPK(0x0001, kNoIndex, kNoIndex));
  for (auto &e : d.elements) {
    if (e.channelName.empty())
      e.channelName = stringProperty(*source, QL_SN_EPK(QL_SN_PROP_CHANNEL_NAME, e.info.channel, kNoIndex));
    if (e.sourceName.empty())
      e.sourceName = stringProperty(*source, QL_SN_EPK(QL_SN_PROP_SOURCE_NAME, e.info.channel, e.info.source));
  }

  const Subjects subjects{args.nats.prefix, meta.device};
  FramePublisher publisher(connection, args.nats.jetstream, subjects, meta, args.publisher);
  publisher.start(common.timeoutMs);
  tool::note(common, "publishing " + tool::printable(locator) + " as " + subjects.frames() +
                         (args.nats.jetstream ? " into stream " + args.nats.streamName() : " (core NATS)"));
  PublishSink sink(publisher, d, subjects.frames());
  result.outcome = core.run({&sink});
  result.framesTaken = sink.frames();
  // Every message still in the window is given its time to be stored; a
  // second Ctrl-C does not shorten this, a third ends qlsn.
  publisher.finish(std::max<int64_t>(common.timeoutMs, 5000));
  // Read after finish, so that acknowledgements which came in during the final wait are counted.
  result.tally = publisher.tally();
  const PublisherTally &t = result.tally;
  // Frames never acknowledged count against completeness just as lost ones do, since nothing shows
  // that they were stored: 1000 frames taken with 10 unacknowledged is incomplete even if none was
  // dropped.
  result.complete = !result.outcome->failure && !tool::incomplete(result.outcome->report) && t.framesLost == 0 &&
                    t.framesUnacknowledged == 0;
  return result;
}

// Names at most ten gaps, as inclusive ranges: a gap of 5 frames from 100 on reads "100..104". The
// count is that of all gaps, so with 12 of them the text ends in "(2 more)".
std::string gapText(const PublisherTally &t) {
  std::string text = std::to_string(t.gapCount) + (t.gapCount == 1 ? " gap: frames " : " gaps: frames ");
  for (size_t i = 0; i < t.gaps.size() && i < 10; ++i)
    text += (i ? ", " : "") + std::to_string(t.gaps[i].firstFrame) + ".." +
            std::to_string(t.gaps[i].firstFrame + t.gaps[i].frames - 1);
  if (t.gapCount > 10) text += ", ... (" + std::to_string(t.gapCount - 10) + " more)";
  return text;
}

// Needs r.outcome to be set; the caller prints no summary for a device whose thread threw. Both
// forms go to stderr. The connection is shared by the devices, so its reconnects appear with the
// same meaning in each summary and must not be added up.
void printSummary(const DeviceResult &r, const Subjects &subjects, bool json, const Connection &c) {
  const PublisherTally &t = r.tally;
  const tool::StreamReport &report = r.outcome->report;
  const std::string stopped = tool::stoppedText(report);
  if (json) {
    Json gaps = Json::array();
    for (const auto &g : t.gaps) gaps.push_back(Json{{"first_frame", g.firstFrame}, {"frames", g.frames}});
    Json errors = Json::object();
    for (const auto &[text, n] : t.errors) errors[text] = n;
    Json j{{"locator", r.locator},
           {"subject", subjects.frames()},
           {"frames_taken", r.framesTaken},
           {"frames_stored", t.framesStored},
           {"frames_lost", t.framesLost},
           {"frames_unacknowledged", t.framesUnacknowledged},
           {"messages_stored", t.messagesStored},
           {"bytes_stored", t.bytesStored},
           {"duplicates", t.duplicates},
           {"resent", t.resent},
           {"events_stored", t.eventsStored},
           {"events_lost", t.eventsLost},
           {"gaps", t.gapCount},
           {"gap_frames", gaps},
           {"max_window_bytes", t.maxOutstanding},
           {"device_data_lost_buffers", report.tally.dataLost},
           {"reconnects", c.reconnects()},
           {"elapsed_s", report.elapsedSeconds},
           {"stopped", stopped},
           {"complete", r.complete},
           {"errors", errors}};
    std::fputs((j.dump(2) + "\n").c_str(), stderr);
    return;
  }
  std::string out = "qlsn: publish summary\n";
  const auto add = [&](const char *label, const std::string &text) {
    out += "  ";
    out += label;
    // Pads the label to a column of ten: "locator" gets 3 spaces. A label of ten or more
    // characters, such as "reconnects", still gets one, and the subtraction cannot wrap below
    // zero.
    out.append(std::strlen(label) < 10 ? 10 - std::strlen(label) : 1, ' ');
    out += text + "\n";
  };
  char line[160];
  add("locator", tool::printable(r.locator));
  add("subject", subjects.frames());
  add("frames", std::to_string(r.framesTaken) + " taken, " + std::to_string(t.framesStored) + " stored, " +
                    std::to_string(t.framesLost) + " lost" +
                    (t.framesUnacknowledged ? ", " + std::to_string(t.framesUnacknowledged) + " never acknowledged" : ""));
  // Megabytes here are decimal: 2500000 bytes print as 2.500 MB.
  std::snprintf(line, sizeof line, "%llu messages, %.3f MB; %llu sent again, %llu already stored",
                static_cast<unsigned long long>(t.messagesStored), static_cast<double>(t.bytesStored) / 1e6,
                static_cast<unsigned long long>(t.resent), static_cast<unsigned long long>(t.duplicates));
  add("messages", line);
  const double elapsed = report.elapsedSeconds;
  // A run that ended with no time elapsed shows a rate of 0.0 instead of dividing by zero.
  std::snprintf(line, sizeof line, "%.3f s, %.1f frames/s", elapsed,
                elapsed > 0 ? static_cast<double>(r.framesTaken) / elapsed : 0.0);
  add("elapsed", line);
  add("stopped", stopped);
  std::string losses;
  // Joins the kinds of loss with "; ", so that several of them stay on the one "losses" line.
  const auto more = [&](const std::string &s) { losses += (losses.empty() ? "" : "; ") + s; };
  if (t.framesLost) more(gapText(t));
  if (report.tally.dataLost) more("DataLost in " + tool::plural(report.tally.dataLost, "buffer") + " of the device");
  for (const auto &[code, n] : report.tally.errorEvents)
    more("error event " + tool::resultText(code) + " x" + std::to_string(n));
  if (t.eventsLost) more(tool::plural(t.eventsLost, "event") + " lost");
  add("losses", losses.empty() ? "none" : losses);
  if (c.reconnects()) add("reconnects", std::to_string(c.reconnects()));
  std::fputs(out.c_str(), stderr);
}

// Sets up what the devices share (connection and streams), then runs one thread per locator and
// turns their results into one exit status. Errors in the shared part leave by exception before
// any device is opened; a Failure in a thread is kept with its device.
int runPublish(const tool::CommonOptions &common, const PublishArgs &args) {
  ConnectOptions connect = args.nats.connect;
  if (connect.name.empty()) connect.name = "qlsn publish";
  // libnats' own buffer for publishes made while it reconnects: the
  // publisher sends nothing while the connection is down, so this holds
  // only what went out as it broke.
  connect.reconnectBufferBytes =
      static_cast<int>(std::clamp<uint64_t>(args.publisher.windowBytes / 8, 1 << 20, 8 << 20));
  // One connection serves all devices. It is declared outside the block that holds the threads, so
  // it outlives them.
  Connection connection(connect);
  const std::string streamName = args.nats.streamName();
  if (args.nats.jetstream) {
    JetStream js(connection);
    // The '*' stands for exactly one subject token, the device: with the prefix qlsn,
    // "qlsn.*.frames" takes in the frames of every device under it. Frames and events share this
    // stream and therefore its limits.
    StreamSpec frames{streamName, {args.nats.prefix + ".*.frames", args.nats.prefix + ".*.events"}};
    frames.replicas = args.replicas;
    frames.maxBytes = args.maxBytes;
    frames.maxAgeNs = args.maxAgeNs;
    frames.memory = args.memory;
    // Meta documents have a stream of their own, limited per subject. The size and age limits are
    // set on the frames stream only, so a flood of frames cannot push out the document that
    // describes them.
    StreamSpec meta{metaStreamName(streamName), {args.nats.prefix + ".*.meta"}};
    meta.replicas = args.replicas;
    meta.memory = args.memory;
    meta.maxMsgsPerSubject = kMetaHistory;
    // A cluster that has just started, or is electing a leader, answers
    // its API with a timeout for a moment: asked again within --timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(common.timeoutMs);
    bool created = false;
    // Each failed round asks for both streams again. StreamLayoutError is caught ahead of Failure
    // and leaves at once, as waiting does not change a layout; another Failure is retried until
    // the deadline. The deadline is tested after an attempt, so there is at least one however
    // short the timeout.
    for (;;) {
      try {
        created = js.ensureStream(frames);
        js.ensureStream(meta);
        break;
      } catch (const StreamLayoutError &) {
        throw;
      } catch (const Failure &) {
        if (Clock::now() >= deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    tool::note(common, std::string(created ? "created" : "bound to") + " stream " + streamName + " and " + meta.name);
  }
  // Tested before the threads start, so that too large a setting stops the command once, with no
  // device opened. A reported maximum of 0 skips the test.
  if (connection.maxPayload() > 0 && args.publisher.maxMessageBytes > connection.maxPayload())
    throw Failure("--message-bytes " + std::to_string(args.publisher.maxMessageBytes) +
                  " is more than the server takes in one message (" + std::to_string(connection.maxPayload()) + ")");

  // Sized once, before the threads start: each thread writes only the element of its own index, so
  // no lock is needed as long as the vector is not resized.
  std::vector<DeviceResult> results(args.locators.size());
  {
    // The jthreads join when this block ends. The results are read only after it, when no thread
    // writes to them any more.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < args.locators.size(); ++i)
      threads.emplace_back([&, i] {
        // An exception that left the thread function would end the whole process. A Failure
        // becomes text here instead, and the other devices go on.
        try {
          results[i] = publishDevice(common, args, connection, i);
        } catch (const Failure &e) {
          // The assignment above did not take place, so the locator has to be filled in here.
          results[i].locator = args.locators[i];
          results[i].failure = e.what();
        }
      });
  }
  int status = tool::kExitOk;
  for (const auto &r : results) {
    // Printed for a stream that failed while running too, since its counts up to then are known.
    if (r.outcome && !common.quiet) printSummary(r, Subjects{args.nats.prefix, r.device}, common.json, connection);
    // The failure that was thrown comes first, then the one reported by the run; neither means
    // that the stream ended without an error.
    const std::optional<std::string> &failure = r.failure ? r.failure : r.outcome ? r.outcome->failure : std::nullopt;
    if (failure) {
      std::fprintf(stderr, "qlsn: %s\n", failure->c_str());
      status = tool::kExitFailure;
    } else if (!r.complete && status == tool::kExitOk) {
      // Failure outranks incomplete, which outranks success, whatever the order of the devices:
      // incomplete, failed, incomplete ends as kExitFailure.
      status = tool::kExitIncomplete;
    }
  }
  return status;
}

class PublishCommand final : public tool::Command {
 public:
  void define(tool::CommandOptions &o) override {
    PublishArgs &a = args_;
    o.positionals("LOCATOR", a.locators, "device locators: sim://PROFILE, tcp://HOST:PORT or usb:... (one or more)");
    addNatsOptions(o, a.nats, true);
    o.repeated("--name", a.names,
               "the DEVICE subject token of each locator in order (default: its serial, or a name made of the locator)",
               "NAME");
    o.repeated("--source", a.sources, "data source to publish, CH:SRC (repeatable; default all)", "CH:SRC", ',');
    const auto frames = o.option("-n,--frames", framesText_, "stop after N frames of each device", "N");
    const auto secs = o.option("-t,--seconds", secondsText_, "stop after S seconds", "S");
    o.excludes(frames, secs);
    o.option("--buffers", buffersText_, "number of frame buffers, 2..255 (default 16)", "N");
    o.option("--frames-per-buffer", framesPerBufferText_,
             "frames one buffer holds: 0 (the device's frames per packet, default) or 32..1048576", "N");
    o.option("--replicas", replicasText_, "replicas of a stream created here: 1 or 3 (default 1)", "N");
    o.option("--max-bytes", maxBytesText_, "a stream created here keeps at most this many bytes (default: no limit)",
             "BYTES");
    o.option("--max-age", maxAgeText_, "a stream created here keeps messages this many seconds (default: for ever)",
             "S");
    o.option("--storage", storage_, "storage of a stream created here: file (default) or memory", "STORAGE",
             {"file", "memory"});
    o.option("--window", windowText_,
             "bytes queued or awaiting acknowledgement at most, per device; frames beyond are dropped (default 64 MiB)",
             "BYTES");
    o.option("--message-bytes", messageBytesText_,
             "frames of buffers waiting together go in one message up to this size (default 1 MiB, at most a "
             "quarter of the window)",
             "BYTES");
  }

  // Turns the option texts into args_ and refuses bad combinations before run opens a connection
  // or a device. An empty text means that the option was not given, and the default in args_
  // stays.
  void validate(const tool::CommonOptions &) override {
    PublishArgs &a = args_;
    if (a.locators.empty()) throw UsageError("LOCATOR is required: one or more device locators (see qlsn publish --help)");
    checkNatsArgs(a.nats);
    // Fewer names than locators are fine: the rest get default tokens.
    if (a.names.size() > a.locators.size()) throw UsageError("--name: more names than locators");
    for (const auto &n : a.names)
      if (!isToken(n))
        throw UsageError("--name '" + tool::printable(n) + "': expected letters, digits, '-' and '_' (1..64)");
    for (const auto &l : a.locators)
      if (isNatsSource(l))
        throw UsageError("'" + tool::printable(l) + "': publish takes device locators, not nats:// sources");
    // The parsed pair is dropped; this only makes a malformed one fail here and not later in a
    // device's thread, where publishDevice parses it again.
    for (const auto &text : a.sources) tool::parseSourcePair(text, "--source");
    if (!framesText_.empty()) a.frames = tool::countArg("--frames", framesText_, 1, tool::kMaxFrames);
    if (!secondsText_.empty()) a.seconds = tool::secondsArg("--seconds", secondsText_);
    if (!buffersText_.empty())
      a.buffers = static_cast<uint32_t>(tool::countArg("--buffers", buffersText_, tool::kMinBuffers, tool::kMaxBuffers));
    if (!framesPerBufferText_.empty())
      a.framesPerBuffer = tool::framesPerBufferArg("--frames-per-buffer", framesPerBufferText_);
    const std::string replicas = replicasText_.empty() ? "1" : replicasText_;
    a.replicas = static_cast<int>(tool::countArg("--replicas", replicas, 1, 5));
    // The range above lets 2, 4 and 5 through, and they are refused here with the message that
    // names the two valid values.
    if (a.replicas != 1 && a.replicas != 3) throw UsageError("--replicas '" + replicas + "': expected 1 or 3");
    if (!maxBytesText_.empty())
      a.maxBytes = static_cast<int64_t>(tool::countArg("--max-bytes", maxBytesText_, 1 << 20, uint64_t{1} << 50));
    // Seconds to nanoseconds: 1.5 becomes 1500000000.
    if (!maxAgeText_.empty()) a.maxAgeNs = static_cast<int64_t>(tool::secondsArg("--max-age", maxAgeText_) * 1e9);
    a.memory = storage_ == "memory";
    // Has to come before the message size, whose default is a quarter of the window but at most 1
    // MiB: a window of 2 MiB gives 512 KiB, one of 64 MiB gives 1 MiB.
    if (!windowText_.empty())
      a.publisher.windowBytes = tool::countArg("--window", windowText_, 64 << 10, uint64_t{1} << 32);
    if (!messageBytesText_.empty())
      a.publisher.maxMessageBytes =
          static_cast<uint32_t>(tool::countArg("--message-bytes", messageBytesText_, 1024, 64 << 20));
    else
      a.publisher.maxMessageBytes = static_cast<uint32_t>(std::min<uint64_t>(1 << 20, a.publisher.windowBytes / 4));
    // Only an explicit --message-bytes can fail this, as the default never exceeds a quarter of
    // the window.
    if (a.publisher.maxMessageBytes > a.publisher.windowBytes) throw UsageError("--message-bytes is more than --window");
    // Tests the texts and not the values, because a.replicas is 1 by now even when --replicas was
    // not given.
    if (!a.nats.jetstream && (!replicasText_.empty() || !maxBytesText_.empty() || !maxAgeText_.empty()))
      throw UsageError("--no-jetstream: no stream is made, so --replicas, --max-bytes and --max-age do not apply");
  }

  int run(const tool::CommonOptions &common) override { return runPublish(common, args_); }
  // A second signal gives up waiting for the rest of the streams.
  int signalPatience() const override { return 2; }

 private:
  PublishArgs args_;
  // Raw option texts, kept until validate parses them, so that "not given" can be told from any
  // value. storage_ instead starts with its default.
  std::string framesText_, secondsText_, buffersText_, framesPerBufferText_, replicasText_, maxBytesText_,
      maxAgeText_, storage_ = "file", windowText_, messageBytesText_;
};

}  // namespace

}  // namespace qlsn::nats

namespace qlsn::tool {

std::unique_ptr<Command> makePublishCommand() { return std::make_unique<nats::PublishCommand>(); }

}  // namespace qlsn::tool
