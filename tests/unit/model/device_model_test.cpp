// The device model's local answers: model keys while open, library keys
// always, the delivery type of key 0xF000, and the factors of a source.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>
#include <limits>
#include <vector>

#include "../support_fixtures.h"
#include "QuelvorSN.h"
#include "model/DeviceModel.h"
#include "protocol/PacketTypes.h"

namespace qlsn {
namespace {

using fakeio::key;

// Channel 0 with three sources, channel 1 with one; every field different.
fakeio::Model testModel() {
  fakeio::Model model(2);
  fakeio::Source a;
  // The three identities differ within and between sources, so a read that picks the wrong field
  // or the wrong source returns a visibly wrong number.
  a.identity1 = 11, a.identity2 = 12, a.identity3 = 13, a.dataType = QL_SN_DTYPE_INT32;
  a.decimalExponent = -3, a.binaryExponent = 1, a.flag200A = 1, a.encoding = 0;
  fakeio::Source b;
  b.identity1 = 21, b.identity2 = 22, b.identity3 = 23, b.dataType = QL_SN_DTYPE_INT48;
  // The flag is 2 rather than 1 so that tests can tell the device's raw value from the model's,
  // which is true for 1 alone.
  b.decimalExponent = 2, b.binaryExponent = -16, b.flag200A = 2, b.encoding = 2;
  fakeio::Source c;
  c.identity1 = -31, c.identity2 = 32, c.identity3 = 33, c.dataType = 4;
  c.decimalExponent = 0, c.binaryExponent = 0, c.flag200A = 0, c.encoding = 0;
  fakeio::Source d;
  d.identity1 = 41, d.identity2 = 42, d.identity3 = 43, d.dataType = QL_SN_DTYPE_UINT16;
  d.decimalExponent = 40, d.binaryExponent = 200, d.flag200A = 1, d.encoding = 2;
  model[0].sources = {a, b, c};
  model[1].sources = {d};
  return model;
}

class DeviceModelTest : public testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    fakeio::device().setModel(testModel());
    connect();
  }
  uint32_t read(uint32_t k, int32_t &value) {
    uint32_t count = 1;
    return QL_SN_GetProperty_i32(handle, k, &value, &count);
  }
  DataSourceInfo source(uint32_t c, uint32_t s) { return testing::modelSource(handle, c, s); }
  // The streaming flags, reached as the device's answers set them: device
  // event 1 clears both, an accepted mode 1 sets both, mode 0 then leaves the
  // stream running, and a stream end without a status (devices below
  // 1.2.0.0) leaves the mode set. Source (0, 0) is streamed.
  void setFlags(bool enabled, bool active) {
    conn->injectFrame(fakeio::deviceEvent(1, 0));
    ASSERT_TRUE(conn->waitIdle());
    if (enabled || active) ASSERT_EQ(QL_SN_SetStreamingMode(handle, 1), 0u);
    if (!enabled && active) ASSERT_EQ(QL_SN_SetStreamingMode(handle, 0), 0u);
    if (enabled && !active) {
      conn->injectFrame(fakeio::streamPacket(0x90, fakeio::le<int32_t>(0)));  // the stream starts
      conn->injectFrame(fakeio::streamPacket(0x93, {}));
      ASSERT_TRUE(conn->waitIdle());
    }
    testing::drainEvents(handle);
  }
};

TEST_F(DeviceModelTest, ModelKeysAreAnsweredLocallyWhileOpen) {
  struct Case {
    uint32_t key;
    int32_t value;
  };
  // Indexes a key does not need are ignored: 0x0011 gives 2 even for (3, 5), and 0x1001 looks at
  // the channel alone. Source (0, 1) shows both type keys: 0x2002 gives the device's code 10,
  // 0xF000 the delivered INT64.
  const Case cases[] = {
      {key(0x0011), 2},          {key(0x0011, 3, 5), 2},     {key(0x1001, 0), 3},        {key(0x1001, 1, 7), 1},
      {key(0x200B, 0, 0), 11},   {key(0x200C, 0, 1), 22},    {key(0x2001, 0, 2), 33},    {key(0x2002, 0, 1), 10},
      {key(0x2007, 1, 0), 40},   {key(0x2007, 0, 0), -3},    {key(0x200A, 0, 0), 1},     {key(0x200A, 0, 1), 0},
      {key(0x200B, 0, 2), -31},  {key(0x2002, 1, 0), 3},     {key(0xF000, 0, 1), QL_SN_DTYPE_INT64},
  };
  for (const Case &c : cases) {
    // The start value matches no expected result, so a call that reports success without writing
    // anything is caught.
    int32_t value = 0x5A5A;
    EXPECT_EQ(read(c.key, value), 0u) << std::hex << c.key;
    EXPECT_EQ(value, c.value) << std::hex << c.key;
  }
  EXPECT_EQ(conn->frameCount(), 0u);
}

TEST_F(DeviceModelTest, IndexChecksOfModelAndLibraryKeys) {
  struct Case {
    uint32_t key;
    uint32_t result;
  };
  const Case cases[] = {
      {key(0x2002, 0, 3), QL_SN_ERROR_INVALID_VALUE},        // model key: bad source is 0x13
      {key(0xF000, 0, 3), QL_SN_ERROR_INVALID_DATA_SOURCE},  // library key: 0x15
      {key(0x2002, 2, 0), QL_SN_ERROR_INVALID_CHANNEL},
      {key(0xF000, 2, 0), QL_SN_ERROR_INVALID_CHANNEL},
      {key(0x1001, 2), QL_SN_ERROR_INVALID_CHANNEL},
      {key(0x200B, 1, 1), QL_SN_ERROR_INVALID_VALUE},
      {key(0x200A, 0xFF, 0xFF), QL_SN_ERROR_INVALID_CHANNEL},
      {key(0xF004), QL_SN_ERROR_INVALID_KEY},
      {key(0xFFFF, 0, 0), QL_SN_ERROR_INVALID_KEY},
  };
  for (const Case &c : cases) {
    int32_t value = 0x5A5A;
    EXPECT_EQ(read(c.key, value), c.result) << std::hex << c.key;
    // A refused read must leave the caller's variable as it was.
    EXPECT_EQ(value, 0x5A5A);
  }
  EXPECT_EQ(conn->frameCount(), 0u);
}

// While the open sequence runs (here: its last request held unanswered) the
// model is loaded but the device not open yet: model keys go to the device.
TEST(DeviceModelWhileOpening, ModelKeysGoToTheDeviceWhileNotOpen) {
  fakeio::Guard guard;
  fakeio::device().setModel(testModel());
  std::atomic<bool> held{false};
  fakeio::setHandler([&held](fakeio::Connection &, const fakeio::Frame &f) {
    return f.type() == protocol::kResetStreaming && !held.exchange(true);
  });
  uint32_t handle = 0;
  std::atomic<uint32_t> opened{0xFFFFFFFFu};
  std::thread opener([&] { opened = QL_SN_Open(&handle, "fake:unit", nullptr); });
  fakeio::Connection &conn = *fakeio::waitForConnection();
  const std::optional<fakeio::Frame> reset =
      conn.waitFor([](const fakeio::Frame &f) { return f.type() == protocol::kResetStreaming; });
  ASSERT_TRUE(reset);
  Device &device = *static_cast<Device *>(conn.context());
  conn.clearSent();

  std::vector<int32_t> value;
  ASSERT_EQ(device.getProperty(key(0x200A, 0, 1), value), 0u);
  EXPECT_EQ(value, std::vector<int32_t>{2});  // the device's own value
  ASSERT_EQ(device.getProperty(key(0x0011), value), 0u);
  EXPECT_EQ(value, std::vector<int32_t>{2});
  EXPECT_EQ(conn.count(0x01, key(0x200A, 0, 1)), 1u);
  EXPECT_EQ(conn.count(0x01, key(0x0011)), 1u);
  // Out-of-model indexes are the device's to judge then.
  EXPECT_EQ(device.getProperty(key(0x2002, 0, 3), value), 0x12u);  // the scripted device's "absent" status
  EXPECT_EQ(conn.count(0x01, key(0x2002, 0, 3)), 1u);

  conn.reply(fakeio::statusReply(reset->requestId(), 0));
  opener.join();
  ASSERT_EQ(opened.load(), 0u);
  // Open: the model answers, and keeps "exactly 1".
  conn.clearSent();
  int32_t v = 0;
  ASSERT_EQ(QL_SN_GetProperty_i32(handle, key(0x200A, 0, 1), &v, nullptr), 0u);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(conn.frameCount(), 0u);
  EXPECT_EQ(QL_SN_Close(handle), 0u);
}

TEST_F(DeviceModelTest, KeysOutsideTheModelTableAreAlwaysSent) {
  // The model holds values derived from 0x2004 and 0x2008, yet reads of them
  // ask the device.
  for (const uint32_t k : {key(0x2004, 0, 1), key(0x2008, 0, 1), key(0x2005, 0, 0), key(0x0012)}) {
    int32_t value = 0;
    // The status is ignored on purpose: this loop checks only that one request went out for the
    // key, whatever the answer.
    read(k, value);
    EXPECT_EQ(conn->count(0x01, k), 1u) << std::hex << k;
  }
  int32_t value = 0;
  ASSERT_EQ(read(key(0x2008, 0, 1), value), 0u);
  EXPECT_EQ(value, -16);
}

TEST_F(DeviceModelTest, LibraryKeysAreAnsweredWhetherOrNotOpen) {
  loseLink();
  const std::size_t sent = conn->frameCount();
  int32_t value = 0;
  ASSERT_EQ(read(key(0xF000, 0, 2), value), 0u);
  EXPECT_EQ(value, QL_SN_DTYPE_UINT64);
  EXPECT_EQ(read(key(0xF004), value), QL_SN_ERROR_INVALID_KEY);
  // The other typed reads never answer locally: every library key is refused.
  int64_t v64 = 0;
  EXPECT_EQ(QL_SN_GetProperty_i64(handle, key(0xF000, 0, 2), &v64, nullptr), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(conn->frameCount(), sent);
}

TEST_F(DeviceModelTest, OutputTypeWritesAreCheckedInOrder) {
  struct Case {
    uint32_t channel, source;
    int32_t type;
    bool enabled, active;
    uint32_t result;
  };
  const Case cases[] = {
      {0, 0, QL_SN_DTYPE_STRING, false, false, QL_SN_ERROR_INVALID_VALUE},  // no fixed size
      {0, 0, 4, false, false, QL_SN_ERROR_INVALID_VALUE},
      {0, 0, -1, false, false, QL_SN_ERROR_INVALID_VALUE},
      {0, 0, QL_SN_DTYPE_INT16, false, false, QL_SN_ERROR_WRONG_DATA_TYPE},  // INT32 does not narrow
      {0, 0, QL_SN_DTYPE_UINT32, false, false, QL_SN_ERROR_WRONG_DATA_TYPE},
      {0, 3, QL_SN_DTYPE_INT64, false, false, QL_SN_ERROR_INVALID_DATA_SOURCE},
      {2, 0, QL_SN_DTYPE_STRING, false, false, QL_SN_ERROR_INVALID_CHANNEL},  // channel before value
      {0, 0, QL_SN_DTYPE_STRING, true, false, QL_SN_ERROR_STREAMING_ACTIVE},  // streaming before all
      {0, 0, QL_SN_DTYPE_INT64, true, true, QL_SN_ERROR_STREAMING_ACTIVE},
      {0, 0, QL_SN_DTYPE_INT64, false, true, QL_SN_OK},  // a stream winding down alone does not block it
      {0, 0, QL_SN_DTYPE_FLOAT64, false, false, QL_SN_OK},
      {1, 0, QL_SN_DTYPE_INT32, false, false, QL_SN_OK},  // UINT16 widens to INT32
  };
  // A device below 1.2.0.0, for the state of a mode set with its stream ended.
  TearDown();
  fakeio::device().setModel(testModel());
  fakeio::device().setProtocolVersion(1, 1, 9, 9);
  connect();
  ASSERT_EQ(QL_SN_SetProperty_i32(handle, key(0x2005, 0, 0), 1), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.channel << "," << c.source << ") type " << c.type);
    setFlags(c.enabled, c.active);
    const int32_t before = c.channel < 2 && c.source < 3 ? source(c.channel, c.source).outputDataType : 0;
    const std::size_t sent = conn->frameCount();
    EXPECT_EQ(QL_SN_SetProperty_i32(handle, key(0xF000, c.channel, c.source), c.type), c.result);
    EXPECT_EQ(conn->frameCount(), sent);  // answered by the library alone
    setFlags(false, false);
    if (c.result == QL_SN_OK) {
      int32_t value = 0;
      ASSERT_EQ(read(key(0xF000, c.channel, c.source), value), 0u);
      EXPECT_EQ(value, c.type);
    } else if (c.channel < 2 && c.source < (c.channel == 0 ? 3u : 1u)) {
      EXPECT_EQ(source(c.channel, c.source).outputDataType, before);
    }
  }
  const std::size_t sent = conn->frameCount();
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, key(0xF004), 1), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, key(0xFFFF), 1), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(conn->frameCount(), sent);
}

// A model without channels (no open leaves one: a device has at least one
// channel), on its own.
TEST(EmptyDeviceModel, RefusesEveryPerChannelKey) {
  DeviceSync sync;
  DeviceModel model;
  DeviceLock lock(sync.mutex);
  int32_t value = 0;
  EXPECT_EQ(model.readOutputDataType(key(0xF000, 0, 0), value), QL_SN_ERROR_INVALID_CHANNEL);
  EXPECT_EQ(model.readSourceKey<&DataSourceInfo::dataType>(key(0x2002, 0, 0), value), QL_SN_ERROR_INVALID_CHANNEL);
  EXPECT_EQ(model.writeOutputDataType(key(0xF000, 0, 0), QL_SN_DTYPE_INT64), QL_SN_ERROR_INVALID_CHANNEL);
  ASSERT_EQ(model.readChannelCount(key(0x0011), value), 0u);
  EXPECT_EQ(value, 0);
}

TEST_F(DeviceModelTest, FactorsInSingleAndDoublePrecisionAreComputedApart) {
  const DataSourceInfo a = source(0, 0);  // decimal -3, binary 1
  // The scale is the decimal factor times the power of two: 10^-3 is 0.001, and times 2^1 gives
  // 0.002. As 0.001 has no exact binary form, the comparison allows a few units in the last place.
  EXPECT_DOUBLE_EQ(a.decimalFactor64, 0.001);
  EXPECT_DOUBLE_EQ(a.scale64, 0.002);
  EXPECT_FLOAT_EQ(a.decimalFactor32, 0.001f);
  EXPECT_FLOAT_EQ(a.scale32, 0.002f);

  const DataSourceInfo b = source(0, 1);  // decimal 2, binary -16
  // Exact comparison works here because 100 and 100/65536 can both be held without rounding in
  // float and in double.
  EXPECT_EQ(b.decimalFactor64, 100.0);
  EXPECT_EQ(b.scale64, 100.0 / 65536.0);
  EXPECT_EQ(b.scale32, 100.0f / 65536.0f);

  // 10^40 and 2^200 overflow single precision only; the double factors are
  // not derived from the single ones, nor the other way round.
  const DataSourceInfo d = source(1, 0);
  EXPECT_TRUE(std::isinf(d.decimalFactor32));
  EXPECT_TRUE(std::isinf(d.scale32));
  EXPECT_DOUBLE_EQ(d.decimalFactor64, 1e40);
  // The product is about 1.6e100, well inside the range of a double.
  EXPECT_DOUBLE_EQ(d.scale64, std::ldexp(1e40, 200));
}

TEST_F(DeviceModelTest, LoadedFieldsAndDerivedDeliveryTypes) {
  const DataSourceInfo b = source(0, 1);
  EXPECT_EQ(b.identity1, 21);
  EXPECT_EQ(b.identity2, 22);
  EXPECT_EQ(b.identity3, 23);
  EXPECT_EQ(b.dataType, QL_SN_DTYPE_INT48);
  EXPECT_EQ(b.outputDataType, QL_SN_DTYPE_INT64);
  EXPECT_EQ(b.decimalExponent, 2);
  EXPECT_FALSE(b.flag200A);  // the device said 2
  EXPECT_EQ(b.streamEncoding, 2);
  EXPECT_EQ(source(0, 2).outputDataType, QL_SN_DTYPE_UINT64);  // code 4 names no type
  EXPECT_TRUE(source(0, 0).flag200A);
  EXPECT_EQ(source(1, 0).outputDataType, QL_SN_DTYPE_UINT16);
}

TEST(DeliveryTypeTest, DerivationTable) {
  // The range runs past both ends of the known codes, so negative codes, the gaps between known
  // ones and codes above 18 must all fall back to UINT64.
  for (int32_t code = -2; code <= 40; ++code) {
    int32_t expected = QL_SN_DTYPE_UINT64;
    switch (code) {
      case 0: case 1: case 2: case 3: case 6: case 7: case 14: case 15: case 16: case 17: case 18:
        expected = code;
        break;
      // Code 10 is the one known code not delivered as itself: INT48 values are widened to INT64.
      case 10:
        expected = QL_SN_DTYPE_INT64;
        break;
      default:
        break;
    }
    EXPECT_EQ(deriveOutputDataType(code), expected) << "code " << code;
  }
  EXPECT_EQ(deriveOutputDataType(std::numeric_limits<int32_t>::min()), QL_SN_DTYPE_UINT64);
  EXPECT_EQ(deriveOutputDataType(std::numeric_limits<int32_t>::max()), QL_SN_DTYPE_UINT64);
}

TEST(SourceFactorTest, DefaultsAndUpdates) {
  DataSourceInfo info;
  EXPECT_EQ(info.scale32, 1.0f);
  EXPECT_EQ(info.scale64, 1.0);
  // Each setter changes one exponent and the scale must follow: 10^0 times 2^-16 is 1/65536, which
  // both precisions hold exactly.
  setDecimalExponent(info, 0);
  setBinaryExponent(info, -16);
  EXPECT_EQ(info.decimalFactor64, 1.0);
  EXPECT_EQ(info.scale64, 1.0 / 65536.0);
  EXPECT_EQ(info.scale32, 1.0f / 65536.0f);
  // Whatever exponent a device reports gives a factor, never a trap.
  setDecimalExponent(info, std::numeric_limits<int32_t>::min());
  // Ten to the lowest int32_t power is far below the smallest double, so the factor underflows to
  // zero.
  EXPECT_EQ(info.decimalFactor64, 0.0);
  EXPECT_EQ(info.decimalFactor32, 0.0f);
}

}  // namespace
}  // namespace qlsn
