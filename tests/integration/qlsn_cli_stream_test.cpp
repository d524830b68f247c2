// qlsn stream against the simulator: every CSV value and every raw byte is
// recomputed from the profile's signals, frame k of the file being signal
// index k, so a lost, repeated or reordered frame shows.
#include <cmath>
#include <cstring>
#include <regex>

#include "Harness.h"
#include "StreamCheck.h"
#include "qlsn_cli_run.h"

using namespace qlsn_cli;
using qlsn_it::Backend;
using qlsn_it::StreamElement;
namespace sim = qlsn::devsim;

namespace {

StreamElement element(const sim::Profile &p, uint32_t ch, uint32_t src, int32_t frameType = -1) {
  StreamElement e;
  e.channel = ch;
  e.source = src;
  e.def = *p.source(ch, src);
  e.frameType = frameType >= 0 ? frameType : qlsn_it::defaultFrameType(e.def.type);
  return e;
}

std::vector<StreamElement> allElements(const sim::Profile &p) {
  std::vector<StreamElement> out;
  for (const auto &[ch, src] : qlsn_it::allSources(p)) out.push_back(element(p, ch, src));
  return out;
}

std::string headerFor(const std::vector<StreamElement> &elements) {
  std::string h;
  for (const auto &e : elements) h += (h.empty() ? "" : ",") + std::to_string(e.channel) + ":" + std::to_string(e.source);
  return h;
}

bool closeEnough(double a, double b) { return a == b || std::fabs(a - b) <= 1e-14 * std::max(std::fabs(a), std::fabs(b)); }

// Whether one CSV cell holds frame k's value of the element.
bool cellMatches(const StreamElement &e, uint64_t k, const std::string &cell) {
  char *end = nullptr;
  switch (e.frameType) {
    case QL_SN_DTYPE_FLOAT32: {
      const float v = std::strtof(cell.c_str(), &end);
      uint32_t bits = 0;
      std::memcpy(&bits, &v, 4);
      return *end == 0 && bits == static_cast<uint32_t>(sim::signalBits(e.def.signal, QL_SN_DTYPE_FLOAT32, k));
    }
    case QL_SN_DTYPE_FLOAT64: {
      const double v = std::strtod(cell.c_str(), &end);
      if (*end != 0) return false;
      if (e.def.type == QL_SN_DTYPE_FLOAT64) return v == sim::signalReal(e.def.signal, k);
      if (e.def.type == QL_SN_DTYPE_FLOAT32)
        return v == static_cast<double>(static_cast<float>(sim::signalReal(e.def.signal, k)));
      // An integer source delivered as float64 is scaled to its unit.
      return closeEnough(v, static_cast<double>(sim::signalInteger(e.def.signal, e.def.type, k)) *
                                sim::sourceScale(e.def));
    }
    case QL_SN_DTYPE_UINT64: {
      const unsigned long long v = std::strtoull(cell.c_str(), &end, 10);
      return *end == 0 && v == static_cast<uint64_t>(sim::signalInteger(e.def.signal, e.def.type, k));
    }
    default: {
      const long long v = std::strtoll(cell.c_str(), &end, 10);
      return *end == 0 && !cell.empty() && v == sim::wrapToType(sim::signalInteger(e.def.signal, e.def.type, k), e.frameType);
    }
  }
}

struct CsvCheck {
  uint64_t rows = 0;
  uint64_t mismatches = 0;
  std::string first;
};

// Checks every data row of a CSV file; the header is checked by the caller.
CsvCheck checkCsv(const std::string &text, const std::vector<StreamElement> &elements) {
  CsvCheck c;
  const auto all = lines(text);
  for (size_t i = 1; i < all.size(); ++i, ++c.rows) {
    std::vector<std::string> cells;
    std::stringstream in(all[i]);
    std::string cell;
    while (std::getline(in, cell, ',')) cells.push_back(cell);
    bool ok = cells.size() == elements.size();
    for (size_t j = 0; ok && j < cells.size(); ++j) ok = cellMatches(elements[j], c.rows, cells[j]);
    if (!ok && c.mismatches++ == 0) c.first = "row " + std::to_string(c.rows) + ": " + all[i];
  }
  return c;
}

// Checks a raw file: frame after frame, each element's value as its frame type.
uint64_t rawMismatches(const std::string &bytes, const std::vector<StreamElement> &elements, uint64_t frames,
                       std::string &first) {
  size_t frameSize = 0;
  for (const auto &e : elements) frameSize += sim::dataTypeSize(e.frameType);
  uint64_t bad = 0;
  uint8_t expect[8];
  for (uint64_t k = 0; k < frames; ++k) {
    size_t at = k * frameSize;
    for (const auto &e : elements) {
      const uint32_t size = sim::dataTypeSize(e.frameType);
      qlsn_it::expectedBytes(e, k, expect);
      if (std::memcmp(bytes.data() + at, expect, size) != 0 && bad++ == 0)
        first = "frame " + std::to_string(k) + " source " + e.def.name;
      at += size;
    }
  }
  return bad;
}

uint64_t framesWritten(const std::string &err) {
  return std::strtoull(summaryField(err, "frames").c_str(), nullptr, 10);
}

class QlsnCliStream : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QLSN_CLI_REQUIRE_TOOL();
    ASSERT_TRUE(dir_.ok());
  }
  std::string device(const std::string &profile) {
    std::string err;
    target_ = {};
    EXPECT_TRUE(qlsn_it::makeTarget(GetParam(), profile, {}, target_, err)) << err;
    return target_.locator;
  }
  ScratchDir dir_;
  qlsn_it::Target target_;
};

TEST_P(QlsnCliStream, CsvHoldsNRowsOfTheSignalsInTheirDeliveryTypes) {
  struct Case {
    const char *profile;
    uint64_t frames;
    std::vector<std::string> extra;
  } cases[] = {
      {"demo", 700, {}},
      {"legacy", 300, {}},      // protocol 1.1 numbering, packed 16-bit counter
      {"crc", 400, {"--crc"}},  // CRC-protected frames
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.profile);
    const auto profile = qlsn_it::builtin(c.profile);
    const auto elements = allElements(profile);
    const std::string file = dir_.file(std::string(c.profile) + ".csv");
    std::vector<std::string> args{"stream", device(c.profile), "--frames", std::to_string(c.frames), "--output", file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = runTool(dir_, args);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string csv = readFile(file);
    EXPECT_EQ(headerFor(elements), lines(csv).front());
    const auto check = checkCsv(csv, elements);
    EXPECT_EQ(c.frames, check.rows);
    EXPECT_EQ(0u, check.mismatches) << check.first;
    EXPECT_EQ(c.frames, framesWritten(r.err)) << r.err;
    EXPECT_EQ("none", summaryField(r.err, "losses")) << r.err;
    EXPECT_EQ(0u, std::count(r.err.begin(), r.err.end(), '\r')) << "progress line without a terminal";
  }
}

TEST_P(QlsnCliStream, RawIsTheInterleavedFrameBytesInEitherLayout) {
  const auto profile = qlsn_it::builtin("demo");
  const auto elements = allElements(profile);
  const std::string loc = device("demo");
  constexpr uint64_t kFrames = 500;
  std::string files[2];
  const char *layouts[] = {"interleaved", "per-element"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(layouts[i]);
    const std::string file = dir_.file(std::string("demo-") + layouts[i] + ".raw");
    const auto r = runTool(dir_, {"stream", loc, "--format", "raw", "--frames", std::to_string(kFrames), "--layout",
                                  layouts[i], "--output", file});
    ASSERT_EQ(0, r.status) << r.err;
    files[i] = readFile(file);
    ASSERT_EQ(kFrames * 39, files[i].size());  // 4+4+2+4+1+8+8+8 bytes a frame
    std::string first;
    EXPECT_EQ(0u, rawMismatches(files[i], elements, kFrames, first)) << first;
  }
  EXPECT_TRUE(files[0] == files[1]);
}

// The unpaced device: the file holds exactly the frames asked for, byte for
// byte, and the run reports nothing lost, although the device sends on as
// fast as it can until streaming is off.
TEST_P(QlsnCliStream, UnpacedProfileToRawLosesNothing) {
  const auto profile = qlsn_it::builtin("fast");
  const auto elements = allElements(profile);
  const std::string loc = device("fast");
  constexpr uint64_t kFrames = 300000;
  const std::string file = dir_.file("fast.raw");
  // The device sends on while the stop request is on its way, and qlsn has
  // to go on taking buffers meanwhile. The pool holds more than the whole
  // run, so that a writer slowed down by a sanitizer on a small machine
  // cannot make the device outrun it (an unpaced device does not wait).
  const auto r = runTool(dir_, {"stream", loc, "--format", "raw", "--frames", std::to_string(kFrames), "--buffers",
                                "64", "--frames-per-buffer", "8192", "--output", file});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("none", summaryField(r.err, "losses")) << r.err;
  EXPECT_EQ("frame limit reached; stream end reported, status 0x0000", summaryField(r.err, "stopped")) << r.err;
  const std::string bytes = readFile(file);
  ASSERT_EQ(kFrames * 32, bytes.size());
  std::string first;
  EXPECT_EQ(0u, rawMismatches(bytes, elements, kFrames, first)) << first;
}

INSTANTIATE_TEST_SUITE_P(Backends, QlsnCliStream, testing::Values(Backend::Sim, Backend::Tcp), qlsn_it::backendName);

TEST(QlsnCliStreamSim, SelectedSourcesInOtherDeliveryTypesAndSmallBuffers) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  const auto profile = qlsn_it::builtin("demo");
  // Frame order is channel, then source, whatever the order on the command line.
  const std::vector<StreamElement> elements{element(profile, 0, 2, QL_SN_DTYPE_FLOAT64), element(profile, 1, 0),
                                            element(profile, 2, 2)};
  const std::string file = dir.file("some.csv");
  const auto r = runTool(dir, {"stream", "sim://demo", "--source", "2:2", "--source", "0:2,1:0", "--type",
                               "0:2=float64", "--layout", "per-element", "--buffers", "2", "--frames-per-buffer", "32",
                               "--frames", "300", "--output", file});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string csv = readFile(file);
  EXPECT_EQ("0:2,1:0,2:2", lines(csv).front());
  const auto check = checkCsv(csv, elements);
  EXPECT_EQ(300u, check.rows);
  EXPECT_EQ(0u, check.mismatches) << check.first;
  EXPECT_NE(std::string::npos, summaryField(r.err, "output").find("3 columns, 20 bytes a frame")) << r.err;
}

// Ctrl-C: streaming is switched off, the rest of the stream drained, the
// file holds exactly the frames the summary counts, none missing, and the
// exit status is 130.
TEST(QlsnCliStreamSim, InterruptStopsCleanlyAndKeepsEveryFrame) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  const auto elements = allElements(qlsn_it::builtin("demo"));
  const std::string file = dir.file("interrupted.csv");
  ToolProcess p(dir);
  ASSERT_TRUE(p.start({"stream", "sim://demo", "--output", file}));
  // Frames reach the file (the handler is installed by then), and more than
  // 50 of them, which the check below asks for.
  EXPECT_TRUE(qlsn_wait::waitFor([&] { return lines(readFile(file)).size() > 52; }, std::chrono::seconds(20)));
  p.signal(SIGINT);
  const auto r = p.wait(std::chrono::seconds(20));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(130, r.status) << r.err;
  EXPECT_EQ("interrupted; stream end reported, status 0x0000", summaryField(r.err, "stopped")) << r.err;
  const auto check = checkCsv(readFile(file), elements);
  EXPECT_GT(check.rows, 50u);
  EXPECT_EQ(0u, check.mismatches) << check.first;
  EXPECT_EQ(check.rows, framesWritten(r.err)) << r.err;
}

// A connection cut mid-stream: the frames that arrived are in the file, the
// summary is printed, and the run fails naming the code.
TEST(QlsnCliStreamSim, LostConnectionKeepsWhatArrivedAndFails) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  const auto elements = allElements(qlsn_it::builtin("demo"));
  const std::string file = dir.file("cut.csv");
  const auto r =
      runTool(dir, {"--options", "sim-fault cut-after 30000", "stream", "sim://demo", "--seconds", "20", "--output", file});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(std::regex_match(lastLine(r.err),
                               std::regex("qlsn: connection to sim://demo lost while streaming: "
                                          "QL_SN_ERROR_(NOT_OPEN \\(0xF003\\)|COMMUNICATION \\(0xF004\\))")))
      << r.err;
  const auto check = checkCsv(readFile(file), elements);
  EXPECT_GT(check.rows, 0u);
  EXPECT_EQ(0u, check.mismatches) << check.first;
  EXPECT_EQ(check.rows, framesWritten(r.err)) << r.err;
}

// The server of a tcp:// device stops mid-stream: what arrived is in the file
// and counted, and the run fails naming the code.
TEST(QlsnCliStreamTcp, ServerGoneMidStreamKeepsWhatArrivedAndFails) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  qlsn_it::Target target;
  std::string err;
  ASSERT_TRUE(qlsn_it::makeTarget(Backend::Tcp, "demo", {}, target, err)) << err;
  const auto elements = allElements(qlsn_it::builtin("demo"));
  const std::string file = dir.file("gone.csv");
  ToolProcess p(dir);
  ASSERT_TRUE(p.start({"stream", target.locator, "--seconds", "120", "--output", file}));
  // Rows reach the file within a fraction of a second of their arrival.
  ASSERT_TRUE(qlsn_wait::waitFor([&] { return lines(readFile(file)).size() >= 3; }, std::chrono::seconds(20)))
      << "no rows in the file while streaming";
  target.server->stop();
  const auto r = p.wait(std::chrono::seconds(30));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(std::regex_match(lastLine(r.err),
                               std::regex("qlsn: connection to " + target.locator +
                                          " lost while streaming: "
                                          "QL_SN_ERROR_(NOT_OPEN \\(0xF003\\)|COMMUNICATION \\(0xF004\\))")))
      << r.err;
  EXPECT_EQ("failed", summaryField(r.err, "stopped")) << r.err;
  const auto check = checkCsv(readFile(file), elements);
  EXPECT_GT(check.rows, 0u);
  EXPECT_EQ(0u, check.mismatches) << check.first;
  EXPECT_EQ(check.rows, framesWritten(r.err)) << r.err;
}

// The first command of the README: a few seconds of sim://demo to a CSV file.
TEST(QlsnCliStreamSim, TimedStreamEndsAfterTheGivenSeconds) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  const auto elements = allElements(qlsn_it::builtin("demo"));
  const std::string file = dir.file("timed.csv");
  const auto start = std::chrono::steady_clock::now();
  const auto r = runTool(dir, {"stream", "sim://demo", "--seconds", "1.2", "--output", file});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_GE(took, 1.2);
  EXPECT_EQ("time limit reached; stream end reported, status 0x0000", summaryField(r.err, "stopped")) << r.err;
  const auto check = checkCsv(readFile(file), elements);
  EXPECT_EQ(0u, check.mismatches) << check.first;
  EXPECT_EQ(check.rows, framesWritten(r.err));
  // 1000 frames a second: well over half of them, whatever the machine's load.
  EXPECT_GT(check.rows, 600u);
}

}  // namespace

namespace {

// The streaming modes deliver the same frames; segmented mode hands over a
// buffer at each segment end, which the buffer table shows.
TEST(QlsnCliStreamSim, EveryStreamingModeDeliversTheSignals) {
  QLSN_CLI_REQUIRE_TOOL();
  ScratchDir dir;
  const auto elements = allElements(qlsn_it::builtin("demo"));
  for (const std::string mode : {"continuous", "full-frames", "segmented"}) {
    SCOPED_TRACE(mode);
    const std::string file = dir.file(mode + ".csv"), table = dir.file(mode + "-buffers.csv");
    const auto r = runTool(dir, {"stream", "sim://demo", "--mode", mode, "-n", "1100", "-o", file, "--buffer-table",
                                 table});
    ASSERT_EQ(0, r.status) << r.err;
    const auto check = checkCsv(readFile(file), elements);
    EXPECT_EQ(1100u, check.rows);
    EXPECT_EQ(0u, check.mismatches) << check.first;
    // The demo profile's segments are 500 frames long.
    const std::string rows = readFile(table);
    const bool segmented = mode == "segmented";
    EXPECT_EQ(segmented, rows.find("\n500,0,20,segment-end interleaved,0\n") != std::string::npos) << rows;
    EXPECT_EQ(segmented, rows.find("\n1000,0,20,segment-end interleaved,0\n") != std::string::npos) << rows;
    EXPECT_EQ(segmented, summaryField(r.err, "buffers").find("segment end") != std::string::npos) << r.err;
  }
}

}  // namespace
