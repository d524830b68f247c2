// One connection's worth of simulated device: the device side of the whole
// protocol. Bytes from the host go in through receive(); everything the
// device sends collects in output(), which the owner drains to its link.
// Time-driven work (stream frames, delayed replies) runs in service().
//
// A Session is not thread-safe: one owner thread drives it. It never blocks,
// never throws on host input and keeps its memory bounded whatever bytes the
// host sends (one frame of at most 65538 bytes is reassembled at a time).
//
// Device properties beyond the profile's own (keys: code << 16 | channel << 8
// | source; 0xFF in unused index bytes):
//
//   0x0000FFFF  i32[4] protocol version, least significant first (read-only)
//   0x0008FFFF  i32    largest data-object write chunk (read-only)
//   0x0011FFFF  i32    number of channels (read-only)
//   0x0023FFFF  i32    frames per packed-frames packet (1..65535)
//   0x0024FFFF  i32    index of the first frame of the next stream; the
//                      signals are evaluated at frame index start + n
//   0x0025FFFF  f64    frame rate in frames per second
//   0x0026FFFF  i32    frames per stream: 0 unlimited, else the device ends
//                      the stream by itself after that many frames
//   0x0027FFFF  i32    status sent in a stream end the device decides itself
//   0x00300001  i32    arms the next stream (profiles with "legacyArm")
//   0x0040FFFF  i32    streaming on (non-zero, mode from 0x0041 or 1) / off
//   0x0041FFFF  i32    streaming mode used by 0x0040 (0..3)
//   0x0050TTTT  i32    write only: sends device event type TTTT with the
//                      written value as parameter; type 1 also ends a
//                      running stream without a stream end packet
//   0x0FF0FFFF  string write only: arms a fault (see Faults.h)
//   0x1001CCFF  i32    number of sources of channel CC (read-only)
//   0x1002CCFF  string channel name (read-only)
//   0x2001CCSS  i32    identity 3        0x200BCCSS i32 identity 1
//   0x200CCCSS  i32    identity 2        0x2002CCSS i32 data type code
//   0x2003CCSS  string source name       0x2007CCSS i32 decimal exponent
//   0x2008CCSS  i32    binary exponent (-63..63, writable)
//   0x200ACCSS  i32    flag                0x2004CCSS i32 stream encoding (0, 2)
//   0x2005CCSS  i32    streamed (0 or 1)
//   0x7000xxxx..0x7FFFxxxx  user properties: any type, created when written
//                      (at most 4096 per connection, UserProperties.h)
//
// Scope, access and value type of the codes above that the public property
// table holds are read from it (PropertyRules.h); Session.cpp holds what
// each of them does.
//
// Streaming modes: 1 continuous (one full frame, then packed frames), 2 full
// frames only, 3 segmented (segments of "segmentFrames" frames, each opened by
// a full frame and, from protocol 1.2.0.0 on, closed by a segment end).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Faults.h"
#include "ObjectStore.h"
#include "PropertyRules.h"
#include "SignalColumn.h"
#include "Signals.h"
#include "UserProperties.h"
#include "protocol/Frame.h"

namespace qlsn::devsim {

// The device's statuses are the QL_SN_STATUS_ values, its property codes the
// QL_SN_PROP_ codes of QuelvorSNProperties.h.

struct SessionStats {
  uint64_t frames = 0;          // whole frames received, good or bad
  uint64_t requests = 0;        // 0xB4 request frames served (or dropped by a fault)
  uint64_t handshakes = 0;      // handshake requests answered
  uint64_t badFrames = 0;       // frames dropped for length, CRC or start byte
  uint64_t streamFrames = 0;    // frames streamed since the session began
  uint64_t streamPackets = 0;   // stream packets of any kind
  uint64_t bytesProduced = 0;   // bytes put into output()
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  Session(std::shared_ptr<const Profile> profile, std::shared_ptr<ObjectStore> store, std::vector<Fault> faults,
          Clock::time_point now);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Takes bytes from the host, in stream order, in pieces of any size, and
  // returns how many it took: all of them, unless pendingBytes() reached
  // `outputLimit` (then it stops after the frame that reached it; the owner
  // offers the rest again once it has drained output()). After the cut-after
  // fault it takes nothing more.
  size_t receive(const uint8_t *data, size_t n, Clock::time_point now, size_t outputLimit = SIZE_MAX);

  // Emits the delayed replies that are due and the stream packets owed at
  // `now`, stopping once output() holds at least `budget` bytes.
  void service(Clock::time_point now, size_t budget);

  // The moment service() has work next (now or earlier when it has work at
  // once); Clock::time_point::max() when only host input can bring work.
  Clock::time_point nextWakeup(Clock::time_point now) const;

  // The device's outgoing bytes; the owner sends and erases them.
  std::vector<uint8_t> &output() { return out_; }
  // The bytes of output() and of the replies held back by delay-reply
  // faults: what the device holds for the host.
  size_t pendingBytes() const { return out_.size() + delayedBytes_; }

  // The cut-after fault has fired: output() ends at the cut and the device
  // produces nothing more; the owner drops the link once it is drained.
  bool cut() const { return cut_; }

  bool streaming() const { return run_.active; }
  const SessionStats &stats() const { return stats_; }
  const Profile &profile() const { return *profile_; }

 private:
  struct Element {
    const SourceDef *def = nullptr;
    int32_t type = 0;
    uint32_t size = 0;
    bool packed16 = false;
    SignalColumn values;  // the source's signal, ready to be written
  };
  struct StreamRun {
    bool active = false;
    uint32_t mode = 0;
    std::vector<Element> elements;
    uint32_t fullSize = 0;
    uint32_t packedSize = 0;
    uint64_t startIndex = 0;
    uint64_t sent = 0;   // frames sent in this stream
    uint64_t limit = 0;  // 0 = unlimited
    uint64_t segmentPos = 0;
    bool needFull = true;
    bool startSent = false;
    bool toggle = false;  // alternation of the packed-frames forms
    double rate = 1000.0;
    uint32_t framesPerPacket = 1;
    Clock::time_point t0{};
  };
  struct Transfer {
    bool write = false;
    std::string name;
    ObjectStore::Reader reader;            // a read: the object as it was opened
    std::vector<uint8_t> data;             // a write: the bytes received so far
    ObjectStore::Reservation reservation;  // a write: room for its declared size
    uint64_t pos = 0;
    uint64_t declared = 0;
    uint32_t chunk = 4096;
  };
  // A property's value as a read reply carries it.
  struct Value {
    int32_t type = QL_SN_DTYPE_INT32;
    std::vector<uint8_t> bytes;
    std::vector<std::string> strings;
    bool array = false;  // answer with 0x83 even for one value
  };
  struct Written;
  struct PropertyHandling;
  struct SourceState {
    int32_t encoding = 0;
    int32_t binaryExponent = 0;
    bool streamed = false;
  };

  void handleFrame(const uint8_t *p, size_t n);
  void handleHandshake(const uint8_t *p, size_t m);
  void handleRequest(const uint8_t *p, size_t m);
  void handleGetProperty(const uint8_t *p, size_t m);
  void handleSetProperty(const uint8_t *p, size_t m);
  void handleSetMode(const uint8_t *p, size_t m);
  void handleResetStreaming();
  void handleGetValue(const uint8_t *p, size_t m);
  void handleTransferStart(const uint8_t *p, size_t m);
  void handleTransferEnd(const uint8_t *p, size_t m);
  void handleReadChunk(const uint8_t *p, size_t m);
  void handleWriteChunk(const uint8_t *p, size_t m);

  static const PropertyHandling *handlingOf(uint16_t code);
  static const PropertyRule *ruleFor(uint32_t key, const PropertyHandling *&handling);
  uint16_t checkIndices(const PropertyRule &rule, uint32_t key) const;
  uint16_t getProperty(uint32_t key, Value &v) const;
  uint16_t setProperty(uint32_t key, int32_t type, const uint8_t *value, size_t valueSize, const std::string &text);
  uint16_t armFault(const std::string &text);

  uint16_t startStream(uint32_t mode);
  void stopStream(bool sendEnd, uint16_t endStatus);
  uint64_t presentIndex() const;
  uint64_t owedFrames(Clock::time_point now) const;
  uint64_t nextPacketFrames() const;
  void emitFullFrame();
  void emitPackedFrames(uint64_t count, bool withCount);

  // Frames are built in frame_ by the protocol's encoders through writer(),
  // then finished into out_ (or, for a delayed reply, into delayed_).
  protocol::FrameWriter &writer() { return writer_; }
  void finishReply();
  void finishPacket();
  void statusReply(uint16_t s);
  void append(const uint8_t *p, size_t n);

  std::shared_ptr<const Profile> profile_;
  std::shared_ptr<ObjectStore> store_;
  std::vector<Fault> faults_;
  Clock::time_point created_;
  Clock::time_point now_;

  std::vector<uint8_t> rx_;  // the frame being reassembled
  size_t rxCount_ = 0;
  std::vector<uint8_t> frame_;  // the frame being built
  protocol::FrameWriter writer_;
  std::vector<uint8_t> out_;

  bool crc_ = false;
  bool cut_ = false;
  uint64_t cutAt_ = UINT64_MAX;
  bool dropHandshake_ = false;

  // The request being served and the faults that apply to its reply.
  uint8_t requestId_ = 0;
  uint64_t requestOrdinal_ = 0;
  bool replyDrop_ = false;
  bool replyCorrupt_ = false;
  bool replyFlipCrc_ = false;
  uint32_t replyDelayMs_ = 0;
  std::vector<std::pair<Clock::time_point, std::vector<uint8_t>>> delayed_;
  size_t delayedBytes_ = 0;

  // Device state.
  std::vector<std::vector<SourceState>> sources_;
  std::map<uint32_t, PropertyDef> props_;  // the profile's own properties
  UserProperties user_;
  uint32_t framesPerPacket_;
  uint64_t startIndex_ = 0;
  double frameRate_;
  uint64_t streamLimit_ = 0;
  uint16_t streamEndStatus_ = 0;
  uint32_t storedMode_ = 0;
  bool armed_ = false;
  StreamRun run_;
  std::map<uint8_t, Transfer> transfers_;
  std::vector<uint8_t> chunk_;  // one read chunk on its way into a reply

  SessionStats stats_;
};

}  // namespace qlsn::devsim
