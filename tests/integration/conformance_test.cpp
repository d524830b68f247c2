// The device library against the simulated device, end to end through the
// public header only: every test runs once over sim:// (the device inside
// the process) and once over tcp:// (a qlsn-devsim started for the test);
// the USB test program runs it a third time over usb:, each target an
// emulated USB device of its own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "Harness.h"
#include "StreamCheck.h"

namespace qlsn_it {
namespace {

class Conformance : public testing::TestWithParam<Backend> {
 protected:
  // Opens a device of the profile with the given simulator faults; returns
  // the handle (closed again in TearDown).
  uint32_t open(const std::string &profile, const std::string &options = "",
                const std::vector<std::string> &faults = {}) {
    uint32_t h = 0xFFFF;
    const uint32_t rc = tryOpen(profile, options, faults, h);
    EXPECT_EQ(rcText(QL_SN_OK), rcText(rc)) << profile;
    return h;
  }
  uint32_t tryOpen(const std::string &profile, const std::string &options, const std::vector<std::string> &faults,
                   uint32_t &h) {
    auto t = std::make_unique<Target>();
    std::string err;
    if (!makeTarget(GetParam(), profile, faults, *t, err)) {
      ADD_FAILURE() << err;
      return QL_SN_ERROR_OTHER;
    }
    const std::string all = t->options + options;
    const uint32_t rc = QL_SN_Open(&h, t->locator.c_str(), all.c_str());
    if (rc == QL_SN_OK) handles_.push_back(h);
    targets_.push_back(std::move(t));
    return rc;
  }
  void TearDown() override {
    for (uint32_t h : handles_) QL_SN_Close(h);
    handles_.clear();
    targets_.clear();
  }
  std::vector<uint32_t> handles_;
  std::vector<std::unique_ptr<Target>> targets_;
};

int32_t getI32(uint32_t h, uint32_t k) {
  int32_t v = 0;
  uint32_t n = 1;
  EXPECT_EQ(rcText(0), rcText(QL_SN_GetProperty_i32(h, k, &v, &n))) << std::hex << k;
  return v;
}

std::string getString(uint32_t h, uint32_t k, uint32_t *sizeOut = nullptr) {
  char buf[64] = {};
  uint32_t n = sizeof buf;
  EXPECT_EQ(rcText(0), rcText(QL_SN_GetProperty_s(h, k, buf, &n))) << std::hex << k;
  if (sizeOut) *sizeOut = n;
  return std::string(buf, n);
}

// ---- Open and close ---------------------------------------------------------

TEST_P(Conformance, OpensAndClosesCleanly) {
  const uint32_t h = open("demo");
  int32_t version[4] = {};
  uint32_t n = 4;
  QL_ASSERT_OK(QL_SN_GetProperty_i32(h, key(0x0000), version, &n));
  EXPECT_EQ(4u, n);
  EXPECT_EQ((std::vector<int32_t>{0, 0, 2, 1}), std::vector<int32_t>(version, version + 4));
  QL_EXPECT_OK(QL_SN_Close(h));
  handles_.clear();
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_HANDLE, QL_SN_Close(h));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_HANDLE, QL_SN_GetProperty_i32(h, key(0x0011), version, &n));

  // Several devices at once, each with its own handle.
  std::vector<uint32_t> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(open("demo"));
  std::sort(hs.begin(), hs.end());
  EXPECT_EQ(hs.end(), std::unique(hs.begin(), hs.end()));
  for (uint32_t x : hs) EXPECT_EQ(3, getI32(x, key(0x0011)));
}

TEST_P(Conformance, OpenFailures) {
  uint32_t h = 1234;
  if (GetParam() == Backend::Sim) {
    QL_EXPECT_RC(QL_SN_ERROR_OPEN_FAILED, QL_SN_Open(&h, "sim://no-such-profile", nullptr));
  } else if (GetParam() == Backend::Usb) {
    QL_EXPECT_RC(QL_SN_ERROR_OPEN_FAILED, QL_SN_Open(&h, "usb:NO-SUCH-SERIAL", nullptr));
  } else {
    // Nothing listens on the port of a server that is gone.
    Target t;
    std::string err;
    ASSERT_TRUE(makeTarget(Backend::Tcp, "demo", {}, t, err)) << err;
    t.server->stop();
    QL_EXPECT_RC(QL_SN_ERROR_OPEN_FAILED, QL_SN_Open(&h, t.locator.c_str(), nullptr));
  }
  EXPECT_EQ(0u, h);
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_LOCATOR, QL_SN_Open(&h, "nowhere://x", nullptr));

  // A device whose protocol is newer than the library's.
  TempProfile newer(R"({"name":"newer","protocol":"1.3.0.0","channels":[{"sources":[{"type":"int32"}]}]})");
  QL_EXPECT_RC(QL_SN_ERROR_PROTOCOL_VERSION, tryOpen(newer.path(), "", {}, h));
  // No handshake reply: the open times out.
  QL_EXPECT_RC(QL_SN_ERROR_TIMEOUT, tryOpen("demo", "", {"drop-handshake"}, h));
  // The model cannot be loaded when a model read goes unanswered.
  QL_EXPECT_RC(QL_SN_ERROR_OPEN_FAILED, tryOpen("demo", "", {"drop-reply 3"}, h));
}

// ---- The model ---------------------------------------------------------------

TEST_P(Conformance, ModelIsTheOneTheSimulatorDescribes) {
  const uint32_t h = open("demo");
  const sim::Profile p = builtin("demo");
  ASSERT_EQ(static_cast<int32_t>(p.channels.size()), getI32(h, key(0x0011)));
  for (uint32_t c = 0; c < p.channels.size(); ++c) {
    ASSERT_EQ(static_cast<int32_t>(p.channels[c].sources.size()), getI32(h, key(0x1001, c)));
    EXPECT_EQ(p.channels[c].name, getString(h, key(0x1002, c)));
    for (uint32_t s = 0; s < p.channels[c].sources.size(); ++s) {
      const sim::SourceDef &d = p.channels[c].sources[s];
      EXPECT_EQ(d.identity[0], getI32(h, key(0x200B, c, s)));
      EXPECT_EQ(d.identity[1], getI32(h, key(0x200C, c, s)));
      EXPECT_EQ(d.identity[2], getI32(h, key(0x2001, c, s)));
      EXPECT_EQ(d.type, getI32(h, key(0x2002, c, s)));
      EXPECT_EQ(d.decimalExponent, getI32(h, key(0x2007, c, s)));
      EXPECT_EQ(d.binaryExponent, getI32(h, key(0x2008, c, s)));
      EXPECT_EQ(d.encoding, getI32(h, key(0x2004, c, s)));
      EXPECT_EQ(d.flag200A == 1 ? 1 : 0, getI32(h, key(0x200A, c, s)));
      EXPECT_EQ(defaultFrameType(d.type), getI32(h, key(0xF000, c, s)));
      EXPECT_EQ(d.name, getString(h, key(0x2003, c, s)));
      uint32_t fc = 99, fs = 99;
      QL_EXPECT_OK(QL_SN_GetDataSource(h, d.identity[0], d.identity[1], d.identity[2], &fc, &fs));
      EXPECT_EQ(c, fc);
      EXPECT_EQ(s, fs);
    }
  }
  int32_t v = 0;
  uint32_t n = 1;
  uint32_t c = 0, s = 0;
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_VALUE, QL_SN_GetDataSource(h, 1, 2, 3, &c, &s));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_CHANNEL, QL_SN_GetProperty_i32(h, key(0x2002, 3, 0), &v, &n));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_CHANNEL, QL_SN_GetProperty_i32(h, key(0x1002, 7), &v, &n));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_DATA_SOURCE, QL_SN_GetProperty_i32(h, key(0x2008, 1, 2), &v, &n));
}

// ---- Properties of every type ----------------------------------------------

TEST_P(Conformance, PropertiesOfEveryType) {
  const uint32_t h = open("demo");
  uint32_t n = 1;
  // INT32 single and array.
  EXPECT_EQ(42, getI32(h, key(0x000B)));
  QL_EXPECT_OK(QL_SN_SetProperty_i32(h, key(0x000B), -77));
  EXPECT_EQ(-77, getI32(h, key(0x000B)));
  int32_t arr[8] = {};
  n = 8;
  QL_EXPECT_OK(QL_SN_GetProperty_i32(h, key(0x0006), arr, &n));
  EXPECT_EQ(5u, n);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), std::vector<int32_t>(arr, arr + 5));
  n = 4;
  QL_EXPECT_RC(QL_SN_ERROR_BUFFER_TOO_SMALL, QL_SN_GetProperty_i32(h, key(0x0006), arr, &n));
  // INT64.
  int64_t i64 = 0;
  n = 1;
  QL_EXPECT_OK(QL_SN_GetProperty_i64(h, key(0x0003), &i64, &n));
  EXPECT_EQ(1234567890123, i64);
  QL_EXPECT_OK(QL_SN_SetProperty_i64(h, key(0x0003), INT64_MIN + 5));
  QL_EXPECT_OK(QL_SN_GetProperty_i64(h, key(0x0003), &i64, &n));
  EXPECT_EQ(INT64_MIN + 5, i64);
  // FLOAT32.
  float f32 = 0;
  QL_EXPECT_OK(QL_SN_GetProperty_f32(h, key(0x0004), &f32, &n));
  EXPECT_EQ(23.5f, f32);
  QL_EXPECT_OK(QL_SN_SetProperty_f32(h, key(0x0004), -1.25e-3f));
  QL_EXPECT_OK(QL_SN_GetProperty_f32(h, key(0x0004), &f32, &n));
  EXPECT_EQ(-1.25e-3f, f32);
  // FLOAT64 single and array.
  double f64[4] = {};
  QL_EXPECT_OK(QL_SN_GetProperty_f64(h, key(0x0005), f64, &n));
  EXPECT_EQ(3.141592653589793, f64[0]);
  QL_EXPECT_OK(QL_SN_SetProperty_f64(h, key(0x0005), 6.02214076e23));
  QL_EXPECT_OK(QL_SN_GetProperty_f64(h, key(0x0005), f64, &n));
  EXPECT_EQ(6.02214076e23, f64[0]);
  n = 4;
  QL_EXPECT_OK(QL_SN_GetProperty_f64(h, key(0x0009), f64, &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ((std::vector<double>{0.5, 1.5, 2.5}), std::vector<double>(f64, f64 + 3));
  // Strings: read, write, the 63-character limit, an array of strings.
  EXPECT_EQ("Quelvor simulated sensor", getString(h, key(0x0001)));
  EXPECT_EQ("SIM-DEMO-0001", getString(h, key(0x0002)));
  EXPECT_EQ("bench 1", getString(h, key(0x0007)));
  const std::string long63(63, 'x');
  QL_EXPECT_OK(QL_SN_SetProperty_s(h, key(0x0007), long63.c_str()));
  EXPECT_EQ(long63, getString(h, key(0x0007)));
  QL_EXPECT_OK(QL_SN_SetProperty_s(h, key(0x0007), ""));
  uint32_t size = 0;
  getString(h, key(0x0007), &size);
  EXPECT_EQ(1u, size);  // an empty device string is one NUL byte
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_VALUE, QL_SN_SetProperty_s(h, key(0x0007), std::string(64, 'y').c_str()));
  const std::string list = getString(h, key(0x000A), &size);
  EXPECT_EQ(std::string("alpha\0beta\0", 11), list);
  // User properties take any type.
  QL_EXPECT_OK(QL_SN_SetProperty_f64(h, key(0x7001, 1, 2), -0.5));
  QL_EXPECT_OK(QL_SN_GetProperty_f64(h, key(0x7001, 1, 2), f64, &n));
  EXPECT_EQ(-0.5, f64[0]);
  QL_EXPECT_OK(QL_SN_SetProperty_s(h, key(0x7001, 1, 2), "now a string"));
  EXPECT_EQ("now a string", getString(h, key(0x7001, 1, 2)));
}

TEST_P(Conformance, DeviceStatusesReachTheCaller) {
  const uint32_t h = open("demo");
  int32_t v = 0;
  int64_t w = 0;
  uint32_t n = 1;
  // Statuses the simulated device answers with, passed through unchanged.
  QL_EXPECT_RC(0x0012, QL_SN_GetProperty_i32(h, key(0x0ABC), &v, &n));     // no such property
  QL_EXPECT_RC(0x0012, QL_SN_SetProperty_i32(h, key(0x0ABC), 1));
  QL_EXPECT_RC(0x0013, QL_SN_SetProperty_s(h, key(0x0001), "renamed"));   // read-only
  QL_EXPECT_RC(0x0016, QL_SN_SetProperty_f32(h, key(0x000B), 1.0f));      // not its type
  QL_EXPECT_RC(0x0013, QL_SN_SetProperty_i32(h, key(0x2004, 0, 1), 2));   // no 16-bit packing for floats
  // The library's own checks of what came back.
  QL_EXPECT_RC(QL_SN_ERROR_WRONG_DATA_TYPE, QL_SN_GetProperty_i64(h, key(0x000B), &w, &n));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_KEY, QL_SN_GetProperty_i64(h, key(0xF001), &w, &n));
}

// Many callers on one device at once, each with its own properties; every
// answer must be the caller's own.
TEST_P(Conformance, ConcurrentCallersShareOneDevice) {
  const uint32_t h = open("demo");
  constexpr int kThreads = 24, kRounds = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const uint32_t k = key(0x7100, static_cast<uint32_t>(t), 0);
      for (int r = 0; r < kRounds; ++r) {
        const int32_t value = t * 1000 + r;
        int32_t back = 0;
        uint32_t n = 1;
        int64_t present = 0;
        if (QL_SN_SetProperty_i32(h, k, value) != QL_SN_OK || QL_SN_GetProperty_i32(h, k, &back, &n) != QL_SN_OK ||
            back != value || QL_SN_GetValue_i64(h, 1, 1, &present) != QL_SN_OK || present != 7)
          wrong++;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// Every handle of the library's table in use at once, each a connection of
// its own; one more open is refused and leaves nothing behind.
TEST_P(Conformance, AllHandlesInUse) {
  // A USB device serves one connection at a time, and umockdev's preload
  // library keeps at most 50 emulated device files open in a process: over
  // usb: the first 32 handles are emulated devices of their own, the rest
  // simulated devices.
  std::vector<Target> ts(GetParam() == Backend::Usb ? 32 : 1);
  for (Target &t : ts) {
    std::string err;
    ASSERT_TRUE(makeTarget(GetParam(), "legacy", {}, t, err)) << err;
  }
  std::vector<std::string> locators(128, ts.size() == 1 ? ts[0].locator : "sim://legacy");
  for (size_t i = 0; i < ts.size(); ++i) locators[i] = ts[i].locator;
  auto locator = [&](size_t i) { return i < locators.size() ? locators[i] : locators.back(); };
  std::vector<uint32_t> hs;
  for (size_t i = 0; i < 128; ++i) {
    uint32_t h = 0;
    QL_ASSERT_OK(QL_SN_Open(&h, locator(i).c_str(), nullptr)) << i;
    hs.push_back(h);
  }
  handles_ = hs;
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(i, hs[i]);
  uint32_t extra = 5;
  QL_EXPECT_RC(QL_SN_ERROR_NO_FREE_HANDLE, QL_SN_Open(&extra, locator(128).c_str(), nullptr));
  EXPECT_EQ(0u, extra);
  QL_EXPECT_OK(QL_SN_Close(hs[5]));
  QL_ASSERT_OK(QL_SN_Open(&extra, locator(5).c_str(), nullptr));
  EXPECT_EQ(5u, extra);
  EXPECT_EQ(2, getI32(extra, key(0x0011)));
}

// ---- Single values -----------------------------------------------------------

TEST_P(Conformance, SingleValues) {
  const uint32_t h = open("demo");
  const sim::Profile p = builtin("demo");
  int64_t i = 0;
  double d = 0;
  QL_EXPECT_OK(QL_SN_GetValue_i64(h, 1, 1, &i));  // constant 7
  EXPECT_EQ(7, i);
  QL_EXPECT_OK(QL_SN_GetValue_f64(h, 1, 1, &d));
  EXPECT_EQ(7.0, d);
  // The scaled INT16: a raw signal value times 2^1 * 10^-3.
  QL_EXPECT_OK(QL_SN_GetValue_f64(h, 0, 2, &d));
  const double raw = d / 0.002;
  EXPECT_NEAR(std::round(raw), raw, 1e-6);
  EXPECT_GE(raw, 200.0);
  EXPECT_LE(raw, 1800.0);
  QL_EXPECT_OK(QL_SN_GetValue_i64(h, 0, 2, &i));
  EXPECT_GE(i, 200);
  EXPECT_LE(i, 1800);
  // The INT48 ramp arrives sign-extended.
  QL_EXPECT_OK(QL_SN_GetValue_i64(h, 2, 2, &i));
  EXPECT_GE(i, -100000);
  EXPECT_LE(i, -100000 + 7 * 49999);
  // 64-bit integers are not delivered as doubles, and indices are checked first.
  QL_EXPECT_RC(QL_SN_ERROR_WRONG_DATA_TYPE, QL_SN_GetValue_f64(h, 2, 0, &d));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_CHANNEL, QL_SN_GetValue_i64(h, 3, 0, &i));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_DATA_SOURCE, QL_SN_GetValue_i64(h, 1, 2, &i));
}

// ---- Data objects ----------------------------------------------------------

TEST_P(Conformance, DataObjectsOfAnySize) {
  const uint32_t h = open("demo");
  std::mt19937 rng(99);
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{5} << 20}) {
    std::vector<uint8_t> data(size);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    const std::string name = "blob-" + std::to_string(size) + ".bin";
    QL_ASSERT_OK(QL_SN_WriteDataObject(h, name.c_str(), data.data(), data.size())) << size;
    std::vector<uint8_t> back(size + 16, 0xEE);
    uint64_t got = back.size();
    QL_ASSERT_OK(QL_SN_ReadDataObject(h, name.c_str(), back.data(), &got)) << size;
    ASSERT_EQ(size, got);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << size;
  }
  // The profile's own object; a buffer too small reports the full length.
  char text[128] = {};
  uint64_t got = sizeof text;
  QL_ASSERT_OK(QL_SN_ReadDataObject(h, "readme.txt", text, &got));
  EXPECT_EQ("This is the simulated device's data object store.\n", std::string(text, got));
  uint64_t small = 10;
  QL_EXPECT_RC(QL_SN_ERROR_BUFFER_TOO_SMALL, QL_SN_ReadDataObject(h, "readme.txt", text, &small));
  EXPECT_EQ(got, small);
  // Device statuses: no such object, names that could leave the store.
  got = sizeof text;
  QL_EXPECT_RC(0x0030, QL_SN_ReadDataObject(h, "missing.bin", text, &got));
  for (const char *bad : {"../escape", "a/b", "..", ".hidden", ""}) {
    got = sizeof text;
    QL_EXPECT_RC(0x0031, QL_SN_ReadDataObject(h, bad, text, &got)) << bad;
    QL_EXPECT_RC(0x0031, QL_SN_WriteDataObject(h, bad, text, 4)) << bad;
  }
}

// Objects kept as files of a directory: a written object is a file there,
// and no name reaches outside it.
TEST_P(Conformance, DataObjectsInADirectory) {
  char dir[] = "/tmp/qlsn-objects-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  auto t = std::make_unique<Target>();
  std::string err;
  ASSERT_TRUE(makeTarget(GetParam(), "demo", {}, *t, err, {"--objects", dir})) << err;
  const std::string options = GetParam() == Backend::Sim ? std::string("sim-objects ") + dir + "\n" : "";
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, t->locator.c_str(), options.c_str()));
  handles_.push_back(h);
  targets_.push_back(std::move(t));
  const std::string content = "kept on disk";
  QL_ASSERT_OK(QL_SN_WriteDataObject(h, "kept.txt", content.data(), content.size()));
  FILE *f = std::fopen((std::string(dir) + "/kept.txt").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(content, std::string(buf, n));
  // The profile's seed object is there too, and reads back.
  uint64_t size = sizeof buf;
  QL_EXPECT_OK(QL_SN_ReadDataObject(h, "readme.txt", buf, &size));
  QL_EXPECT_RC(0x0031, QL_SN_WriteDataObject(h, "../escaped.txt", content.data(), content.size()));
  EXPECT_NE(0, access((std::string(dir) + "/../escaped.txt").c_str(), F_OK));
  // A write that never completes leaves the stored object as it was.
  QL_ASSERT_OK(QL_SN_SetProperty_s(h, key(0x0FF0), "drop-reply +3"));
  std::vector<uint8_t> big(3 * 4096, 1);
  EXPECT_NE(0u, QL_SN_WriteDataObject(h, "kept.txt", big.data(), big.size()));
  size = sizeof buf;
  QL_EXPECT_OK(QL_SN_ReadDataObject(h, "kept.txt", buf, &size));
  EXPECT_EQ(content, std::string(buf, size));
  QL_SN_Close(h);
  handles_.clear();
  (void)!std::system((std::string("rm -rf ") + dir).c_str());
}

// ---- Discovery ----------------------------------------------------------------

TEST_P(Conformance, DiscoveryListsTheDevice) {
  Target t;
  std::string err;
  ASSERT_TRUE(makeTarget(GetParam(), "demo", {}, t, err)) << err;
  std::string options = "extended-format\n";
  if (GetParam() == Backend::Tcp) options += "discover-port " + std::to_string(t.server->discoveryPort()) + "\n";
  else options += "no-network-devices\n";
  uint32_t size = 0;
  char tiny[1];
  QL_ASSERT_RC(QL_SN_ERROR_BUFFER_TOO_SMALL, QL_SN_EnumerateDevices(options.c_str(), tiny, &size));
  ASSERT_GT(size, 1u);
  std::vector<char> buf(size + 512);  // room for devices that answer the second probe only
  size = static_cast<uint32_t>(buf.size());
  QL_ASSERT_OK(QL_SN_EnumerateDevices(options.c_str(), buf.data(), &size));
  const std::string list(buf.data());
  const std::string entry = GetParam() == Backend::Tcp   ? "\tnetwork\tQuelvor simulated sensor, demo profile"
                            : GetParam() == Backend::Usb ? "\tusb\tQuelvor Sensor (serial "
                                                         : "\tsim\tQuelvor simulated sensor, demo profile";
  EXPECT_NE(std::string::npos, list.find(t.locator + entry)) << list;

  // The listed locator opens.
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, t.locator.c_str(), nullptr));
  EXPECT_EQ(3, getI32(h, key(0x0011)));
  QL_EXPECT_OK(QL_SN_Close(h));

  size = static_cast<uint32_t>(buf.size());
  QL_ASSERT_OK(QL_SN_EnumerateInterfaces(nullptr, buf.data(), &size));
  EXPECT_STREQ("usb\nnetwork\nsim\n", buf.data());
}

#ifndef QLSN_CONFORMANCE_USB
// One qlsn-devsim serving two devices: both are found, by the loopback probe
// and by a probe to a named host, and both open.
TEST(DevsimServer, ServesSeveralDevicesAndAnswersDiscovery) {
  Devsim server;
  std::string err;
  ASSERT_TRUE(server.start({"-d", "demo", "-d", "legacy", "--discovery-port", "0"}, err)) << err;
  ASSERT_EQ(2u, server.locators().size());
  const std::string port = std::to_string(server.discoveryPort());
  for (const std::string &how : {"discover-port " + port, "iface network:none\ndiscover-host 127.0.0.1:" + port}) {
    const std::string options = "no-sim-devices\nno-usb-devices\n" + how + "\n";
    char buf[4096] = {};
    uint32_t size = sizeof buf;
    QL_ASSERT_OK(QL_SN_EnumerateDevices(options.c_str(), buf, &size));
    EXPECT_EQ(server.locators()[0] + "\n" + server.locators()[1] + "\n", std::string(buf)) << how;
  }
  for (const auto &locator : server.locators()) {
    uint32_t h = 0;
    QL_ASSERT_OK(QL_SN_Open(&h, locator.c_str(), nullptr));
    int32_t v[4] = {};
    uint32_t n = 4;
    QL_EXPECT_OK(QL_SN_GetProperty_i32(h, key(0x0000), v, &n));
    EXPECT_EQ(locator == server.locators()[0] ? 2 : 1, v[2]);
    QL_EXPECT_OK(QL_SN_Close(h));
  }
}
#endif

// ---- Events ------------------------------------------------------------------

TEST_P(Conformance, DeviceEventsArriveInOrder) {
  const uint32_t h = open("demo");
  QL_SN_Event ev{};
  QL_EXPECT_RC(QL_SN_ERROR_TIMEOUT, QL_SN_WaitForEvent(h, &ev, 0));
  // Property 0x0050TTTT makes the simulated device send event type TTTT.
  QL_EXPECT_OK(QL_SN_SetProperty_i32(h, key(0x0050, 0x12, 0x34), 77));
  QL_EXPECT_OK(QL_SN_SetProperty_i32(h, key(0x0050, 0xAB, 0xCD), -5));
  QL_ASSERT_OK(QL_SN_WaitForEvent(h, &ev, 5000));
  EXPECT_EQ(0x1234u, ev.type);
  EXPECT_EQ(77, ev.parameter);
  QL_ASSERT_OK(QL_SN_WaitForEvent(h, &ev, 5000));
  EXPECT_EQ(0xABCDu, ev.type);
  EXPECT_EQ(-5, ev.parameter);
  for (uint8_t b : ev.reserved) EXPECT_EQ(0, b);

  // Event type 1 ends a running stream on the device's side.
  QL_EXPECT_OK(QL_SN_SetProperty_i32(h, key(0x2005, 0, 0), 1));
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  QL_EXPECT_RC(QL_SN_ERROR_STREAMING_ACTIVE, QL_SN_ResetStreamingConfiguration(h));
  QL_EXPECT_OK(QL_SN_SetProperty_i32(h, key(0x0050, 0, 1), 0));
  bool sawStop = false;
  for (int i = 0; i < 200 && !sawStop; ++i) {
    const uint32_t rc = QL_SN_WaitForEvent(h, &ev, 5000);
    ASSERT_TRUE(rc == QL_SN_OK) << rcText(rc);
    if (ev.type == QL_SN_EVENT_BUFFER_READY) QL_SN_ReleaseBuffer(h, static_cast<uint32_t>(ev.parameter));
    sawStop = ev.type == 1;
  }
  EXPECT_TRUE(sawStop);
  QL_EXPECT_OK(QL_SN_ResetStreamingConfiguration(h));
}

// ---- Streaming -------------------------------------------------------------

// Demo profile sped up (it is paced by the clock), every source streamed,
// every value recomputed; the device ends the stream after a frame limit.
TEST_P(Conformance, StreamsEveryModeWithEveryValueRecomputed) {
  const uint32_t h = open("demo");
  const sim::Profile p = builtin("demo");
  QL_ASSERT_OK(QL_SN_SetProperty_f64(h, key(0x0025), 10000.0));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0xF001), 16));
  const auto elements = selectSources(h, p, allSources(p));
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0026), 1234));
    QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0027), 40 + static_cast<int32_t>(mode)));
    QL_ASSERT_OK(QL_SN_SetStreamingMode(h, mode));
    const StreamResult r = drainStream(h, elements, 100000);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(40 + static_cast<int32_t>(mode), r.stopParameter);
    EXPECT_EQ(1234u, r.frames);
    EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
    EXPECT_TRUE(r.errors.empty());
    ASSERT_FALSE(r.bufferFlags.empty());
    EXPECT_TRUE(r.bufferFlags.front() & QL_SN_BUFFER_FIRST_FRAME);
    EXPECT_TRUE(r.bufferFlags.back() & QL_SN_BUFFER_STREAM_END);
    size_t segmentEnds = 0;
    for (uint32_t f : r.bufferFlags) {
      EXPECT_FALSE(f & QL_SN_BUFFER_DATA_LOST);
      EXPECT_TRUE(f & QL_SN_BUFFER_INTERLEAVED);
      if (f & QL_SN_BUFFER_SEGMENT_END) ++segmentEnds;
    }
    EXPECT_EQ(mode == 3 ? 1234u / p.segmentFrames : 0u, segmentEnds);
    // The device has ended the stream; the mode goes back to 0 without fuss.
    QL_EXPECT_OK(QL_SN_SetStreamingMode(h, 0));
  }
}

// Streaming switched through the device properties 0x0041 (mode) and 0x0040
// (on/off) instead of the mode command.
TEST_P(Conformance, StreamingThroughProperties) {
  const uint32_t h = open("demo");
  const sim::Profile p = builtin("demo");
  QL_ASSERT_OK(QL_SN_SetProperty_f64(h, key(0x0025), 10000.0));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0xF001), 16));
  const auto elements = selectSources(h, p, {{0, 0}, {1, 0}, {2, 2}});
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0041), 2));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0026), 300));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0040), 1));
  EXPECT_EQ(1, getI32(h, key(0x0040)));
  QL_EXPECT_RC(QL_SN_ERROR_STREAMING_ACTIVE, QL_SN_SetProperty_i32(h, key(0x2005, 0, 1), 1));
  const StreamResult r = drainStream(h, elements, 100000);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(300u, r.frames);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  EXPECT_EQ(0, getI32(h, key(0x0040)));
  QL_EXPECT_OK(QL_SN_SetProperty_i32(h, key(0x0040), 0));
  // Switched off before its end, the stream stops with the device's status 0.
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0026), 0));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0040), 1));
  QL_SN_Event ev{};
  QL_ASSERT_OK(QL_SN_WaitForEvent(h, &ev, 5000));
  EXPECT_EQ(QL_SN_EVENT_BUFFER_READY, ev.type);
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0040), 0));
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; ++i) {
    const uint32_t rc = QL_SN_WaitForEvent(h, &ev, 5000);
    if (rc == QL_SN_ERROR_BUFFER_OVERFLOW) continue;  // buffers not taken in time: not the point here
    QL_ASSERT_OK(rc);
    if (ev.type == QL_SN_EVENT_BUFFER_READY) QL_SN_ReleaseBuffer(h, static_cast<uint32_t>(ev.parameter));
    stopped = ev.type == QL_SN_EVENT_STREAMING_STOPPED;
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(0, ev.parameter);
}

TEST_P(Conformance, LongFastStreamLosesNothing) {
  const uint32_t h = open("fast");
  const sim::Profile p = builtin("fast");
  // Two sources travel as 16-bit packed values and are rebuilt by the library.
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x2004, 0, 0), 2));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x2004, 0, 2), 2));
  auto elements = selectSources(h, p, allSources(p));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0xF001), 8));
  // The device streams unpaced; a low nominal rate gives the library a long
  // wait for a free buffer, so a slow (sanitised) reader loses nothing.
  QL_ASSERT_OK(QL_SN_SetProperty_f64(h, key(0x0025), 1000.0));
  constexpr uint32_t kFrames = 120000;
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0026), kFrames));
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  const StreamResult r = drainStream(h, elements, kFrames + 1);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(kFrames, r.frames);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : rcText(r.errors.front()));
  for (uint32_t f : r.bufferFlags) EXPECT_EQ(0u, f & (QL_SN_BUFFER_DATA_LOST | QL_SN_BUFFER_PACKED_INVALID));
}

TEST_P(Conformance, LegacyProtocolStreamsInTheOldNumbering) {
  const uint32_t h = open("legacy");
  const sim::Profile p = builtin("legacy");
  EXPECT_TRUE(p.oldNumbering());
  int32_t version[4] = {};
  uint32_t n = 4;
  QL_ASSERT_OK(QL_SN_GetProperty_i32(h, key(0x0000), version, &n));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 1}), std::vector<int32_t>(version, version + 4));
  QL_ASSERT_OK(QL_SN_SetProperty_f64(h, key(0x0025), 10000.0));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0xF001), 32));
  const auto elements = selectSources(h, p, allSources(p));
  for (uint32_t mode : {1u, 2u, 3u, 1u}) {  // each stream is armed anew
    SCOPED_TRACE("mode " + std::to_string(mode));
    QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0026), 777));
    QL_ASSERT_OK(QL_SN_SetStreamingMode(h, mode));
    const StreamResult r = drainStream(h, elements, 100000);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(0, r.stopParameter);  // the old stream end carries no status
    EXPECT_EQ(777u, r.frames);
    EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
    EXPECT_TRUE(r.errors.empty());
    QL_EXPECT_OK(QL_SN_SetStreamingMode(h, 0));
  }
}

// ---- CRC -------------------------------------------------------------------

TEST_P(Conformance, CrcRequiredByTheDevice) {
  uint32_t h = 0;
  QL_EXPECT_RC(QL_SN_ERROR_CRC_REFUSED, tryOpen("crc", "", {}, h));
  h = open("crc", "enable-crc-check");
  EXPECT_EQ("Quelvor CRC sensor", getString(h, key(0x0001)));
  float f = 0;
  uint32_t n = 1;
  QL_EXPECT_OK(QL_SN_SetProperty_f32(h, key(0x0004), 9.75f));
  QL_EXPECT_OK(QL_SN_GetProperty_f32(h, key(0x0004), &f, &n));
  EXPECT_EQ(9.75f, f);
  const sim::Profile p = builtin("crc");
  const auto elements = selectSources(h, p, allSources(p));
  QL_ASSERT_OK(QL_SN_SetProperty_f64(h, key(0x0025), 20000.0));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0xF001), 32));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(0x0026), 2000));
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  const StreamResult r = drainStream(h, elements, 100000);
  EXPECT_EQ(2000u, r.frames);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  EXPECT_TRUE(r.errors.empty());
  std::vector<uint8_t> blob(100000, 0x5A);
  QL_EXPECT_OK(QL_SN_WriteDataObject(h, "crc.bin", blob.data(), blob.size()));
  std::vector<uint8_t> back(blob.size());
  uint64_t got = back.size();
  QL_EXPECT_OK(QL_SN_ReadDataObject(h, "crc.bin", back.data(), &got));
  EXPECT_EQ(blob, back);
}

TEST_P(Conformance, CrcRefusedByTheDeviceFallsBackToPlainFrames) {
  TempProfile refusing(R"({"name":"refusing","crc":"refuse","channels":[{"sources":[{"type":"int32"}]}],
    "properties":[{"key":"0x0001FFFF","type":"string","value":"plain only"}]})");
  const uint32_t h = open(refusing.path(), "enable-crc-check");
  EXPECT_EQ("plain only", getString(h, key(0x0001)));
}

// A flipped bit in a reply's last byte: caught by the CRC when it is on
// (error event, the request times out); harmless padding when it is off.
TEST_P(Conformance, CorruptedFramesAreCaughtByTheCrc) {
  const uint32_t withCrc = open("demo", "enable-crc-check");
  const uint32_t plain = open("demo");
  for (uint32_t h : {withCrc, plain}) QL_ASSERT_OK(QL_SN_SetProperty_s(h, key(0x0FF0), "flip-crc +1"));
  int32_t v = 0;
  uint32_t n = 1;
  QL_EXPECT_RC(QL_SN_ERROR_TIMEOUT, QL_SN_GetProperty_i32(withCrc, key(0x000B), &v, &n));
  QL_SN_Event ev{};
  QL_EXPECT_RC(QL_SN_ERROR_PROTOCOL, QL_SN_WaitForEvent(withCrc, &ev, 1000));
  QL_EXPECT_OK(QL_SN_GetProperty_i32(plain, key(0x0011), &v, &n));
  EXPECT_EQ(3, v);
  QL_EXPECT_RC(QL_SN_ERROR_TIMEOUT, QL_SN_WaitForEvent(plain, &ev, 0));
  // The link is fine afterwards.
  EXPECT_EQ(42, getI32(withCrc, key(0x000B)));
}

// ---- Faults ------------------------------------------------------------------

TEST_P(Conformance, LateAndCorruptedReplies) {
  const uint32_t h = open("demo");
  // A reply 300 ms late is still in time.
  QL_ASSERT_OK(QL_SN_SetProperty_s(h, key(0x0FF0), "delay-reply +1 300"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(42, getI32(h, key(0x000B)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  // A reply whose data type byte is garbled cannot be stored.
  QL_ASSERT_OK(QL_SN_SetProperty_s(h, key(0x0FF0), "corrupt-reply +1"));
  int32_t v = 0;
  uint32_t n = 1;
  QL_EXPECT_RC(QL_SN_ERROR_PROTOCOL, QL_SN_GetProperty_i32(h, key(0x000B), &v, &n));
  EXPECT_EQ(42, getI32(h, key(0x000B)));
}

// The device drops the link in the middle of a fast stream.
StreamResult streamUntilCut(uint32_t h) {
  const sim::Profile p = builtin("fast");
  const auto elements = selectSources(h, p, allSources(p));
  EXPECT_EQ(0u, QL_SN_SetProperty_f64(h, key(0x0025), 1000.0));
  EXPECT_EQ(0u, QL_SN_SetStreamingMode(h, 1));
  return drainStream(h, elements, UINT64_MAX);
}

std::string errorList(const StreamResult &r) {
  std::string seen;
  for (uint32_t e : r.errors) seen += rcText(e) + "; ";
  return seen;
}

TEST_P(Conformance, ConnectionCutMidStream) {
  const uint32_t h = open("fast", "", {"cut-after 3000000"});
  const StreamResult r = streamUntilCut(h);
  EXPECT_GT(r.frames, 10000u);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  EXPECT_FALSE(r.stopped);
  ASSERT_FALSE(r.errors.empty());
  // The loss shows as its own error event, and from that event on the device
  // is no longer open.
  QL_EXPECT_RC(QL_SN_ERROR_COMMUNICATION, r.endResult) << errorList(r);
  // The handle stays valid; the device is closed.
  QL_SN_Event ev{};
  QL_EXPECT_RC(QL_SN_ERROR_NOT_OPEN, QL_SN_SetProperty_i32(h, key(0x000B), 1));
  QL_EXPECT_RC(QL_SN_ERROR_NOT_OPEN, QL_SN_SetStreamingMode(h, 0));
  QL_EXPECT_RC(QL_SN_ERROR_NOT_OPEN, QL_SN_Cancel(h));
  int32_t v = 0;
  uint32_t n = 1;
  EXPECT_NE(0u, QL_SN_GetProperty_i32(h, key(0x000B), &v, &n));
  QL_EXPECT_OK(QL_SN_Close(h));
  handles_.clear();
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_HANDLE, QL_SN_Close(h));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_HANDLE, QL_SN_WaitForEvent(h, &ev, 0));
}

// The application learns of the lost link through the error event 0xF004,
// whether or not it was inside QL_SN_WaitForEvent when the link dropped.
TEST_P(Conformance, LostConnectionIsReportedAsErrorEvent) {
  const uint32_t h = open("fast", "", {"cut-after 3000000"});
  const StreamResult r = streamUntilCut(h);
  EXPECT_NE(r.errors.end(), std::find(r.errors.begin(), r.errors.end(), QL_SN_ERROR_COMMUNICATION)) << errorList(r);
}

#ifdef QLSN_CONFORMANCE_USB
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, testing::Values(Backend::Usb), backendName);
#else
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, testing::Values(Backend::Sim, Backend::Tcp), backendName);
#endif

}  // namespace
}  // namespace qlsn_it
