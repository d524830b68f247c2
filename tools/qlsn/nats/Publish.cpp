// qlsn publish: streams one or more devices, each on a thread of its own,
// into NATS: the meta document first, then every buffer's frames, device
// events and gap records. The device side only copies a buffer and gives it
// back; the publisher sends on its own thread within its window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "Args.h"
#include "Common.h"
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "nats/NatsCommands.h"

namespace qlsn::nats {

using tool::check;
using tool::Failure;
using tool::note;
using tool::printable;
using tool::Signals;

namespace {

using Clock = std::chrono::steady_clock;
// Passed for an index that does not apply: for both in settings of the whole device, for the
// source alone in a channel's name.
constexpr uint32_t kNoIndex = 0xFF;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty when the property cannot be read, so a missing name is no failure. The length is bounded
// by the array, so a text that fills it without a terminator is not read past its end.
std::string stringProperty(uint32_t handle, uint32_t key) {
  char text[256] = {};
  uint32_t size = sizeof text;
  if (QL_SN_GetProperty_s(handle, key, text, &size) != QL_SN_OK) return {};
  return std::string(text, strnlen(text, sizeof text));
}

// The device's subject token: --name, else its serial (usb:SERIAL), else
// one made of its locator (sim://demo -> sim-demo).
std::string deviceToken(const std::string &locator, const std::string &name, std::string &serial) {
  // Found even when --name is given, since the meta document carries the serial too. usb:12345
  // gives 12345; a usb: locator with a '-' in it is not taken for a serial, and its token is made
  // of the locator.
  if (locator.rfind("usb:", 0) == 0 && locator.find('-') == std::string::npos) serial = locator.substr(4);
  if (!name.empty()) return name;
  if (!serial.empty()) return tokenOf(serial);
  std::string t = locator;
  const size_t scheme = t.find("://");
  if (scheme != std::string::npos) t = t.substr(0, scheme) + "-" + t.substr(scheme + 3);
  return tokenOf(t);
}

struct DeviceResult {
  std::string locator, device;
  uint64_t framesTaken = 0;
  uint64_t deviceDataLost = 0;  // buffers the library flagged DataLost
  std::map<uint32_t, uint64_t> errorEvents;
  // Empty only when run() threw, which tells runPublish() to print no summary.
  std::string stopped;
  std::optional<std::string> failure;
  PublisherTally tally;
  double elapsed = 0;
  bool complete = true;
};

// Publishes one device, from opening it to the final tally, on the thread runPublish() starts for
// it. The connection is shared between the devices; handle, publisher and result belong to this
// one. run() is for one call: result_ adds up and is not cleared.
class DevicePublish {
 public:
  DevicePublish(const tool::CommonOptions &common, const PublishArgs &args, Connection &connection, size_t index,
                const std::string &streamName)
      : common_(common), args_(args), connection_(connection), index_(index), streamName_(streamName) {}

  DeviceResult run();

 private:
  void configure(tool::OpenDevice &dev, Meta &meta);
  void take(uint32_t bufferId);

  const tool::CommonOptions &common_;
  const PublishArgs &args_;
  Connection &connection_;
  size_t index_;
  std::string streamName_;
  uint32_t handle_ = 0;
  tool::Recording recording_;
  std::unique_ptr<FramePublisher> publisher_;
  DeviceResult result_;
};

// Sets the device up for streaming and fills recording_ and the names in the meta document. The
// selection is written before the frame layout is read back, because the layout depends on it.
void DevicePublish::configure(tool::OpenDevice &dev, Meta &meta) {
  const uint32_t h = dev.handle();
  const uint32_t channels = dev.channelCount();
  // A set, so that a source given twice counts once and selection.size() is the number of elements
  // in a frame.
  std::set<std::pair<uint32_t, uint32_t>> selection;
  if (args_.sources.empty()) {
    for (uint32_t ch = 0; ch < channels; ++ch)
      for (uint32_t src = 0; src < dev.sourceCount(ch); ++src) selection.insert({ch, src});
  }
  for (const auto &text : args_.sources) {
    const auto pair = tool::parseSourcePair(text, "--source");
    if (pair.first >= channels) check(QL_SN_ERROR_INVALID_CHANNEL, "--source " + text);
    if (pair.second >= dev.sourceCount(pair.first)) check(QL_SN_ERROR_INVALID_DATA_SOURCE, "--source " + text);
    selection.insert(pair);
  }
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, kNoIndex, kNoIndex), static_cast<int32_t>(args_.buffers)),
        "cannot set the buffer count");
  // Messages carry interleaved frames, which the library then hands over as
  // they are.
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_INTERLEAVED, kNoIndex, kNoIndex), 1), "cannot set the buffer layout");
  if (args_.framesPerBuffer)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_FRAMES_PER_BUFFER, kNoIndex, kNoIndex),
                                static_cast<int32_t>(*args_.framesPerBuffer)),
          "cannot set the frames per buffer");
  for (const auto &[ch, src] : selection)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_STREAMED, ch, src), 1),
          "cannot select source " + std::to_string(ch) + ":" + std::to_string(src));

  recording_.locator = dev.locator();
  recording_.library = QL_SN_GetFullVersionString();
  recording_.protocol = dev.protocolVersion();
  recording_.commandLine = common_.commandLine;
  recording_.mode = "continuous";
  recording_.frameRate = dev.frameRate();
  uint32_t offset = 0;
  // The library, not the order of the selection, says which source fills each place in the frame.
  // Offsets run on without padding: sizes 4, 4 and 2 give offsets 0, 4 and 8 and a frame of 10
  // bytes.
  for (uint32_t i = 0; i < selection.size(); ++i) {
    uint32_t ch = 0, src = 0;
    check(QL_SN_GetFrameElementDataSource(h, i, &ch, &src), "cannot map frame element " + std::to_string(i));
    tool::Element e;
    e.info = tool::describeSource(dev, ch, src);
    e.size = tool::typeSize(e.info.delivery);
    if (e.size == 0) throw Failure("source " + e.info.name() + " has a delivery type without a size");
    e.offset = offset;
    offset += e.size;
    recording_.elements.push_back(e);
    // One entry for each element, in step with recording_.elements: a channel with two streamed
    // sources has its name in the list twice.
    meta.channelNames.push_back(stringProperty(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_NAME, ch, kNoIndex)));
    meta.sourceNames.push_back(stringProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_NAME, ch, src)));
  }
  recording_.frameSize = offset;
  int32_t perBuffer = args_.framesPerBuffer ? static_cast<int32_t>(*args_.framesPerBuffer) : 0;
  if (perBuffer == 0) perBuffer = dev.readI32(QL_SN_EPK(QL_SN_PROP_FRAMES_PER_PACKET, kNoIndex, kNoIndex), "frames per packet");
  // Worked out in 64 bits, as the product can pass 32: 4096 buffers of 10000 frames of 200 bytes
  // are 8192000000 bytes. A frame count below 1 is taken as 1; a negative one would turn into a
  // huge unsigned value.
  const uint64_t pool = uint64_t{args_.buffers} * static_cast<uint64_t>(std::max(perBuffer, 1)) * offset;
  if (pool > tool::kMaxPoolBytes)
    throw tool::UsageError("--buffers " + std::to_string(args_.buffers) + " of " + std::to_string(perBuffer) +
                           " frames of " + std::to_string(offset) + " bytes exceed 1024 MiB");
  meta.deviceName = stringProperty(h, QL_SN_EPK(0x0001, kNoIndex, kNoIndex));
}

// Acquires a buffer, hands its frames to the publisher and releases it. With a frame limit, run()
// calls this only while framesTaken is below it, so the subtraction below cannot wrap.
void DevicePublish::take(uint32_t bufferId) {
  QL_SN_DataBuffer *b = nullptr;
  if (QL_SN_AcquireBuffer(handle_, bufferId, &b) != QL_SN_OK || b == nullptr) return;
  const int64_t taken = nowNs();
  uint64_t frames = b->numFrames;
  // With --frames 1000 and 990 taken, a buffer of 64 frames gives its first 10.
  if (args_.frames != 0) frames = std::min<uint64_t>(frames, args_.frames - result_.framesTaken);
  const bool usable = b->numElements == recording_.elements.size() && b->data != nullptr && b->data[0] != nullptr &&
                      (b->flags & QL_SN_BUFFER_INTERLEAVED);
  // Copied out now, because b is not to be read after the release.
  const uint32_t flags = b->flags;
  if (usable && frames > 0) publisher_->offer(b->data[0], static_cast<uint32_t>(frames), flags, taken);
  // Released before the check throws, so the library gets an unusable buffer back too.
  QL_SN_ReleaseBuffer(handle_, bufferId);
  if (!usable) throw Failure("buffer " + std::to_string(bufferId) + " does not match the frame layout");
  if (flags & QL_SN_BUFFER_DATA_LOST) ++result_.deviceDataLost;
  result_.framesTaken += frames;
}

// Goes through fixed phases: open and configure, start the publisher, stream, drain after the
// stop, close the device, give the window time to empty, tally. A lost connection or a silent
// device is noted in result_.failure, so the later phases still run; a thrown Failure ends run()
// at once and is caught in runPublish().
DeviceResult DevicePublish::run() {
  const std::string &locator = args_.locators[index_];
  result_.locator = locator;
  std::string serial;
  const std::string name = index_ < args_.names.size() ? args_.names[index_] : std::string();
  Meta meta;
  meta.device = deviceToken(locator, name, serial);
  meta.serial = serial;
  meta.session = newSessionId();
  result_.device = meta.device;

  tool::OpenDevice dev(locator, common_);
  handle_ = dev.handle();
  configure(dev, meta);
  recording_.startTime = tool::utcNow();
  meta.recording = recording_;
  const Subjects subjects{args_.nats.prefix, meta.device};
  publisher_ = std::make_unique<FramePublisher>(connection_, args_.nats.jetstream, subjects, meta, args_.publisher);
  // Comes before streaming is switched on, so the meta document goes out ahead of the frames and
  // the publisher is ready for the first buffer.
  publisher_->start(common_.timeoutMs);
  note(common_, "publishing " + printable(locator) + " as " + subjects.frames() +
                    (args_.nats.jetstream ? " into stream " + streamName_ : " (core NATS)"));

  check(QL_SN_SetStreamingMode(handle_, 1), "cannot start streaming on " + printable(locator));
  const auto start = Clock::now();
  auto lastData = start;
  bool stopping = false, ended = false;
  // Declared before the stopper, whose thread writes to them: a jthread joins when destroyed and
  // locals go in reverse order, so both outlive the thread even when an exception leaves the loop.
  std::atomic<bool> stopDone{false};
  std::atomic<uint32_t> stopResult{QL_SN_OK};
  std::jthread stopper;
  Clock::time_point drainDeadline{};
  tool::CancelledWaits cancelled;
  Clock::time_point stopAt{};
  // Each pass looks for a reason to stop, then waits for an event. A stop request does not leave
  // the loop: buffers are still handled until the device reports the end of the stream or the
  // drain is given up.
  while (!ended) {
    const auto now = Clock::now();
    if (!stopping) {
      std::string why;
      if (Signals::count() > 0) why = "interrupted";
      else if (args_.frames != 0 && result_.framesTaken >= args_.frames) why = "frame limit reached";
      else if (args_.seconds > 0 && std::chrono::duration<double>(now - start).count() >= args_.seconds)
        why = "time limit reached";
      if (!why.empty()) {
        result_.stopped = why;
        stopping = true;
        stopAt = now;
        // On a thread of its own, so that this loop keeps handling buffers while the stop call
        // runs. stopResult is written before stopDone, so it is valid once stopDone is seen.
        stopper = std::jthread([&] {
          stopResult = QL_SN_SetStreamingMode(handle_, 0);
          stopDone = true;
        });
      } else if (now - lastData > std::chrono::milliseconds(std::max<uint32_t>(common_.timeoutMs, 5000))) {
        result_.failure = "no data from " + printable(locator) + " for " + std::to_string(common_.timeoutMs) + " ms";
        break;
      }
    } else if (stopDone) {
      // Set once, on the first pass that sees the stop call returned: with a timeout of 2000 ms
      // the remaining buffers have 2 s from then.
      if (drainDeadline == Clock::time_point{}) drainDeadline = now + std::chrono::milliseconds(common_.timeoutMs);
      // A failed stop, a second Ctrl-C or the deadline ends the drain without the end event.
      if (stopResult != QL_SN_OK || Signals::count() > 1 || now >= drainDeadline) break;
    }
    QL_SN_Event event{};
    // Waits 50 ms at a time, so the signals and limits above are looked at even when no events
    // come.
    const uint32_t rc = QL_SN_WaitForEvent(handle_, &event, 50);
    if (rc == QL_SN_ERROR_TIMEOUT) continue;
    if (cancelled.retry(rc)) continue;
    if (rc == QL_SN_ERROR_NOT_OPEN || rc == QL_SN_ERROR_CANCELED) {
      result_.failure = "connection to " + printable(locator) + " lost while streaming: " + tool::resultText(rc);
      break;
    }
    if (rc != QL_SN_OK) {
      ++result_.errorEvents[rc];
      publisher_->event(Json{{"type", "error"}, {"code", rc}, {"name", tool::resultText(rc, false)}});
      if (rc == QL_SN_ERROR_COMMUNICATION) {
        result_.failure = "connection to " + printable(locator) + " lost while streaming: " + tool::resultText(rc);
        break;
      }
      continue;
    }
    switch (event.type) {
      case QL_SN_EVENT_BUFFER_READY:
        lastData = Clock::now();
        // Buffers that come after the frame limit is reached are given straight back, unpublished
        // and uncounted. After Ctrl-C or the time limit they are still published, up to --frames
        // if that is given.
        if (!stopping || args_.frames == 0 || result_.framesTaken < args_.frames) take(static_cast<uint32_t>(event.parameter));
        else {
          QL_SN_DataBuffer *b = nullptr;
          if (QL_SN_AcquireBuffer(handle_, static_cast<uint32_t>(event.parameter), &b) == QL_SN_OK)
            QL_SN_ReleaseBuffer(handle_, static_cast<uint32_t>(event.parameter));
        }
        break;
      case QL_SN_EVENT_STREAMING_STOPPED:
        publisher_->event(Json{{"type", "stream-end"}, {"status", event.parameter}});
        if (!stopping) result_.stopped = "ended by the device";
        ended = true;
        break;
      default:
        publisher_->event(Json{{"type", "device-event"}, {"event", event.type}, {"parameter", event.parameter}});
        break;
    }
  }
  // The stop call uses the device's handle, so it must have returned before dev.close().
  if (stopper.joinable()) stopper.join();
  // Still unset when the loop ended without a stop request. With one, the elapsed time leaves out
  // the drain.
  if (stopAt == Clock::time_point{}) stopAt = Clock::now();
  result_.elapsed = std::chrono::duration<double>(stopAt - start).count();
  dev.close();
  // Every message still in the window is given its time to be stored; a
  // second Ctrl-C does not shorten this, a third ends qlsn.
  publisher_->finish(std::max<int64_t>(common_.timeoutMs, 5000));
  // Read after finish(), so that late acknowledgements are counted, and before the publisher is
  // gone.
  result_.tally = publisher_->tally();
  publisher_.reset();
  // Still empty after a break that set a failure; it has to be filled for runPublish() to print
  // the summary.
  if (result_.stopped.empty()) result_.stopped = "failed";
  const PublisherTally &t = result_.tally;
  // A run ended by Ctrl-C can be complete, but not with --frames unmet. Lost events do not count
  // here; they show in the summary.
  result_.complete = !result_.failure && t.framesLost == 0 && t.framesUnacknowledged == 0 &&
                     result_.deviceDataLost == 0 && result_.errorEvents.empty() &&
                     (args_.frames == 0 || result_.framesTaken >= args_.frames);
  return result_;
}

// Ranges include both ends: a gap of 50 frames from 100 reads 100..149. At most ten are listed,
// the rest only counted.
std::string gapText(const PublisherTally &t) {
  std::string text = std::to_string(t.gapCount) + (t.gapCount == 1 ? " gap: frames " : " gaps: frames ");
  for (size_t i = 0; i < t.gaps.size() && i < 10; ++i)
    text += (i ? ", " : "") + std::to_string(t.gaps[i].firstFrame) + ".." +
            std::to_string(t.gaps[i].firstFrame + t.gaps[i].frames - 1);
  if (t.gapCount > 10) text += ", ... (" + std::to_string(t.gapCount - 10) + " more)";
  return text;
}

void printSummary(const DeviceResult &r, const Subjects &subjects, bool json, const Connection &c) {
  const PublisherTally &t = r.tally;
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
           {"device_data_lost_buffers", r.deviceDataLost},
           {"reconnects", c.reconnects()},
           {"elapsed_s", r.elapsed},
           {"stopped", r.stopped},
           {"complete", r.complete},
           {"errors", errors}};
    std::fputs((j.dump(2) + "\n").c_str(), stderr);
    return;
  }
  std::string out = "qlsn: publish summary\n";
  const auto add = [&](const char *label, const std::string &text) {
    out += "  ";
    out += label;
    out.append(std::strlen(label) < 10 ? 10 - std::strlen(label) : 1, ' ');
    out += text + "\n";
  };
  char line[160];
  add("locator", printable(r.locator));
  add("subject", subjects.frames());
  add("frames", std::to_string(r.framesTaken) + " taken, " + std::to_string(t.framesStored) + " stored, " +
                    std::to_string(t.framesLost) + " lost" +
                    (t.framesUnacknowledged ? ", " + std::to_string(t.framesUnacknowledged) + " never acknowledged" : ""));
  std::snprintf(line, sizeof line, "%llu messages, %.3f MB; %llu sent again, %llu already stored",
                static_cast<unsigned long long>(t.messagesStored), static_cast<double>(t.bytesStored) / 1e6,
                static_cast<unsigned long long>(t.resent), static_cast<unsigned long long>(t.duplicates));
  add("messages", line);
  std::snprintf(line, sizeof line, "%.3f s, %.1f frames/s", r.elapsed,
                r.elapsed > 0 ? static_cast<double>(r.framesTaken) / r.elapsed : 0.0);
  add("elapsed", line);
  add("stopped", r.stopped);
  std::string losses;
  if (t.framesLost) losses += gapText(t);
  if (r.deviceDataLost) losses += (losses.empty() ? "" : "; ") + std::string("DataLost in ") + std::to_string(r.deviceDataLost) + " buffers";
  for (const auto &[code, n] : r.errorEvents)
    losses += (losses.empty() ? "" : "; ") + std::string("error event ") + tool::resultText(code) + " x" + std::to_string(n);
  if (t.eventsLost) losses += (losses.empty() ? "" : "; ") + std::to_string(t.eventsLost) + " events lost";
  add("losses", losses.empty() ? "none" : losses);
  // Counted on the shared connection, so the number is not this device's alone.
  if (c.reconnects()) add("reconnects", std::to_string(c.reconnects()));
  std::fputs(out.c_str(), stderr);
}

}  // namespace

int runPublish(const tool::CommonOptions &common, const PublishArgs &args) {
  ConnectOptions connect = args.nats.connect;
  if (connect.name.empty()) connect.name = "qlsn publish";
  // libnats' own buffer for publishes made while it reconnects is kept
  // within the window too.
  connect.reconnectBufferBytes = static_cast<int>(std::min<uint64_t>(args.publisher.windowBytes, 1u << 30));
  Connection connection(connect);
  const std::string streamName = args.nats.streamName();
  if (args.nats.jetstream) {
    JetStream js(connection);
    // The * stands for one subject token, here the device, so a single stream takes the frames and
    // events of every device under the prefix.
    StreamSpec frames{streamName, {args.nats.prefix + ".*.frames", args.nats.prefix + ".*.events"}};
    frames.replicas = args.replicas;
    frames.maxBytes = args.maxBytes;
    frames.maxAgeNs = args.maxAgeNs;
    frames.memory = args.memory;
    // The meta documents have a stream of their own, without maxBytes and maxAgeNs, so that the
    // limits which drop old frames do not drop their description; the number kept for each subject
    // is bounded instead.
    StreamSpec meta{metaStreamName(streamName), {args.nats.prefix + ".*.meta"}};
    meta.replicas = args.replicas;
    meta.memory = args.memory;
    meta.maxMsgsPerSubject = kMetaHistory;
    // A cluster that has just started, or is electing a leader, answers
    // its API with a timeout for a moment: asked again within --timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(common.timeoutMs);
    bool created = false;
    for (;;) {
      try {
        created = js.ensureStream(frames);
        js.ensureStream(meta);
        break;
      } catch (const StreamLayoutError &) {
        // Waiting does not change a stream's layout, so this fault is not tried again.
        throw;
      } catch (const Failure &) {
        if (Clock::now() >= deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    note(common, std::string(created ? "created" : "bound to") + " stream " + streamName + " and " + meta.name);
  }
  if (connection.maxPayload() > 0 && args.publisher.maxMessageBytes > connection.maxPayload())
    throw Failure("--message-bytes " + std::to_string(args.publisher.maxMessageBytes) +
                  " is more than the server takes in one message (" + std::to_string(connection.maxPayload()) + ")");

  // Sized before the threads start: each writes to its own slot alone, so no lock is needed and no
  // slot moves.
  std::vector<DeviceResult> results(args.locators.size());
  {
    // The jthreads join as this block ends, so results is read below only once the devices are
    // done.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < args.locators.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          DevicePublish p(common, args, connection, i, streamName);
          results[i] = p.run();
        } catch (const Failure &e) {
          results[i].locator = args.locators[i];
          results[i].failure = e.what();
          results[i].stopped.clear();
        }
      });
  }
  // A failure outranks an incomplete device whatever their order: incomplete, failed, complete
  // gives kExitFailure.
  int status = tool::kExitOk;
  for (const auto &r : results) {
    if (!r.stopped.empty() && !common.quiet) printSummary(r, Subjects{args.nats.prefix, r.device}, common.json, connection);
    if (r.failure) {
      std::fprintf(stderr, "qlsn: %s\n", r.failure->c_str());
      status = tool::kExitFailure;
    } else if (!r.complete && status == tool::kExitOk) {
      status = tool::kExitIncomplete;
    }
  }
  return status;
}

}  // namespace qlsn::nats
