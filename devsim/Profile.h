// Simulated device profiles in JSON: the reader and the built-in profiles.
// Header-only (nlohmann-json) so that tests read the very same built-in
// definitions the simulator serves and recompute every value from them.
//
// Profile document (every member optional except "channels"):
//
//   {
//     "name": "demo", "description": "...", "serial": "SIM-0001",
//     "protocol": "1.2.0.0",            // version the device reports
//     "crc": "accept" | "refuse" | "require",
//     "paced": true,                    // false: stream as fast as possible
//     "frameRate": 1000.0,              // frames per second (property 0x0025)
//     "framesPerPacket": 50,            // property 0x0023
//     "packedForm": "count" | "nocount" | "alternate",
//     "segmentFrames": 1000,            // segment length in streaming mode 3
//     "chunkLimit": 4096,               // property 0x0008, largest write chunk
//     "maxObjectSize": 67108864,        // largest data object accepted
//     "legacyArm": false,               // streaming needs 0x00300001 = 1 first
//     "channels": [ { "name": "...", "sources": [ {
//         "name": "...", "type": "int32",  // or the numeric type code
//         "identity": [id1, id2, id3], "decimalExponent": 0,
//         "binaryExponent": 0, "flag200A": 0, "encoding": 0,
//         "signal": { "kind": "ramp", "offset": 0, "step": 1,
//                     "amplitude": 0, "period": 1000 } } ] } ],
//     "properties": [ { "key": "0x0001FFFF", "type": "string",
//                       "value": "text" | number, "values": [ ... ],
//                       "readOnly": true } ],
//     "objects": { "name": "content" },
//     "faults": [ "drop-reply 3" ]
//   }
#pragma once

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "Signals.h"

namespace qlsn::devsim {

namespace profile_detail {

// Matches the whole name and is case-sensitive, so "INT32" is unknown. The string type is listed
// as well because properties may have it.
inline std::optional<int32_t> typeFromName(const std::string &s) {
  static constexpr std::pair<const char *, int32_t> names[] = {
      {"int8", QL_SN_DTYPE_INT8},     {"uint8", QL_SN_DTYPE_UINT8},     {"int16", QL_SN_DTYPE_INT16},     {"uint16", QL_SN_DTYPE_UINT16},
      {"int32", QL_SN_DTYPE_INT32},   {"uint32", QL_SN_DTYPE_UINT32},   {"int48", QL_SN_DTYPE_INT48},     {"uint48", QL_SN_DTYPE_UINT48},
      {"int64", QL_SN_DTYPE_INT64},   {"uint64", QL_SN_DTYPE_UINT64},   {"float32", QL_SN_DTYPE_FLOAT32}, {"float64", QL_SN_DTYPE_FLOAT64},
      {"string", QL_SN_DTYPE_STRING},
  };
  for (const auto &[n, c] : names)
    if (s == n) return c;
  return std::nullopt;
}

// Accepts a type by name or by numeric code, and puts both through the same validity test at the
// end.
inline bool readType(const nlohmann::json &j, int32_t &out, std::string &err) {
  if (j.is_number_integer()) {
    out = j.get<int32_t>();
  } else if (j.is_string()) {
    auto t = typeFromName(j.get<std::string>());
    if (!t) {
      err = "unknown data type '" + j.get<std::string>() + "'";
      return false;
    }
    out = *t;
  } else {
    err = "data type must be a name or a number";
    return false;
  }
  // A size of 0 marks a code that is no data type. The string type is let through explicitly;
  // parseProfile() refuses it for data sources, where samples need a numeric type.
  if (dataTypeSize(out) == 0 && out != QL_SN_DTYPE_STRING) {
    err = "data type " + std::to_string(out) + " is not a data type";
    return false;
  }
  return true;
}

// Takes a JSON number or a text. JSON has no hexadecimal numbers, so a key such as "0x0001FFFF"
// has to be written as a text.
inline bool readKey(const nlohmann::json &j, uint32_t &out, std::string &err) {
  if (j.is_number_unsigned() || j.is_number_integer()) {
    out = j.get<uint32_t>();
    return true;
  }
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    char *end = nullptr;
    // Base 0 lets the prefix decide: "0x0001FFFF" gives 131071, "16" gives 16, and a leading zero
    // means octal, so "010" gives 8.
    const unsigned long v = std::strtoul(s.c_str(), &end, 0);
    // Text left over after the number makes the key invalid, and so does an empty text. The range
    // test matters where unsigned long has 64 bits.
    if (!s.empty() && end && *end == 0 && v <= 0xFFFFFFFFul) {
      out = static_cast<uint32_t>(v);
      return true;
    }
  }
  err = "bad property key";
  return false;
}

// Appends one numeric JSON value as `type` little-endian bytes.
inline bool appendValue(std::vector<uint8_t> &bytes, int32_t type, const nlohmann::json &v, std::string &err) {
  if (!v.is_number()) {
    err = "property value must be a number";
    return false;
  }
  // Every type is first brought into one 64-bit pattern, so that a single loop can write out the
  // bytes whatever the type.
  uint64_t bits = 0;
  if (type == QL_SN_DTYPE_FLOAT32) {
    const float f = v.get<float>();
    uint32_t b = 0;
    // Copies the bit pattern of the float; a cast would convert the value to an integer instead.
    std::memcpy(&b, &f, 4);
    bits = b;
  } else if (type == QL_SN_DTYPE_FLOAT64) {
    const double d = v.get<double>();
    std::memcpy(&bits, &d, 8);
  } else if (v.is_number_unsigned()) {
    bits = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    // Sign extension makes negative values come out right at each width: -2 becomes
    // 0xFFFFFFFFFFFFFFFE, and an int16 keeps its low bytes FE FF.
    bits = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    // A fractional number given for an integer type is rounded, with halves going away from zero:
    // 2.5 becomes 3 and -2.5 becomes -3.
    bits = static_cast<uint64_t>(std::llround(v.get<double>()));
  }
  // Shifting makes the byte order independent of the host. Bits above the width of the type are
  // dropped without an error, so 300 given as a uint8 is stored as 0x2C.
  for (uint32_t i = 0; i < dataTypeSize(type); ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return true;
}

// Fills in defaults for absent members, so an empty object gives a constant signal at 0. A member
// of the wrong JSON type throws, and parseProfile() turns that into its error message.
inline bool readSignal(const nlohmann::json &j, Signal &s, std::string &err) {
  if (!j.is_object()) {
    err = "signal must be an object";
    return false;
  }
  const std::string kind = j.value("kind", std::string("constant"));
  if (kind == "constant") s.kind = SignalKind::Constant;
  else if (kind == "ramp") s.kind = SignalKind::Ramp;
  else if (kind == "counter") s.kind = SignalKind::Counter;
  else if (kind == "sine") s.kind = SignalKind::Sine;
  else {
    err = "unknown signal kind '" + kind + "'";
    return false;
  }
  s.offset = j.value("offset", 0.0);
  s.step = j.value("step", 1.0);
  s.amplitude = j.value("amplitude", 0.0);
  // Read as a signed number so that a negative period is caught by the test below instead of
  // turning into a huge unsigned one.
  const int64_t period = j.value("period", int64_t{1000});
  if (period < 1) {
    err = "signal period must be at least 1";
    return false;
  }
  s.period = static_cast<uint64_t>(period);
  return true;
}

inline bool readVersion(const nlohmann::json &j, std::array<int32_t, 4> &v, std::string &err) {
  if (j.is_array() && j.size() == 4) {
    for (size_t i = 0; i < 4; ++i) v[i] = j[i].get<int32_t>();
    return true;
  }
  if (j.is_string()) {
    // Collected in a local array and copied only on success, so a text that is refused leaves v as
    // it was.
    std::array<int32_t, 4> r{0, 0, 0, 0};
    std::istringstream in(j.get<std::string>());
    std::string part;
    size_t i = 0;
    while (std::getline(in, part, '.')) {
      // The bound on i protects the four-element array. Reading stops at a fifth part or at an
      // empty one, and what was read before it still counts.
      if (i >= 4 || part.empty()) break;
      // stoi throws on a part that does not start with a number; the handler in parseProfile()
      // reports it.
      r[i++] = std::stoi(part);
    }
    if (i >= 2) {
      v = r;
      return true;
    }
  }
  err = "protocol must be \"a.b.c.d\" or an array of four numbers";
  return false;
}

}  // namespace profile_detail

// Reads a profile document. Returns false with a message in `err` when the
// document does not describe a device the simulator can serve.
inline bool parseProfile(const nlohmann::json &j, Profile &p, std::string &err) {
  using namespace profile_detail;
  // The JSON accessors throw when a member has the wrong type, and stoi throws on bad version
  // text. Catching here turns both into a message in err, so callers have one way of failing to
  // handle.
  try {
    if (!j.is_object()) {
      err = "profile must be a JSON object";
      return false;
    }
    // Starts from the defaults so that nothing of an earlier profile survives. Members are then
    // filled in one by one, which means that after a false return p may be half filled and must
    // not be used.
    p = Profile{};
    p.name = j.value("name", std::string("custom"));
    p.description = j.value("description", std::string("simulated Quelvor sensor"));
    p.serial = j.value("serial", std::string("SIM-") + p.name);
    // The contains() test has to come first: j is const, and operator[] on a const object is
    // undefined for an absent key. Without a "protocol" member the default version of Profile
    // stays.
    if (j.contains("protocol") && !readVersion(j["protocol"], p.version, err)) return false;
    const std::string crc = j.value("crc", std::string("accept"));
    if (crc == "accept") p.crc = CrcPolicy::Accept;
    else if (crc == "refuse") p.crc = CrcPolicy::Refuse;
    else if (crc == "require") p.crc = CrcPolicy::Require;
    else {
      err = "crc must be accept, refuse or require";
      return false;
    }
    p.paced = j.value("paced", true);
    p.frameRate = j.value("frameRate", 1000.0);
    // Written as a negated range so that a NaN, which fails every comparison, would be refused
    // too. The upper bound of 1e9 is included.
    if (!(p.frameRate > 0.0 && p.frameRate <= 1e9)) {
      err = "frameRate must be above 0";
      return false;
    }
    // Read into a signed 64-bit number and narrowed only after the range check; read directly as
    // 32 bits unsigned, -1 would become 4294967295.
    const int64_t fpp = j.value("framesPerPacket", int64_t{50});
    if (fpp < 1 || fpp > 65535) {
      err = "framesPerPacket must be 1..65535";
      return false;
    }
    p.framesPerPacket = static_cast<uint32_t>(fpp);
    const std::string form = j.value("packedForm", std::string("count"));
    if (form == "count") p.packedForm = PackedForm::WithCount;
    else if (form == "nocount") p.packedForm = PackedForm::WithoutCount;
    else if (form == "alternate") p.packedForm = PackedForm::Alternate;
    else {
      err = "packedForm must be count, nocount or alternate";
      return false;
    }
    const int64_t seg = j.value("segmentFrames", int64_t{1000});
    // The upper bound is the largest value a signed 32-bit integer can hold, so the count also
    // fits an int32 property.
    if (seg < 1 || seg > 0x7FFFFFFF) {
      err = "segmentFrames must be at least 1";
      return false;
    }
    p.segmentFrames = static_cast<uint32_t>(seg);
    const int64_t chunk = j.value("chunkLimit", int64_t{4096});
    if (chunk < 1 || chunk > 65527) {
      err = "chunkLimit must be 1..65527";
      return false;
    }
    p.chunkLimit = static_cast<uint32_t>(chunk);
    // The default is 67108864 bytes, the same value as ObjectStore::kDefaultMaxObjectSize; a
    // change to one does not carry over to the other.
    p.maxObjectSize = j.value("maxObjectSize", uint64_t{64} << 20);
    p.legacyArm = j.value("legacyArm", false);

    // The order of the tests matters: presence, then type, then size. With at most 255 channels
    // counted from 0, the highest index is 254, which leaves 0xFF free to mean "no channel" in a
    // property key. The same limit holds for the sources of a channel below.
    if (!j.contains("channels") || !j["channels"].is_array() || j["channels"].empty() ||
        j["channels"].size() > 255) {
      err = "channels must be an array of 1..255 channels";
      return false;
    }
    for (const auto &jc : j["channels"]) {
      ChannelDef c;
      c.name = jc.value("name", std::string("channel"));
      if (!jc.contains("sources") || !jc["sources"].is_array() || jc["sources"].empty() ||
          jc["sources"].size() > 255) {
        err = "every channel needs 1..255 sources";
        return false;
      }
      for (const auto &js : jc["sources"]) {
        SourceDef s;
        s.name = js.value("name", std::string("source"));
        // A source without a "type" member keeps the default type of SourceDef, and the checks
        // below then apply to that default.
        if (js.contains("type") && !readType(js["type"], s.type, err)) return false;
        if (s.type == QL_SN_DTYPE_STRING) {
          err = "a data source cannot be of the string type";
          return false;
        }
        if (js.contains("identity")) {
          const auto &id = js["identity"];
          if (!id.is_array() || id.size() != 3) {
            err = "identity must be three numbers";
            return false;
          }
          // A number that is not an integer is converted, but a text or null throws and ends in
          // the handler below.
          for (size_t i = 0; i < 3; ++i) s.identity[i] = id[i].get<int32_t>();
        }
        s.decimalExponent = js.value("decimalExponent", 0);
        s.binaryExponent = js.value("binaryExponent", 0);
        s.flag200A = js.value("flag200A", 0);
        s.encoding = js.value("encoding", 0);
        // Needs the type to be settled, so it must stay after readType(). An int32 source with
        // encoding 2 passes, while a float32 source with encoding 2 is refused.
        if (s.encoding != 0 && !(s.encoding == 2 && isIntegerType(s.type))) {
          err = "encoding must be 0, or 2 for an integer source";
          return false;
        }
        // Without a "signal" member the default Signal of SourceDef is used, not the defaults that
        // readSignal() gives to absent members.
        if (js.contains("signal") && !readSignal(js["signal"], s.signal, err)) return false;
        c.sources.push_back(std::move(s));
      }
      p.channels.push_back(std::move(c));
    }

    if (j.contains("properties")) {
      for (const auto &jp : j["properties"]) {
        PropertyDef d;
        // Unlike most members, key and type have no default. When one of them is absent, the
        // function returns false without setting err, so the text there is whatever the caller
        // passed in.
        if (!jp.contains("key") || !readKey(jp["key"], d.key, err)) return false;
        if (!jp.contains("type") || !readType(jp["type"], d.type, err)) return false;
        d.readOnly = jp.value("readOnly", false);
        // Brings both spellings into one list. An array in "values" wins over "value"; with
        // neither, the property is kept with no elements at all.
        std::vector<nlohmann::json> values;
        if (jp.contains("values") && jp["values"].is_array())
          for (const auto &v : jp["values"]) values.push_back(v);
        else if (jp.contains("value"))
          values.push_back(jp["value"]);
        for (const auto &v : values) {
          if (d.type == QL_SN_DTYPE_STRING) {
            // The size is counted in bytes, so a character that takes two bytes in UTF-8 uses up
            // two of the 63.
            if (!v.is_string() || v.get<std::string>().size() > 63) {
              err = "string property values must be texts of at most 63 characters";
              return false;
            }
            // Texts go into strings and numbers into bytes, back to back. Five int32 values
            // therefore give 20 bytes, and the element count follows from the type size.
            d.strings.push_back(v.get<std::string>());
          } else if (!appendValue(d.bytes, d.type, v, err)) {
            return false;
          }
        }
        // Keys are not compared with one another: a key listed twice is stored twice, in document
        // order.
        p.properties.push_back(std::move(d));
      }
    }
    if (j.contains("objects")) {
      // The content has to be a text, otherwise get() throws. Names are passed on unchecked here;
      // the rule for them is ObjectStore::validName().
      for (const auto &[name, content] : j["objects"].items()) p.objects.emplace_back(name, content.get<std::string>());
    }
    // Only the text of each fault is kept. Whether it is a known fault is decided by
    // parseFaults(), so a misspelled line does not make this function fail.
    if (j.contains("faults"))
      for (const auto &f : j["faults"]) p.faults.push_back(f.get<std::string>());
    return true;
  } catch (const std::exception &e) {
    err = std::string("bad profile: ") + e.what();
    return false;
  }
}

inline bool parseProfileText(std::string_view text, Profile &p, std::string &err) {
  // The last argument switches exceptions off, so malformed text yields a discarded value to be
  // tested for. This call is outside the try block of parseProfile(), which is why it must not
  // throw on bad input.
  const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    err = "profile is not valid JSON";
    return false;
  }
  return parseProfile(j, p, err);
}

inline bool loadProfileFile(const std::string &path, Profile &p, std::string &err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot read profile file '" + path + "'";
    return false;
  }
  std::ostringstream s;
  // An empty file simply gives an empty text, which parseProfileText() then refuses as invalid
  // JSON.
  s << in.rdbuf();
  return parseProfileText(s.str(), p, err);
}

// ---- Built-in profiles ----------------------------------------------------

// demo: three channels of different source types, among them a 16-bit packed
// counter (encoding 2) and a scaled INT16 (scale 2^1 * 10^-3 = 0.002).
inline constexpr std::string_view kDemoProfile = R"json({
  "name": "demo",
  "description": "Quelvor simulated sensor, demo profile",
  "serial": "SIM-DEMO-0001",
  "protocol": "1.2.0.0",
  "crc": "accept",
  "paced": true,
  "frameRate": 1000,
  "framesPerPacket": 50,
  "packedForm": "alternate",
  "segmentFrames": 500,
  "chunkLimit": 4096,
  "channels": [
    { "name": "analog", "sources": [
      { "name": "ramp", "type": "int32", "identity": [100, 0, 1],
        "signal": { "kind": "ramp", "offset": -500, "step": 1, "period": 1000 } },
      { "name": "wave", "type": "float32", "identity": [100, 0, 2],
        "signal": { "kind": "sine", "offset": 0, "amplitude": 10, "period": 250 } },
      { "name": "pressure", "type": "int16", "identity": [100, 0, 3],
        "decimalExponent": -3, "binaryExponent": 1, "flag200A": 1,
        "signal": { "kind": "sine", "offset": 1000, "amplitude": 800, "period": 500 } } ] },
    { "name": "counters", "sources": [
      { "name": "counter16", "type": "int32", "identity": [200, 1, 1], "encoding": 2,
        "signal": { "kind": "counter", "offset": 65000, "step": 3 } },
      { "name": "status", "type": "uint8", "identity": [200, 1, 2],
        "signal": { "kind": "constant", "offset": 7 } } ] },
    { "name": "precision", "sources": [
      { "name": "energy", "type": "int64", "identity": [300, 2, 1],
        "signal": { "kind": "counter", "offset": 1000000000000, "step": 1000 } },
      { "name": "temperature", "type": "float64", "identity": [300, 2, 2],
        "signal": { "kind": "sine", "offset": 21.5, "amplitude": 0.5, "period": 2000 } },
      { "name": "position", "type": "int48", "identity": [300, 2, 3],
        "signal": { "kind": "ramp", "offset": -100000, "step": 7, "period": 50000 } } ] }
  ],
  "properties": [
    { "key": "0x0001FFFF", "type": "string", "value": "Quelvor simulated sensor", "readOnly": true },
    { "key": "0x0002FFFF", "type": "string", "value": "SIM-DEMO-0001", "readOnly": true },
    { "key": "0x0003FFFF", "type": "int64", "value": 1234567890123 },
    { "key": "0x0004FFFF", "type": "float32", "value": 23.5 },
    { "key": "0x0005FFFF", "type": "float64", "value": 3.141592653589793 },
    { "key": "0x0006FFFF", "type": "int32", "values": [1, 2, 3, 4, 5], "readOnly": true },
    { "key": "0x0007FFFF", "type": "string", "value": "bench 1" },
    { "key": "0x0009FFFF", "type": "float64", "values": [0.5, 1.5, 2.5], "readOnly": true },
    { "key": "0x000AFFFF", "type": "string", "values": ["alpha", "beta", ""], "readOnly": true },
    { "key": "0x000BFFFF", "type": "int32", "value": 42 }
  ],
  "objects": { "readme.txt": "This is the simulated device's data object store.\n" }
})json";

// fast: one channel of eight INT32 counters, streamed as fast as the link
// takes it (for throughput measurements and long streams).
inline constexpr std::string_view kFastProfile = R"json({
  "name": "fast",
  "description": "Quelvor simulated sensor, unpaced streaming",
  "serial": "SIM-FAST-0001",
  "protocol": "1.2.0.0",
  "paced": false,
  "frameRate": 1000000,
  "framesPerPacket": 1000,
  "packedForm": "count",
  "segmentFrames": 10000,
  "chunkLimit": 16384,
  "channels": [
    { "name": "bank", "sources": [
      { "name": "c0", "type": "int32", "identity": [500, 0, 0], "signal": { "kind": "counter", "offset": 0, "step": 1 } },
      { "name": "c1", "type": "int32", "identity": [500, 0, 1], "signal": { "kind": "counter", "offset": 100, "step": 2 } },
      { "name": "c2", "type": "int32", "identity": [500, 0, 2], "signal": { "kind": "counter", "offset": -7, "step": -3 } },
      { "name": "c3", "type": "int32", "identity": [500, 0, 3], "signal": { "kind": "ramp", "offset": 0, "step": 5, "period": 977 } },
      { "name": "c4", "type": "int32", "identity": [500, 0, 4], "signal": { "kind": "ramp", "offset": -1000, "step": 1, "period": 2000 } },
      { "name": "c5", "type": "int32", "identity": [500, 0, 5], "signal": { "kind": "sine", "offset": 0, "amplitude": 100000, "period": 4096 } },
      { "name": "c6", "type": "int32", "identity": [500, 0, 6], "signal": { "kind": "constant", "offset": 123456 } },
      { "name": "c7", "type": "int32", "identity": [500, 0, 7], "signal": { "kind": "counter", "offset": 2147483000, "step": 1 } } ] }
  ]
})json";

// legacy: protocol 1.1 with the old stream packet numbering; streaming must
// be armed through key 0x00300001 before each stream.
inline constexpr std::string_view kLegacyProfile = R"json({
  "name": "legacy",
  "description": "Quelvor simulated sensor, protocol 1.1",
  "serial": "SIM-LEGACY-0001",
  "protocol": "1.1.0.0",
  "frameRate": 1000,
  "framesPerPacket": 20,
  "packedForm": "alternate",
  "legacyArm": true,
  "channels": [
    { "name": "main", "sources": [
      { "name": "ramp", "type": "int32", "identity": [10, 0, 1], "signal": { "kind": "ramp", "offset": 0, "step": 2, "period": 100 } },
      { "name": "count16", "type": "int16", "identity": [10, 0, 2], "encoding": 2, "signal": { "kind": "counter", "offset": 32000, "step": 11 } } ] },
    { "name": "aux", "sources": [
      { "name": "level", "type": "float32", "identity": [10, 1, 1], "signal": { "kind": "constant", "offset": 2.5 } } ] }
  ],
  "properties": [
    { "key": "0x0001FFFF", "type": "string", "value": "Quelvor legacy sensor", "readOnly": true }
  ]
})json";

// crc: a device that only talks with CRC-protected frames.
inline constexpr std::string_view kCrcProfile = R"json({
  "name": "crc",
  "description": "Quelvor simulated sensor, CRC required",
  "serial": "SIM-CRC-0001",
  "protocol": "1.2.0.0",
  "crc": "require",
  "frameRate": 2000,
  "framesPerPacket": 40,
  "channels": [
    { "name": "main", "sources": [
      { "name": "ramp", "type": "int32", "identity": [20, 0, 1], "signal": { "kind": "ramp", "offset": 0, "step": 1, "period": 5000 } },
      { "name": "count16", "type": "uint32", "identity": [20, 0, 2], "encoding": 2, "signal": { "kind": "counter", "offset": 0, "step": 7 } } ] }
  ],
  "properties": [
    { "key": "0x0001FFFF", "type": "string", "value": "Quelvor CRC sensor", "readOnly": true },
    { "key": "0x0004FFFF", "type": "float32", "value": 1.25 }
  ]
})json";

// Both members are views that own nothing, so they have to refer to text that lives as long as the
// program, as the literals above do.
struct BuiltinProfileText {
  std::string_view name;
  std::string_view json;
};

// Lookups go by the name in this table, while Profile::name comes from the JSON text, so the two
// must be kept equal by hand. A new built-in profile becomes selectable once it has a row here.
inline constexpr BuiltinProfileText kBuiltinProfiles[] = {
    {"demo", kDemoProfile},
    {"fast", kFastProfile},
    {"legacy", kLegacyProfile},
    {"crc", kCrcProfile},
};

// Reads a built-in profile by name; false for an unknown name.
inline bool builtinProfile(std::string_view name, Profile &p, std::string &err) {
  // The text is parsed anew at each call, so every caller gets a Profile of its own to change.
  for (const auto &b : kBuiltinProfiles)
    if (b.name == name) return parseProfileText(b.json, p, err);
  err = "no built-in profile '" + std::string(name) + "'";
  return false;
}

// A built-in profile name, or else the path of a JSON profile file.
inline bool resolveProfile(const std::string &nameOrPath, Profile &p, std::string &err) {
  // Built-in names are tried first and win over files: a file called "demo" in the working
  // directory can be reached only as "./demo".
  for (const auto &b : kBuiltinProfiles)
    if (b.name == nameOrPath) return parseProfileText(b.json, p, err);
  // Only a slash or the ending ".json" marks a path. A mistyped name such as "dmeo" is thus
  // reported as an unknown profile and not as an unreadable file.
  if (nameOrPath.find('/') != std::string::npos || nameOrPath.ends_with(".json"))
    return loadProfileFile(nameOrPath, p, err);
  err = "no built-in profile '" + nameOrPath + "'";
  return false;
}

}  // namespace qlsn::devsim
