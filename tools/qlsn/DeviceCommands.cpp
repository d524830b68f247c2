// The subcommands that make one request or a short exchange: list,
// interfaces, info, props, get, set, read, events and object get/put.
// Results go to standard output, everything else to standard error.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"

namespace qlsn::tool {

namespace {

using Json = nlohmann::ordered_json;

void printJson(const Json &j) {
  // Device strings need not be UTF-8: such bytes become U+FFFD.
  printLine(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

// A result line of object get/put: on stderr, unless -q.
void report(const CommonOptions &common, const std::string &line) {
  if (!common.quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

// The result of an object transfer: a lost link is named as such (the
// request in flight ends at once when the device goes away).
void checkTransfer(uint32_t rc, const ObjectArgs &args, const char *doing, const std::string &what) {
  // Other codes, success included, go on to check with the caller's text, so callers can treat a
  // return from here as a finished transfer.
  if (rc == QL_SN_ERROR_COMMUNICATION)
    throw Failure("connection to " + printable(args.locator) + " lost while " + doing + " object '" +
                  printable(args.name) + "': " + resultText(rc));
  check(rc, what);
}

// Calls an enumeration function with a buffer that grows to the size the
// transport asks for; returns the listed text.
template <typename Enumerate>
std::string enumerateText(Enumerate enumerate, const std::string &what) {
  // With the fourfold growth the six attempts use at least 4 KiB, 16 KiB, 64 KiB, 256 KiB, 1 MiB
  // and 4 MiB. A larger request is met directly: if 100000 bytes are asked for, the next buffer
  // has 100001.
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Set again on each attempt, because the call overwrites it: capacity going in, size needed or
    // used coming out.
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const uint32_t rc = enumerate(buffer.data(), &size);
    // A buffer of 16 MiB or more is not grown again. The code then falls through to check and is
    // reported like another failure, which bounds the memory a wrong size can claim.
    if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && buffer.size() < (size_t{16} << 20)) {
      // The transport writes back the size it needs; grow at least fourfold
      // in case the list grew in between.
      buffer.resize(std::max<size_t>(size_t{size} + 1, buffer.size() * 4));
      continue;
    }
    if (rc == QL_SN_ERROR_OTHER)
      throw Failure(what + ": " + resultText(rc) + " (the transport refused the search; its reason is above)");
    check(rc, what);
    // The reported size is clamped to the buffer and the text ends at the first NUL within it, so
    // the result is the same whether or not the size counts a terminator, and a missing one causes
    // no read past the end.
    const size_t used = std::min<size_t>(size, buffer.size());
    return std::string(buffer.data(), ::strnlen(buffer.data(), used));
  }
  // Reached when the sixth attempt was still too small.
  check(QL_SN_ERROR_BUFFER_TOO_SMALL, what);
  return {};
}

// A final newline adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives an empty list, so a listing without entries prints nothing, or []
// as JSON.
std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The transport's listing: lines of fields separated by tabs, which stay.
void printListing(const std::string &text) {
  for (const auto &line : splitLines(text)) {
    std::string shown;
    size_t start = 0;
    // Each field goes through printable by itself and the tabs are put back between them. The loop
    // ends after the piece behind the last tab, so empty fields keep their place and the columns
    // do not shift.
    for (;;) {
      const size_t tab = line.find('\t', start);
      shown += printable(std::string_view(line).substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      shown += '\t';
      start = tab + 1;
    }
    printLine(shown);
  }
}

// Left-aligned columns, two spaces apart.
void printTable(const std::vector<std::vector<std::string>> &rows) {
  // Two passes: the width of a column is known only after all rows were seen. Rows may differ in
  // length, so the list of widths grows as longer rows turn up.
  std::vector<size_t> width;
  for (const auto &row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], row[i].size());
    }
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell of a row gets no padding, which avoids trailing blanks. In a column 7 wide,
      // a cell of 4 is followed by 7 - 4 + 2 = 5 blanks.
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    printLine(line);
  }
}

// The largest number of values one property read may return: the value
// count travels as an unsigned 16-bit number.
constexpr uint32_t kMaxValues = 65535;

// A string array arrives as one block of strings separated by NUL bytes;
// the device's empty string comes as one NUL byte alone.
std::vector<std::string> stringValues(const char *value, uint32_t length) {
  std::vector<std::string> out;
  // Without this, the lone NUL would split into two empty strings. With length 0 the loop below
  // still runs once and yields one empty string.
  if (length == 1 && value[0] == '\0') length = 0;
  std::string_view rest(value, length);
  // The piece after the last NUL is taken too: the three bytes 'a', NUL, 'b' give "a" and "b". The
  // result therefore has at least one element.
  for (;;) {
    const size_t nul = rest.find('\0');
    out.push_back(printable(rest.substr(0, nul)));
    if (nul == std::string_view::npos) return out;
    rest.remove_prefix(nul + 1);
  }
}

// The values of one property read: as text, one a line, and as JSON.
struct Values {
  std::vector<std::string> text;
  // Starts as an array, so that a read returning no values prints [] and not null.
  Json json = Json::array();
};

// Reads a property in the given type; the library's result code.
uint32_t readValues(uint32_t handle, uint32_t key, ValueType type, Values &out) {
  // Goes in as the capacity of the vector and comes back as the number of values read. The vectors
  // below have room for the full 65535, so no numeric type needs a second call. On failure each
  // case returns before touching out, and runProps depends on finding it empty then.
  uint32_t count = kMaxValues;
  uint32_t rc = QL_SN_OK;
  switch (type) {
    case ValueType::I32: {
      std::vector<int32_t> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_i32(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) out.text.push_back(std::to_string(v[i])), out.json.push_back(v[i]);
      return rc;
    }
    case ValueType::I64: {
      std::vector<int64_t> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_i64(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) out.text.push_back(std::to_string(v[i])), out.json.push_back(v[i]);
      return rc;
    }
    case ValueType::F32: {
      std::vector<float> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_f32(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) {
        std::string s;
        appendFloat32(s, v[i]);
        // For the float nearest 0.1 this text is 0.1, and parsing it gives the double that prints
        // as 0.1. Widening the float itself would print 0.10000000149011612 in the JSON.
        out.text.push_back(s);
        // The float's own shortest digits, not those of its double.
        out.json.push_back(std::strtod(s.c_str(), nullptr));
      }
      return rc;
    }
    case ValueType::F64: {
      std::vector<double> v(kMaxValues);
      if ((rc = QL_SN_GetProperty_f64(handle, key, v.data(), &count)) != QL_SN_OK) return rc;
      for (uint32_t i = 0; i < count; ++i) {
        std::string s;
        appendFloat64(s, v[i]);
        out.text.push_back(s);
        // The double is stored directly. JSON has no form for NaN or infinity, and the library
        // writes them as null.
        out.json.push_back(v[i]);
      }
      return rc;
    }
    case ValueType::String: {
      char value[64] = {};
      uint32_t size = sizeof value;
      if ((rc = QL_SN_GetProperty_s(handle, key, value, &size)) != QL_SN_OK) return rc;
      // At most 63 of the 64 bytes are taken, whatever size comes back, so the view made from them
      // stays inside the array.
      out.text = stringValues(value, std::min<uint32_t>(size, sizeof value - 1));
      // These strings have already been through printable, so JSON and plain output show the same
      // text. The JSON of runList and runInterfaces takes the transport's strings as they come.
      for (const auto &s : out.text) out.json.push_back(s);
      return rc;
    }
  }
  return rc;
}

const char *valueTypeName(ValueType type) {
  switch (type) {
    case ValueType::I32: return "i32";
    case ValueType::I64: return "i64";
    case ValueType::F32: return "f32";
    case ValueType::F64: return "f64";
    case ValueType::String: return "s";
  }
  return "?";
}

// Shared by runGet and the read-back of runSet, so both print a property alike. Nothing is written
// before the read has succeeded.
void getAndPrint(const CommonOptions &common, uint32_t handle, uint32_t key, ValueType type) {
  Values v;
  check(readValues(handle, key, type, v), "cannot read " + keyWithName(key));
  if (common.json) {
    // The upper 16 bits of the key hold the property code, 0x0012 for a key 0x00120304. A code
    // without a known name gives a null pointer, which becomes a JSON null.
    const char *name = QL_SN_PropertyName(key >> 16);
    printJson(Json{{"key", keyText(key)},
                   {"name", name ? Json(name) : Json(nullptr)},
                   {"type", valueTypeName(type)},
                   {"values", v.json}});
    return;
  }
  for (const auto &line : v.text) printLine(line);
}

// Measured on the steady clock, so setting the system time does not stretch or shorten a timed
// run.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int runList(const CommonOptions &common, const ListArgs &args) {
  std::string options;
  // Options travel as one string with a newline after each, so a new one must bring its own
  // newline before the common options are appended.
  if (args.noNetwork) options += "no-network-devices\n";
  // The JSON output has separate members for interface and description, so it asks for the
  // extended format even without the flag.
  if (args.extended || common.json) options += "extended-format\n";
  options += common.openOptions();
  const std::string text = enumerateText(
      [&](char *buffer, uint32_t *size) { return QL_SN_EnumerateDevices(options.c_str(), buffer, size); },
      "cannot list devices");
  if (!common.json) {
    printListing(text);
    return kExitOk;
  }
  Json devices = Json::array();
  for (const auto &line : splitLines(text)) {
    // LOCATOR TAB INTERFACE TAB DESCRIPTION
    const size_t tab1 = line.find('\t');
    // The guard is needed because npos + 1 wraps to 0: a line without tabs would be searched again
    // from its start.
    const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
    Json d{{"locator", line.substr(0, tab1)}, {"interface", nullptr}, {"description", nullptr}};
    // For "A\tB\tC" the tabs are at 1 and 3, so one character from position 2 is taken. Without a
    // second tab the count is huge and substr cuts it to the rest of the line. Missing fields stay
    // null.
    if (tab1 != std::string::npos) d["interface"] = line.substr(tab1 + 1, tab2 - tab1 - 1);
    if (tab2 != std::string::npos) d["description"] = line.substr(tab2 + 1);
    devices.push_back(d);
  }
  printJson(devices);
  return kExitOk;
}

int runInterfaces(const CommonOptions &common) {
  const std::string options = common.openOptions();
  const std::string text = enumerateText(
      [&](char *buffer, uint32_t *size) { return QL_SN_EnumerateInterfaces(options.c_str(), buffer, size); },
      "cannot list interfaces");
  if (!common.json) {
    printListing(text);
    return kExitOk;
  }
  Json names = Json::array();
  for (const auto &line : splitLines(text)) names.push_back(line);
  printJson(names);
  return kExitOk;
}

int runInfo(const CommonOptions &common, const std::string &locator) {
  OpenDevice dev(locator, common);
  const std::string protocol = dev.protocolVersion();
  const uint32_t channels = dev.channelCount();
  // Filled channel by channel and source by source; both outputs keep this order.
  std::vector<SourceInfo> sources;
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const uint32_t n = dev.sourceCount(ch);
    for (uint32_t src = 0; src < n; ++src) sources.push_back(describeSource(dev, ch, src));
  }
  const auto frameRate = dev.frameRate();
  // All queries are done, so the device is released before anything is printed. A failed query
  // thus leaves no partial result on standard output.
  dev.close();

  if (common.json) {
    Json list = Json::array();
    for (const auto &s : sources)
      list.push_back(Json{{"channel", s.channel},
                          {"source", s.source},
                          {"identity", {s.identity[0], s.identity[1], s.identity[2]}},
                          {"type", typeText(s.type)},
                          {"delivery", typeText(s.delivery)},
                          {"decimal_exponent", s.decimalExponent},
                          {"binary_exponent", s.binaryExponent},
                          {"scale", s.scale},
                          {"encoding", s.encoding}});
    printJson(Json{{"library", QL_SN_GetFullVersionString()},
                   {"locator", locator},
                   {"protocol", protocol},
                   {"frame_rate", frameRate ? Json(*frameRate) : Json(nullptr)},
                   {"channels", channels},
                   {"sources", list}});
    return kExitOk;
  }

  std::vector<std::vector<std::string>> rows;
  // The headings are an ordinary row, so they count in the column widths like the data.
  rows.push_back({"ch", "src", "identity", "type", "delivery", "dec.exp", "scale", "encoding"});
  for (const auto &s : sources) {
    std::string scale;
    appendFloat64(scale, s.scale);
    rows.push_back({std::to_string(s.channel), std::to_string(s.source),
                    std::to_string(s.identity[0]) + "," + std::to_string(s.identity[1]) + "," +
                        std::to_string(s.identity[2]),
                    typeText(s.type), typeText(s.delivery), std::to_string(s.decimalExponent), scale,
                    encodingText(s.encoding)});
  }
  printLine(std::string("library   ") + QL_SN_GetFullVersionString());
  printLine("locator   " + printable(locator));
  printLine("protocol  " + protocol);
  printLine("channels  " + std::to_string(channels) + " (" + std::to_string(sources.size()) + " data sources)");
  printLine("");
  printTable(rows);
  return kExitOk;
}

int runProps(const CommonOptions &common, const std::string &locator) {
  OpenDevice dev(locator, common);
  const uint32_t h = dev.handle();
  const uint32_t channels = dev.channelCount();
  // Counted once here, as the loop below walks the sources again for each property of source
  // scope.
  std::vector<uint32_t> sources(channels);
  for (uint32_t ch = 0; ch < channels; ++ch) sources[ch] = dev.sourceCount(ch);

  struct Known {
    const char *name;
    uint32_t code;
    int scope;
    int32_t type;
    const char *access;
  };
  // Built by expanding the two property lists with a row macro that turns the name into a string
  // and drops the meaning. A property added to either list appears here without a change to this
  // function.
  static const Known kKnown[] = {
#define QLSN_KNOWN_ROW(name, code, scope, type, access, meaning) {#name, code, scope, type, access},
      QL_SN_DEVICE_PROPERTIES(QLSN_KNOWN_ROW) QL_SN_LIBRARY_KEYS(QLSN_KNOWN_ROW)
#undef QLSN_KNOWN_ROW
  };

  std::vector<std::vector<std::string>> rows{{"key", "name", "type", "access", "value"}};
  Json list = Json::array();
  const auto show = [&](const Known &k, uint32_t key) {
    // Types other than string and 64-bit float are read as 32-bit integers, while the row still
    // names the property's own type.
    const ValueType type = k.type == QL_SN_DTYPE_STRING    ? ValueType::String
                           : k.type == QL_SN_DTYPE_FLOAT64 ? ValueType::F64
                                                           : ValueType::I32;
    Values v;
    const uint32_t rc = readValues(h, key, type, v);
    // Properties the device does not serve are left out.
    if (rc == QL_SN_ERROR_INVALID_KEY) return;
    std::string value;
    for (const auto &t : v.text) value += (value.empty() ? "" : " ") + t;
    // A failed read becomes the row's value, in parentheses, and the listing goes on with the next
    // property.
    if (rc != QL_SN_OK) value = "(" + resultText(rc) + ")";
    rows.push_back({keyText(key), k.name, typeText(k.type), k.access, value});
    Json row{{"key", keyText(key)}, {"name", k.name}, {"type", typeText(k.type)}, {"access", k.access}};
    if (rc == QL_SN_OK) row["values"] = v.json;
    else row["error"] = resultText(rc);
    list.push_back(row);
  };
  for (const auto &k : kKnown) {
    // Write-only properties (event triggers, faults) have nothing to show.
    if (std::strchr(k.access, 'r') == nullptr) continue;
    switch (k.scope) {
      // 0xFF fills the key parts that a scope does not use: channel and source for the device, the
      // source alone for a channel.
      case QL_SN_SCOPE_DEVICE: show(k, QL_SN_EPK(k.code, 0xFF, 0xFF)); break;
      case QL_SN_SCOPE_CHANNEL:
        for (uint32_t ch = 0; ch < channels; ++ch) show(k, QL_SN_EPK(k.code, ch, 0xFF));
        break;
      case QL_SN_SCOPE_SOURCE:
        for (uint32_t ch = 0; ch < channels; ++ch)
          for (uint32_t src = 0; src < sources[ch]; ++src) show(k, QL_SN_EPK(k.code, ch, src));
        break;
      default:
        // Of the properties with another scope, just this one is shown, under its own ready-made
        // key.
        if (k.code == QL_SN_PROP_STREAM_ARM) show(k, QL_SN_KEY_STREAM_ARM);
        break;
    }
  }
  dev.close();
  if (common.json) printJson(list);
  else printTable(rows);
  return kExitOk;
}

int runGet(const CommonOptions &common, const GetArgs &args) {
  // Key and type are parsed before the device is opened, as in runSet.
  const uint32_t key = parseKey(args.key);
  const ValueType type = parseValueType(args.type);
  OpenDevice dev(args.locator, common);
  getAndPrint(common, dev.handle(), key, type);
  dev.close();
  return kExitOk;
}

int runSet(const CommonOptions &common, const SetArgs &args) {
  const uint32_t key = parseKey(args.key);
  const ValueType type = parseValueType(args.type);
  // Returns the error and leaves the throw to the caller.
  const auto bad = [&](const char *expected) {
    return UsageError("bad value '" + printable(args.value) + "' for --type " + args.type + ": expected " + expected);
  };
  // Parse before opening, so that a typing error costs no connection.
  std::optional<int64_t> integer;
  std::optional<float> f32;
  std::optional<double> f64;
  switch (type) {
    case ValueType::I32:
      // The test asks whether the optional holds a value, not what the value is, so 0 is accepted.
      // 2147483648 is outside the range and is refused here, which makes the later narrowing to 32
      // bits exact.
      if (!(integer = parseInteger(args.value, INT32_MIN, INT32_MAX))) throw bad("a signed 32-bit integer");
      break;
    case ValueType::I64:
      if (!(integer = parseInteger(args.value, INT64_MIN, INT64_MAX))) throw bad("a signed 64-bit integer");
      break;
    case ValueType::F32:
      if (!(f32 = parseFloat32(args.value))) throw bad("a 32-bit floating-point number");
      break;
    case ValueType::F64:
      if (!(f64 = parseFloat64(args.value))) throw bad("a 64-bit floating-point number");
      break;
    case ValueType::String: break;
  }

  OpenDevice dev(args.locator, common);
  const uint32_t h = dev.handle();
  std::string what = "cannot write " + keyWithName(key);
  uint32_t rc = QL_SN_OK;
  // Each optional read here was filled by the same case of the switch above; a new type needs a
  // case in both.
  switch (type) {
    case ValueType::I32: rc = QL_SN_SetProperty_i32(h, key, static_cast<int32_t>(*integer)); break;
    case ValueType::I64: rc = QL_SN_SetProperty_i64(h, key, *integer); break;
    case ValueType::F32: rc = QL_SN_SetProperty_f32(h, key, *f32); break;
    case ValueType::F64: rc = QL_SN_SetProperty_f64(h, key, *f64); break;
    case ValueType::String: rc = QL_SN_SetProperty_s(h, key, args.value.c_str()); break;
  }
  if (rc != QL_SN_OK) {
    const char *access = propertyAccess(key >> 16);
    // An invalid-value answer would blame the value, so for a property without write access the
    // message names that cause instead. An unknown property has a null access and gets the plain
    // message.
    if (access && std::strchr(access, 'w') == nullptr && rc == QL_SN_ERROR_INVALID_VALUE)
      throw Failure(what + ": " + resultText(rc, false) + ": the property is read-only");
    check(rc, what);
  }
  // Read over the same connection with the same key and type, so the output is what the device now
  // reports and not an echo of the argument.
  if (args.readBack) getAndPrint(common, h, key, type);
  dev.close();
  return kExitOk;
}

int runRead(const CommonOptions &common, const ReadArgs &args) {
  OpenDevice dev(args.locator, common);
  const std::string what =
      "cannot read the value of source " + std::to_string(args.channel) + ":" + std::to_string(args.source);
  std::string text;
  Json value;
  // The integer path avoids a double altogether. Beyond 2^53 a double cannot hold every integer:
  // 9007199254740993 would turn into 9007199254740992.
  if (args.asInteger) {
    int64_t v = 0;
    check(QL_SN_GetValue_i64(dev.handle(), args.channel, args.source, &v), what);
    appendInt64(text, v);
    value = v;
  } else {
    double v = 0;
    check(QL_SN_GetValue_f64(dev.handle(), args.channel, args.source, &v), what);
    appendFloat64(text, v);
    value = v;
  }
  dev.close();
  if (common.json) printJson(Json{{"channel", args.channel}, {"source", args.source}, {"value", value}});
  else printLine(text);
  return kExitOk;
}

int runEvents(const CommonOptions &common, const EventsArgs &args) {
  OpenDevice dev(args.locator, common);
  OutputFile &out = standardOutput();
  const auto start = std::chrono::steady_clock::now();
  CancelledWaits cancelled;
  // One line an event, written at once, so that a reader sees it as it comes.
  const auto emit = [&](const std::string &line, const Json &j) {
    // An indent of -1 keeps each JSON object on one line. The output is a sequence of such lines
    // with no array around them, so a reader can parse each as it arrives.
    printLine(common.json ? j.dump(-1, ' ', false, Json::error_handler_t::replace) : line);
    out.flush();
  };
  for (;;) {
    // A wait lasts at most 100 ms, so a signal or the end of the time limit is noticed soon even
    // when no events come.
    if (Signals::count() > 0) break;
    uint32_t waitMs = 100;
    // Zero or less means no time limit.
    if (args.seconds > 0) {
      const double left = args.seconds - secondsSince(start);
      if (left <= 0) break;
      // Rounded up so that a remainder below a millisecond still waits 1 ms and does not spin with
      // waits of 0. With 0.25 s left the wait is 100 ms, with 0.0425 s it is 43 ms.
      waitMs = static_cast<uint32_t>(std::min(100.0, std::ceil(left * 1000.0)));
    }
    QL_SN_Event event{};
    const uint32_t rc = QL_SN_WaitForEvent(dev.handle(), &event, waitMs);
    // Must come before the test for a cancelled wait below, which ends the command: a cancellation
    // that may be retried goes back to waiting.
    if (cancelled.retry(rc) || rc == QL_SN_ERROR_TIMEOUT) continue;
    const double t = secondsSince(start);
    char stamp[32];
    // Seconds since the start, right-aligned: 12.3456 is shown as 12.346 after three blanks.
    std::snprintf(stamp, sizeof stamp, "%9.3f  ", t);
    if (rc == QL_SN_ERROR_CANCELED || rc == QL_SN_ERROR_NOT_OPEN)
      check(rc, "connection to " + printable(args.locator) + " lost");
    if (rc != QL_SN_OK) {
      // An error event of the device's queue.
      emit(stamp + std::string("error  ") + resultText(rc), Json{{"time", t}, {"error", resultText(rc)}, {"code", rc}});
      // The event is written first, so the output still records the loss before the command fails.
      // Other error codes are shown and the loop goes on.
      if (rc == QL_SN_ERROR_COMMUNICATION) check(rc, "connection to " + printable(args.locator) + " lost");
      continue;
    }
    char text[128];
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
  // Reached by a signal or by the end of the time limit; both count as success.
  dev.close();
  return kExitOk;
}

int runObjectGet(const CommonOptions &common, const ObjectArgs &args) {
  OpenDevice dev(args.locator, common);
  const std::string what = "cannot read object '" + printable(args.name) + "'";
  // Objects can be of any length; the first read tells the full length when
  // the buffer was too small, and the read is repeated with room for it.
  constexpr uint64_t kLargestObject = uint64_t{4} << 30;
  // An object of up to 1 MiB needs one read. One of 3 MiB fails the first with its size, 3145728,
  // and is read whole by the second.
  uint64_t capacity = uint64_t{1} << 20;
  std::vector<unsigned char> data;
  uint64_t size = 0;
  for (int attempt = 0;; ++attempt) {
    data.resize(static_cast<size_t>(std::max<uint64_t>(capacity, 1)));
    // Capacity going in, the object's length coming out.
    size = capacity;
    const uint32_t rc = QL_SN_ReadDataObject(dev.handle(), args.name.c_str(), data.data(), &size);
    // Up to four repeats, since an object may grow between two reads. Asking for size > capacity
    // makes each repeat use a larger buffer; otherwise the code is reported as a failure.
    if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && attempt < 4 && size > capacity) {
      // Tested before the buffer grows, so an oversized length claims no memory. Exactly 4 GiB is
      // still accepted.
      if (size > kLargestObject)
        throw Failure(what + ": the object holds " + std::to_string(size) + " bytes, more than qlsn reads");
      capacity = size;
      continue;
    }
    checkTransfer(rc, args, "reading", what);
    break;
  }
  // The whole object is in memory now, so the device is not held while the output is written.
  dev.close();
  // Interrupted meanwhile: the file is left as it was.
  if (Signals::count() > 0) return kExitOk;
  // Lives until the function returns and so spans both ways of writing.
  Signals::Stoppable writing;
  if (args.file == "-") {
    standardOutput().write(data.data(), static_cast<size_t>(size));
  } else {
    // Opened only after the read has succeeded, so a failed transfer leaves an existing file
    // alone.
    OutputFile out(args.file);
    out.write(data.data(), static_cast<size_t>(size));
    // Closed explicitly, so that the line below reports the bytes after the file is finished.
    out.close();
    report(common, printable(args.name) + ": " + std::to_string(size) + " bytes read into " + args.file);
  }
  return kExitOk;
}

int runObjectPut(const CommonOptions &common, const ObjectArgs &args) {
  // Read completely before the device is opened, so an unreadable file costs no connection.
  std::vector<unsigned char> data = readWholeFile(args.file);
  // Taken before the buffer is padded, so an empty file is sent with length 0 and not as one zero
  // byte.
  const uint64_t size = data.size();
  if (data.empty()) data.resize(1);  // a valid pointer for an empty object
  OpenDevice dev(args.locator, common);
  checkTransfer(QL_SN_WriteDataObject(dev.handle(), args.name.c_str(), data.data(), size), args, "writing",
                "cannot write object '" + printable(args.name) + "'");
  dev.close();
  report(common, printable(args.name) + ": " + std::to_string(size) + " bytes written from " +
                     (args.file == "-" ? std::string("standard input") : args.file));
  return kExitOk;
}

}  // namespace qlsn::tool
