/*
 * Turns a stream's tallies into words, JSON and an exit status. finishStream takes the outcome the
 * core returns, prints one of the two summaries and then either throws the failure or picks the
 * status. Both summaries take the stop reason from stoppedText and the rate from rateOf, so they
 * cannot disagree. The JSON's "complete" and the exit status likewise both rest on incomplete().
 * The functions only read the report, and the core also calls stoppedText while the stream is
 * still being switched off.
 */
#include "stream/Summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ExitStatus.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

using Json = nlohmann::ordered_json;

// Keeps the low 16 bits only, so a negative status stays four digits wide: -1 gives 0xFFFF.
std::string statusText(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status) & 0xFFFFu);
  return text;
}

// What to do about an error event while streaming, where the fix is known.
std::string eventHint(uint32_t rc) {
  if (rc == QL_SN_ERROR_BUFFER_OVERFLOW) return " (more --buffers or --frames-per-buffer, or a faster output)";
  return "";
}

// Gives 0 when no time has elapsed, so that neither summary has to print an infinity or NaN.
double rateOf(const StreamReport &r) {
  return r.elapsedSeconds > 0 ? static_cast<double>(r.tally.framesWritten) / r.elapsedSeconds : 0.0;
}

}  // namespace

// The late tallies are left out on purpose: a loss past the frame limit does not make the stream
// incomplete. A failed buffer call counts whenever it happened, since it has no late counterpart.
bool incomplete(const StreamReport &report) {
  const Tally &t = report.tally;
  if (t.gapCount || t.dataLost || t.packedInvalid || !t.errorEvents.empty() || !t.callFailures.empty() ||
      t.endMissing)
    return true;
  // The status means something only once an end was reported; until then it is just the initial 0.
  if (t.endReported && t.endStatus != 0) return true;
  // With a limit of 1000, 999 frames written is incomplete; without a limit no frame count is too
  // short.
  return report.frameLimit != 0 && t.framesWritten < report.frameLimit;
}

// Builds the reason first, then how the end was seen, then any shortfall: an interrupt after 400
// of 1000 frames gives "interrupted; 400 of 1000 frames", followed by no end text if neither end
// flag is set yet.
std::string stoppedText(const StreamReport &report) {
  const Tally &t = report.tally;
  std::string stopped;
  switch (report.reason) {
    case StopReason::FrameLimit: stopped = "frame limit reached"; break;
    case StopReason::TimeLimit: stopped = "time limit reached"; break;
    case StopReason::Interrupted: stopped = "interrupted"; break;
    case StopReason::DeviceEnded: stopped = t.endText.empty() ? "ended by the device" : t.endText; break;
    case StopReason::OutputClosed: stopped = "output closed"; break;
    case StopReason::Failed: stopped = "failed"; break;
    case StopReason::None: stopped = "not started"; break;
  }
  if (t.endReported)
    stopped += "; stream end reported, status " + statusText(t.endStatus);
  else if (t.endMissing)
    stopped += "; no end of stream reported within " + std::to_string(report.timeoutMs) + " ms";
  if (report.frameLimit != 0 && t.framesWritten < report.frameLimit)
    stopped += "; " + std::to_string(t.framesWritten) + " of " + std::to_string(report.frameLimit) + " frames";
  return stopped;
}

std::string summaryText(const StreamReport &report) {
  const Tally &t = report.tally;
  const double rate = rateOf(report);
  std::string out = "qlsn: stream summary\n";
  char line[256];
  const auto add = [&](const char *label, const std::string &text) {
    out += "  ";
    out += label;
    // Pads labels to ten columns: "locator" gets three spaces, and a label of ten or more
    // characters still gets one.
    out.append(label[0] && std::strlen(label) < 10 ? 10 - std::strlen(label) : 1, ' ');
    out += text + "\n";
  };
  add("locator", printable(report.locator));
  add("output", report.output.output + " (" + report.output.format + ", " + plural(report.columns, "column") +
                    ", " + std::to_string(report.frameSize) + " bytes a frame)");
  std::string frames = std::to_string(t.framesWritten) + " written";
  // The counts are unsigned, so the comparison must come before the subtraction.
  if (t.framesReceived > t.framesWritten)
    frames += ", " + std::to_string(t.framesReceived - t.framesWritten) + " more received after the limit";
  add("frames", frames);
  std::string buffers = std::to_string(t.buffers);
  if (t.segmentEnds) buffers += " (" + plural(t.segmentEnds, "segment end") + ")";
  add("buffers", buffers);
  std::snprintf(line, sizeof line, "%.3f s", report.elapsedSeconds);
  add("elapsed", line);
  // MB here is a million bytes: 1000 frames/s of 4000 bytes is 4.000 MB/s.
  std::snprintf(line, sizeof line, "%.1f frames/s, %.3f MB/s", rate, rate * report.frameSize / 1e6);
  add("rate", line);
  add("stopped", stoppedText(report));

  std::string losses;
  const auto note = [&](const std::string &s) { losses += (losses.empty() ? "" : "; ") + s; };
  if (t.dataLost) note("DataLost in " + plural(t.dataLost, "buffer"));
  if (t.packedInvalid) note("PackedInvalid in " + plural(t.packedInvalid, "buffer"));
  for (const auto &[code, n] : t.errorEvents)
    note("error event " + resultText(code) + " x" + std::to_string(n) + eventHint(code));
  for (const auto &[code, n] : t.callFailures) note("buffer call failed " + resultText(code) + " x" + std::to_string(n));
  add("losses", losses.empty() ? "none" : losses);
  if (t.gapCount) {
    // Where the gaps are: the index in the output of the first frame after each.
    std::string gaps = plural(t.gapCount, "gap") + ", frames missing before frame";
    gaps += t.gapCount == 1 ? " " : "s ";
    // Bounded by the list as well as by kGapsShown, as the list may hold fewer entries.
    for (size_t i = 0; i < t.gaps.size() && i < kGapsShown; ++i) gaps += (i ? ", " : "") + std::to_string(t.gaps[i]);
    // Counts from gapCount, not from the list, which stops growing at kGapsKept: 13 gaps show ten
    // indices and "(3 more)".
    if (t.gapCount > kGapsShown) gaps += ", ... (" + std::to_string(t.gapCount - kGapsShown) + " more)";
    add("gaps", gaps);
  }
  std::string late;
  const auto lateNote = [&](const std::string &s) { late += (late.empty() ? "" : "; ") + s; };
  if (t.lateDataLost) lateNote("DataLost in " + plural(t.lateDataLost, "buffer"));
  if (t.latePackedInvalid) lateNote("PackedInvalid in " + plural(t.latePackedInvalid, "buffer"));
  for (const auto &[code, n] : t.lateErrorEvents) lateNote("error event " + resultText(code) + " x" + std::to_string(n));
  if (!late.empty()) add("unwritten", late + " (past the frame limit, no frame of the file affected)");
  if (!t.deviceEvents.empty()) {
    std::string events;
    for (const auto &[type, n] : t.deviceEvents) {
      std::snprintf(line, sizeof line, "%s0x%04X x%llu", events.empty() ? "" : ", ", static_cast<unsigned>(type),
                    static_cast<unsigned long long>(n));
      events += line;
    }
    add("events", events);
  }
  return out;
}

std::string summaryJson(const StreamReport &report) {
  const Tally &t = report.tally;
  // Starts from an explicit array so that an empty map is written as [] and not as null.
  const auto codes = [](const std::map<uint32_t, uint64_t> &m) {
    Json list = Json::array();
    for (const auto &[code, n] : m) list.push_back(Json{{"code", code}, {"name", resultText(code)}, {"count", n}});
    return list;
  };
  Json deviceEvents = Json::array();
  for (const auto &[type, n] : t.deviceEvents) deviceEvents.push_back(Json{{"type", type}, {"count", n}});
  // The ordered JSON type keeps the keys in the order given here. Taking the minimum keeps
  // frames_after_limit from wrapping below zero, and a null end_status tells "no end reported"
  // from a reported status 0.
  Json j{
      {"locator", report.locator},
      {"output", report.output.output},
      {"format", report.output.format},
      {"columns", report.columns},
      {"frame_size", report.frameSize},
      {"frames_written", t.framesWritten},
      {"frames_after_limit", t.framesReceived - std::min(t.framesReceived, t.framesWritten)},
      {"buffers", t.buffers},
      {"segment_ends", t.segmentEnds},
      {"elapsed_s", report.elapsedSeconds},
      {"frames_per_s", rateOf(report)},
      {"stopped", stoppedText(report)},
      {"end_status", t.endReported ? Json(t.endStatus) : Json(nullptr)},
      {"complete", !incomplete(report)},
      {"gaps", t.gapCount},
      {"gaps_before_frames", t.gaps},
      {"data_lost_buffers", t.dataLost},
      {"packed_invalid_buffers", t.packedInvalid},
      {"error_events", codes(t.errorEvents)},
      {"buffer_call_failures", codes(t.callFailures)},
      {"unwritten",
       Json{{"data_lost_buffers", t.lateDataLost},
            {"packed_invalid_buffers", t.latePackedInvalid},
            {"error_events", codes(t.lateErrorEvents)}}},
      {"device_events", deviceEvents},
  };
  // Text that is not valid UTF-8, as a locator or path may be, would make a default dump throw;
  // here the bad bytes are replaced instead.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

int finishStream(const StreamOutcome &outcome, const CommonOptions &common) {
  // A closed pipe is the reader's way to say "enough": no summary, no error.
  if (outcome.outputGone && !outcome.failure) return kExitOk;
  // The summary comes before the throw below, so a failed stream still shows what it had counted.
  if (!common.quiet) {
    const std::string text = common.json ? summaryJson(outcome.report) : summaryText(outcome.report);
    std::fputs(text.c_str(), stderr);
  }
  // A failure outranks an incomplete stream: the caller gets the exception and no status.
  if (outcome.failure) throw Failure(*outcome.failure);
  return incomplete(outcome.report) ? kExitIncomplete : kExitOk;
}

}  // namespace qlsn::tool
