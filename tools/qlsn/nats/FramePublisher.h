// Publishes one device's frames, events and meta document. The device side
// hands over frames with offer(), which copies them and never waits for the
// broker: a thread of the publisher sends them (asynchronously with
// JetStream), and everything between offer() and the broker's
// acknowledgement is bounded by a window of bytes. Frames that do not fit
// the window are dropped; the next message that goes out carries the count
// of frames lost before it and the data-lost flag, a gap record on the
// events subject names the frames, and the tally counts them.
//
// A message whose acknowledgement does not come in time, or that the
// broker refuses while it changes leaders, is sent again with the same
// Nats-Msg-Id, so a stream stores it once. While the connection is down
// nothing is sent; the client reconnects by itself and the publisher goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nats/NatsClient.h"
#include "nats/NatsFormat.h"

namespace qlsn::nats {

struct PublisherOptions {
  uint64_t windowBytes = 64 << 20;     // queued and unacknowledged bytes at most
  uint32_t maxMessageBytes = 1 << 20;  // frames of several buffers go together up to this
  int64_t ackWaitMs = 2000;            // an acknowledgement not in by then: sent again
};

// One run of frames the publisher dropped.
struct Gap {
  uint64_t firstFrame = 0;
  uint64_t frames = 0;
};

struct PublisherTally {
  uint64_t framesOffered = 0;   // frames the device handed over
  uint64_t framesStored = 0;    // acknowledged (core NATS: handed to the connection)
  uint64_t framesLost = 0;      // dropped: the window was full, or the broker refused them for good
  uint64_t messagesStored = 0;
  uint64_t bytesStored = 0;     // body bytes of stored frames messages
  uint64_t duplicates = 0;      // acknowledgements saying the stream had the message already
  uint64_t resent = 0;          // messages sent again
  uint64_t eventsStored = 0;
  uint64_t eventsLost = 0;
  uint64_t framesUnacknowledged = 0;  // at the end: sent, never acknowledged
  uint64_t maxOutstanding = 0;        // the most bytes that were in the window
  uint64_t gapCount = 0;
  std::vector<Gap> gaps;  // the first kGapsKept
  std::map<std::string, uint64_t> errors;  // refusals and failures, by text
};

class FramePublisher {
 public:
  static constexpr size_t kGapsKept = 1000;

  // Without `jetstream`: core NATS, no acknowledgements, the meta document
  // served on request.
  FramePublisher(Connection &connection, bool jetstream, Subjects subjects, Meta meta, PublisherOptions options);
  ~FramePublisher();
  FramePublisher(const FramePublisher &) = delete;
  FramePublisher &operator=(const FramePublisher &) = delete;

  // Stores the meta document (JetStream: waits for its acknowledgement,
  // at most `timeoutMs`; throws Failure) and starts the sending thread.
  void start(int64_t timeoutMs);

  // `frames` interleaved frames of the meta's frame size at `data`, copied;
  // `flags` the buffer's flags; `hostTimeNs` when the buffer was taken.
  // Never waits for the broker.
  void offer(const uint8_t *data, uint32_t frames, uint32_t flags, int64_t hostTimeNs);
  // A device event, error event or other record for the events subject.
  void event(Json record);

  // Sends what is queued and waits for every acknowledgement, at most
  // `timeoutMs`; stops the thread. Returns true when nothing is left.
  bool finish(int64_t timeoutMs);

  PublisherTally tally() const;
  uint64_t outstandingBytes() const;

 private:
  struct Item {
    std::string subject;
    std::vector<uint8_t> body;
    bool frames = false;
    uint64_t first = 0;  // frames: the first frame's index
    uint32_t count = 0;
    uint32_t flags = 0;
    uint64_t lost = 0;
    int64_t timeNs = 0;
  };

  void run();
  void send(Item &item);
  std::vector<uint8_t> takeSpare();
  void giveSpare(std::vector<uint8_t> &&v);
  void onAck(natsMsg *msg, jsPubAck *ack, jsPubAckErr *err);
  void release(natsMsg *msg, bool stored, bool duplicate);
  void noteDrop(uint32_t frames, const char *why);
  void queueGapRecord();
  static void metaRequestCb(natsConnection *, natsSubscription *, natsMsg *msg, void *closure);

  Connection &connection_;
  std::unique_ptr<JetStream> js_;  // its acknowledgements come to onAck
  Subjects subjects_;
  Meta meta_;
  std::string metaText_;
  PublisherOptions options_;
  natsSubscription *metaSub_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the thread: work, or stop
  std::condition_variable settled_;  // finish(): an acknowledgement came
  std::deque<Item> queue_;
  std::deque<natsMsg *> resend_;     // handed back by libnats, owned here
  static constexpr size_t kSpares = 32;
  std::vector<std::vector<uint8_t>> spare_;  // bodies whose memory is used again
  uint64_t sparedBytes_ = 0;
  uint64_t outstanding_ = 0;         // bytes queued, in flight or to resend
  uint64_t inFlight_ = 0;            // messages handed to libnats, not yet acknowledged
  uint64_t nextFrame_ = 0;
  uint64_t eventSeq_ = 0;
  Gap pendingGap_{};                 // frames dropped since the last accepted offer
  std::string pendingGapWhy_;
  PublisherTally tally_;
  bool stopping_ = false;
  bool idle_ = false;       // the thread waits for work
  bool finishing_ = false;  // finish() waits for the acknowledgements
  bool backoff_ = false;             // a refusal came: wait a moment before sending again
  std::thread thread_;
};

}  // namespace qlsn::nats
