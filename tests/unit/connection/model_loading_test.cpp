// Model loading: the exact request sequence, the 1..255 bounds, and that a
// model is installed only when every read succeeded.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../support_fixtures.h"
#include "QuelvorSN.h"
#include "connection/Connection.h"
#include "model/DeviceModel.h"
#include "streaming/FramePool.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamControl.h"

namespace qlsn {
namespace {

using fakeio::key;
using fakeio::StoredProperty;

// The order here is the order in which the load is expected to read one source's properties,
// because the sequence test appends these codes as they stand. The 8 in the request counts below
// is the length of this array, so adding or removing a code changes those numbers too.
constexpr uint32_t kPerSourceCodes[] = {0x200B, 0x200C, 0x2001, 0x2002, 0x2007, 0x2008, 0x200A, 0x2004};

// Channels of 3 and 1 sources whose fields identify their source.
fakeio::Model threeAndOne() {
  fakeio::Model model(2);
  for (uint32_t c = 0; c < 2; ++c) {
    model[c].sources.resize(c == 0 ? 3 : 1);
    for (uint32_t s = 0; s < model[c].sources.size(); ++s) {
      fakeio::Source &src = model[c].sources[s];
      // Ten per channel keeps the ids distinct: source (0,2) gets 2 and source (1,0) gets 10, so
      // their identity1 values are 102 and 110. A value stored under the wrong channel or source
      // then shows up as a mismatch.
      const int32_t id = static_cast<int32_t>(10 * c + s);
      src.identity1 = 100 + id;
      src.identity2 = 200 + id;
      src.identity3 = 300 + id;
      // The second source of a channel takes the 48-bit type, whose output type must differ from
      // its wire type; the others keep theirs.
      src.dataType = s == 1 ? QL_SN_DTYPE_UINT48 : QL_SN_DTYPE_INT16;
      src.decimalExponent = -id;
      src.binaryExponent = id - 16;
      // The other value is 2 rather than 0, so a loader that tested for nonzero instead of for
      // exactly 1 would fail.
      src.flag200A = s == 0 ? 1 : 2;
      src.encoding = s == 2 ? 2 : 0;
    }
  }
  return model;
}

// The open sequence's component with what it uses of a device, connected
// over the scripted fake transport but not open: loading runs before the
// device counts as open.
class ModelLoadingTest : public fakeio::FakeIoTest {
 protected:
  void SetUp() override {
    FakeIoTest::SetUp();
    rig.connect(false);
    // Taken after connect(), which makes the connection this pointer refers to.
    conn = &fakeio::lastConnection();
  }
  uint32_t load() {
    // loadModel() returns 0 on success and an error code or device status otherwise.
    return testing::locked(rig.sync, [&] { return connection.loadModel(); });
  }
  DeviceModel::Channels model() {
    return testing::locked(rig.sync, [&] { return deviceModel.channels(); });
  }
  std::vector<uint32_t> sentKeys() {
    std::vector<uint32_t> keys;
    // A frame of another type is recorded as 0xDEAD instead of being skipped, so an unexpected
    // frame breaks the comparison with the expected keys.
    for (const fakeio::Frame &f : conn->sentFrames()) keys.push_back(f.type() == 0x01 ? f.key() : 0xDEADu);
    return keys;
  }
  static std::vector<std::size_t> shape(const DeviceModel::Channels &m) {
    std::vector<std::size_t> sizes;
    for (const DeviceModel::Channel &c : m) sizes.push_back(c.size());
    return sizes;
  }

  // Members are constructed in declaration order and destroyed in reverse. Each one takes
  // references to those above it (config to deviceModel, pool to config, control to pool,
  // connection to nearly all), so this order must be kept.
  testing::LinkRig rig;
  DeviceModel deviceModel;
  StreamConfig config{deviceModel};
  FramePool pool{rig.sync, rig.link, rig.events, config};
  StreamControl control{rig.sync, rig.link, rig.requests, rig.properties, config, pool, rig.timeouts};
  Connection connection{rig.sync,       rig.link, rig.events, rig.requests, rig.properties,
                        deviceModel,    config,   control,    rig.timeouts};
  fakeio::Connection *conn = nullptr;
};

TEST_F(ModelLoadingTest, AsksInTheExactOrderAndInstallsEveryField) {
  const fakeio::Model source = threeAndOne();
  conn->device().setModel(source);
  ASSERT_EQ(load(), 0u);

  std::vector<uint32_t> expected = {key(0x0011)};
  // A channel's source count is followed by all reads of its sources before the next channel's
  // count is asked for.
  for (uint32_t c = 0; c < 2; ++c) {
    expected.push_back(key(0x1001, c));
    for (uint32_t s = 0; s < source[c].sources.size(); ++s)
      for (const uint32_t code : kPerSourceCodes) expected.push_back(key(code, c, s));
  }
  // 1 channel count + 2 source counts + 4 sources * 8 properties = 35.
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(sentKeys(), expected);

  const DeviceModel::Channels m = model();
  // Fatal on mismatch, because the loops below index both models by these sizes.
  ASSERT_EQ(shape(m), (std::vector<std::size_t>{3, 1}));
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t s = 0; s < m[c].size(); ++s) {
      SCOPED_TRACE(::testing::Message() << "source (" << c << "," << s << ")");
      const fakeio::Source &want = source[c].sources[s];
      const DataSourceInfo &got = m[c][s];
      EXPECT_EQ(got.identity1, want.identity1);
      EXPECT_EQ(got.identity2, want.identity2);
      EXPECT_EQ(got.identity3, want.identity3);
      EXPECT_EQ(got.dataType, want.dataType);
      EXPECT_EQ(got.outputDataType, s == 1 ? QL_SN_DTYPE_UINT64 : QL_SN_DTYPE_INT16);
      EXPECT_EQ(got.decimalExponent, want.decimalExponent);
      EXPECT_EQ(got.decimalFactor64, std::pow(10.0, want.decimalExponent));
      EXPECT_EQ(got.decimalFactor32, std::pow(10.0f, static_cast<float>(want.decimalExponent)));
      // Compared for exact equality, so the expected value is built in the same steps as the
      // scale: the power of two times the decimal factor. Source (0,1) has exponents -15 and -1,
      // giving 2^-15 * 0.1.
      EXPECT_EQ(got.scale64, std::ldexp(1.0, want.binaryExponent) * got.decimalFactor64);
      EXPECT_EQ(got.scale32, std::ldexp(1.0f, want.binaryExponent) * got.decimalFactor32);
      EXPECT_EQ(got.flag200A, want.flag200A == 1);
      EXPECT_EQ(got.streamEncoding, want.encoding);
    }
  }
  // Source (0,0): binary exponent -16, decimal 0.
  EXPECT_EQ(m[0][0].scale64, 1.0 / 65536.0);
  EXPECT_EQ(m[0][0].decimalFactor64, 1.0);
}

TEST_F(ModelLoadingTest, CountsOutsideOneTo255FailAndStopAsking) {
  struct Case {
    uint32_t key;  // the count property given a bad value
    int32_t count;
    // For the bad count of channel 1 that is the channel count, the source count of channel 0, its
    // 3 * 8 property reads and the failing read itself: 27.
    std::size_t requests;  // sent until the load stops
  };
  const Case cases[] = {
      {key(0x0011), 0, 1},      {key(0x0011), 256, 1},    {key(0x0011), -1, 1},
      {key(0x1001, 0), 0, 2},   {key(0x1001, 0), 256, 2}, {key(0x1001, 1), -5, 2 + 3 * 8 + 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.key << " = " << std::dec << c.count);
    conn->device().setModel(threeAndOne());
    // Has to follow setModel(), since it replaces one count of an otherwise good model.
    conn->device().putI32(c.key, c.count);
    // Drops the frames of the earlier cases, so frameCount() covers this load alone.
    conn->clearSent();
    EXPECT_EQ(load(), QL_SN_ERROR_OPEN_FAILED);
    EXPECT_EQ(conn->frameCount(), c.requests);
    EXPECT_TRUE(model().empty());
    // Removes the bad count, so it cannot spoil the next case, which may test a later read.
    conn->device().erase(c.key);
  }
}

TEST_F(ModelLoadingTest, LargestCountsAreAccepted) {
  conn->device().setModel(fakeio::simpleModel(std::vector<std::size_t>(255, 1)));
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(model().size(), 255u);
  // 1 + 255 + 2040 = 2296 requests, with one source in each channel.
  EXPECT_EQ(conn->frameCount(), 1u + 255u + 8u * 255u);

  // The same bound for sources, loaded over the first model: the shape must become a single
  // channel, with nothing left of the 255.
  conn->device().setModel(fakeio::simpleModel({255}));
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(shape(model()), (std::vector<std::size_t>{255}));
  EXPECT_EQ(model()[0][254].identity2, 254);
}

// Each case spoils one answer of an otherwise good load; the model loaded
// before must survive every one of them untouched.
TEST_F(ModelLoadingTest, AnyFailedReadKeepsThePreviousModel) {
  // Two channels of two have the same total as the 3 and 1 loaded later, but another shape, so a
  // model installed by mistake is noticed.
  conn->device().setModel(fakeio::simpleModel({2, 2}));
  ASSERT_EQ(load(), 0u);
  const DeviceModel::Channels before = model();

  struct Case {
    const char *what;
    std::function<void(fakeio::ScriptedDevice &)> spoil;
    uint32_t result;
  };
  // A wrong number of values gives QL_SN_ERROR_PROTOCOL and a wrong type
  // QL_SN_ERROR_WRONG_DATA_TYPE. A nonzero refusal status comes back unchanged, while status 0,
  // which would read as success, becomes QL_SN_ERROR_PROTOCOL.
  const Case cases[] = {
      {"channel count as an array of two",
       [](fakeio::ScriptedDevice &d) { d.putI32Array(key(0x0011), {2, 2}); }, QL_SN_ERROR_PROTOCOL},
      {"channel count answered by status 0", [](fakeio::ScriptedDevice &d) { d.setGetStatus(key(0x0011), 0); },
       QL_SN_ERROR_PROTOCOL},
      {"source count of channel 0 refused", [](fakeio::ScriptedDevice &d) { d.setGetStatus(key(0x1001, 0), 0x2A); },
       0x2Au},
      {"data type as unsigned 32-bit",
       [](fakeio::ScriptedDevice &d) {
         d.put(key(0x2002, 0, 1), StoredProperty{7, fakeio::le<uint32_t>(6), 1, false});
       },
       QL_SN_ERROR_WRONG_DATA_TYPE},
      {"encoding of the very last source refused",
       [](fakeio::ScriptedDevice &d) { d.setGetStatus(key(0x2004, 1, 0), 0x35); }, 0x35u},
      {"decimal exponent as two values",
       [](fakeio::ScriptedDevice &d) { d.putI32Array(key(0x2007, 1, 0), {1, 2}); }, QL_SN_ERROR_PROTOCOL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    conn->device().setModel(threeAndOne());
    c.spoil(conn->device());
    EXPECT_EQ(load(), c.result);
    const DeviceModel::Channels after = model();
    ASSERT_EQ(shape(after), shape(before));
    for (std::size_t ch = 0; ch < after.size(); ++ch)
      for (std::size_t s = 0; s < after[ch].size(); ++s) {
        EXPECT_EQ(after[ch][s].identity1, before[ch][s].identity1);
        EXPECT_EQ(after[ch][s].identity2, before[ch][s].identity2);
        EXPECT_EQ(after[ch][s].dataType, before[ch][s].dataType);
      }
    fakeio::ScriptedDevice &d = conn->device();
    // Lists every key that a case above spoils, whether by value or by status. A new case that
    // spoils another key needs it added here, or its fault carries over into the cases after it.
    for (const uint32_t k : {key(0x0011), key(0x1001, 0), key(0x2002, 0, 1), key(0x2004, 1, 0), key(0x2007, 1, 0)}) {
      d.erase(k);
      d.clearKeyStatus(k);
    }
  }
}

TEST_F(ModelLoadingTest, ReplyForAnotherKeyFailsTheLoad) {
  conn->device().setModel(threeAndOne());
  // Returning false leaves the frame to the scripted device. The one read intercepted is answered
  // under its own request id but with the key of source 1 instead of 2, so only a check of the key
  // can reject the reply.
  conn->setHandler([](fakeio::Connection &c, const fakeio::Frame &f) {
    if (f.type() != 0x01 || f.key() != key(0x2001, 0, 2)) return false;
    c.reply(fakeio::propertyReplyI32(f.requestId(), key(0x2001, 0, 1), 7));
    return true;
  });
  EXPECT_EQ(load(), QL_SN_ERROR_UNEXPECTED_REPLY);
  EXPECT_TRUE(model().empty());
}

TEST_F(ModelLoadingTest, LinkFailureMidwayFailsTheLoad) {
  conn->device().setModel(threeAndOne());
  // The tenth send is the last property of source (0,0): two counts come first, then its eight
  // reads.
  conn->failSend(10);
  EXPECT_EQ(load(), QL_SN_ERROR_COMMUNICATION);
  // Exactly ten calls show that the load neither retries the failed send nor goes on to the next
  // source.
  EXPECT_EQ(conn->sendCalls(), 10u);
  EXPECT_TRUE(model().empty());
}

}  // namespace
}  // namespace qlsn
