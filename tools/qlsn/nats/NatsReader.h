// Reads a published device: its meta document, then its frames messages in
// frame order, each checked against the format before anything of it is
// used. Messages stored out of order (a publish sent again after a failover
// is stored after later ones) are held back until the frames before them
// come; frames that never come are reported as a gap before the next ones,
// as are frames the publisher says it dropped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/CommonOptions.h"
#include "nats/NatsClient.h"
#include "nats/NatsArgs.h"
#include "nats/NatsFormat.h"

namespace qlsn::nats {

struct Chunk {
  Msg msg;
  FrameHeaders headers;
  uint64_t streamSequence = 0;  // 0 for core NATS
  bool gapBefore = false;       // frames are missing before this one
  uint64_t missingBefore = 0;   // how many, when known from the frame indexes
  bool newSession = false;      // the first chunk of another session of the same layout
  const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg.get())); }
};

class NatsReader {
 public:
  NatsReader(Connection &connection, const NatsSourceArgs &args, Subjects subjects, const tool::CommonOptions &common);
  ~NatsReader();
  NatsReader(const NatsReader &) = delete;
  NatsReader &operator=(const NatsReader &) = delete;

  // The description of the frames that come (of the first session read).
  const Meta &meta() const { return meta_; }

  // The next chunk in frame order. Returns false at the end of what is
  // stored (without --follow) or when `stop()` says so while waiting.
  // Throws BadMessage (with the subject and sequence in its text) for a
  // message that does not follow the format, Failure for other faults.
  bool next(Chunk &out, const std::function<bool()> &stop);
  // The chunk's frames are written: a durable consumer acknowledges it.
  void done(Chunk &chunk);

  uint64_t skipped() const { return skipped_; }        // messages of other sessions, not read
  uint64_t duplicates() const { return duplicates_; }  // frames that came twice, written once
  std::string endText() const { return endText_; }     // why next() returned false

 private:
  bool receive(Msg &msg, int64_t waitMs);
  std::optional<Meta> findMeta(const std::string &session);
  Meta loadLatestMeta(int64_t &storedNs);
  bool takeHeld(Chunk &out, bool force);

  Connection &connection_;
  const NatsSourceArgs &args_;
  Subjects subjects_;
  const tool::CommonOptions &common_;
  std::string stream_;
  std::unique_ptr<JetStream> js_;
  natsSubscription *sub_ = nullptr;
  bool pull_ = false;
  Meta meta_;
  std::string session_;
  std::map<std::string, Meta> metas_;
  std::optional<uint64_t> expected_;  // the next frame index in order
  std::map<uint64_t, Chunk> held_;    // by first frame
  std::optional<Chunk> pendingNew_;   // the first chunk of the next session, after what is held
  uint64_t heldBytes_ = 0;
  int64_t heldSinceMs_ = 0;
  bool atEnd_ = false;                // the consumer has delivered everything stored
  int64_t lastInfoMs_ = 0;           // when the consumer's state was last asked for
  uint64_t lastSequence_ = 0;         // without --follow: the last frames message stored at the start
  uint64_t skipped_ = 0, duplicates_ = 0;
  std::string endText_;
  natsMsgList batch_{};
  int batchNext_ = 0;
};

}  // namespace qlsn::nats
