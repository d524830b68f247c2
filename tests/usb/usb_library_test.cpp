// The device library and the qlsn tool over usb:, against devices emulated
// by qlsn-usbemu: enumeration, opening by serial number and port path, a
// device unplugged while it streams and plugged in again, devices that
// never answer, and qlsn's list, info and stream.
#include <thread>

#include "Harness.h"
#include "QuelvorIO.h"
#include "QuelvorSNProperties.h"
#include "StreamCheck.h"
#include "UsbEmuControl.h"
#include "qlsn_cli_run.h"

namespace qlsn_it {
namespace {

using namespace std::chrono_literals;

qlsn_usbemu::Plugged plug(const std::string &setup) {
  qlsn_usbemu::Plugged d;
  std::string err;
  EXPECT_TRUE(qlsn_usbemu::add(setup, d, err)) << err;
  return d;
}

std::string enumerate(const std::string &options) {
  std::vector<char> buf(1 << 16);
  uint32_t size = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(rcText(QL_SN_OK), rcText(QL_SN_EnumerateDevices(options.c_str(), buf.data(), &size)));
  return std::string(buf.data());
}

int32_t channels(uint32_t h) {
  int32_t v = 0;
  uint32_t n = 1;
  EXPECT_EQ(rcText(QL_SN_OK), rcText(QL_SN_GetProperty_i32(h, key(0x0011), &v, &n)));
  return v;
}

// USB devices only, of product id 7181: the devices of this test alone,
// whatever else the program has plugged in.
const std::string kOwnIds = "no-sim-devices\nno-network-devices\nusb-product-id 7181\n";

TEST(UsbLibrary, EnumerationListsZeroOneAndTwoDevices) {
  EXPECT_EQ("", enumerate(kOwnIds));
  const auto a = plug("demo,pid=7181,serial=QS-ENUM-A,port=3-1");
  EXPECT_EQ("usb:QS-ENUM-A\n", enumerate(kOwnIds));
  const auto b = plug("demo,pid=7181,serial=QS-ENUM-B,port=3-2.5");
  EXPECT_EQ("usb:QS-ENUM-A\nusb:QS-ENUM-B\n", enumerate(kOwnIds));
  EXPECT_EQ("usb:QS-ENUM-A\tusb\tQuelvor Sensor (serial QS-ENUM-A, port 3-1)\n"
            "usb:QS-ENUM-B\tusb\tQuelvor Sensor (serial QS-ENUM-B, port 3-2.5)\n",
            enumerate(kOwnIds + "extended-format\n"));
  // Devices of other ids or another product are not Quelvor sensors.
  plug("demo,pid=7181,serial=QS-ENUM-C,product=Other Sensor");
  plug("demo,pid=7182,serial=QS-ENUM-D");
  EXPECT_EQ("usb:QS-ENUM-A\nusb:QS-ENUM-B\n", enumerate(kOwnIds));

  // The listed locators open; an open device is no longer available, so the
  // library's search (find-only-available) leaves it out, while the
  // transport lists it as in use when asked for all devices.
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, "usb:QS-ENUM-B", "usb-product-id 7181\n"));
  EXPECT_EQ(3, channels(h));
  EXPECT_EQ("usb:QS-ENUM-A\n", enumerate(kOwnIds));
  char all[4096] = {};
  uint32_t size = sizeof all;
  ASSERT_EQ(0, QL_IO_EnumerateDevices(9999, (kOwnIds + "include-locator\n").c_str(), all, &size));
  EXPECT_NE(std::string::npos, std::string(all).find("usb:QS-ENUM-B\tusb\tQuelvor Sensor (serial QS-ENUM-B, port "
                                                     "3-2.5), in use\n"))
      << all;
  QL_EXPECT_OK(QL_SN_Close(h));
  EXPECT_EQ("usb:QS-ENUM-A\nusb:QS-ENUM-B\n", enumerate(kOwnIds));

  // Unplugged devices go from the list; two of one serial number are listed
  // by their port paths.
  ASSERT_TRUE(qlsn_usbemu::unplug(a.id));
  EXPECT_EQ("usb:QS-ENUM-B\n", enumerate(kOwnIds));
  plug("demo,pid=7181,serial=QS-ENUM-B,port=3-3");
  EXPECT_EQ("usb:3-2.5\nusb:3-3\n", enumerate(kOwnIds));
  (void)b;
}

TEST(UsbLibrary, OpensByPortPathAndSerialNumber) {
  const auto d = plug("legacy,serial=QS-PATH,port=4-2.3.1");
  for (const std::string &locator : {d.byPort(), d.bySerial()}) {
    uint32_t h = 0;
    QL_ASSERT_OK(QL_SN_Open(&h, locator.c_str(), nullptr)) << locator;
    EXPECT_EQ(2, channels(h));
    QL_EXPECT_OK(QL_SN_Close(h));
  }
  uint32_t h = 7;
  QL_EXPECT_RC(QL_SN_ERROR_OPEN_FAILED, QL_SN_Open(&h, "usb:4-2.3", nullptr));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_LOCATOR, QL_SN_Open(&h, "usb:4-2.300", nullptr));
  QL_EXPECT_RC(QL_SN_ERROR_INVALID_LOCATOR, QL_SN_Open(&h, "usb:", nullptr));
  EXPECT_EQ(0u, h);
}

// Unplugged in the middle of a stream: the frames that arrived before are
// all there and right, the loss comes as error event 0xF004, closing is
// clean, and once plugged in again the device opens under the same
// locators.
TEST(UsbLibrary, UnplugMidStreamThenReplug) {
  // A paced stream with room for seconds of frames, so that a consumer slowed
  // down by a loaded machine loses nothing before the unplug.
  const auto d = plug("demo");
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, d.bySerial().c_str(), nullptr));
  const sim::Profile p = builtin("demo");
  const auto elements = selectSources(h, p, allSources(p));
  QL_ASSERT_OK(QL_SN_SetProperty_f64(h, key(QL_SN_PROP_FRAME_RATE), 20000.0));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(QL_SN_KEY_BUFFER_COUNT), 64));
  QL_ASSERT_OK(QL_SN_SetProperty_i32(h, key(QL_SN_KEY_FRAMES_PER_BUFFER), 1000));
  QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
  // Unplugged once 5000 frames have arrived, while more are on their way.
  bool unplugged = false;
  const StreamResult r = drainStream(h, elements, UINT64_MAX, 10000, true, [&](const StreamResult &sofar) {
    if (unplugged || sofar.frames < 5000) return;
    unplugged = true;
    EXPECT_TRUE(qlsn_usbemu::unplug(d.id));
  });
  EXPECT_TRUE(unplugged);
  EXPECT_GE(r.frames, 5000u);
  EXPECT_EQ(0u, r.mismatches) << r.firstMismatch;
  EXPECT_FALSE(r.stopped);
  EXPECT_NE(r.errors.end(), std::find(r.errors.begin(), r.errors.end(), QL_SN_ERROR_COMMUNICATION));
  for (uint32_t f : r.bufferFlags) EXPECT_EQ(0u, f & QL_SN_BUFFER_DATA_LOST);
  // The device is not open from the moment the lost link's error is queued.
  QL_EXPECT_RC(QL_SN_ERROR_NOT_OPEN, QL_SN_SetStreamingMode(h, 0));
  QL_EXPECT_OK(QL_SN_Close(h));

  uint32_t h2 = 0;
  QL_EXPECT_RC(QL_SN_ERROR_OPEN_FAILED, QL_SN_Open(&h2, d.bySerial().c_str(), nullptr));
  ASSERT_TRUE(qlsn_usbemu::replug(d.id));
  for (const std::string &locator : {d.bySerial(), d.byPort()}) {
    QL_ASSERT_OK(QL_SN_Open(&h2, locator.c_str(), nullptr)) << locator;
    EXPECT_EQ(static_cast<int32_t>(p.channels.size()), channels(h2));
    QL_EXPECT_OK(QL_SN_Close(h2));
  }
}

// A device that never answers: the open waits out the handshake (2 s) and
// fails with 4; one that takes no bytes fails the handshake's send after the
// send timeout. Either way the device is free again afterwards.
TEST(UsbLibrary, DevicesThatNeverAnswer) {
  const auto mute = plug("demo");
  ASSERT_TRUE(qlsn_usbemu::setMode(mute.id, "mute"));
  uint32_t h = 7;
  QL_EXPECT_RC(QL_SN_ERROR_TIMEOUT, QL_SN_Open(&h, mute.bySerial().c_str(), nullptr));
  const auto deaf = plug("demo");
  ASSERT_TRUE(qlsn_usbemu::setMode(deaf.id, "hang-out"));
  const auto t0 = std::chrono::steady_clock::now();
  QL_EXPECT_RC(QL_SN_ERROR_COMMUNICATION, QL_SN_Open(&h, deaf.bySerial().c_str(), "send-timeout 300\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(0u, h);
  for (const auto &d : {mute, deaf}) {
    ASSERT_TRUE(qlsn_usbemu::setMode(d.id, "normal"));
    QL_ASSERT_OK(QL_SN_Open(&h, d.bySerial().c_str(), nullptr));
    EXPECT_EQ(3, channels(h));
    QL_EXPECT_OK(QL_SN_Close(h));
  }
}

// A device that stops taking bytes: a request fails with 0xF004 once its
// send has waited the send timeout, also while a stream keeps the event
// thread busy with receive transfers (before, the send then waited the
// timeout and 2 s more).
TEST(UsbLibrary, ARequestToADeviceThatTakesNothingEndsAtTheSendTimeout) {
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "idle");
    const auto d = plug("demo");
    uint32_t h = 0;
    QL_ASSERT_OK(QL_SN_Open(&h, d.bySerial().c_str(), "send-timeout 500\n"));
    if (streaming) {
      const sim::Profile p = builtin("demo");
      selectSources(h, p, allSources(p));
      QL_ASSERT_OK(QL_SN_SetStreamingMode(h, 1));
      QL_SN_Event ev{};
      QL_ASSERT_OK(QL_SN_WaitForEvent(h, &ev, 5000));
    }
    ASSERT_TRUE(qlsn_usbemu::setMode(d.id, "hang-out"));
    const auto t0 = std::chrono::steady_clock::now();
    int32_t v = 0;
    uint32_t n = 1;
    QL_EXPECT_RC(QL_SN_ERROR_COMMUNICATION, QL_SN_GetProperty_i32(h, key(QL_SN_PROP_FRAMES_PER_PACKET), &v, &n));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 2s);
    QL_EXPECT_OK(QL_SN_Close(h));
  }
}

// ---- qlsn ----------------------------------------------------------------------

TEST(UsbTool, ListInfoAndStream) {
  const auto d = plug("demo,serial=QS-TOOL");
  qlsn_cli::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  auto list = qlsn_cli::runTool(dir, {"list", "--extended", "--no-network"});
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_NE(std::string::npos, list.out.find("usb:QS-TOOL")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("Quelvor Sensor (serial QS-TOOL, port " + d.port + ")")) << list.out;

  auto info = qlsn_cli::runTool(dir, {"info", d.bySerial()});
  EXPECT_EQ(0, info.status) << info.err;
  EXPECT_NE(std::string::npos, info.out.find("locator   usb:QS-TOOL\nprotocol  1.2.0.0\nchannels  3 (8 data sources)"))
      << info.out;

  const std::string csv = dir.file("stream.csv");
  auto stream = qlsn_cli::runTool(dir, {"stream", d.byPort(), "--frames", "3000", "--output", csv});
  EXPECT_EQ(0, stream.status) << stream.err;
  const auto rows = qlsn_cli::lines(qlsn_cli::readFile(csv));
  EXPECT_EQ(3001u, rows.size());
}

// qlsn shows the transport's reason when a USB device cannot be opened:
// none of that serial number or port, or one held by another program.
TEST(UsbTool, OpenFailuresNameTheirReason) {
  const auto busy = plug("demo,serial=QS-BUSY,port=5-1");
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, busy.bySerial().c_str(), nullptr));
  qlsn_cli::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string locator, reason;
  } cases[] = {
      {"usb:QS-NOBODY", "no USB device 1209:7180 'Quelvor Sensor' with serial number 'QS-NOBODY'"},
      {"usb:5-2", "no USB device 1209:7180 'Quelvor Sensor' at port 5-2"},
      {busy.bySerial(), "the device at port 5-1: in use by another program or connection"},
  };
  for (const auto &c : cases) {
    const auto r = qlsn_cli::runTool(dir, {"info", c.locator});
    EXPECT_EQ(1, r.status) << r.err;
    const auto lines = qlsn_cli::lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.locator;
    EXPECT_EQ("QuelvorIO: cannot open " + c.locator + ": " + c.reason, lines[0]);
  }
  QL_EXPECT_OK(QL_SN_Close(h));
}

}  // namespace
}  // namespace qlsn_it
