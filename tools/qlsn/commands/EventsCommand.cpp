// events: the device's events, one a line as they arrive.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "ExitStatus.h"
#include "QuelvorSN.h"
#include "base/Args.h"
#include "base/OutputFile.h"
#include "base/Signals.h"
#include "base/Text.h"
#include "commands/Commands.h"
#include "commands/JsonOutput.h"
#include "device/OpenDevice.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

// Measured on the steady clock, which does not jump when the system time is set, so the --seconds
// limit and the time stamps cannot run backwards.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class EventsCommand final : public Command {
 public:
  void define(CommandOptions &o) override {
    o.positional("LOCATOR", locator_, kLocatorHelp);
    o.option("-t,--seconds", secondsText_, "stop after S seconds (default: until Ctrl-C)", "S");
  }
  void validate(const CommonOptions &) override {
    if (!secondsText_.empty()) seconds_ = secondsArg("--seconds", secondsText_);
  }
  int run(const CommonOptions &common) override;

 private:
  std::string locator_, secondsText_;
  double seconds_ = 0;  // 0: until Ctrl-C
};

int EventsCommand::run(const CommonOptions &common) {
  OpenDevice dev(locator_, common);
  OutputFile &out = standardOutput();
  const auto start = std::chrono::steady_clock::now();
  CancelledWaits cancelled;
  // One line an event, written at once, so that a reader sees it as it comes.
  const auto emit = [&](const std::string &line, const Json &j) {
    printLine(common.json ? jsonLine(j) : line);
    out.flush();
  };
  for (;;) {
    // Looked at before every wait, so a Ctrl-C is noticed after a slice of 100 ms or less even
    // when the device sends nothing.
    if (Signals::count() > 0) break;
    uint32_t waitMs = 100;
    if (seconds_ > 0) {
      const double left = seconds_ - secondsSince(start);
      if (left <= 0) break;
      // The last slice is cut to the time left: with 0.0304 s to go, 30.4 is rounded up to 31 ms.
      // Rounding up also keeps the wait at 1 ms or more, so the loop does not spin on waits of
      // zero.
      waitMs = static_cast<uint32_t>(std::min(100.0, std::ceil(left * 1000.0)));
    }
    QL_SN_Event event{};
    const uint32_t rc = QL_SN_WaitForEvent(dev.handle(), &event, waitMs);
    // Nothing arrived in this slice: back to the top, where the signal count and the deadline are
    // looked at again.
    if (cancelled.retry(rc) || rc == QL_SN_ERROR_TIMEOUT) continue;
    const double t = secondsSince(start);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%9.3f  ", t);
    // These two codes describe the link and not an event, so they go to check without a line of
    // their own.
    if (rc == QL_SN_ERROR_CANCELED || rc == QL_SN_ERROR_NOT_OPEN)
      check(rc, "connection to " + printable(locator_) + " lost");
    if (rc != QL_SN_OK) {
      // An error event of the device's queue.
      emit(stamp + std::string("error  ") + resultText(rc), Json{{"time", t}, {"error", resultText(rc)}, {"code", rc}});
      // Unlike the two codes above, a communication error is first shown as an event line and then
      // treated as the lost link; other error codes leave the loop running.
      if (rc == QL_SN_ERROR_COMMUNICATION) check(rc, "connection to " + printable(locator_) + " lost");
      continue;
    }
    char text[128];
    // The raw type and parameter are in the JSON for every event, so a reader can still tell apart
    // those the switch names only "device event".
    Json j{{"time", t}, {"type", event.type}, {"parameter", event.parameter}};
    switch (event.type) {
      case QL_SN_EVENT_BUFFER_READY:
        std::snprintf(text, sizeof text, "buffer ready  %d", event.parameter);
        j["event"] = "buffer ready";
        break;
      case QL_SN_EVENT_STREAMING_STOPPED:
        std::snprintf(text, sizeof text, "streaming stopped  status 0x%04X", static_cast<unsigned>(event.parameter));
        j["event"] = "streaming stopped";
        break;
      default:
        std::snprintf(text, sizeof text, "device event 0x%04X  parameter %d", static_cast<unsigned>(event.type),
                      event.parameter);
        j["event"] = "device event";
        break;
    }
    emit(stamp + std::string(text), j);
  }
  dev.close();
  return kExitOk;
}

}  // namespace

std::unique_ptr<Command> makeEventsCommand() { return std::make_unique<EventsCommand>(); }

}  // namespace qlsn::tool
