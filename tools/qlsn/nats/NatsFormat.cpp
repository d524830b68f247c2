/*
 * Defines the text and JSON forms in which a device's stream travels through NATS: subject tokens,
 * stream names, the meta document, the headers of frame messages, times and session ids. The
 * writer of the meta document, metaToJson, and its reader, metaFromJson, must agree on keys and on
 * kFormatVersion. The reader takes nothing for granted and checks types, ranges and the frame
 * layout before it returns a Meta. Its frame size can then be given to readFrameHeaders to check
 * the messages against it. The functions keep no state between calls.
 */
#include "nats/NatsFormat.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "base/Failure.h"
#include "device/DataTypes.h"
#include "nats/NatsClient.h"

namespace qlsn::nats {

using tool::Failure;

// The allowed characters leave out '.', '*', '>' and spaces, which have a meaning of their own in
// NATS subjects, so a token always stays a single subject level.
bool isToken(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Makes a token of any text, so the result always passes isToken: "usb:1/2" becomes "usb_1_2" and
// empty text becomes "_". Different texts can end up as the same token, and text beyond 64 bytes
// is cut off. It works on bytes, so one non-ASCII character gives several underscores.
std::string tokenOf(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 64))
    out += isToken(std::string_view(&c, 1)) ? c : '_';
  return out.empty() ? "_" : out;
}

bool isPrefix(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    // Empty pieces fail isToken, which refuses a leading, a trailing or a doubled dot: "a..b" has
    // an empty token in the middle.
    if (!isToken(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Dots are replaced because a stream name may not contain them: "lab.qlsn" becomes "LAB_QLSN". The
// result is not unique, as "a.b" and "a_b" both give "A_B"; ensureStream compares the subjects and
// refuses a stream that captures others.
std::string defaultStreamName(std::string_view prefix) {
  std::string name;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can have.
  for (const char c : prefix) name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string metaStreamName(std::string_view stream) { return std::string(stream) + "_META"; }

// Each type is written as readable text and as a code. metaFromJson reads the codes; "name",
// "data_type" and "delivery_type" are for other readers. Changing a key or its meaning here needs
// the same change there.
Json metaToJson(const Meta &m) {
  const tool::StreamDescription &r = m.description;
  Json elements = Json::array();
  for (size_t i = 0; i < r.elements.size(); ++i) {
    const tool::Element &e = r.elements[i];
    const tool::SourceInfo &s = e.info;
    elements.push_back(Json{
        {"name", s.name()},
        {"channel", s.channel},
        {"source", s.source},
        {"channel_name", e.channelName},
        {"source_name", e.sourceName},
        {"identity", {s.identity[0], s.identity[1], s.identity[2]}},
        {"data_type", tool::typeText(s.type)},
        {"data_type_code", s.type},
        {"delivery_type", tool::typeText(s.delivery)},
        {"delivery_type_code", s.delivery},
        {"size", e.size},
        {"offset", e.offset},
        {"decimal_exponent", s.decimalExponent},
        {"binary_exponent", s.binaryExponent},
        {"scale", s.scale},
        {"encoding", s.encoding},
    });
  }
  // An unknown serial or frame rate is written as null and not left out, because the reader
  // insists that the keys exist.
  return Json{
      {"format", "qlsn-nats"},
      {"version", kFormatVersion},
      {"session", m.session},
      {"device", m.device},
      {"device_name", r.identity},
      {"serial", r.serial.empty() ? Json(nullptr) : Json(r.serial)},
      {"locator", r.locator},
      {"library_version", r.library},
      {"protocol_version", r.protocol},
      {"start_time", r.startTime},
      {"stream_mode", r.mode},
      {"frame_rate", r.frameRate ? Json(*r.frameRate) : Json(nullptr)},
      {"frame_size", r.frameSize},
      {"elements", elements},
  };
}

namespace {

// Reads a field of a meta document and checks its type.
class Fields {
 public:
  // Keeps a reference to the JSON value, which must outlive this object. The where text opens each
  // error message, so that a fault can be traced to its subject and element.
  Fields(const Json &j, std::string where) : j_(j), where_(std::move(where)) {}
  [[noreturn]] void fail(const std::string &why) const { throw Failure(where_ + ": " + why); }
  const Json &at(const char *key) const {
    const auto it = j_.find(key);
    if (it == j_.end()) fail(std::string("no field '") + key + "'");
    return *it;
  }
  std::string text(const char *key) const {
    const Json &v = at(key);
    if (!v.is_string()) fail(std::string("'") + key + "' is not a string");
    return v.get<std::string>();
  }
  // Null becomes empty text, the reverse of what metaToJson does with the serial. A key that is
  // absent still fails.
  std::string textOrNull(const char *key) const {
    const Json &v = at(key);
    if (v.is_null()) return {};
    if (!v.is_string()) fail(std::string("'") + key + "' is not a string");
    return v.get<std::string>();
  }
  int64_t integer(const char *key, int64_t min, int64_t max) const {
    const Json &v = at(key);
    if (!v.is_number_integer()) fail(std::string("'") + key + "' is not an integer");
    // An unsigned value above INT64_MAX would turn negative in the conversion. It is held at
    // INT64_MAX instead, so the range check below sees a large number and refuses it for any
    // smaller max.
    const int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v.get<int64_t>();
    if (n < min || n > max) fail(std::string("'") + key + "' is out of range");
    return n;
  }
  double number(const char *key) const {
    const Json &v = at(key);
    if (!v.is_number()) fail(std::string("'") + key + "' is not a number");
    return v.get<double>();
  }

 private:
  const Json &j_;
  std::string where_;
};

}  // namespace

Meta metaFromJson(std::string_view text, const std::string &subject) {
  const std::string where = "bad meta document on " + subject;
  // The last argument turns off parse exceptions; bad JSON comes back as a discarded value and
  // gets the same message as JSON that is not an object.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Failure(where + ": not a JSON object");
  Fields f(j, where);
  if (f.text("format") != "qlsn-nats") f.fail("'format' is not \"qlsn-nats\"");
  // Checked before the remaining fields, so that a document of another layout is reported by its
  // version and not by the first field that differs.
  if (f.integer("version", 0, INT32_MAX) != kFormatVersion)
    f.fail("layout version " + std::to_string(f.integer("version", 0, INT32_MAX)) + ", this qlsn reads version " +
           std::to_string(kFormatVersion));
  Meta m;
  m.session = f.text("session");
  if (!isToken(m.session)) f.fail("'session' is not a token");
  m.device = f.text("device");
  tool::StreamDescription &r = m.description;
  r.identity = f.text("device_name");
  r.serial = f.textOrNull("serial");
  r.locator = f.text("locator");
  r.library = f.text("library_version");
  r.protocol = f.text("protocol_version");
  r.startTime = f.text("start_time");
  r.mode = f.text("stream_mode");
  if (!f.at("frame_rate").is_null()) r.frameRate = f.number("frame_rate");
  const int64_t frameSize = f.integer("frame_size", 1, 1 << 20);
  const Json &elements = f.at("elements");
  if (!elements.is_array() || elements.empty() || elements.size() > 65025) f.fail("'elements' is not a list of elements");
  // Running sum of the sizes so far, which is the offset the next element must have. Elements of 4
  // and 2 bytes must have offsets 0 and 4, and a frame size of 6. The limits on count and size
  // keep the sum far from overflowing 32 bits.
  uint32_t offset = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i].is_object()) f.fail("element " + std::to_string(i) + " is not an object");
    Fields e(elements[i], where + ", element " + std::to_string(i));
    tool::Element el;
    tool::SourceInfo &s = el.info;
    s.channel = static_cast<uint32_t>(e.integer("channel", 0, 255));
    s.source = static_cast<uint32_t>(e.integer("source", 0, 255));
    el.channelName = e.text("channel_name");
    el.sourceName = e.text("source_name");
    const Json &id = e.at("identity");
    if (!id.is_array() || id.size() != 3) e.fail("'identity' is not three integers");
    for (int k = 0; k < 3; ++k) {
      if (!id[k].is_number_integer()) e.fail("'identity' is not three integers");
      s.identity[k] = id[k].get<int32_t>();
    }
    s.type = static_cast<int32_t>(e.integer("data_type_code", 0, 255));
    s.delivery = static_cast<int32_t>(e.integer("delivery_type_code", 0, 255));
    s.decimalExponent = static_cast<int32_t>(e.integer("decimal_exponent", INT32_MIN, INT32_MAX));
    s.binaryExponent = static_cast<int32_t>(e.integer("binary_exponent", INT32_MIN, INT32_MAX));
    s.encoding = static_cast<int32_t>(e.integer("encoding", INT32_MIN, INT32_MAX));
    s.scale = e.number("scale");
    el.size = static_cast<uint32_t>(e.integer("size", 1, 8));
    el.offset = static_cast<uint32_t>(e.integer("offset", 0, 1 << 20));
    // The size is stored next to the type it follows from. Both must agree, or the frame bytes
    // would be cut up wrongly.
    if (tool::typeSize(s.delivery) != el.size)
      e.fail("'size' " + std::to_string(el.size) + " is not the size of delivery type " + tool::typeText(s.delivery));
    // Elements must lie in list order without gaps or overlaps.
    if (el.offset != offset) e.fail("'offset' " + std::to_string(el.offset) + ", expected " + std::to_string(offset));
    offset += el.size;
    r.elements.push_back(el);
  }
  if (offset != frameSize)
    f.fail("'frame_size' " + std::to_string(frameSize) + " is not the sum of the element sizes (" +
           std::to_string(offset) + ")");
  r.frameSize = offset;
  return m;
}

namespace {

template <typename T>
bool parseNumber(std::string_view text, T &out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "12x" is refused, as is a number too large for T.
  // from_chars also takes no leading spaces and no plus sign.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// A frameSize of 0 means that the size is not known yet: the header must still be a number, but
// neither it nor the body length is compared. Throws BadMessage when a header is missing, empty or
// malformed.
FrameHeaders readFrameHeaders(natsMsg *msg, uint32_t frameSize) {
  const auto need = [&](const char *name) {
    const std::string_view v = header(msg, name);
    if (v.empty()) throw BadMessage(std::string("no header ") + name);
    return v;
  };
  FrameHeaders h;
  h.session = std::string(need(kHeaderSession));
  if (!isToken(h.session)) throw BadMessage(std::string("header ") + kHeaderSession + " is not a token");
  // The upper bound of 2^62 leaves ample room for adding frame counts to the index without
  // wrapping around 64 bits.
  if (!parseNumber(need(kHeaderFirstFrame), h.firstFrame) || h.firstFrame > (uint64_t{1} << 62))
    throw BadMessage(std::string("header ") + kHeaderFirstFrame + " is not a frame index");
  if (!parseNumber(need(kHeaderFrames), h.frames) || h.frames == 0)
    throw BadMessage(std::string("header ") + kHeaderFrames + " is not a count above 0");
  if (!parseNumber(need(kHeaderFlags), h.flags)) throw BadMessage(std::string("header ") + kHeaderFlags + " is not a number");
  if (!parseNumber(need(kHeaderLost), h.lost)) throw BadMessage(std::string("header ") + kHeaderLost + " is not a number");
  h.time = std::string(need(kHeaderTime));
  uint32_t size = 0;
  if (!parseNumber(need(kHeaderFrameSize), size))
    throw BadMessage(std::string("header ") + kHeaderFrameSize + " is not a number");
  if (frameSize != 0) {
    if (size != frameSize)
      throw BadMessage("frame size " + std::to_string(size) + ", the meta document says " + std::to_string(frameSize));
    // Multiplied in 64 bits, so that a large count in the header cannot wrap to a small number
    // that happens to match the body. 100 frames of 6 bytes need a body of 600.
    const uint64_t want = uint64_t{h.frames} * frameSize;
    const uint64_t got = static_cast<uint64_t>(natsMsg_GetDataLength(msg));
    if (got != want)
      throw BadMessage("body of " + std::to_string(got) + " bytes, " + std::to_string(h.frames) + " frames of " +
                       std::to_string(frameSize) + " bytes are " + std::to_string(want));
  }
  return h;
}

std::string utcMicros(int64_t ns) {
  // Digits below a microsecond are cut off, not rounded: 1500000999 ns gives
  // 1970-01-01T00:00:01.500000Z. parseUtc reads this form back.
  const int64_t us = ns / 1000;
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000));
  return text;
}

std::optional<int64_t> parseUtc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  std::tm tm{};
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  const std::string head(text.substr(0, 19));
  char tail = 0;
  // Exactly six conversions must succeed. A seventh would mean that characters were left over
  // after the seconds, which happens when a field is shorter than its width.
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &mon, &day, &hour, &min, &sec, &tail) != 6)
    return std::nullopt;
  // sscanf skips spaces and accepts signs before numbers, so the separators are also checked at
  // their fixed places.
  if (head[4] != '-' || head[7] != '-' || head[10] != 'T' || head[13] != ':' || head[16] != ':') return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute, so 12:00:60
  // becomes 12:01:00.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 || year < 1970) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, whatever time zone the machine is set to.
  const int64_t secs = static_cast<int64_t>(::timegm(&tm));
  int64_t ns = 0;
  std::string_view frac = text.substr(19, text.size() - 20);
  if (!frac.empty()) {
    if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10) return std::nullopt;
    // The first digit after the point counts 100000000 ns and each further one a tenth of that, so
    // ".25" gives 200000000 + 50000000. At most nine digits are accepted, so the scale does not
    // reach 0 while digits remain.
    int64_t scale = 100000000;
    for (const char c : frac.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      ns += (c - '0') * scale;
      scale /= 10;
    }
  }
  return secs * 1000000000 + ns;
}

std::string newSessionId() {
  std::random_device rd;
  // The clock is mixed in so that ids still differ between runs if random_device gives the same
  // values each time.
  std::mt19937_64 g((uint64_t{rd()} << 32) ^ rd() ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  char text[40];
  // Two numbers padded to 16 hex digits always give 32 characters, which pass the isToken check
  // that both readers apply to a session.
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(g()),
                static_cast<unsigned long long>(g()));
  return text;
}

}  // namespace qlsn::nats
