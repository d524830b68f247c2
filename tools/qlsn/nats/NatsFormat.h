// The message format of published devices (docs/nats.md): subjects, the
// headers of a frames message, and the meta document that describes the
// frames' record layout. Both the publisher and the consumer use these
// definitions, and the consumer checks every message against them as input
// from anywhere.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/Stream.h"

namespace qlsn::nats {

using Json = nlohmann::ordered_json;

// The layout version in every meta document.
constexpr int kFormatVersion = 1;

// Headers of a frames message.
inline constexpr const char *kHeaderSession = "Qlsn-Session";
inline constexpr const char *kHeaderFirstFrame = "Qlsn-First-Frame";
inline constexpr const char *kHeaderFrames = "Qlsn-Frames";
inline constexpr const char *kHeaderFrameSize = "Qlsn-Frame-Size";
inline constexpr const char *kHeaderFlags = "Qlsn-Flags";
inline constexpr const char *kHeaderLost = "Qlsn-Lost";
inline constexpr const char *kHeaderTime = "Qlsn-Time";
inline constexpr const char *kHeaderMsgId = "Nats-Msg-Id";

// A subject token: letters, digits, '-' and '_' only (no '.', no wildcard,
// no white space), 1..64 characters.
bool isToken(std::string_view text);
// `text` made into a token: every other character becomes '_'.
std::string tokenOf(std::string_view text);
// A prefix: one or more tokens separated by '.'.
bool isPrefix(std::string_view text);

// The name of the stream a prefix publishes into by default ("qlsn" ->
// "QLSN", "lab.a" -> "LAB_A"), and the name of its companion stream that
// keeps the meta documents.
std::string defaultStreamName(std::string_view prefix);
std::string metaStreamName(std::string_view stream);
// How many meta documents a device subject keeps (the last one is the
// device's present description; older ones describe older sessions).
constexpr int64_t kMetaHistory = 64;

struct Subjects {
  std::string prefix, device;
  std::string meta() const { return prefix + "." + device + ".meta"; }
  // Core NATS: where a reader asks the publisher for its meta document (a
  // subject no stream of the layout captures).
  std::string metaRequest() const { return prefix + "." + device + ".meta.get"; }
  std::string frames() const { return prefix + "." + device + ".frames"; }
  std::string events() const { return prefix + "." + device + ".events"; }
};

// What a meta document says: the recording (elements in frame order with
// their place in a frame), and the publisher's identity of the device and
// session.
struct Meta {
  std::string session;
  std::string device;  // the DEVICE subject token
  // The stream as the publisher's device delivers it: its identity (the
  // device's own name) and serial where known, the elements with their
  // names, the frame layout.
  tool::StreamDescription description;
};

Json metaToJson(const Meta &m);
// Parses and checks a meta document: every field present and of its type,
// element sizes matching their delivery types, offsets packed in order.
// Throws Failure("bad meta document on SUBJECT: ...").
Meta metaFromJson(std::string_view text, const std::string &subject);

// The headers of one frames message, checked against its meta.
struct FrameHeaders {
  std::string session;
  uint64_t firstFrame = 0;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t lost = 0;
  std::string time;
};

// A frames message that does not follow the format.
class BadMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the headers of a frames message: every header present
// and a number where one is due; the body exactly frames x frame size
// bytes. `frameSize` 0 skips the body check (the session is not known yet).
// Throws BadMessage.
FrameHeaders readFrameHeaders(natsMsg *msg, uint32_t frameSize);

// Nanoseconds since the epoch as "2024-05-01T12:34:56.123456Z", and back
// (nullopt for text that is not such a time).
std::string utcMicros(int64_t ns);
std::optional<int64_t> parseUtc(std::string_view text);

// A random session id: 32 hexadecimal digits.
std::string newSessionId();

}  // namespace qlsn::nats
