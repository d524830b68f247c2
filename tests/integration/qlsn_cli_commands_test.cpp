// qlsn against the simulator: info, get/set, read, list, objects, events and
// the error lines, over sim:// and over tcp:// to a qlsn-devsim.
#include <cmath>
#include <filesystem>
#include <random>
#include <regex>

#include "Harness.h"
#include "StreamCheck.h"
#include "qlsn_cli_run.h"

using namespace qlsn_cli;
using qlsn_it::Backend;

namespace {

// Fixture for the tests that run once per backend. A test calls device() first, which fills
// target_ and returns the locator to put on qlsn's command line; run() then starts qlsn with the
// option text of that same target_. Calling run() before device() would use an empty target, and a
// second device() call replaces the first, so a locator kept from before no longer matches the
// options that run() adds.
class QlsnCli : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QLSN_CLI_REQUIRE_TOOL();
    ASSERT_TRUE(dir_.ok());
  }
  // A device of `profile` on the backend under test.
  std::string device(const std::string &profile, const std::vector<std::string> &faults = {}) {
    std::string err;
    // Clears the locator and options of an earlier call, since a test that loops over profiles
    // calls this more than once on one fixture.
    target_ = {};
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string. After a failure the test goes on with whatever
    // locator makeTarget left.
    EXPECT_TRUE(qlsn_it::makeTarget(GetParam(), profile, faults, target_, err)) << err;
    return target_.locator;
  }
  // qlsn with the target's option text (simulator faults) in front.
  RunResult run(std::vector<std::string> args) {
    // The arguments were taken by value, so the options can be inserted here without changing the
    // caller's case table.
    if (!target_.options.empty()) {
      // Each line of the option text becomes its own --options pair. Every pair is inserted at the
      // very front, so two lines A and B come out as --options B --options A, followed by the
      // subcommand.
      for (const auto &line : lines(target_.options)) args.insert(args.begin(), {"--options", line});
    }
    return runTool(dir_, args);
  }

  // Members are destroyed in reverse order, so target_ goes before the scratch directory does.
  ScratchDir dir_;
  qlsn_it::Target target_;
};

// Maps a numeric type code to the name qlsn prints for it, such as 16 to float32 or 10 to int48.
// The expected column text is built from it, so a new type code in a profile needs a case here.
std::string typeName(int32_t code) {
  switch (code) {
    case 0: return "int8";
    case 1: return "uint8";
    case 2: return "int16";
    case 3: return "uint16";
    case 6: return "int32";
    case 7: return "uint32";
    case 10: return "int48";
    case 11: return "uint48";
    case 14: return "int64";
    case 15: return "uint64";
    case 16: return "float32";
    case 17: return "float64";
  }
  // An unlisted code gives a name that matches no type column, so the comparison fails with a
  // readable message.
  return "?";
}

// Splits on runs of whitespace, so column padding does not matter to the comparisons. A cell with
// a space in it would count as two words and shift the columns after it.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The expected rows are computed from the built-in profile itself, not written out here, so a
// change to the profile needs no change in this test.
TEST_P(QlsnCli, InfoTableDescribesEveryDataSourceOfTheProfile) {
  for (const std::string name : {"demo", "legacy"}) {
    SCOPED_TRACE(name);
    const auto profile = qlsn_it::builtin(name);
    const auto r = run({"info", device(name)});
    ASSERT_EQ(0, r.status) << r.err;
    const auto out = lines(r.out);
    ASSERT_GE(out.size(), 6u) << r.out;
    const auto &v = profile.version;
    const std::string protocol = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
                                 "." + std::to_string(v[3]);
    EXPECT_EQ(std::string("library   ") + QL_SN_GetFullVersionString(), out[0]);
    EXPECT_EQ("protocol  " + protocol, out[2]);

    size_t row = 0;
    // Skips the lines above the table, however many there are. If no header line starts with "ch
    // ", row ends at out.size() and the assertion after the loop stops the test before out[row] is
    // read.
    for (; row < out.size() && out[row].rfind("ch ", 0) != 0; ++row) {
    }
    ASSERT_LT(row, out.size()) << r.out;
    EXPECT_EQ((std::vector<std::string>{"ch", "src", "identity", "type", "delivery", "dec.exp", "scale", "encoding"}),
              words(out[row]));
    ++row;
    // row moves on with the inner loop and is not reset per channel, so the table must list
    // sources by channel and then by source, with no line between two channels.
    for (uint32_t ch = 0; ch < profile.channels.size(); ++ch) {
      for (uint32_t src = 0; src < profile.channels[ch].sources.size(); ++src, ++row) {
        const auto &s = profile.channels[ch].sources[src];
        ASSERT_LT(row, out.size()) << r.out;
        const auto w = words(out[row]);
        // Guards w[0] to w[7]; further words on the line are accepted.
        ASSERT_GE(w.size(), 8u) << out[row];
        EXPECT_EQ(std::to_string(ch), w[0]);
        EXPECT_EQ(std::to_string(src), w[1]);
        EXPECT_EQ(std::to_string(s.identity[0]) + "," + std::to_string(s.identity[1]) + "," +
                      std::to_string(s.identity[2]),
                  w[2]);
        EXPECT_EQ(typeName(s.type), w[3]);
        // The delivery column is the type frames carry by default, which can differ from the
        // source's own type: an int48 source is delivered as int64.
        EXPECT_EQ(typeName(qlsn_it::defaultFrameType(s.type)), w[4]);
        EXPECT_EQ(std::to_string(s.decimalExponent), w[5]);
        // The scale is compared as a number, so its printed form is free as long as it parses back
        // to the same double within gtest's tolerance of 4 ULPs.
        EXPECT_DOUBLE_EQ(qlsn_it::sim::sourceScale(s), std::strtod(w[6].c_str(), nullptr)) << out[row];
        EXPECT_EQ(std::to_string(s.encoding), w[7]);
      }
    }
    // row now stands one past the last expected source, so equality means the table has no extra
    // lines.
    EXPECT_EQ(out.size(), row) << "rows beyond the profile's sources:\n" << r.out;
  }
}

// Every value type written and read back over one connection, with the text
// qlsn prints for it.
TEST_P(QlsnCli, SetThenGetRoundTripsEveryValueType) {
  const std::string loc = device("demo");
  // 63 characters is a length the device takes; the failure test below writes 64 to the same
  // property and gets QL_SN_ERROR_INVALID_VALUE.
  const std::string longText(63, 'x');
  // The values sit where a conversion would show. -9007199254740993 is -(2^53 + 1), which a double
  // cannot hold, so a detour through double would print ...992. 0.1 as f32 must come back as 0.1
  // and not with the digits of its nearest double. 0x7fffffff shows that hex input prints as
  // decimal, and 0x000B:255:255 is the same key as 0x000BFFFF.
  struct Case {
    const char *type;
    const char *key;
    const char *value;
    const char *printed;
  } cases[] = {
      {"i32", "0x000BFFFF", "-2147483648", "-2147483648"},
      {"i32", "0x000B:255:255", "0x7fffffff", "2147483647"},
      {"i64", "0x0003FFFF", "-9007199254740993", "-9007199254740993"},
      {"i64", "0x0003FFFF", "9223372036854775807", "9223372036854775807"},
      {"f32", "0x0004FFFF", "0.1", "0.1"},
      {"f32", "0x0004FFFF", "-3.4028235e38", "-3.4028235e+38"},
      {"f64", "0x0005FFFF", "2.718281828459045", "2.718281828459045"},
      {"f64", "0x0005FFFF", "1e-300", "1e-300"},
      {"s", "0x0007FFFF", "hello, device", "hello, device"},
      {"s", "0x0007FFFF", "", ""},
      {"s", "0x0007FFFF", longText.c_str(), nullptr},
  };
  for (const auto &c : cases) {
    // A null printed text stands for longText, which exists only at run time.
    const std::string printed = c.printed ? c.printed : longText;
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    // With --read-back the same qlsn process writes and then reads, so the value is seen on the
    // connection that set it.
    const auto r = run({"set", loc, c.key, c.value, "--type", c.type, "--read-back"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(printed + "\n", r.out);
  }
  // A read of another connection sees the profile's value, printed the same way.
  const auto r = run({"get", loc, "0x0005FFFF", "--type", "f64"});
  ASSERT_EQ(0, r.status) << r.err;
  // The loop last wrote 1e-300 to this property; a value shared between connections would print
  // that instead.
  EXPECT_EQ("3.141592653589793\n", r.out);
}

TEST_P(QlsnCli, GetPrintsArraysOneValueALineAndTakesEveryKeyForm) {
  const std::string loc = device("demo");
  // A key is a full 32-bit number or CODE:CHANNEL:SOURCE, and its 0x may be left out: 0011ffff and
  // 0x0011FFFF both give 3. Channel and source are decimal, so 255 stands for the FF byte. Rows
  // without --type read int32. The string array ends with an empty element, which still gets a
  // line of its own, hence the two newlines after beta.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"0x0006FFFF"}, "1\n2\n3\n4\n5\n"},
      {{"0x0009FFFF", "--type", "f64"}, "0.5\n1.5\n2.5\n"},
      {{"0x000AFFFF", "--type", "s"}, "alpha\nbeta\n\n"},
      {{"0x0001FFFF", "--type", "s"}, "Quelvor simulated sensor\n"},
      {{"0x0011FFFF"}, "3\n"},
      {{"0011ffff"}, "3\n"},
      {{"0x2002:0:1"}, "16\n"},          // data type of source 0:1, float32
      {{"2007:0:2"}, "-3\n"},            // decimal exponent of source 0:2
      {{"0xF000:2:2"}, "14\n"},          // int48 delivered as int64
      {{"0x1001:1:255"}, "2\n"},         // sources of channel 1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args{"get", loc};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
}

TEST_P(QlsnCli, ReadGivesTheScaledOrTheRawPresentValue) {
  const std::string loc = device("demo");
  // Source 0:2 is an INT16 with scale 0.002; the constant 1:1 reads 7.
  auto scaled = run({"read", loc, "0", "2"});
  auto raw = run({"read", loc, "0", "2", "--int"});
  ASSERT_EQ(0, scaled.status) << scaled.err;
  ASSERT_EQ(0, raw.status) << raw.err;
  // The two values come from separate runs and so from different samples of a moving signal. Each
  // is checked against its own range, not against the other: 200 * 0.002 = 0.4 and 1800 * 0.002 =
  // 3.6.
  const double s = std::strtod(scaled.out.c_str(), nullptr);
  const long long i = std::strtoll(raw.out.c_str(), nullptr, 10);
  EXPECT_GE(i, 200);  // 1000 + 800 sin(...): within 200..1800
  EXPECT_LE(i, 1800);
  EXPECT_GE(s, 0.4);
  EXPECT_LE(s, 3.6);
  const auto constant = run({"read", loc, "1", "1", "--int"});
  ASSERT_EQ(0, constant.status) << constant.err;
  EXPECT_EQ("7\n", constant.out);
}

TEST_P(QlsnCli, FailuresEndWithOneLineNamingTheResultCode) {
  const std::string loc = device("demo");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the exact error line, or a pattern when it starts with '^'
  } cases[] = {
      {{"info", "bogus://nowhere"}, 1,
       "qlsn: cannot open bogus://nowhere: QL_SN_ERROR_INVALID_LOCATOR (0xF001) (locators are sim://PROFILE, "
       "tcp://HOST:PORT or usb:...)"},
      {{"info", "sim://nosuchprofile"}, 1, "qlsn: cannot open sim://nosuchprofile: QL_SN_ERROR_OPEN_FAILED (0xF002)"},
      {{"info", "sim://crc"}, 1,
       "qlsn: cannot open sim://crc: QL_SN_ERROR_CRC_REFUSED (0x7FFD) (the device talks only with CRC-protected "
       "frames: add --crc)"},
      {{"get", loc, "0x7777FFFF"}, 1,
       "qlsn: cannot read 0x7777FFFF: QL_SN_ERROR_INVALID_KEY (0x0012): unknown property, or not readable or "
       "writable"},
      {{"get", loc, "0xF005FFFF"}, 1, "^qlsn: cannot read 0xF005FFFF: QL_SN_ERROR_INVALID_KEY \\(0x0012\\).*"},
      {{"get", loc, "0x0004FFFF"}, 1, "qlsn: cannot read 0x0004FFFF: QL_SN_ERROR_WRONG_DATA_TYPE (0x0016)"},
      {{"set", loc, "0x0007FFFF", std::string(64, 'y'), "--type", "s"},
       1,
       "^qlsn: cannot write 0x0007FFFF: QL_SN_ERROR_INVALID_VALUE \\(0x0013\\): value out of range.*"},
      // A read-only property says so.
      {{"set", loc, "0x0011FFFF", "4"}, 1,
       "qlsn: cannot write 0x0011FFFF (QL_SN_PROP_CHANNEL_COUNT): QL_SN_ERROR_INVALID_VALUE (0x0013): the property "
       "is read-only"},
      {{"read", loc, "9", "0"}, 1, "qlsn: cannot read the value of source 9:0: QL_SN_ERROR_INVALID_CHANNEL (0x0014)"},
      {{"read", loc, "0", "9"}, 1,
       "qlsn: cannot read the value of source 0:9: QL_SN_ERROR_INVALID_DATA_SOURCE (0x0015)"},
      // Data-object statuses of the device are named.
      {{"object", "get", loc, "no-such-object", "/dev/null"}, 1,
       "qlsn: cannot read object 'no-such-object': QL_SN_STATUS_NO_OBJECT (device status 0x0030): no data object "
       "of that name"},
      {{"object", "get", loc, "../escape", "/dev/null"}, 1,
       "qlsn: cannot read object '../escape': QL_SN_STATUS_BAD_OBJECT_NAME (device status 0x0031): data-object "
       "name not acceptable"},
      {{"stream", loc, "--source", "7:0", "--frames", "10"}, 1, "qlsn: --source 7:0: QL_SN_ERROR_INVALID_CHANNEL (0x0014)"},
      // Command-line mistakes are caught before anything is opened.
      {{"get", loc, "zz"}, 2, "^qlsn: bad key 'zz': .*"},
      {{"get", loc, "0x2002:0:256"}, 2, "^qlsn: bad key '0x2002:0:256': .*"},
      {{"set", loc, "0x000BFFFF", "2147483648"}, 2, "^qlsn: bad value '2147483648' for --type i32: .*"},
      {{"set", loc, "0x0004FFFF", "1.5x", "--type", "f32"}, 2, "^qlsn: bad value '1.5x' for --type f32: .*"},
      {{"stream", loc, "--frames", "5", "--seconds", "1"}, 2, "^qlsn: .*excludes.*"},
      {{"stream", loc, "--source", "1-2"}, 2, "^qlsn: --source '1-2': .*"},
      {{"stream", loc, "--index", "-f", "raw", "-o", "/dev/null"}, 2, "qlsn: --index: only for --format csv"},
      {{"stream", loc, "-f", "hdf5"}, 2, "^qlsn: --format hdf5: give --output FILE.*"},
      {{"object", "get", loc, "x", "-", "--json"}, 2, "^qlsn: --json: object .*"},
      {{"frobnicate"}, 2,
       "qlsn: unknown subcommand 'frobnicate' (one of list, interfaces, info, props, get, set, read, stream, "
       "events, object, publish)"},
      {{"--timeout", "100", "frobnicate"}, 2, "^qlsn: unknown subcommand 'frobnicate' .*"},
      {{}, 2, "^qlsn: a subcommand is required .*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((c.args.empty() ? std::string() : c.args[0]) + " " + (c.args.size() > 2 ? c.args[2] : std::string()));
    const auto r = run(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Every failure is one line on stderr, after the transport's reason
    // when opening failed there.
    const auto errLines = lines(r.err);
    ASSERT_FALSE(errLines.empty());
    ASSERT_EQ(errLines.size() == 2 && errLines[0].rfind("QuelvorIO: cannot open ", 0) == 0 ? 2u : 1u,
              errLines.size())
        << r.err;
    if (c.line[0] == '^') {
      EXPECT_TRUE(std::regex_match(errLines.back(), std::regex(c.line))) << errLines.back();
    } else {
      EXPECT_EQ(c.line, errLines.back());
    }
  }
}

TEST_P(QlsnCli, EventsRunsForTheGivenTimeAndEndsCleanly) {
  const std::string loc = device("demo");
  const auto start = std::chrono::steady_clock::now();
  const auto r = run({"events", loc, "--seconds", "0.5"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_GE(took, 0.5);
  // The upper bound is loose on purpose of nothing but process start and device opening, which
  // also count into the measured time.
  EXPECT_LT(took, 10.0);
}

// Runs every TEST_P above twice, once against the in-process simulator locator and once over TCP.
INSTANTIATE_TEST_SUITE_P(Backends, QlsnCli, testing::Values(Backend::Sim, Backend::Tcp), qlsn_it::backendName);

// Objects live in the server's store, shared by every connection to it, so
// a put and a later get are two runs of qlsn.
TEST(QlsnCliObjects, PutThenGetReproducesTheFileByteForByte) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  qlsn_it::Target target;
  std::string err;
  ASSERT_TRUE(qlsn_it::makeTarget(Backend::Tcp, "demo", {}, target, err)) << err;
  // A fixed seed gives the same bytes in each run, so a failure can be reproduced.
  std::mt19937 random(9);
  // The sizes are an empty object, a single byte, one byte short of 4096, and 3 * 1048576 + 5 =
  // 3145733 bytes, which needs a long transfer and ends on no round boundary.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, (size_t{3} << 20) + 5}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The cast keeps the low eight bits, so NUL, newline and bytes above 127 can all occur and a
    // text-mode shortcut anywhere would show.
    for (auto &b : bytes) b = static_cast<char>(random());
    const std::string name = "blob-" + std::to_string(size) + ".bin";
    writeFile(dir.file("in"), bytes);
    const auto put = runTool(dir, {"object", "put", target.locator, name, dir.file("in")});
    ASSERT_EQ(0, put.status) << put.err;
    // The same output file is used for every get, so qlsn must replace its contents; appending
    // would fail the size check below.
    const auto get = runTool(dir, {"object", "get", target.locator, name, dir.file("out")});
    ASSERT_EQ(0, get.status) << get.err;
    // The result line is no data: it goes to stderr, and -q silences it.
    EXPECT_EQ("", get.out);
    EXPECT_EQ(name + ": " + std::to_string(size) + " bytes read into " + dir.file("out") + "\n", get.err);
    const auto quiet = runTool(dir, {"-q", "object", "get", target.locator, name, dir.file("out")});
    ASSERT_EQ(0, quiet.status) << quiet.err;
    EXPECT_EQ("", quiet.out + quiet.err);
    const std::string back = readFile(dir.file("out"));
    ASSERT_EQ(bytes.size(), back.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(bytes == back);
  }
  // "-" is standard output.
  const auto readme = runTool(dir, {"object", "get", target.locator, "readme.txt", "-"});
  ASSERT_EQ(0, readme.status) << readme.err;
  EXPECT_EQ("This is the simulated device's data object store.\n", readme.out);
}

TEST(QlsnCliList, ListsSimulatedAndDiscoveredDevices) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  qlsn_it::Target target;
  std::string err;
  ASSERT_TRUE(qlsn_it::makeTarget(Backend::Tcp, "fast", {}, target, err)) << err;
  // The search is pointed at the discovery port of this very server, so the test does not depend
  // on other devices on the network.
  const std::string port = std::to_string(target.server->discoveryPort());

  const auto plain = runTool(dir, {"list", "--options", "discover-port " + port});
  ASSERT_EQ(0, plain.status) << plain.err;
  const auto found = lines(plain.out);
  // Whole lines are compared, so the plain listing must print the bare locator and nothing after
  // it.
  for (const char *loc : {"sim://demo", "sim://fast", "sim://legacy", "sim://crc"})
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), loc)) << plain.out;
  EXPECT_NE(found.end(), std::find(found.begin(), found.end(), target.locator)) << plain.out;

  const auto local = runTool(dir, {"list", "--no-network", "--options", "discover-port " + port});
  ASSERT_EQ(0, local.status) << local.err;
  // The server is still running and the discovery port is still given, so only --no-network can
  // keep its locator out.
  EXPECT_EQ(std::string::npos, local.out.find("tcp://")) << local.out;

  const auto extended = runTool(dir, {"list", "--extended", "--options", "discover-port " + port});
  ASSERT_EQ(0, extended.status) << extended.err;
  bool describedFast = false;
  // The locator and the description must stand on one line; "unpaced" in another device's line
  // does not count.
  for (const auto &line : lines(extended.out))
    if (line.rfind(target.locator, 0) == 0 && line.find("unpaced") != std::string::npos) describedFast = true;
  EXPECT_TRUE(describedFast) << extended.out;

  const auto ifaces = runTool(dir, {"interfaces"});
  ASSERT_EQ(0, ifaces.status) << ifaces.err;
  const auto names = lines(ifaces.out);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "sim")) << ifaces.out;
}

// A server that went away: the open fails and says so.
TEST(QlsnCliClosed, StoppedServerFailsTheOpenWithItsCode) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  qlsn_it::Target target;
  std::string err;
  ASSERT_TRUE(qlsn_it::makeTarget(Backend::Tcp, "demo", {}, target, err)) << err;
  // The target is made first and stopped afterwards, so the locator names a real port on which
  // nothing listens any more.
  target.server->stop();
  const auto r = runTool(dir, {"info", target.locator});
  EXPECT_EQ(1, r.status);
  // The transport's reason first, then qlsn's line.
  EXPECT_EQ("QuelvorIO: cannot open " + target.locator + ": cannot connect: Connection refused\nqlsn: cannot open " +
                target.locator + ": QL_SN_ERROR_OPEN_FAILED (0xF002)\n",
            r.err);
}

// A device that goes away under a running command: the command ends at once
// with the code the library gives for the lost connection, not with a hang
// or a success.
TEST(QlsnCliClosed, EventsOnADeviceThatGoesAwayFailNamingTheCode) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  // The server is stopped once qlsn has opened the device and waits for its
  // events (every thread of it blocked for a while); should the open have
  // been between two replies even so, qlsn cannot open, and the test tries
  // again.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    qlsn_it::Target target;
    std::string err;
    ASSERT_TRUE(qlsn_it::makeTarget(Backend::Tcp, "demo", {}, target, err)) << err;
    ToolProcess p(dir);
    ASSERT_TRUE(p.start({"events", target.locator, "--seconds", "120"}));
    ASSERT_TRUE(qlsn_wait::waitFor([&] { return connectedTo(locatorPort(target.locator)); }, std::chrono::seconds(20)));
    // Its main thread and the connection's reader.
    EXPECT_TRUE(qlsn_wait::waitUntilIdle(p.pid(), 2, std::chrono::seconds(20)));
    const auto stopped = std::chrono::steady_clock::now();
    target.server->stop();
    const auto r = p.wait(std::chrono::seconds(30));
    ASSERT_FALSE(r.timedOut);
    if (r.err.find(": cannot open ") != std::string::npos) continue;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("qlsn: connection to " + target.locator +
                                                   " lost: QL_SN_ERROR_(NOT_OPEN \\(0xF003\\)|"
                                                   "COMMUNICATION \\(0xF004\\))\n")))
        << r.err;
    EXPECT_LT(took, 15.0);
    return;
  }
  FAIL() << "qlsn did not finish opening the device in three attempts";
}

// qlsn-devsim killed while `qlsn object get` waits for a chunk (the device
// holds back the reply to request 150, well into the read of a 1 MiB
// object): the request ends when the link goes, and qlsn says the
// connection was lost at once rather than after the request's 2 s timeout.
TEST(QlsnCliClosed, ObjectGetOnAKilledServerReportsTheLostConnectionAtOnce) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  const std::string objects = dir.file("objects");
  ASSERT_TRUE(std::filesystem::create_directory(objects));
  writeFile(objects + "/big", std::string(1 << 20, 'b'));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    qlsn_it::Target target;
    std::string err;
    ASSERT_TRUE(qlsn_it::makeTarget(Backend::Tcp, "demo", {"delay-reply 150 60000"}, target, err,
                                    {"--objects", objects}))
        << err;
    ToolProcess p(dir);
    ASSERT_TRUE(p.start({"object", "get", target.locator, "big", dir.file("out")}));
    ASSERT_TRUE(qlsn_wait::waitFor([&] { return connectedTo(locatorPort(target.locator)); }, std::chrono::seconds(20)));
    // qlsn waits for the reply held back (every thread of it blocked).
    EXPECT_TRUE(qlsn_wait::waitUntilIdle(p.pid(), 2, std::chrono::seconds(20)));
    const auto killed = std::chrono::steady_clock::now();
    ::kill(target.server->pid(), SIGKILL);
    const auto r = p.wait(std::chrono::seconds(30));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    ASSERT_FALSE(r.timedOut);
    if (r.err.find(": cannot open ") != std::string::npos) continue;
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("qlsn: connection to " + target.locator +
                  " lost while reading object 'big': QL_SN_ERROR_COMMUNICATION (0xF004)",
              lastLine(r.err))
        << r.err;
    // Waiting for the request's timeout would take at least 1.7 s here;
    // what remains is qlsn's own exit (slow under the sanitizers).
    EXPECT_LT(took, 1.5);
    return;
  }
  FAIL() << "qlsn did not finish opening the device in three attempts";
}

}  // namespace
