// Device and interface listing through the fake transport: the exact search
// text, the transport version check and the status mapping.
#include <string>
#include <vector>

#include "FakeIo.h"
#include "QuelvorSN.h"

namespace {

using fakeio::FakeIoTest;

// Checks how listing calls are turned into transport calls, using the fake transport's record of
// functions, options and sizes. A device search first asks for the transport version, then sends a
// search text built from fixed lines and the caller's options. An interface listing passes the
// options on directly and asks for no version. Tests that loop over cases reset the fake before
// each one, because its recorded calls and configured answers would otherwise carry over.
class EnumerationTest : public FakeIoTest {};

const std::string kHead = "find-protocol-id 180\nfind-only-available\niface-type usb\n";
const std::string kNetwork = "iface-type network\niface network:all\n";

// The text is made of the head, the network lines, one locator line and the caller's options
// unchanged. Finding no-network-devices in the options drops the network lines, and finding
// extended-format turns only-locator into include-locator. The last row lacks the final s, so it
// switches nothing.
TEST_F(EnumerationTest, SearchTextFollowsTheSwitches) {
  struct Case {
    const char *options;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, kHead + kNetwork + "only-locator\n"},
      {"", kHead + kNetwork + "only-locator\n"},
      {"no-network-devices", kHead + "only-locator\nno-network-devices"},
      {"extended-format", kHead + kNetwork + "include-locator\nextended-format"},
      {"x extended-format\nno-network-devices y",
       kHead + "include-locator\nx extended-format\nno-network-devices y"},
      // Plain substring search: the words count wherever they occur.
      {"verbose-extended-formatting", kHead + kNetwork + "include-locator\nverbose-extended-formatting"},
      {"no-network-device", kHead + kNetwork + "only-locator\nno-network-device"},
  };
  for (const Case &tc : cases) {
    // The first case has null options, which cannot be printed as text.
    SCOPED_TRACE(tc.options ? tc.options : "(null)");
    fakeio::reset();
    char buffer[64] = {};
    uint32_t size = sizeof buffer;
    ASSERT_EQ(QL_SN_EnumerateDevices(tc.options, buffer, &size), 0u);
    const auto call = fakeio::lastCall("QL_IO_EnumerateDevices");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->options, tc.text);
    EXPECT_EQ(call->selector, 9999u);
    EXPECT_EQ(call->ioSizeIn, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "fake:0\n");
    // Seven characters and the terminating NUL.
    EXPECT_EQ(size, 8u);
    // The version is checked first.
    const std::vector<fakeio::Call> calls = fakeio::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "QL_IO_GetVersion");
  }
}

// Major versions 2 and 7 are accepted, 1 and 0 are not. A failing version query stops the search
// even when the major number would do, and its status is mapped to a result code.
TEST_F(EnumerationTest, OldOrFailingTransportVersionsStopTheDeviceSearch) {
  struct Case {
    uint32_t major;
    int32_t status;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {1, 0, QL_SN_ERROR_NOT_SUPPORTED},
      {0, 0, QL_SN_ERROR_NOT_SUPPORTED},
      {2, QL_IO_ERROR_NOT_SUPPORTED, QL_SN_ERROR_NOT_SUPPORTED},
      {2, 3, QL_SN_ERROR_OTHER},
      {2, -1, QL_SN_ERROR_OTHER},
      {2, 0, QL_SN_OK},
      {7, 0, QL_SN_OK},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.major) + " status " + std::to_string(tc.status));
    fakeio::reset();
    fakeio::setVersion(tc.major, 9, 9, tc.status);
    char buffer[64];
    uint32_t size = sizeof buffer;
    EXPECT_EQ(QL_SN_EnumerateDevices(nullptr, buffer, &size), tc.result);
    // After a refused version the search itself must not reach the transport.
    EXPECT_EQ(fakeio::callCount("QL_IO_EnumerateDevices"), tc.result == 0 ? 1u : 0u);
    // Listing interfaces does not depend on the version.
    size = sizeof buffer;
    EXPECT_EQ(QL_SN_EnumerateInterfaces(nullptr, buffer, &size), 0u);
    EXPECT_EQ(std::string(buffer), "usb\nnetwork\nsim\n");
  }
}

// Two transport statuses have result codes of their own. The others tried here, including the
// unlisted -7, become the general error. Both listing calls must map them alike.
TEST_F(EnumerationTest, TransportStatusesMapToResultCodes) {
  struct Case {
    int32_t status;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {QL_IO_ERROR_NOT_SUPPORTED, QL_SN_ERROR_NOT_SUPPORTED},
      {QL_IO_ERROR_BUFFER_TOO_SMALL, QL_SN_ERROR_BUFFER_TOO_SMALL},
      {QL_IO_ERROR_NOT_FOUND, QL_SN_ERROR_OTHER},
      {QL_IO_ERROR_BAD_OPTIONS, QL_SN_ERROR_OTHER},
      {-7, QL_SN_ERROR_OTHER},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.status);
    fakeio::reset();
    fakeio::setDeviceList("fake:0\n", tc.status);
    fakeio::setInterfaceList("usb\n", tc.status);
    char buffer[64];
    uint32_t size = sizeof buffer;
    EXPECT_EQ(QL_SN_EnumerateDevices("", buffer, &size), tc.result);
    size = sizeof buffer;
    EXPECT_EQ(QL_SN_EnumerateInterfaces("", buffer, &size), tc.result);
  }
}

TEST_F(EnumerationTest, TooSmallABufferReportsTheSizeNeeded) {
  fakeio::setDeviceList("fake:0\nfake:1\n");
  char buffer[4] = {};
  uint32_t size = sizeof buffer;
  EXPECT_EQ(QL_SN_EnumerateDevices(nullptr, buffer, &size), QL_SN_ERROR_BUFFER_TOO_SMALL);
  // Two lines of seven characters and the NUL make 15. The interface list below needs 4 + 8 + 4 +
  // 1 = 17.
  EXPECT_EQ(size, 15u);
  size = 0;
  // A null buffer with size 0 asks for the length. The result is still the error code, but the
  // size is filled in.
  EXPECT_EQ(QL_SN_EnumerateInterfaces(nullptr, nullptr, &size), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 17u);
}

TEST_F(EnumerationTest, MissingSizeIsRefusedWithoutCallingTheTransport) {
  char buffer[64];
  EXPECT_EQ(QL_SN_EnumerateDevices(nullptr, buffer, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_EnumerateInterfaces(nullptr, buffer, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  // The size pointer is checked before anything else, so not even the version query is made.
  EXPECT_TRUE(fakeio::calls().empty());
}

TEST_F(EnumerationTest, InterfaceOptionsArePassedOnUnchanged) {
  char buffer[64];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(QL_SN_EnumerateInterfaces("no-network-devices\nx", buffer, &size), 0u);
  auto call = fakeio::lastCall("QL_IO_EnumerateInterfaces");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->options, "no-network-devices\nx");
  EXPECT_EQ(call->ioSizeIn, sizeof buffer);

  size = sizeof buffer;
  ASSERT_EQ(QL_SN_EnumerateInterfaces(nullptr, buffer, &size), 0u);
  call = fakeio::lastCall("QL_IO_EnumerateInterfaces");
  // Null options reach the transport as an empty text, not as a null pointer.
  EXPECT_FALSE(call->optionsNull);
  EXPECT_EQ(call->options, "");
  // Covers both listings above: neither asked for the version.
  EXPECT_EQ(fakeio::callCount("QL_IO_GetVersion"), 0u);
}

}  // namespace
