// The device model's local answers: model keys while open, library keys
// always, the delivery type of key 0xF000, and the factors of a source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../support_fixtures.h"
#include "QuelvorSN.h"
#include "model/DeviceModel.h"

namespace qlsn {
namespace {

using fakeio::key;

// Channel 0 with three sources, channel 1 with one; every field different.
fakeio::Model testModel() {
  fakeio::Model model(2);
  fakeio::Source a;
  a.identity1 = 11, a.identity2 = 12, a.identity3 = 13, a.dataType = QL_SN_DTYPE_INT32;
  a.decimalExponent = -3, a.binaryExponent = 1, a.flag200A = 1, a.encoding = 0;
  fakeio::Source b;
  b.identity1 = 21, b.identity2 = 22, b.identity3 = 23, b.dataType = QL_SN_DTYPE_INT48;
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
    connect(false);
    ASSERT_EQ(loadModel(testModel()), 0u);
    setOpen(true);
    conn->clearSent();
  }
  uint32_t read(uint32_t k, int32_t &value) {
    uint32_t count = 1;
    return QL_SN_GetProperty_i32(handle, k, &value, &count);
  }
  DataSourceInfo source(uint32_t c, uint32_t s) {
    return testing::locked(*device, [&] { return Inside::model(*device).source(c, s); });
  }
  // The streaming flags, reached as the device's answers set them.
  void setFlags(bool enabled, bool active) {
    testing::locked(*device, [&] {
      StreamConfig &st = Inside::streamConfig(*device);
      st.stoppedByDevice();
      if (enabled || active) st.modeAccepted(1);
      if (!enabled && active) st.modeAccepted(0);
      if (enabled && !active) st.endedByDevice(false);
      ASSERT_EQ(st.enabled(), enabled);
      ASSERT_EQ(st.active(), active);
    });
  }
};

TEST_F(DeviceModelTest, ModelKeysAreAnsweredLocallyWhileOpen) {
  struct Case {
    uint32_t key;
    int32_t value;
  };
  const Case cases[] = {
      {key(0x0011), 2},          {key(0x0011, 3, 5), 2},     {key(0x1001, 0), 3},        {key(0x1001, 1, 7), 1},
      {key(0x200B, 0, 0), 11},   {key(0x200C, 0, 1), 22},    {key(0x2001, 0, 2), 33},    {key(0x2002, 0, 1), 10},
      {key(0x2007, 1, 0), 40},   {key(0x2007, 0, 0), -3},    {key(0x200A, 0, 0), 1},     {key(0x200A, 0, 1), 0},
      {key(0x200B, 0, 2), -31},  {key(0x2002, 1, 0), 3},     {key(0xF000, 0, 1), QL_SN_DTYPE_INT64},
  };
  for (const Case &c : cases) {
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
    EXPECT_EQ(value, 0x5A5A);
  }
  EXPECT_EQ(conn->frameCount(), 0u);
}

TEST_F(DeviceModelTest, ModelKeysGoToTheDeviceWhileNotOpen) {
  int32_t value = 0;
  ASSERT_EQ(read(key(0x200A, 0, 1), value), 0u);
  EXPECT_EQ(value, 0);  // the model keeps "exactly 1"
  EXPECT_EQ(conn->frameCount(), 0u);

  setOpen(false);
  ASSERT_EQ(read(key(0x200A, 0, 1), value), 0u);
  EXPECT_EQ(value, 2);  // the device's own value
  ASSERT_EQ(read(key(0x0011), value), 0u);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(conn->count(0x01, key(0x200A, 0, 1)), 1u);
  EXPECT_EQ(conn->count(0x01, key(0x0011)), 1u);
  // Out-of-model indexes are the device's to judge then.
  EXPECT_EQ(read(key(0x2002, 0, 3), value), 0x12u);  // the scripted device's "absent" status
  EXPECT_EQ(conn->count(0x01, key(0x2002, 0, 3)), 1u);
}

TEST_F(DeviceModelTest, KeysOutsideTheModelTableAreAlwaysSent) {
  // The model holds values derived from 0x2004 and 0x2008, yet reads of them
  // ask the device.
  for (const uint32_t k : {key(0x2004, 0, 1), key(0x2008, 0, 1), key(0x2005, 0, 0), key(0x0012)}) {
    int32_t value = 0;
    read(k, value);
    EXPECT_EQ(conn->count(0x01, k), 1u) << std::hex << k;
  }
  int32_t value = 0;
  ASSERT_EQ(read(key(0x2008, 0, 1), value), 0u);
  EXPECT_EQ(value, -16);
}

TEST_F(DeviceModelTest, LibraryKeysAreAnsweredWhetherOrNotOpen) {
  setOpen(false);
  int32_t value = 0;
  ASSERT_EQ(read(key(0xF000, 0, 2), value), 0u);
  EXPECT_EQ(value, QL_SN_DTYPE_UINT64);
  EXPECT_EQ(read(key(0xF004), value), QL_SN_ERROR_INVALID_KEY);
  // The other typed reads never answer locally: every library key is refused.
  int64_t v64 = 0;
  EXPECT_EQ(QL_SN_GetProperty_i64(handle, key(0xF000, 0, 2), &v64, nullptr), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(conn->frameCount(), 0u);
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
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.channel << "," << c.source << ") type " << c.type);
    setFlags(c.enabled, c.active);
    const int32_t before = c.channel < 2 && c.source < 3 ? source(c.channel, c.source).outputDataType : 0;
    EXPECT_EQ(QL_SN_SetProperty_i32(handle, key(0xF000, c.channel, c.source), c.type), c.result);
    setFlags(false, false);
    if (c.result == QL_SN_OK) {
      int32_t value = 0;
      ASSERT_EQ(read(key(0xF000, c.channel, c.source), value), 0u);
      EXPECT_EQ(value, c.type);
    } else if (c.channel < 2 && c.source < (c.channel == 0 ? 3u : 1u)) {
      EXPECT_EQ(source(c.channel, c.source).outputDataType, before);
    }
  }
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, key(0xF004), 1), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, key(0xFFFF), 1), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(conn->frameCount(), 0u);
}

TEST_F(DeviceModelTest, EmptyModelRefusesEveryPerChannelKey) {
  testing::locked(*device, [&] { Inside::model(*device).install({}); });
  int32_t value = 0;
  EXPECT_EQ(read(key(0xF000, 0, 0), value), QL_SN_ERROR_INVALID_CHANNEL);
  EXPECT_EQ(read(key(0x2002, 0, 0), value), QL_SN_ERROR_INVALID_CHANNEL);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, key(0xF000, 0, 0), QL_SN_DTYPE_INT64), QL_SN_ERROR_INVALID_CHANNEL);
  ASSERT_EQ(read(key(0x0011), value), 0u);
  EXPECT_EQ(value, 0);
}

TEST_F(DeviceModelTest, FactorsInSingleAndDoublePrecisionAreComputedApart) {
  const DataSourceInfo a = source(0, 0);  // decimal -3, binary 1
  EXPECT_DOUBLE_EQ(a.decimalFactor64, 0.001);
  EXPECT_DOUBLE_EQ(a.scale64, 0.002);
  EXPECT_FLOAT_EQ(a.decimalFactor32, 0.001f);
  EXPECT_FLOAT_EQ(a.scale32, 0.002f);

  const DataSourceInfo b = source(0, 1);  // decimal 2, binary -16
  EXPECT_EQ(b.decimalFactor64, 100.0);
  EXPECT_EQ(b.scale64, 100.0 / 65536.0);
  EXPECT_EQ(b.scale32, 100.0f / 65536.0f);

  // 10^40 and 2^200 overflow single precision only; the double factors are
  // not derived from the single ones, nor the other way round.
  const DataSourceInfo d = source(1, 0);
  EXPECT_TRUE(std::isinf(d.decimalFactor32));
  EXPECT_TRUE(std::isinf(d.scale32));
  EXPECT_DOUBLE_EQ(d.decimalFactor64, 1e40);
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
  for (int32_t code = -2; code <= 40; ++code) {
    int32_t expected = QL_SN_DTYPE_UINT64;
    switch (code) {
      case 0: case 1: case 2: case 3: case 6: case 7: case 14: case 15: case 16: case 17: case 18:
        expected = code;
        break;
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
  setDecimalExponent(info, 0);
  setBinaryExponent(info, -16);
  EXPECT_EQ(info.decimalFactor64, 1.0);
  EXPECT_EQ(info.scale64, 1.0 / 65536.0);
  EXPECT_EQ(info.scale32, 1.0f / 65536.0f);
  // Whatever exponent a device reports gives a factor, never a trap.
  setDecimalExponent(info, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(info.decimalFactor64, 0.0);
  EXPECT_EQ(info.decimalFactor32, 0.0f);
}

}  // namespace
}  // namespace qlsn
