// The subcommands that make one request or a short exchange: list,
// interfaces, info, get, set, read, events and object get/put.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "QuelvorSN.h"

namespace qlsn::tool {

namespace {

void printLine(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Calls an enumeration function with a buffer that grows to the size the
// transport asks for; returns the listed text.
template <typename Enumerate>
std::string enumerateText(Enumerate enumerate, const std::string &what) {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const uint32_t rc = enumerate(buffer.data(), &size);
    if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && buffer.size() < (size_t{16} << 20)) {
      // The transport writes back the size it needs; grow at least fourfold
      // in case the list grew in between.
      buffer.resize(std::max<size_t>(size_t{size} + 1, buffer.size() * 4));
      continue;
    }
    check(rc, what);
    const size_t used = std::min<size_t>(size, buffer.size());
    return std::string(buffer.data(), ::strnlen(buffer.data(), used));
  }
  check(QL_SN_ERROR_BUFFER_TOO_SMALL, what);
  return {};
}

void printListing(const std::string &text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.back() != '\n') std::fputc('\n', stdout);
}

// Left-aligned columns, two spaces apart.
void printTable(const std::vector<std::vector<std::string>> &rows) {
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
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    printLine(line);
  }
}

std::string encodingText(int32_t encoding) {
  if (encoding == 0) return "0 full";
  if (encoding == 2) return "2 low16";
  return std::to_string(encoding);
}

// The largest number of values one property read may return: the value
// count travels as an unsigned 16-bit number.
constexpr uint32_t kMaxValues = 65535;

void printStringValues(const char *value, uint32_t length) {
  // A string array arrives as one block of strings separated by NUL bytes;
  // the device's empty string comes as one NUL byte alone.
  if (length == 1 && value[0] == '\0') length = 0;
  std::string_view rest(value, length);
  for (;;) {
    const size_t nul = rest.find('\0');
    printLine(printable(rest.substr(0, nul)));
    if (nul == std::string_view::npos) return;
    rest.remove_prefix(nul + 1);
  }
}

void getAndPrint(uint32_t handle, uint32_t key, ValueType type) {
  const std::string what = "cannot read " + keyText(key);
  uint32_t count = kMaxValues;
  switch (type) {
    case ValueType::I32: {
      std::vector<int32_t> v(kMaxValues);
      check(QL_SN_GetProperty_i32(handle, key, v.data(), &count), what);
      for (uint32_t i = 0; i < count; ++i) printLine(std::to_string(v[i]));
      return;
    }
    case ValueType::I64: {
      std::vector<int64_t> v(kMaxValues);
      check(QL_SN_GetProperty_i64(handle, key, v.data(), &count), what);
      for (uint32_t i = 0; i < count; ++i) printLine(std::to_string(v[i]));
      return;
    }
    case ValueType::F32: {
      std::vector<float> v(kMaxValues);
      check(QL_SN_GetProperty_f32(handle, key, v.data(), &count), what);
      for (uint32_t i = 0; i < count; ++i) {
        std::string s;
        appendFloat32(s, v[i]);
        printLine(s);
      }
      return;
    }
    case ValueType::F64: {
      std::vector<double> v(kMaxValues);
      check(QL_SN_GetProperty_f64(handle, key, v.data(), &count), what);
      for (uint32_t i = 0; i < count; ++i) {
        std::string s;
        appendFloat64(s, v[i]);
        printLine(s);
      }
      return;
    }
    case ValueType::String: {
      char value[64] = {};
      uint32_t size = sizeof value;
      check(QL_SN_GetProperty_s(handle, key, value, &size), what);
      printStringValues(value, std::min<uint32_t>(size, sizeof value - 1));
      return;
    }
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int runList(const CommonOptions &common, const ListArgs &args) {
  std::string options;
  if (args.noNetwork) options += "no-network-devices\n";
  if (args.extended) options += "extended-format\n";
  options += common.openOptions();
  const std::string text = enumerateText(
      [&](char *buffer, uint32_t *size) { return QL_SN_EnumerateDevices(options.c_str(), buffer, size); },
      "cannot list devices");
  printListing(text);
  return kExitOk;
}

int runInterfaces(const CommonOptions &common) {
  const std::string options = common.openOptions();
  const std::string text = enumerateText(
      [&](char *buffer, uint32_t *size) { return QL_SN_EnumerateInterfaces(options.c_str(), buffer, size); },
      "cannot list interfaces");
  printListing(text);
  return kExitOk;
}

int runInfo(const CommonOptions &common, const std::string &locator) {
  OpenDevice dev(locator, common);
  const uint32_t h = dev.handle();

  // The protocol version travels least significant part first.
  int32_t version[8] = {};
  uint32_t parts = 8;
  check(QL_SN_GetProperty_i32(h, QL_SN_EPK(0x0000, 0xFF, 0xFF), version, &parts),
        "cannot read the protocol version");
  std::string protocol;
  for (uint32_t i = parts; i-- > 0;) protocol += std::to_string(version[i]) + (i ? "." : "");

  const uint32_t channels = dev.channelCount();
  std::vector<uint32_t> sources(channels);
  uint32_t total = 0;
  for (uint32_t ch = 0; ch < channels; ++ch) total += sources[ch] = dev.sourceCount(ch);

  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ch", "src", "identity", "type", "delivery", "dec.exp", "scale", "encoding"});
  for (uint32_t ch = 0; ch < channels; ++ch) {
    for (uint32_t src = 0; src < sources[ch]; ++src) {
      const std::string where = " of source " + std::to_string(ch) + ":" + std::to_string(src);
      const auto prop = [&](uint32_t code, const char *name) {
        return dev.readI32(QL_SN_EPK(code, ch, src), std::string("cannot read the ") + name + where);
      };
      const int32_t id1 = prop(0x200B, "identity");
      const int32_t id2 = prop(0x200C, "identity");
      const int32_t id3 = prop(0x2001, "identity");
      const int32_t type = prop(0x2002, "data type");
      const int32_t delivery = prop(0xF000, "delivery type");
      const int32_t decimalExponent = prop(0x2007, "decimal exponent");
      const int32_t binaryExponent = prop(0x2008, "binary exponent");
      const int32_t encoding = prop(0x2004, "stream encoding");
      // The unit scale as the library derives it: 2^binary * 10^decimal.
      std::string scale;
      appendFloat64(scale, std::pow(2.0, binaryExponent) * std::pow(10.0, decimalExponent));
      rows.push_back({std::to_string(ch), std::to_string(src),
                      std::to_string(id1) + "," + std::to_string(id2) + "," + std::to_string(id3), typeText(type),
                      typeText(delivery), std::to_string(decimalExponent), scale, encodingText(encoding)});
    }
  }

  printLine(std::string("library   ") + QL_SN_GetFullVersionString());
  printLine("locator   " + locator);
  printLine("protocol  " + protocol);
  printLine("channels  " + std::to_string(channels) + " (" + std::to_string(total) + " data sources)");
  printLine("");
  printTable(rows);
  dev.close();
  return kExitOk;
}

int runGet(const CommonOptions &common, const GetArgs &args) {
  const uint32_t key = parseKey(args.key);
  const ValueType type = parseValueType(args.type);
  OpenDevice dev(args.locator, common);
  getAndPrint(dev.handle(), key, type);
  dev.close();
  return kExitOk;
}

int runSet(const CommonOptions &common, const SetArgs &args) {
  const uint32_t key = parseKey(args.key);
  const ValueType type = parseValueType(args.type);
  const auto bad = [&](const char *expected) {
    return UsageError("bad value '" + printable(args.value) + "' for --type " + args.type + ": expected " + expected);
  };
  // Parse before opening, so that a typing error costs no connection.
  std::optional<int64_t> integer;
  std::optional<float> f32;
  std::optional<double> f64;
  switch (type) {
    case ValueType::I32:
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
  const std::string what = "cannot write " + keyText(key);
  switch (type) {
    case ValueType::I32: check(QL_SN_SetProperty_i32(h, key, static_cast<int32_t>(*integer)), what); break;
    case ValueType::I64: check(QL_SN_SetProperty_i64(h, key, *integer), what); break;
    case ValueType::F32: check(QL_SN_SetProperty_f32(h, key, *f32), what); break;
    case ValueType::F64: check(QL_SN_SetProperty_f64(h, key, *f64), what); break;
    case ValueType::String: check(QL_SN_SetProperty_s(h, key, args.value.c_str()), what); break;
  }
  if (args.readBack) getAndPrint(h, key, type);
  dev.close();
  return kExitOk;
}

int runRead(const CommonOptions &common, const ReadArgs &args) {
  OpenDevice dev(args.locator, common);
  const std::string what =
      "cannot read the value of source " + std::to_string(args.channel) + ":" + std::to_string(args.source);
  std::string text;
  if (args.asInteger) {
    int64_t value = 0;
    check(QL_SN_GetValue_i64(dev.handle(), args.channel, args.source, &value), what);
    appendInt64(text, value);
  } else {
    double value = 0;
    check(QL_SN_GetValue_f64(dev.handle(), args.channel, args.source, &value), what);
    appendFloat64(text, value);
  }
  printLine(text);
  dev.close();
  return kExitOk;
}

int runEvents(const CommonOptions &common, const EventsArgs &args) {
  OpenDevice dev(args.locator, common);
  StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  CancelledWaits cancelled;
  for (;;) {
    if (StopSignal::count() > 0) break;
    uint32_t waitMs = 100;
    if (args.seconds > 0) {
      const double left = args.seconds - secondsSince(start);
      if (left <= 0) break;
      waitMs = static_cast<uint32_t>(std::min(100.0, std::ceil(left * 1000.0)));
    }
    QL_SN_Event event{};
    const uint32_t rc = QL_SN_WaitForEvent(dev.handle(), &event, waitMs);
    if (cancelled.retry(rc) || rc == QL_SN_ERROR_TIMEOUT) continue;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%9.3f  ", secondsSince(start));
    if (rc == QL_SN_ERROR_CANCELED || rc == QL_SN_ERROR_NOT_OPEN) check(rc, "connection to " + args.locator + " lost");
    if (rc != QL_SN_OK) {
      // An error event of the device's queue.
      printLine(stamp + std::string("error  ") + resultText(rc));
      std::fflush(stdout);
      if (rc == QL_SN_ERROR_COMMUNICATION) check(rc, "connection to " + args.locator + " lost");
      continue;
    }
    char text[128];
    switch (event.type) {
      case QL_SN_EVENT_BUFFER_READY:
        std::snprintf(text, sizeof text, "buffer ready  %d", event.parameter);
        break;
      case QL_SN_EVENT_STREAMING_STOPPED:
        std::snprintf(text, sizeof text, "streaming stopped  status 0x%04X", static_cast<unsigned>(event.parameter));
        break;
      default:
        std::snprintf(text, sizeof text, "device event 0x%04X  parameter %d", static_cast<unsigned>(event.type),
                      event.parameter);
        break;
    }
    printLine(stamp + std::string(text));
    std::fflush(stdout);
  }
  dev.close();
  return kExitOk;
}

int runObjectGet(const CommonOptions &common, const ObjectArgs &args) {
  OpenDevice dev(args.locator, common);
  const std::string what = "cannot read object '" + printable(args.name) + "'";
  // Objects can be of any length; the first read tells the full length when
  // the buffer was too small, and the read is repeated with room for it.
  constexpr uint64_t kLargestObject = uint64_t{4} << 30;
  uint64_t capacity = uint64_t{1} << 20;
  std::vector<unsigned char> data;
  uint64_t size = 0;
  for (int attempt = 0;; ++attempt) {
    data.resize(static_cast<size_t>(std::max<uint64_t>(capacity, 1)));
    size = capacity;
    const uint32_t rc = QL_SN_ReadDataObject(dev.handle(), args.name.c_str(), data.data(), &size);
    if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && attempt < 4 && size > capacity) {
      if (size > kLargestObject)
        throw Failure(what + ": the object holds " + std::to_string(size) + " bytes, more than qlsn reads");
      capacity = size;
      continue;
    }
    check(rc, what);
    break;
  }
  dev.close();
  OutputFile out(args.file);
  out.write(data.data(), static_cast<size_t>(size));
  out.close();
  if (args.file != "-")
    printLine(printable(args.name) + ": " + std::to_string(size) + " bytes read into " + args.file);
  return kExitOk;
}

int runObjectPut(const CommonOptions &common, const ObjectArgs &args) {
  std::vector<unsigned char> data = readWholeFile(args.file);
  const uint64_t size = data.size();
  if (data.empty()) data.resize(1);  // a valid pointer for an empty object
  OpenDevice dev(args.locator, common);
  check(QL_SN_WriteDataObject(dev.handle(), args.name.c_str(), data.data(), size),
        "cannot write object '" + printable(args.name) + "'");
  dev.close();
  printLine(printable(args.name) + ": " + std::to_string(size) + " bytes written from " +
            (args.file == "-" ? std::string("standard input") : args.file));
  return kExitOk;
}

}  // namespace qlsn::tool
