// qlsn stream nats://HOST:PORT/PREFIX.DEVICE: records a published device
// with the outputs of qlsn stream. Every message is checked before any of
// its frames is written; a gap in the frame indexes, or a message flagged
// with lost frames, is a gap of the output as a device's DataLost buffer is.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "Common.h"
#include "Writers.h"
#include "nats/NatsReader.h"

namespace qlsn::nats {

using tool::Failure;
using tool::Signals;
using tool::UsageError;

namespace {

using Clock = std::chrono::steady_clock;
// Caps the list of gap positions kept for the summary; the gap counter itself goes on past it.
constexpr size_t kGapsKept = 1000;

// The elements of `all` that --source selects (all when none is given), in
// frame order, with their offsets in a frame of the selection alone.
tool::Recording select(const tool::Recording &all, const std::vector<std::string> &sources, std::vector<uint32_t> &from) {
  tool::Recording r = all;
  from.clear();
  if (sources.empty()) {
    for (const auto &e : all.elements) from.push_back(e.offset);
    return r;
  }
  std::set<std::pair<uint32_t, uint32_t>> wanted;
  for (const auto &text : sources) wanted.insert(tool::parseSourcePair(text, "--source"));
  r.elements.clear();
  uint32_t offset = 0;
  for (const auto &e : all.elements) {
    // Each match is ticked off, so a pair still in wanted after the loop names an element the
    // device does not have. Choosing the first and third of sizes 2, 8 and 4 gives from {0, 10},
    // new offsets 0 and 2, and a frame of 6 bytes.
    if (!wanted.erase({e.info.channel, e.info.source})) continue;
    tool::Element x = e;
    from.push_back(e.offset);
    x.offset = offset;
    offset += x.size;
    r.elements.push_back(x);
  }
  if (!wanted.empty()) {
    const auto [ch, src] = *wanted.begin();
    throw Failure("--source " + std::to_string(ch) + ":" + std::to_string(src) + ": the published device has no such element");
  }
  r.frameSize = offset;
  return r;
}

}  // namespace

// Checks the options, reads the meta document, opens the output, then loops: take a chunk, cut it
// to the frame limit and the selection, write it, acknowledge it. After a failure in the loop the
// sink is still closed and the summary printed; the failure is thrown last.
int runNatsStream(const tool::CommonOptions &common, const tool::StreamArgs &args, NatsSourceArgs nargs) {
  std::string prefix, device;
  parseNatsSource(args.locator, nargs, prefix, device);
  checkNatsArgs(nargs.nats);
  if (!args.types.empty()) throw UsageError("--type: a published device comes in the types it was published with");
  if (args.mode != 1) throw UsageError("--mode: a published device was published in its own mode");
  // done() acknowledges a whole message, while a frame limit may cut one short: its unwritten
  // frames would count as read.
  if (!nargs.durable.empty() && args.frames != 0)
    throw UsageError("--frames with --durable: a durable consumer stops at whole messages; use --seconds or Ctrl-C");
  if (!nargs.durable.empty() && !isToken(nargs.durable))
    throw UsageError("--durable '" + tool::printable(nargs.durable) + "': expected letters, digits, '-' and '_'");
  if (!nargs.nats.jetstream) nargs.follow = true;
  if (nargs.from.kind == From::Now) nargs.follow = true;
  const bool toStdout = args.output.empty() || args.output == "-";
  if (args.format == tool::Format::Raw && toStdout && ::isatty(STDOUT_FILENO) == 1)
    throw UsageError("raw frames are not written to a terminal; give --output FILE");

  ConnectOptions connect = nargs.nats.connect;
  if (connect.name.empty()) connect.name = "qlsn stream";
  // Declared before the reader, which holds a reference to it and is destroyed first.
  Connection connection(connect);
  tool::Signals::Stoppable stoppable;
  NatsReader reader(connection, nargs, Subjects{prefix, device}, common);

  std::vector<uint32_t> sourceOffsets;
  tool::Recording recording = select(reader.meta().recording, args.sources, sourceOffsets);
  // Kept whole beside the selection: its frame size is the stride through the incoming data.
  const tool::Recording published = reader.meta().recording;
  const bool repack = !args.sources.empty();
  recording.locator = args.locator;
  recording.commandLine = common.commandLine;

  // The output is created once the meta document is read.
  std::unique_ptr<tool::OutputFile> file;
  // Points at file or at standard output. As file is declared ahead of the sink, it is still there
  // when the sink is destroyed.
  tool::OutputFile *out = nullptr;
  std::unique_ptr<tool::FrameSink> sink;
  std::string outputName;
  if (args.format == tool::Format::Hdf5) {
    outputName = args.output;
    sink = tool::makeHdf5Sink(args.output, recording, args.compress);
  } else {
    if (toStdout) {
      out = &tool::standardOutput();
    } else {
      file = std::make_unique<tool::OutputFile>(args.output);
      out = file.get();
    }
    outputName = out->name();
    if (args.format == tool::Format::Csv)
      sink = tool::makeCsvSink(*out, recording, args.index, args.header, tool::csvWorkers());
    else
      sink = tool::makeRawSink(*out, recording, tool::csvWorkers() > 0);
  }
  if (!args.bufferTable.empty())
    sink = tool::withBufferTable(std::move(sink), std::make_unique<tool::OutputFile>(args.bufferTable));
  sink->begin();

  // sessions starts at 1 for the session whose meta document was read; chunks flagged newSession
  // add to it.
  uint64_t written = 0, buffers = 0, gaps = 0, dataLost = 0, missing = 0, sessions = 1;
  std::vector<uint64_t> gapFrames;
  std::string stopped;
  std::optional<std::string> failure;
  bool discard = false;
  const auto start = Clock::now();
  auto lastFlush = start;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t *> planes{nullptr};
  // The reader asks this while it waits, so it also serves as the flush timer: frames already
  // written are flushed, at least 200 ms apart, even while no message comes. It leaves its reason
  // in stopped.
  const auto stop = [&] {
    if (Signals::count() > 0) {
      stopped = "interrupted";
      return true;
    }
    if (args.seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= args.seconds) {
      stopped = "time limit reached";
      return true;
    }
    if (Clock::now() - lastFlush >= std::chrono::milliseconds(200)) {
      lastFlush = Clock::now();
      sink->flush();
    }
    return false;
  };
  try {
    Chunk chunk;
    while (!discard) {
      // Tested before the next message is taken, so none is fetched past the limit and the
      // subtraction from args.frames below cannot wrap.
      if (args.frames != 0 && written >= args.frames) {
        stopped = "frame limit reached";
        break;
      }
      if (!reader.next(chunk, stop)) {
        // A reason set by the stop function wins over the reader's own text.
        if (stopped.empty()) stopped = reader.endText();
        break;
      }
      if (chunk.newSession) ++sessions;
      const FrameHeaders &h = chunk.headers;
      uint64_t frames = h.frames;
      // With --frames 1000 and 960 written, a message of 64 frames is cut to 40.
      if (args.frames != 0) frames = std::min<uint64_t>(frames, args.frames - written);
      const uint8_t *data = chunk.data();
      if (repack) {
        scratch.resize(frames * recording.frameSize);
        uint8_t *p = scratch.data();
        // Steps through the message by the published frame size and packs the chosen elements one
        // after another, which fills scratch exactly.
        for (uint64_t f = 0; f < frames; ++f)
          for (size_t i = 0; i < recording.elements.size(); ++i) {
            std::memcpy(p, data + f * published.frameSize + sourceOffsets[i], recording.elements[i].size);
            p += recording.elements[i].size;
          }
        data = scratch.data();
      }
      planes[0] = const_cast<uint8_t *>(data);
      QL_SN_DataBuffer b{};
      b.numElements = static_cast<uint32_t>(recording.elements.size());
      b.numFrames = static_cast<uint32_t>(frames);
      b.flags = h.flags | QL_SN_BUFFER_INTERLEAVED | (chunk.gapBefore ? QL_SN_BUFFER_DATA_LOST : 0);
      b.data = planes.data();
      if (chunk.gapBefore) {
        ++gaps;
        ++dataLost;
        missing += chunk.missingBefore;
        // Positions count frames of the output: a gap noted at 960 lies between output frames 959
        // and 960, whatever the publisher's index is.
        if (gapFrames.size() < kGapsKept) gapFrames.push_back(written);
        tool::note(common, "frames missing before frame " + std::to_string(written) +
                               (chunk.missingBefore ? " (" + std::to_string(chunk.missingBefore) + " frames)" : ""));
      }
      tool::BufferRow row{written, static_cast<uint32_t>(frames), b.flags, static_cast<uint8_t>(chunk.gapBefore)};
      try {
        sink->write(b, row);
      } catch (const tool::OutputClosed &) {
        // The chunk is left without done(), so a durable consumer does not acknowledge frames that
        // were not written.
        discard = true;
        break;
      }
      written += frames;
      ++buffers;
      // Has to follow the write: acknowledged first, the frames would be lost to a durable
      // consumer if the write failed.
      reader.done(chunk);
    }
  } catch (const BadMessage &e) {
    failure = std::string("bad message: ") + e.what();
    stopped = "failed";
  } catch (const tool::OutputClosed &) {
    // The stop function flushes the sink from within reader.next(), so a closed output can show up
    // here as well as at the write.
    discard = true;
  } catch (const Failure &e) {
    failure = e.what();
    stopped = "failed";
  }
  // Taken before the close, so that the time spent finishing the output does not lower the rate.
  const auto stopTime = Clock::now();
  try {
    // Closed after a failure as well, so the sink gets its ending with the counts up to there.
    sink->close(tool::Ending{stopped, tool::utcNow(), written, gaps});
  } catch (const tool::OutputClosed &) {
    discard = true;
  } catch (const Failure &e) {
    // The first failure is the one reported; a fault on closing does not replace it.
    if (!failure) failure = e.what();
  }
  // Whoever read the output has gone, as with a pipe into head: a normal end, without a summary.
  if (discard && !failure) return tool::kExitOk;

  // A time limit or Ctrl-C does not by itself make a run incomplete; 600 frames of --frames 1000
  // do, and so does a gap.
  const bool complete = gaps == 0 && !failure && (args.frames == 0 || written >= args.frames);
  const double elapsed = std::chrono::duration<double>(stopTime - start).count();
  const double rate = elapsed > 0 ? static_cast<double>(written) / elapsed : 0.0;
  const char *formatName = args.format == tool::Format::Csv ? "csv" : args.format == tool::Format::Raw ? "raw" : "hdf5";
  if (!common.quiet) {
    if (common.json) {
      Json j{{"locator", args.locator},
             {"output", outputName},
             {"format", formatName},
             {"columns", recording.elements.size()},
             {"frame_size", recording.frameSize},
             {"frames_written", written},
             {"buffers", buffers},
             {"elapsed_s", elapsed},
             {"frames_per_s", rate},
             {"stopped", stopped},
             {"complete", complete},
             {"gaps", gaps},
             {"gaps_before_frames", gapFrames},
             {"frames_missing", missing},
             {"data_lost_buffers", dataLost},
             {"duplicates", reader.duplicates()},
             {"sessions", sessions},
             {"session", reader.meta().session}};
      // The replace handler swaps invalid UTF-8 for a substitute character, where the default
      // would throw. Standard error leaves standard output to the frames.
      std::fputs((j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n").c_str(), stderr);
    } else {
      std::string text = "qlsn: stream summary\n";
      const auto add = [&](const char *label, const std::string &value) {
        text += "  ";
        text += label;
        // Pads labels to ten columns: locator gets three spaces.
        text.append(std::strlen(label) < 10 ? 10 - std::strlen(label) : 1, ' ');
        text += value + "\n";
      };
      char line[160];
      add("locator", tool::printable(args.locator));
      add("output", outputName + " (" + formatName + ", " + std::to_string(recording.elements.size()) + " column" +
                        (recording.elements.size() == 1 ? "" : "s") + ", " + std::to_string(recording.frameSize) +
                        " bytes a frame)");
      add("frames", std::to_string(written) + " written");
      add("buffers", std::to_string(buffers) + " messages");
      std::snprintf(line, sizeof line, "%.3f s", elapsed);
      add("elapsed", line);
      std::snprintf(line, sizeof line, "%.1f frames/s, %.3f MB/s", rate, rate * recording.frameSize / 1e6);
      add("rate", line);
      add("stopped", stopped);
      std::string losses;
      if (dataLost) losses = "DataLost in " + std::to_string(dataLost) + " buffer" + (dataLost == 1 ? "" : "s");
      if (missing) losses += (losses.empty() ? "" : "; ") + std::to_string(missing) + " frames missing";
      add("losses", losses.empty() ? "none" : losses);
      if (gaps) {
        std::string g = std::to_string(gaps) + (gaps == 1 ? " gap, frames missing before frame " : " gaps, frames missing before frames ");
        // Ten positions at most are listed; 13 gaps end in "(3 more)".
        for (size_t i = 0; i < gapFrames.size() && i < 10; ++i) g += (i ? ", " : "") + std::to_string(gapFrames[i]);
        if (gaps > 10) g += ", ... (" + std::to_string(gaps - 10) + " more)";
        add("gaps", g);
      }
      if (reader.duplicates()) add("repeats", std::to_string(reader.duplicates()) + " frames stored twice, written once");
      std::fputs(text.c_str(), stderr);
    }
  }
  // Thrown only now, so that the summary of what was written comes first.
  if (failure) throw Failure(*failure);
  return complete ? tool::kExitOk : tool::kExitIncomplete;
}

}  // namespace qlsn::nats
