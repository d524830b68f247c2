// A recording served as a device, through the library: sim://replay in the
// process and qlsn-devsim --replay over tcp://. The device's model is the
// recorded one; every recorded value streams again, for all recorded sources
// or a subset, at any buffer size, also where a 16-bit packed source jumps
// too far for packed frames; a loop and the start index go round the
// recording; a source the recording does not hold is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "StreamCheck.h"
#include "qlsn_cli_run.h"

#ifdef QLSN_TOOL_PATH

namespace {

using namespace qlsn_it;
using qlsn_cli::runTool;
using qlsn_cli::ScratchDir;

// A device whose 16-bit packed counter steps by more than packed frames can
// carry: recorded from full frames, its replay must send each of its frames
// as a full frame too, whatever the mode.
constexpr const char *kJumpyProfile = R"json({
  "name": "jumpy", "frameRate": 2000, "framesPerPacket": 40,
  "channels": [ { "name": "counters", "sources": [
    { "name": "big", "type": "int32", "identity": [7, 0, 1], "encoding": 2,
      "signal": { "kind": "counter", "offset": 0, "step": 40000 } },
    { "name": "small", "type": "int32", "identity": [7, 0, 2], "encoding": 2,
      "signal": { "kind": "counter", "offset": 5, "step": 1 } },
    { "name": "level", "type": "float64", "identity": [7, 0, 3],
      "signal": { "kind": "sine", "amplitude": 3, "period": 77 } } ] } ]
})json";

sim::Profile builtin(const std::string &name) {
  sim::Profile p;
  std::string err;
  EXPECT_TRUE(sim::resolveProfile(name, p, err)) << err;
  return p;
}

class Replay : public ::testing::TestWithParam<bool> {
 protected:
  // Records `frames` frames of `locator` (with extra qlsn arguments) to an
  // HDF5 file of the scratch directory.
  std::string record(const std::string &name, const std::string &locator, uint64_t frames,
                     std::vector<std::string> extra = {}) {
    const std::string file = dir_.file(name + ".h5");
    std::vector<std::string> args{"stream", locator, "-n", std::to_string(frames), "-o", file, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = runTool(dir_, args);
    EXPECT_EQ(0, r.status) << r.err;
    return file;
  }

  // Opens the replay of `file`, in this process or served by qlsn-devsim.
  uint32_t open(const std::string &file, const std::vector<std::string> &words = {"replay-speed max"}) {
    uint32_t h = 0;
    if (!GetParam()) {
      std::string options = "replay-file " + file + "\n";
      for (const auto &w : words) options += w + "\n";
      EXPECT_EQ(rcText(QL_SN_OK), rcText(QL_SN_Open(&h, "sim://replay", options.c_str())));
      return h;
    }
    std::vector<std::string> args{"--no-discovery", "--replay", file};
    for (const auto &w : words) {
      if (w == "replay-speed max") args.insert(args.end(), {"--speed", "max"});
      if (w == "replay-loop") args.push_back("--loop");
    }
    servers_.push_back(std::make_unique<Devsim>());
    std::string err;
    EXPECT_TRUE(servers_.back()->start(args, err)) << err;
    if (servers_.back()->locators().empty()) return 0;
    EXPECT_EQ(rcText(QL_SN_OK), rcText(QL_SN_Open(&h, servers_.back()->locators()[0].c_str(), nullptr)));
    return h;
  }

  ScratchDir dir_;
  std::vector<std::unique_ptr<Devsim>> servers_;
};

std::string stringProperty(uint32_t h, uint32_t key) {
  char text[64] = {};
  uint32_t size = sizeof text;
  if (QL_SN_GetProperty_s(h, key, text, &size) != QL_SN_OK) return "?";
  return text;
}

int32_t intProperty(uint32_t h, uint32_t key) {
  int32_t v = -1;
  uint32_t n = 1;
  if (QL_SN_GetProperty_i32(h, key, &v, &n) != QL_SN_OK) return -1;
  return v;
}

TEST_P(Replay, TheRecordedDeviceStreamsEveryRecordedValue) {
  const sim::Profile demo = builtin("demo");
  const std::string file = record("demo", "sim://demo", 1200);
  const uint32_t h = open(file);

  // The model: channels, sources, names, identities, types, exponents,
  // encodings as the recorded device served them; its name and serial.
  ASSERT_EQ(static_cast<int32_t>(demo.channels.size()), intProperty(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 255, 255)));
  for (uint32_t c = 0; c < demo.channels.size(); ++c) {
    const auto &ch = demo.channels[c];
    EXPECT_EQ(static_cast<int32_t>(ch.sources.size()), intProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, c, 255)));
    EXPECT_EQ(ch.name, stringProperty(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_NAME, c, 255)));
    for (uint32_t s = 0; s < ch.sources.size(); ++s) {
      const auto &d = ch.sources[s];
      SCOPED_TRACE(d.name);
      EXPECT_EQ(d.name, stringProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_NAME, c, s)));
      EXPECT_EQ(d.type, intProperty(h, QL_SN_EPK(QL_SN_PROP_DATA_TYPE, c, s)));
      EXPECT_EQ(d.decimalExponent, intProperty(h, QL_SN_EPK(QL_SN_PROP_DECIMAL_EXPONENT, c, s)));
      EXPECT_EQ(d.binaryExponent, intProperty(h, QL_SN_EPK(QL_SN_PROP_BINARY_EXPONENT, c, s)));
      EXPECT_EQ(d.encoding, intProperty(h, QL_SN_EPK(QL_SN_PROP_ENCODING, c, s)));
      uint32_t channel = 99, source = 99;
      QL_EXPECT_OK(QL_SN_GetDataSource(h, d.identity[0], d.identity[1], d.identity[2], &channel, &source));
      EXPECT_EQ(c, channel);
      EXPECT_EQ(s, source);
    }
  }
  EXPECT_EQ("Quelvor simulated sensor", stringProperty(h, 0x0001FFFF));
  EXPECT_EQ("SIM-DEMO-0001", stringProperty(h, 0x0002FFFF));
  double rate = 0;
  uint32_t one = 1;
  QL_EXPECT_OK(QL_SN_GetProperty_f64(h, QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 255, 255), &rate, &one));
  EXPECT_EQ(demo.frameRate, rate);

  // Every recorded frame, then the device ends the stream itself.
  const auto elements = selectSources(h, demo, allSources(demo));
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  const StreamResult r = drainStream(h, elements, UINT64_MAX);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(0, r.stopParameter);
  EXPECT_EQ(1200u, r.frames);
  EXPECT_EQ(1200u, r.checkedFrames);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  EXPECT_TRUE(r.errors.empty());
  QL_EXPECT_OK(QL_SN_Close(h));
}

TEST_P(Replay, ASubsetOfTheRecordedSourcesAtOtherBufferSizes) {
  const sim::Profile demo = builtin("demo");
  const std::string file = record("demo", "sim://demo", 1000);
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> sources;
    int32_t framesPerBuffer, buffers;
  };
  const Case cases[] = {
      {{{0, 2}, {2, 2}}, 64, 3},
      {{{1, 0}}, 0, 2},
      {{{2, 0}, {0, 1}, {1, 1}}, 333, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.framesPerBuffer));
    const uint32_t h = open(file);
    QL_ASSERT_OK(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_FRAMES_PER_BUFFER, 255, 255), c.framesPerBuffer));
    QL_ASSERT_OK(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, 255, 255), c.buffers));
    const auto elements = selectSources(h, demo, c.sources);
    QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
    const StreamResult r = drainStream(h, elements, UINT64_MAX);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(1000u, r.checkedFrames);
    EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
    for (size_t i = 0; i + 1 < r.bufferFrames.size(); ++i) {
      if (c.framesPerBuffer) {
        ASSERT_EQ(static_cast<uint32_t>(c.framesPerBuffer), r.bufferFrames[i]);
      }
    }
    QL_EXPECT_OK(QL_SN_Close(h));
  }
}

TEST_P(Replay, PackedSourcesThatJumpComeInFullFrames) {
  const std::string json = dir_.file("jumpy.json");
  std::ofstream(json) << kJumpyProfile;
  sim::Profile jumpy;
  std::string err;
  ASSERT_TRUE(sim::loadProfileFile(json, jumpy, err)) << err;
  // Recorded in full frames, so that the recording holds the true values.
  const std::string file = record("jumpy", "sim://" + json, 700, {"--mode", "full-frames"});
  for (const auto *mode : {"continuous", "segmented"}) {
    SCOPED_TRACE(mode);
    const uint32_t h = open(file);
    const auto elements = selectSources(h, jumpy, allSources(jumpy));
    QL_ASSERT_OK(QL_SN_SetStreamingMode(h, std::string(mode) == "continuous" ? 1 : 3));
    const StreamResult r = drainStream(h, elements, UINT64_MAX);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(700u, r.checkedFrames);
    EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
    QL_EXPECT_OK(QL_SN_Close(h));
  }
}

TEST_P(Replay, ALoopGoesRoundTheRecordingFromTheStartIndexOn) {
  const sim::Profile demo = builtin("demo");
  const std::string file = record("demo", "sim://demo", 300, {"--source", "0:0,1:0"});
  const uint32_t h = open(file, {"replay-speed max", "replay-loop"});
  const auto elements = selectSources(h, demo, {{0, 0}, {1, 0}});
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_STREAM_FRAME_LIMIT, 255, 255), 1000));
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  // The counter source (1:0, sent as 16-bit packed values) and the ramp
  // follow frame index k mod 300: a full frame at each new round.
  const StreamResult r = drainStream(h, elements, UINT64_MAX, 10000, true, {}, 300);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(1000u, r.frames);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  QL_EXPECT_OK(QL_SN_Close(h));
}

TEST_P(Replay, ASourceTheRecordingDoesNotHoldIsRefused) {
  const sim::Profile demo = builtin("demo");
  const std::string file = record("part", "sim://demo", 100, {"--source", "0:2,2:1"});
  const uint32_t h = open(file);
  // The recorded sources keep their places; those below them are in the
  // model with a name that says so.
  EXPECT_EQ(3, intProperty(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 255, 255)));
  EXPECT_EQ(3, intProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, 0, 255)));
  EXPECT_EQ(2, intProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, 2, 255)));
  EXPECT_EQ("(not recorded)", stringProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_NAME, 0, 0)));
  EXPECT_EQ("(not recorded)", stringProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_NAME, 1, 0)));
  EXPECT_EQ("pressure", stringProperty(h, QL_SN_EPK(QL_SN_PROP_SOURCE_NAME, 0, 2)));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_STREAMED, 0, 0), 1));
  QL_EXPECT_RC(QL_SN_STATUS_BAD_VALUE, QL_SN_SetStreamingMode(h, 1));
  QL_ASSERT_OK(QL_SN_ResetStreamingConfiguration(h));
  const auto elements = selectSources(h, demo, {{0, 2}, {2, 1}});
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  const StreamResult r = drainStream(h, elements, UINT64_MAX);
  EXPECT_EQ(100u, r.checkedFrames);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  QL_EXPECT_OK(QL_SN_Close(h));
}

INSTANTIATE_TEST_SUITE_P(Backends, Replay, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Tcp") : std::string("Sim"); });

// What is not a recording the simulator can serve is refused at the open,
// with the reason; nothing is served.
TEST(ReplayRefusals, OpensThatCannotServeARecording) {
  ScratchDir dir;
  const std::string notOurs = dir.file("not-ours.h5");
  std::ofstream(notOurs) << "not an HDF5 file\n";
  const std::string file = dir.file("demo.h5");
  const auto rec = runTool(dir, {"stream", "sim://demo", "-n", "100", "-o", file, "-q"});
  ASSERT_EQ(0, rec.status) << rec.err;
  std::ifstream in(file, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string truncated = dir.file("truncated.h5");
  std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const struct {
    const char *name;
    std::string locator, options, reason;
  } cases[] = {
      {"no file named", "sim://replay", "", "needs the option word 'replay-file PATH'"},
      {"a missing file", "sim://replay", "replay-file " + dir.file("missing.h5"), "No such file or directory"},
      {"not HDF5", "sim://replay", "replay-file " + notOurs, "is not an HDF5 file"},
      {"truncated", "sim://replay", "replay-file " + truncated, "cannot be opened"},
      {"replay-file elsewhere", "sim://demo", "replay-file " + file, "is for sim://replay"},
      {"a bad speed", "sim://replay", "replay-file " + file + "\nreplay-speed 0", "replay-speed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runTool(dir, {"info", c.locator, "--options", c.options});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
  }
}

}  // namespace

#endif
