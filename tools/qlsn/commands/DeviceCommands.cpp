// The subcommands that read or write a device's model and properties: info,
// props, get, set and read. Results go to standard output, everything else
// to standard error.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Args.h"
#include "base/Failure.h"
#include "base/OutputFile.h"
#include "base/Text.h"
#include "commands/Commands.h"
#include "commands/JsonOutput.h"
#include "device/DataTypes.h"
#include "device/OpenDevice.h"
#include "device/Properties.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

// Left-aligned columns, two spaces apart.
void printTable(const std::vector<std::vector<std::string>> &rows) {
  // The first pass finds the widest cell of each column, the second prints. Rows may differ in
  // length, so the list of widths grows as longer rows turn up. Widths are counted in bytes.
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
      // In a column 8 wide, "key" is followed by 8 - 3 + 2 = 7 spaces. The last cell of a row gets
      // none, so lines carry no padding at their end.
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    printLine(line);
  }
}

// The values of one property read as JSON: numbers as numbers (a float by
// its own shortest digits, not those of its double), strings as strings.
Json jsonValues(ValueType type, const std::vector<std::string> &values) {
  Json list = Json::array();
  for (const auto &v : values) {
    switch (type) {
      case ValueType::I32:
      // Base 10 is fixed, so a leading zero would not switch to octal.
      case ValueType::I64: list.push_back(std::strtoll(v.c_str(), nullptr, 10)); break;
      case ValueType::F32:
      // The digits are parsed as a double even for F32: "0.1" becomes the double nearest 0.1,
      // while a float 0.1 widened to double would show as 0.10000000149011612.
      case ValueType::F64: list.push_back(std::strtod(v.c_str(), nullptr)); break;
      case ValueType::String: list.push_back(v); break;
    }
  }
  return list;
}

// The common output of get and of set --read-back: one line for each value, or one JSON object
// that also names the key and the type. The caller keeps the device open and closes it afterwards.
void getAndPrint(const CommonOptions &common, uint32_t handle, uint32_t key, ValueType type) {
  std::vector<std::string> values;
  check(readProperty(handle, key, type, values), "cannot read " + keyWithName(key));
  if (common.json) {
    // The upper 16 bits of a key are the property's code: 0x0011FFFF gives 0x0011. A code without
    // a known name is shown as null in the JSON, and the key is still printed.
    const char *name = QL_SN_PropertyName(key >> 16);
    printJson(Json{{"key", keyText(key)},
                   {"name", name ? Json(name) : Json(nullptr)},
                   {"type", valueTypeName(type)},
                   {"values", jsonValues(type, values)}});
    return;
  }
  for (const auto &line : values) printLine(line);
}

// --type of get and set.
const std::vector<std::string> kValueTypes = {"i32", "i64", "f32", "f64", "s"};

// Shows the device's identity and a list of its data sources, as a table or as one JSON object.
class InfoCommand final : public Command {
 public:
  void define(CommandOptions &o) override { o.positional("LOCATOR", locator_, kLocatorHelp); }
  int run(const CommonOptions &common) override;

 private:
  std::string locator_;
};

// Collects everything while the device is open, closes it, and only then prints. A failure during
// the reads therefore leaves no half-written result on standard output.
int InfoCommand::run(const CommonOptions &common) {
  const std::string &locator = locator_;
  OpenDevice dev(locator, common);
  const std::string protocol = dev.protocolVersion();
  const uint32_t channels = dev.channelCount();
  std::vector<SourceInfo> sources;
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const uint32_t n = dev.sourceCount(ch);
    // The list is flat, ordered by channel and then by source. Each entry carries its own channel
    // and source numbers, so the output below needs no nested loops.
    for (uint32_t src = 0; src < n; ++src) sources.push_back(describeSource(dev, ch, src));
  }
  const auto frameRate = dev.frameRate();
  const std::string deviceName = dev.deviceName();
  const std::string serial = dev.serial();
  dev.close();
  // In JSON an empty text becomes null, so the member is present either way; the plain output
  // leaves out the line of an empty device name or serial instead.
  const auto orNull = [](const std::string &text) { return text.empty() ? Json(nullptr) : Json(text); };

  if (common.json) {
    // The JSON carries more than the table: the binary exponent, the unit and, further down, the
    // frame rate appear only here. The encoding is given as stored, while the table passes it
    // through encodingText().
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
                          {"encoding", s.encoding},
                          {"channel_name", s.channelName},
                          {"source_name", s.sourceName},
                          {"unit", orNull(s.unit)}});
    printJson(Json{{"library", QL_SN_GetFullVersionString()},
                   {"locator", locator},
                   {"device_name", orNull(deviceName)},
                   {"serial", orNull(serial)},
                   {"protocol", protocol},
                   {"frame_rate", frameRate ? Json(*frameRate) : Json(nullptr)},
                   {"channels", channels},
                   {"sources", list}});
    return kExitOk;
  }

  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ch", "src", "identity", "type", "delivery", "dec.exp", "scale", "encoding", "channel", "name"});
  for (const auto &s : sources) {
    std::string scale;
    // std::to_string would print a double with six fixed decimals and turn a scale of 1e-09 into
    // 0.000000.
    appendFloat64(scale, s.scale);
    rows.push_back({std::to_string(s.channel), std::to_string(s.source),
                    std::to_string(s.identity[0]) + "," + std::to_string(s.identity[1]) + "," +
                        std::to_string(s.identity[2]),
                    typeText(s.type), typeText(s.delivery), std::to_string(s.decimalExponent), scale,
                    encodingText(s.encoding), s.channelName, s.sourceName});
  }
  printLine(std::string("library   ") + QL_SN_GetFullVersionString());
  printLine("locator   " + printable(locator));
  printLine("protocol  " + protocol);
  if (!deviceName.empty()) printLine("device    " + deviceName);
  if (!serial.empty()) printLine("serial    " + serial);
  printLine("channels  " + std::to_string(channels) + " (" + std::to_string(sources.size()) + " data sources)");
  printLine("");
  printTable(rows);
  return kExitOk;
}

// Lists the readable properties the device serves, with their current values.
class PropsCommand final : public Command {
 public:
  void define(CommandOptions &o) override { o.positional("LOCATOR", locator_, kLocatorHelp); }
  int run(const CommonOptions &common) override;

 private:
  std::string locator_;
};

// Walks the table of known properties and reads each readable one at every address its scope
// covers. The table rows and the JSON list are filled side by side, and one of them is printed
// after the device is closed.
int PropsCommand::run(const CommonOptions &common) {
  OpenDevice dev(locator_, common);
  const uint32_t h = dev.handle();
  const uint32_t channels = dev.channelCount();
  // Asked once here, because the loop over the sources runs again for every property of source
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
  // Both macro lists expand through the same row macro, so an entry added to either becomes a row
  // here. #name turns the identifier into the printed name, and the `meaning` column is dropped.
  static const Known kKnown[] = {
#define QLSN_KNOWN_ROW(name, code, scope, type, access, meaning) {#name, code, scope, type, access},
      QL_SN_DEVICE_PROPERTIES(QLSN_KNOWN_ROW) QL_SN_LIBRARY_KEYS(QLSN_KNOWN_ROW)
#undef QLSN_KNOWN_ROW
  };

  std::vector<std::vector<std::string>> rows{{"key", "name", "type", "access", "value"}};
  Json list = Json::array();
  const auto show = [&](const Known &k, uint32_t key) {
    // Only strings and 64-bit floats have a reading type of their own here; everything else is
    // read as I32. The type column still shows the type from the property table.
    const ValueType type = k.type == QL_SN_DTYPE_STRING    ? ValueType::String
                           : k.type == QL_SN_DTYPE_FLOAT64 ? ValueType::F64
                                                           : ValueType::I32;
    std::vector<std::string> values;
    const uint32_t rc = readProperty(h, key, type, values);
    // Properties the device does not serve are left out.
    if (rc == QL_SN_ERROR_INVALID_KEY) return;
    std::string value;
    // Several values share one cell, parted by spaces: 1, 2 and 3 become "1 2 3".
    for (const auto &t : values) {
      if (!value.empty()) value += ' ';
      value += t;
    }
    // Any other failure stays visible and does not stop the walk: the cell holds the reason in
    // parentheses, and the JSON row has "error" in place of "values". A reader of the JSON has to
    // expect either member.
    if (rc != QL_SN_OK) value = '(' + resultText(rc) + ')';
    rows.push_back({keyText(key), k.name, typeText(k.type), k.access, value});
    Json row{{"key", keyText(key)}, {"name", k.name}, {"type", typeText(k.type)}, {"access", k.access}};
    if (rc == QL_SN_OK) row["values"] = jsonValues(type, values);
    else row["error"] = resultText(rc);
    list.push_back(row);
  };
  for (const auto &k : kKnown) {
    // Write-only properties (event triggers, faults) have nothing to show.
    if (std::strchr(k.access, 'r') == nullptr) continue;
    // The scope decides how many rows a property gets. An index of 0xFF stands where the scope has
    // none, so code 0x0011 at device scope is read with the key 0x0011FFFF.
    switch (k.scope) {
      case QL_SN_SCOPE_DEVICE: show(k, QL_SN_EPK(k.code, 0xFF, 0xFF)); break;
      case QL_SN_SCOPE_CHANNEL:
        for (uint32_t ch = 0; ch < channels; ++ch) show(k, QL_SN_EPK(k.code, ch, 0xFF));
        break;
      case QL_SN_SCOPE_SOURCE:
        // With two sources on channel 0 and one on channel 1, this shows three rows: 0:0, 0:1 and
        // 1:0.
        for (uint32_t ch = 0; ch < channels; ++ch)
          for (uint32_t src = 0; src < sources[ch]; ++src) show(k, QL_SN_EPK(k.code, ch, src));
        break;
      default:
        // Entries of any other scope have no address to build from channel and source. Only the
        // stream arm entry is shown, through its ready-made key; the rest are passed over.
        if (k.code == QL_SN_PROP_STREAM_ARM) show(k, QL_SN_KEY_STREAM_ARM);
        break;
    }
  }
  dev.close();
  if (common.json) printJson(list);
  else printTable(rows);
  return kExitOk;
}

// Reads one property as the type given by --type and prints its values.
class GetCommand final : public Command {
 public:
  void define(CommandOptions &o) override {
    o.positional("LOCATOR", locator_, kLocatorHelp);
    o.positional("KEY", key_, "property key: 0x0011FFFF or code:index:subindex (0x2002:0:1)");
    o.option("--type", type_, "value type (default i32)", nullptr, kValueTypes);
  }
  // Parsed only for the check, with the result dropped: a malformed key has to fail before a
  // device is opened. run() parses the text again.
  void validate(const CommonOptions &) override { parseKey(key_); }
  int run(const CommonOptions &common) override {
    const uint32_t key = parseKey(key_);
    const ValueType type = parseValueType(type_);
    OpenDevice dev(locator_, common);
    getAndPrint(common, dev.handle(), key, type);
    dev.close();
    return kExitOk;
  }

 private:
  // The initial "i32" of type_ stands when --type is not given, so it must remain one of
  // kValueTypes and agree with the help text.
  std::string locator_, key_, type_ = "i32";
};

// Writes one property and, with --read-back, prints what the device then reports.
class SetCommand final : public Command {
 public:
  void define(CommandOptions &o) override {
    o.positional("LOCATOR", locator_, kLocatorHelp);
    o.positional("KEY", key_, "property key: 0x0007FFFF or code:index:subindex");
    o.positional("VALUE", value_, "the value");
    o.option("--type", type_, "value type (default i32)", nullptr, kValueTypes);
    o.flag("--read-back", readBack_, "read the property back after writing it and print it");
  }
  void validate(const CommonOptions &common) override {
    // --json applies to the value read back; without it, set prints nothing.
    if (common.json && !readBack_) throw UsageError("--json: set without --read-back prints no table or value");
    parseKey(key_);
  }
  int run(const CommonOptions &common) override;

 private:
  std::string locator_, key_, value_, type_ = "i32";
  bool readBack_ = false;
};

// Key, type and value are all parsed before the device is opened, in that order, since the type
// decides how the value's text is read. The write comes next, and the read-back uses the same
// connection.
int SetCommand::run(const CommonOptions &common) {
  const uint32_t key = parseKey(key_);
  const ValueType type = parseValueType(type_);
  // Parse before opening, so that a typing error costs no connection.
  const PropertyValue value = parsePropertyValue(type, value_);

  OpenDevice dev(locator_, common);
  const uint32_t h = dev.handle();
  const std::string what = "cannot write " + keyWithName(key);
  const uint32_t rc = writeProperty(h, key, value);
  if (rc != QL_SN_OK) {
    // The read-only message needs three things together: the property is a known one, its access
    // lacks 'w', and the write was answered with INVALID_VALUE. In the other cases, such as an
    // unknown code or another result, the general message of check() applies.
    const char *access = propertyAccess(key >> 16);
    if (access && std::strchr(access, 'w') == nullptr && rc == QL_SN_ERROR_INVALID_VALUE)
      throw Failure(what + ": " + resultText(rc, false) + ": the property is read-only");
    check(rc, what);
  }
  // The value is read from the device, not echoed from the command line, and in the type it was
  // written with.
  if (readBack_) getAndPrint(common, h, key, type);
  dev.close();
  return kExitOk;
}

// Reads the current value of one data source, scaled as a double or, with --int, raw.
class ReadCommand final : public Command {
 public:
  void define(CommandOptions &o) override {
    o.positional("LOCATOR", locator_, kLocatorHelp);
    o.positional("CHANNEL", channelText_, "channel index, 0..255");
    o.positional("SOURCE", sourceText_, "data source index within the channel, 0..255");
    o.flag("--int", asInteger_, "the raw value as an integer, unscaled");
  }
  // Besides checking, this stores the numbers run() works with. Without this call first, run()
  // would read source 0:0 whatever the arguments say.
  void validate(const CommonOptions &) override {
    channel_ = static_cast<uint32_t>(countArg("CHANNEL", channelText_, 0, 255));
    source_ = static_cast<uint32_t>(countArg("SOURCE", sourceText_, 0, 255));
  }
  int run(const CommonOptions &common) override;

 private:
  std::string locator_, channelText_, sourceText_;
  uint32_t channel_ = 0, source_ = 0;
  bool asInteger_ = false;
};

int ReadCommand::run(const CommonOptions &common) {
  OpenDevice dev(locator_, common);
  const std::string what = "cannot read the value of source " + std::to_string(channel_) + ":" + std::to_string(source_);
  std::string text;
  Json value;
  // Each branch fills both forms of the result, the text for the plain line and the JSON value, so
  // the output below does not depend on the type. The integer path never goes through a double,
  // which could not hold every integer beyond 2^53 exactly.
  if (asInteger_) {
    int64_t v = 0;
    check(QL_SN_GetValue_i64(dev.handle(), channel_, source_, &v), what);
    appendInt64(text, v);
    value = v;
  } else {
    double v = 0;
    check(QL_SN_GetValue_f64(dev.handle(), channel_, source_, &v), what);
    appendFloat64(text, v);
    value = v;
  }
  dev.close();
  if (common.json) printJson(Json{{"channel", channel_}, {"source", source_}, {"value", value}});
  else printLine(text);
  return kExitOk;
}

}  // namespace

// The command classes are local to this file, so these functions are how other code obtains them,
// as Command pointers that own the object.
std::unique_ptr<Command> makeInfoCommand() { return std::make_unique<InfoCommand>(); }
std::unique_ptr<Command> makePropsCommand() { return std::make_unique<PropsCommand>(); }
std::unique_ptr<Command> makeGetCommand() { return std::make_unique<GetCommand>(); }
std::unique_ptr<Command> makeSetCommand() { return std::make_unique<SetCommand>(); }
std::unique_ptr<Command> makeReadCommand() { return std::make_unique<ReadCommand>(); }

}  // namespace qlsn::tool
