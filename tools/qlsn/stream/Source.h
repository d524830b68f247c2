// Where a stream comes from. A source is chosen by the SOURCE argument of a
// streaming subcommand (sources/Sources.h); the stream core drives it
// through this interface:
//
//   model()        the channels and data sources there are to select from
//   configure()    sets the stream up as asked and describes it
//   start()        switches the stream on
//   next()         the next thing that happened, waiting at most a while
//   release()      gives a block back once every sink has written it
//   stop()         asks the stream to end (on a thread of its own, while
//                  next() goes on being called)
//   nextQueued()   after the end: what is still queued, without waiting
//   close()        ends the source for good, reporting a failing close
//
// Every call but stop() comes from the one thread that runs the stream core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/Properties.h"
#include "stream/Stream.h"

namespace qlsn::tool {

// The channels of a source and the number of data sources of each.
struct SourceModel {
  std::vector<uint32_t> sourceCounts;  // index: channel
};

// A data source to deliver in another data type (--type CH:SRC=TYPE).
struct DeliveryType {
  uint32_t channel = 0;
  uint32_t source = 0;
  int32_t type = 0;
  std::string sourceText;  // "CH:SRC" as given, for messages
};

// What the stream core asks of a source before it starts.
struct StreamSetup {
  std::vector<std::pair<uint32_t, uint32_t>> selection;  // (channel, source), sorted, each once
  uint32_t buffers = 16;                                  // library key 0xF001
  std::optional<uint32_t> framesPerBuffer;                // library key 0xF003; unset: the device's default
  bool interleaved = true;                                // library key 0xF002
  std::vector<DeliveryType> types;                        // library key 0xF000
  uint32_t mode = 1;                                      // QL_SN_SetStreamingMode
  std::string modeName = "continuous";
};

// One thing a source reports from next() or nextQueued().
struct SourceItem {
  enum class Kind {
    Idle,         // nothing within the wait (from nextQueued: nothing more queued)
    Block,        // `block`: frames, to be given back with release()
    DeviceEvent,  // `code`: event type, `parameter`; `endsStream` when it is the device's own end
    Error,        // `code`: an error event of the stream (a result code)
    End,          // the stream ended; `status`: the end status it reported, if any
    Lost,         // the connection is gone (`code`); `countsAsError`: also an error event
    CallFailed,   // `code`: a call to take a block failed
  };
  Kind kind = Kind::Idle;
  Block block;
  uint32_t code = 0;
  int32_t parameter = 0;
  bool endsStream = false;
  bool countsAsError = false;
  std::optional<int32_t> status;
  // End: why, in the source's words, where it is not the device that ended
  // the stream ("end of the stored frames"); no end status then.
  std::string endText;
  HostTime taken;  // when the source took it (events)
};

// Property access to the device behind a source while it streams, for a
// sink that offers it to its user (a live view). Values as text, as the get
// and set subcommands show and take them; each call returns the library's
// result code.
class SourceControl {
 public:
  virtual ~SourceControl() = default;
  virtual uint32_t get(uint32_t key, ValueType type, std::vector<std::string> &values) = 0;
  virtual uint32_t set(uint32_t key, const PropertyValue &value) = 0;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;

  // The locator the source was opened with, as the user gave it.
  virtual const std::string &locator() const = 0;

  // The channels and their data sources. Throws Failure.
  virtual SourceModel model() = 0;

  // Applies `setup` and describes the stream as it will arrive: elements in
  // frame order, frame size, versions, frame rate, frames per block. Throws
  // Failure. The core fills in the command line and the start time.
  virtual StreamDescription configure(const StreamSetup &setup) = 0;

  // Switches the stream on. Throws Failure.
  virtual void start() = 0;

  // Waits up to `waitMs` for the next item.
  virtual SourceItem next(uint32_t waitMs) = 0;

  // What is still queued after the end, without waiting; Idle when nothing is.
  virtual SourceItem nextQueued() = 0;

  // Gives a block of next()/nextQueued() back: 0, or the result code of a
  // failed call.
  virtual uint32_t release(const Block &block) = 0;

  // Asks the stream to end and returns once the source has accepted (0) or
  // refused (a result code); bounded in time. Called on a thread of its own.
  virtual uint32_t stop() = 0;

  // Ends the source; throws Failure when that fails.
  virtual void close() = 0;

  // The device behind the source, where there is one to control.
  virtual SourceControl *control() { return nullptr; }
};

}  // namespace qlsn::tool
