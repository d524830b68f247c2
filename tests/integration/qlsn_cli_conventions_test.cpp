// qlsn and qlsn-devsim as Unix tools: numbers checked before anything is
// opened, a closed output pipe, Ctrl-C, machine-readable output, gaps made
// visible, the transport's reasons, and the argument errors of qlsn-devsim.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "Harness.h"
#include "qlsn_cli_run.h"

using namespace qlsn_cli;
using Json = nlohmann::json;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, Clang through __has_feature. The Clang test sits
// in a nested #if because a preprocessor without __has_feature could not parse it in a combined
// condition. The constant decides whether a test may limit qlsn's address space.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A TCP port that accepts nothing: connections wait in its backlog, so the
// test can tell whether anybody connected.
class Listener {
 public:
  // Binds port 0 on the loopback address, which makes the kernel pick a free port, and reads the
  // choice back with getsockname. port_ is set only if every step worked, so a caller detects a
  // failed setup by port() being 0.
  Listener() {
    // Close-on-exec keeps the listening socket out of the qlsn processes the tests start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
  }
  // Once closed, the port refuses connections; the transport test below relies on this to get a
  // locator that fails.
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::string locator() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // A listening socket polls readable when a connection waits to be accepted. The zero timeout
  // makes this a plain look. Nothing here calls accept, so a connection stays queued and is still
  // seen after the qlsn that made it has exited.
  bool connectedTo() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A pipe whose ends close with the object; both ends close on exec, the
// write end reaches the child as its standard output only.
class Pipe {
 public:
  // If pipe2 fails both ends are -1, which the close functions skip.
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int readFd() const { return fds_[0]; }
  int writeFd() const { return fds_[1]; }
  // The descriptor is set to -1 after closing, so a later call or the destructor does not close a
  // number that may by then belong to another file.
  void closeRead() {
    if (fds_[0] >= 0) ::close(fds_[0]), fds_[0] = -1;
  }
  // To be called once the child has started. While this process holds a write end too, the reader
  // gets no end of input even after the child has exited.
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]), fds_[1] = -1;
  }
  // Reads up to the first newline; empty at end of input or after `timeout`.
  std::string readLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 100};
      // Waits in slices of 100 ms so that the deadline is looked at again; the call can therefore
      // overrun its timeout by about one slice.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // Reads a single byte at a time, so nothing behind the newline is taken out of the pipe.
      if (::read(fds_[0], &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    // Reached at end of input or at the deadline, with the bytes gathered so far.
    return line;
  }
  // Everything until end of input, at most `timeout`.
  std::string readAll(std::chrono::milliseconds timeout) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      // Zero means that all write ends are closed, a negative value a read error. The result does
      // not tell these from a timeout, so a caller has to check that the text is complete.
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

class QlsnConventions : public testing::Test {
 protected:
  void SetUp() override {
    QLSN_CLI_REQUIRE_TOOL();
    ASSERT_TRUE(dir_.ok());
  }
  ScratchDir dir_;
};

// Every bad number ends with exit status 2 and one line naming the option,
// before a device is opened or a buffer allocated: the run fits in 1 GB of
// address space, and the locator's port sees no connection.
TEST_F(QlsnConventions, BadNumbersExitTwoBeforeAnythingIsOpened) {
  Listener device;
  // With port 0 the setup failed, and a check that nobody connected would prove nothing.
  ASSERT_NE(0, device.port());
  const std::string loc = device.locator();
  // Some numbers lie just past a type's range: 18446744073709551616 is 2^64 and
  // 9223372036854775808 is 2^63. Others are malformed, not finite, or outside the option's own
  // range. The error names the long option even if the short one was typed, so -n is reported as
  // --frames and -t as --seconds; positional arguments go by CHANNEL and SOURCE.
  struct Case {
    std::vector<std::string> args;
    std::string option;  // named by the error line
  } cases[] = {
      {{"stream", loc, "--frames-per-buffer", "100000000", "--frames", "5"}, "--frames-per-buffer"},
      {{"stream", loc, "--frames-per-buffer", "4294967295"}, "--frames-per-buffer"},
      {{"stream", loc, "--frames-per-buffer", "31"}, "--frames-per-buffer"},
      {{"stream", loc, "--frames", "-1"}, "--frames"},
      {{"stream", loc, "-n", "0"}, "--frames"},
      {{"stream", loc, "--frames", "18446744073709551616"}, "--frames"},
      {{"stream", loc, "--frames", "9223372036854775808"}, "--frames"},
      {{"stream", loc, "--frames", "12abc"}, "--frames"},
      {{"stream", loc, "--seconds", "nan"}, "--seconds"},
      {{"stream", loc, "-t", "inf"}, "--seconds"},
      {{"stream", loc, "--seconds", "abc"}, "--seconds"},
      {{"stream", loc, "--seconds", "0"}, "--seconds"},
      {{"stream", loc, "--seconds", "-3"}, "--seconds"},
      {{"stream", loc, "--seconds", "1e300"}, "--seconds"},
      {{"stream", loc, "--buffers", "1"}, "--buffers"},
      {{"stream", loc, "--buffers", "256"}, "--buffers"},
      {{"stream", loc, "-f", "hdf5", "-o", dir_.file("x.h5"), "--compress-level", "10"}, "--compress-level"},
      {{"stream", loc, "--mode", "4"}, "--mode"},
      {{"--timeout", "0", "info", loc}, "--timeout"},
      {{"info", loc, "--timeout", "99999999999999999999"}, "--timeout"},
      {{"read", loc, "256", "0"}, "CHANNEL"},
      {{"read", loc, "0", "-1"}, "SOURCE"},
      {{"events", loc, "-t", "nan"}, "--seconds"},
  };
  ToolProcess::Options limited;
  // 1 << 30 is 1073741824 bytes. Allocating before checking, as for 100000000 frames per buffer,
  // can then fail and end the run in some other way than status 2.
  if (!kSanitized) limited.addressSpaceLimit = uint64_t{1} << 30;  // sanitizers reserve far more
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ToolProcess p(dir_);
    ASSERT_TRUE(p.start(c.args, limited));
    const auto r = p.wait(std::chrono::seconds(30));
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ("", r.out);
    const auto errLines = lines(r.err);
    ASSERT_EQ(1u, errLines.size()) << r.err;
    // The quote right after the option name ends the match, so "--frames '" is not satisfied by a
    // message about --frames-per-buffer.
    EXPECT_EQ(0u, errLines[0].rfind("qlsn: " + c.option + " '", 0)) << errLines[0];
    // The listener is shared by all cases and a queued connection stays visible, so after one case
    // has connected the later ones fail as well. The first failure is the one to look at.
    EXPECT_FALSE(device.connectedTo()) << "qlsn connected before checking its arguments";
  }
}

// A reader that goes away (qlsn ... | head -1) ends the command quietly:
// exit status 0, nothing on stderr.
TEST_F(QlsnConventions, ClosedOutputPipeEndsQuietlyWithZero) {
  // None of these streams has a frame or time limit, so the closed pipe is what has to end them.
  const std::vector<std::vector<std::string>> commands{
      {"stream", "sim://demo"},
      {"stream", "sim://fast", "--format", "raw"},
      {"stream", "sim://fast", "--index", "--header"},
  };
  for (const auto &args : commands) {
    SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] : ""));
    Pipe pipe;
    ToolProcess p(dir_);
    ToolProcess::Options o;
    o.stdoutFd = pipe.writeFd();
    ASSERT_TRUE(p.start(args, o));
    // The child has its own copy of the write end by now. Keeping this one open would hide a child
    // that exits without output, since the read below would see no end of input.
    pipe.closeWrite();
    // A first line proves that streaming has begun, so the pipe is closed on a running command and
    // not during its start.
    EXPECT_FALSE(pipe.readLine(std::chrono::seconds(20)).empty());
    // With the last read end gone, qlsn's next write gets SIGPIPE or EPIPE, which it has to turn
    // into a quiet success.
    pipe.closeRead();
    const auto r = p.wait(std::chrono::seconds(30));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
  }
}

// Ctrl-C ends every long-running subcommand with 130 after a clean stop,
// SIGTERM with 143.
TEST_F(QlsnConventions, InterruptedCommandsExitWith128PlusTheSignal) {
  const std::string csv = dir_.file("i.csv");
  struct Case {
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {{"events", "sim://demo"}, SIGINT},
      {{"events", "sim://demo", "--seconds", "100"}, SIGTERM},
      {{"stream", "sim://demo", "-o", csv, "-q"}, SIGINT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
    ToolProcess p(dir_);
    ASSERT_TRUE(p.start(c.args));
    // The device is open: frames reach the file, or qlsn waits for events
    // (its thread and the simulated device's two, every one blocked). A
    // signal before that ends qlsn at once, with the same status.
    if (c.args[0] == "stream") {
      EXPECT_TRUE(qlsn_wait::waitFor([&] { return lines(readFile(csv)).size() >= 3; }, std::chrono::seconds(20)));
    } else {
      EXPECT_TRUE(qlsn_wait::waitUntilIdle(p.pid(), 3, std::chrono::seconds(20)));
    }
    p.signal(c.signal);
    const auto r = p.wait(std::chrono::seconds(20));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(128 + c.signal, r.status) << r.err;
    EXPECT_EQ("", r.err);
  }
}

// The false argument turns off exceptions, so malformed text yields a discarded value. The
// expectation then records the text itself as a test failure instead of an exception ending the
// test.
Json parse(const std::string &text) {
  const Json j = Json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

TEST_F(QlsnConventions, JsonOutputCarriesWhatTheTablesShow) {
  const auto list = runTool(dir_, {"list", "--no-network", "--json"});
  ASSERT_EQ(0, list.status) << list.err;
  const Json devices = parse(list.out);
  ASSERT_TRUE(devices.is_array());
  // At least the four built-in profiles must be there; this also guards devices[0].
  ASSERT_GE(devices.size(), 4u);
  EXPECT_EQ("sim://demo", devices[0]["locator"]);
  EXPECT_EQ("sim", devices[0]["interface"]);
  EXPECT_EQ("Quelvor simulated sensor, demo profile", devices[0]["description"]);

  const auto ifaces = runTool(dir_, {"--json", "interfaces"});
  ASSERT_EQ(0, ifaces.status) << ifaces.err;
  // A braced list of plain strings becomes a JSON array, so both the names and their order are
  // compared. Here --json stands before the subcommand, elsewhere after it; both places have to
  // work.
  EXPECT_EQ((Json{"usb", "network", "sim"}), parse(ifaces.out));

  const auto info = runTool(dir_, {"info", "sim://demo", "--json"});
  ASSERT_EQ(0, info.status) << info.err;
  const Json i = parse(info.out);
  EXPECT_EQ("1.2.0.0", i["protocol"]);
  EXPECT_EQ(3, i["channels"]);
  EXPECT_EQ(1000.0, i["frame_rate"]);
  // The sources form one flat list over all three channels, so index 2 is source 0:2 and index 7
  // is the last source of the last channel.
  ASSERT_EQ(8u, i["sources"].size());
  EXPECT_EQ((Json{100, 0, 3}), i["sources"][2]["identity"]);
  EXPECT_EQ("int16", i["sources"][2]["type"]);
  EXPECT_DOUBLE_EQ(0.002, i["sources"][2]["scale"].get<double>());
  EXPECT_EQ("int64", i["sources"][7]["delivery"]);  // int48 widened

  const auto get = runTool(dir_, {"get", "sim://demo", "0x0009FFFF", "--type", "f64", "--json"});
  ASSERT_EQ(0, get.status) << get.err;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // this compares every field and an additional one would fail. A key without a known name has
  // null there, not a missing field.
  EXPECT_EQ((Json{{"key", "0x0009FFFF"}, {"name", nullptr}, {"type", "f64"}, {"values", {0.5, 1.5, 2.5}}}),
            parse(get.out));
  const auto count = runTool(dir_, {"get", "sim://demo", "0x0011FFFF", "--json"});
  ASSERT_EQ(0, count.status) << count.err;
  EXPECT_EQ("QL_SN_PROP_CHANNEL_COUNT", parse(count.out)["name"]);
  const auto set = runTool(dir_, {"set", "sim://demo", "0x0007FFFF", "hi", "--type", "s", "--read-back", "--json"});
  ASSERT_EQ(0, set.status) << set.err;
  // A single value is still wrapped in an array, so a consumer can treat all properties alike.
  EXPECT_EQ((Json{"hi"}), parse(set.out)["values"]);

  const auto read = runTool(dir_, {"read", "sim://demo", "1", "1", "--int", "--json"});
  ASSERT_EQ(0, read.status) << read.err;
  EXPECT_EQ((Json{{"channel", 1}, {"source", 1}, {"value", 7}}), parse(read.out));

  const auto props = runTool(dir_, {"props", "sim://demo", "--json"});
  ASSERT_EQ(0, props.status) << props.err;
  // The key 0x100201FF is code 0x1002 at channel 1, with FF in the source byte because the name
  // belongs to the whole channel. The flag is needed because the loop would pass without a check
  // if the key were not listed.
  bool sawChannelNames = false;
  for (const auto &p : parse(props.out))
    if (p["key"] == "0x100201FF") {
      EXPECT_EQ("QL_SN_PROP_CHANNEL_NAME", p["name"]);
      EXPECT_EQ((Json{"counters"}), p["values"]);
      sawChannelNames = true;
    }
  EXPECT_TRUE(sawChannelNames) << props.out;

  // The stream summary goes to stderr, as JSON; the frames to stdout.
  const auto stream = runTool(dir_, {"stream", "sim://demo", "-n", "120", "--json", "-o", dir_.file("s.csv")});
  ASSERT_EQ(0, stream.status) << stream.err;
  EXPECT_EQ("", stream.out);
  const Json s = parse(stream.err);
  EXPECT_EQ(120u, s["frames_written"]);
  EXPECT_EQ(true, s["complete"]);
  EXPECT_EQ(0u, s["data_lost_buffers"]);
  EXPECT_EQ("frame limit reached; stream end reported, status 0x0000", s["stopped"]);
  // 120 frames and the column header make 121 lines.
  EXPECT_EQ(121u, lines(readFile(dir_.file("s.csv"))).size());
}

TEST_F(QlsnConventions, PropsListsTheDevicePropertiesWithNamesTypesAndValues) {
  const auto r = runTool(dir_, {"props", "sim://demo"});
  ASSERT_EQ(0, r.status) << r.err;
  const auto out = lines(r.out);
  ASSERT_GT(out.size(), 20u);
  EXPECT_TRUE(std::regex_match(out[0], std::regex("key +name +type +access +value"))) << out[0];
  // Matches a pattern against whole lines, so a value such as 3 cannot be satisfied by 30. Each
  // pattern uses " +" between columns to stay independent of their width.
  const auto has = [&](const std::string &pattern) {
    return std::any_of(out.begin(), out.end(), [&](const std::string &l) { return std::regex_match(l, std::regex(pattern)); });
  };
  EXPECT_TRUE(has("0x0000FFFF +QL_SN_PROP_PROTOCOL_VERSION +int32 +r +0 0 2 1")) << r.out;
  EXPECT_TRUE(has("0x0011FFFF +QL_SN_PROP_CHANNEL_COUNT +int32 +r +3")) << r.out;
  EXPECT_TRUE(has("0x0025FFFF +QL_SN_PROP_FRAME_RATE +float64 +rw +1000")) << r.out;
  // 0x20020001 is code 0x2002 at channel 0, source 1, and 16 is float32. The next line reads
  // 0xF0000202 in the same way: channel 2, source 2, where 14 is int64.
  EXPECT_TRUE(has("0x20020001 +QL_SN_PROP_DATA_TYPE +int32 +r +16")) << r.out;
  EXPECT_TRUE(has("0xF0000202 +QL_SN_KEY_OUTPUT_DATA_TYPE +int32 +rw +14")) << r.out;
  // Write-only properties (event triggers, faults) are not read.
  EXPECT_FALSE(has(".*QL_SN_PROP_FAULT.*")) << r.out;
}

// A consumer that stalls (its output pipe is full) loses frames between
// buffers. The summary names the index after each gap; a CSV with --index and
// the buffer table side file show the same places, which are exactly the
// places where the counter source jumps.
TEST_F(QlsnConventions, GapsAreNamedWhereTheFramesJump) {
  constexpr uint64_t kFrames = 300000;
  const std::string table = dir_.file("buffers.csv");
  Pipe pipe;
  ToolProcess p(dir_);
  ToolProcess::Options o;
  o.stdoutFd = pipe.writeFd();
  ASSERT_TRUE(p.start({"stream", "sim://fast", "--source", "0:0", "--index", "--buffers", "2", "-n",
                       std::to_string(kFrames), "--buffer-table", table},
                      o));
  pipe.closeWrite();
  // Nothing is read until the pipe is full (short of less than one atomic
  // write, PIPE_BUF) and qlsn blocked in its write while the device runs on
  // and finds no buffer free, seen so for a while.
  const int capacity = ::fcntl(pipe.readFd(), F_GETPIPE_SZ);
  int seen = 0;
  EXPECT_TRUE(qlsn_wait::waitFor(
      [&] {
        int queued = 0, threads = 0, blocked = 0;
        ::ioctl(pipe.readFd(), FIONREAD, &queued);
        qlsn_wait::threadStates(p.pid(), threads, blocked);
        seen = queued > capacity - PIPE_BUF && threads >= 1 && blocked >= 1 ? seen + 1 : 0;
        return seen >= 10;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(2)));
  const std::string csv = pipe.readAll(std::chrono::seconds(60));
  const auto r = p.wait(std::chrono::seconds(30));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(3, r.status) << "losses make the run incomplete\n" << r.err;

  // Where the counter (frame index k of the device) jumps.
  const auto rows = lines(csv);
  ASSERT_EQ(kFrames + 1, rows.size());
  EXPECT_EQ("frame,0:0", rows[0]);
  std::vector<uint64_t> jumps;
  long long previous = -1;
  for (uint64_t i = 0; i < kFrames; ++i) {
    const std::string &row = rows[i + 1];
    const size_t comma = row.find(',');
    ASSERT_EQ(std::to_string(i), row.substr(0, comma));
    const long long k = std::atoll(row.c_str() + comma + 1);
    if (i > 0 && k != previous + 1) jumps.push_back(i);
    previous = k;
  }
  ASSERT_FALSE(jumps.empty()) << "no frames were lost; the test's stall did not work";

  // A gap is reported exactly where frames are missing: at every jump of
  // the counter, and nowhere else.
  const std::string named = summaryField(r.err, "gaps");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(named, m, std::regex("(\\d+) gaps?, frames missing before frames? ([0-9, ]+)(, \\.\\.\\..*)?")))
      << r.err;
  std::vector<uint64_t> reported;
  std::istringstream list(m[2].str());
  for (std::string n; std::getline(list, n, ',');) reported.push_back(std::stoull(n));
  EXPECT_EQ(std::to_string(std::max<size_t>(reported.size(), std::stoull(m[1].str()))), m[1].str());
  // The summary names the first ten.
  const std::vector<uint64_t> firstJumps(jumps.begin(), jumps.begin() + std::min<std::ptrdiff_t>(jumps.size(), 10));
  EXPECT_EQ(firstJumps, reported) << named;

  // The buffer table: contiguous, every frame counted, the lossy buffers
  // (those the library flags DataLost) starting exactly at the jumps.
  const auto tableRows = lines(readFile(table));
  ASSERT_GE(tableRows.size(), 2u);
  EXPECT_EQ("first_frame,frames,flags,flag_names,gap_before", tableRows[0]);
  uint64_t next = 0;
  std::vector<uint64_t> lossy;
  for (size_t i = 1; i < tableRows.size(); ++i) {
    unsigned long long first = 0, frames = 0, flags = 0;
    ASSERT_EQ(3, std::sscanf(tableRows[i].c_str(), "%llu,%llu,%llu,", &first, &frames, &flags)) << tableRows[i];
    EXPECT_EQ(next, first);
    next += frames;
    const bool gap = tableRows[i].back() == '1';
    if (gap) lossy.push_back(first);
    EXPECT_EQ(gap, (flags & QL_SN_BUFFER_DATA_LOST) != 0) << tableRows[i];
    EXPECT_EQ(gap, tableRows[i].find("data-lost") != std::string::npos) << tableRows[i];
  }
  EXPECT_EQ(kFrames, next);
  EXPECT_EQ(jumps, lossy);
  EXPECT_EQ(std::stoull(m[1].str()), lossy.size());
}

TEST_F(QlsnConventions, CsvHeaderLinesDescribeTheRecording) {
  const std::string file = dir_.file("h.csv");
  const auto r = runTool(dir_, {"stream", "sim://demo", "--source", "0:2", "--header", "--index", "-n", "3", "-o", file});
  ASSERT_EQ(0, r.status) << r.err;
  const auto out = lines(readFile(file));
  std::vector<std::string> comments, data;
  // Sorts each line into one of the two vectors: header lines start with "# ", the rest is data.
  for (const auto &l : out) (l.rfind("# ", 0) == 0 ? comments : data).push_back(l);
  // Source 0:2 is written as raw integers; with its scale of 0.002 the first value would be 2, not
  // 1000.
  EXPECT_EQ((std::vector<std::string>{"frame,0:2", "0,1000", "1,1010", "2,1020"}), data);
  const std::string all = readFile(file);
  // The newline in each pattern ends the value, so frame_rate 1000 does not match 10000. The
  // source line has the columns of the info table in the same order, from identity to encoding.
  for (const char *pattern : {"# locator sim://demo\n", "# protocol 1.2.0.0\n", "# frame_rate 1000\n",
                              "# 0:2 100,0,3 int16 int16 -3 0.002 0\n"})
    EXPECT_NE(std::string::npos, all.find(pattern)) << pattern << all;
  // The time differs from run to run, so only its form is checked: date, time with milliseconds,
  // and a closing Z.
  EXPECT_TRUE(std::regex_search(all, std::regex("# start_time \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\n")))
      << all;
}

TEST_F(QlsnConventions, BothToolsTellTheirVersion) {
  const auto q = runTool(dir_, {"-V"});
  EXPECT_EQ(0, q.status);
  EXPECT_EQ(std::string("qlsn ") + QL_SN_GetFullVersionString() + "\nlibrary " + QL_SN_GetFullVersionString() + "\n",
            q.out);
#ifdef QLSN_DEVSIM_PATH
  ToolProcess p(dir_);
  ToolProcess::Options o;
  // Replaces the program that ToolProcess starts, so the same helper runs qlsn-devsim.
  o.program = QLSN_DEVSIM_PATH;
  ASSERT_TRUE(p.start({"--version"}, o));
  const auto d = p.wait(std::chrono::seconds(10));
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(std::string("qlsn-devsim ") + QL_SN_GetFullVersionString() + "\n", d.out);
#endif
}

// The transport names what it refuses, and why an open failed.
TEST_F(QlsnConventions, TheTransportNamesTheReasonOfAFailure) {
  qlsn_it::TempProfile badProfile(R"({"channels": [{"sources": [{"type": "int12"}]}]})");
  std::string refused;
  {
    // The listener exists only to obtain a port number. It is closed at the end of the block, so
    // connecting to its locator is refused.
    const Listener closedSoon;
    refused = closedSoon.locator();
  }
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // the transport's line
    std::string last;    // qlsn's line, a pattern
  } cases[] = {
      {{"list", "--options", "discover-prot 47999"},
       "QuelvorIO: cannot list devices: unknown option word 'discover-prot' (did you mean 'discover-port'?)",
       "qlsn: cannot list devices: QL_SN_ERROR_OTHER \\(0x7FFF\\) \\(the transport refused the search.*"},
      {{"--options", "connect-timeout abc", "info", "sim://demo"},
       "QuelvorIO: cannot open sim://demo: option 'connect-timeout abc': expected milliseconds 1..600000 "
       "(connect-timeout MS)",
       "qlsn: cannot open sim://demo: QL_SN_ERROR_INVALID_VALUE \\(0x0013\\) \\(the option text was refused.*"},
      {{"--options", "sim-objects " + dir_.file("missing"), "info", "sim://demo"},
       "QuelvorIO: cannot open sim://demo: sim-objects " + dir_.file("missing") + ": No such file or directory",
       "qlsn: cannot open sim://demo: QL_SN_ERROR_INVALID_VALUE.*"},
      {{"info", "sim://" + badProfile.path()},
       "QuelvorIO: cannot open sim://" + badProfile.path() + ": unknown data type 'int12'",
       "qlsn: cannot open sim://.*: QL_SN_ERROR_OPEN_FAILED \\(0xF002\\)"},
      {{"info", refused}, "QuelvorIO: cannot open " + refused + ": cannot connect: Connection refused",
       "qlsn: cannot open tcp://.*: QL_SN_ERROR_OPEN_FAILED \\(0xF002\\)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    const auto r = runTool(dir_, c.args);
    EXPECT_EQ(1, r.status) << r.err;
    const auto errLines = lines(r.err);
    // Exactly two lines in a fixed order: the transport's reason, compared literally, then qlsn's
    // own line with the result code, matched as a pattern.
    ASSERT_EQ(2u, errLines.size()) << r.err;
    EXPECT_EQ(c.reason, errLines[0]);
    EXPECT_TRUE(std::regex_match(errLines[1], std::regex(c.last))) << errLines[1];
  }
}

#ifdef QLSN_DEVSIM_PATH
// Runs qlsn-devsim to its end and is meant for command lines that make it exit. A server that
// starts successfully would keep running until the 20 s wait is over. If the program cannot be
// started, a default RunResult comes back.
RunResult runDevsim(const ScratchDir &dir, const std::vector<std::string> &args) {
  ToolProcess p(dir);
  ToolProcess::Options o;
  o.program = QLSN_DEVSIM_PATH;
  if (!p.start(args, o)) return {};
  return p.wait(std::chrono::seconds(20));
}

TEST_F(QlsnConventions, DevsimRefusesBadArgumentsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // pattern
  } cases[] = {
      {{"--bogus"}, "qlsn-devsim: .*--bogus.*"},
      {{"-d", "demo@70000"}, "qlsn-devsim: --device 'demo@70000': the port after @ is a number 0..65535"},
      {{"-d", "demo@7x"}, "qlsn-devsim: --device 'demo@7x': the port after @ .*"},
      {{"-d", "nosuch"}, "qlsn-devsim: --device 'nosuch': no built-in profile 'nosuch'"},
      {{"-f", "explode 3"}, "qlsn-devsim: --fault: not a fault: 'explode 3'"},
      {{"--ready-file", "/nonexistent/x"}, "qlsn-devsim: --ready-file: cannot create /nonexistent/x.tmp: .*"},
      {{"--objects", dir_.file("missing")}, "qlsn-devsim: --objects '.*': No such file or directory"},
      {{"-p", "65536"}, "qlsn-devsim: .*65536.*"},
      {{"--print-profile", "nosuch"}, "qlsn-devsim: --print-profile: no built-in profile 'nosuch'"},
      // A negative size is no size (not "no limit"), and a limit that
      // cannot hold the profile's own objects would serve a device without
      // them.
      {{"--store-limit", "-5"}, "qlsn-devsim: --store-limit: a size is not negative: -5 .*"},
      {{"--store-limit", "0"},
       "qlsn-devsim: --device 'demo': the profile's data object 'readme.txt' \\(50 bytes\\) does not fit "
       "--store-limit 0"},
      {{"-l", "999.1.1.1"}, "qlsn-devsim: --listen '999.1.1.1': not an IPv4 address .*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = runDevsim(dir_, c.args);
    EXPECT_EQ(2, r.status) << r.err;
    const auto errLines = lines(r.err);
    ASSERT_EQ(1u, errLines.size()) << r.err;
    EXPECT_TRUE(std::regex_match(errLines[0], std::regex(c.line))) << errLines[0];
  }
}

// A port that is taken is named, whichever it is; the server does not start.
TEST_F(QlsnConventions, DevsimNamesThePortThatIsTaken) {
  // Holds a TCP port in the listening state for the whole test, so the server cannot bind it.
  Listener tcpTaken;
  // For UDP, binding is enough to occupy a port; there is no listen step. As with the listener,
  // port 0 lets the kernel choose and getsockname tells the number.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(0, ::bind(udp, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
  ASSERT_EQ(0, ::getsockname(udp, reinterpret_cast<sockaddr *>(&sa), &len));
  const std::string udpPort = std::to_string(ntohs(sa.sin_port));
  const std::string tcpPort = std::to_string(tcpTaken.port());

  // Both ports are taken here, yet the message names the TCP port alone, so the device's port has
  // to be reported ahead of the discovery port. The status is 1, not 2, because the arguments
  // themselves are valid.
  const auto both = runDevsim(dir_, {"-d", "demo@" + tcpPort, "--discovery-port", udpPort});
  EXPECT_EQ(1, both.status);
  EXPECT_EQ("qlsn-devsim: cannot listen on 127.0.0.1:" + tcpPort + " (demo): Address already in use\n", both.err);
  // Without a port after the profile name, the discovery port is the conflict that must be
  // reported.
  const auto discovery = runDevsim(dir_, {"-d", "demo", "--discovery-port", udpPort});
  EXPECT_EQ(1, discovery.status);
  EXPECT_EQ("qlsn-devsim: cannot bind discovery port 127.0.0.1:" + udpPort + ": Address already in use\n",
            discovery.err);
  ::close(udp);
}
#endif

}  // namespace
