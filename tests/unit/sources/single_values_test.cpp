// Finding data sources by identity and reading single values through the
// fake transport: the request bytes, the conversion by the reply's own type,
// the scaling, and every way a reply can be refused.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "../support_fixtures.h"
#include "model/DeviceModel.h"
#include "dataobjects/ObjectTransfer.h"
#include "sources/SingleValues.h"

namespace qlsn {
namespace {

using fakeio::Bytes;
using fakeio::Ms;

// These codes serve both as the type stored with a fake device source and as the type byte of a
// hand-made value reply.
constexpr uint8_t kI8 = QL_SN_DTYPE_INT8, kU8 = QL_SN_DTYPE_UINT8, kI16 = QL_SN_DTYPE_INT16,
                  kU16 = QL_SN_DTYPE_UINT16, kI32 = QL_SN_DTYPE_INT32, kU32 = QL_SN_DTYPE_UINT32,
                  kI48 = QL_SN_DTYPE_INT48, kU48 = QL_SN_DTYPE_UINT48, kI64 = QL_SN_DTYPE_INT64,
                  kU64 = QL_SN_DTYPE_UINT64, kF32 = QL_SN_DTYPE_FLOAT32, kF64 = QL_SN_DTYPE_FLOAT64,
                  kStr = QL_SN_DTYPE_STRING;

// Outputs are filled with these before a call that may be refused. No expected value equals
// either, so a refused call that still wrote its output shows up in an exact comparison.
constexpr int64_t kUntouchedI64 = 0x5A5A5A5A5A5A5A5All;
constexpr double kUntouchedF64 = -12345.678;

// The component with a device's link and model, over a connection of the
// scripted fake transport.
class SingleValuesTest : public fakeio::FakeIoTest {
 protected:
  // The replies a device routes besides the link's: another component's
  // reply to a value request is unexpected, as in a device.
  SingleValuesTest() {
    // The constructor body runs after all members exist, so the handlers can be bound to them, and
    // before connectWith() connects, so no reply can arrive ahead of its route.
    rig.path.route<&SingleValues::onValueReply>(protocol::Incoming::ValueReply, values);
    rig.path.route<&ObjectTransfer::onTransferReply>(protocol::Incoming::TransferReply, objects);
    rig.path.route<&ObjectTransfer::onChunkReply>(protocol::Incoming::ChunkReply, objects);
  }

  // Connects and installs a model of INT32 sources, `sources[c]` in channel c,
  // with identities (c, s, 1) and a scale of 1, on both sides.
  void connectWith(std::vector<std::size_t> sources) {
    // Connecting comes first, because lastConnection() fetches the connection made here. Until
    // then conn is null, so a test calls connectWith() before it touches conn.
    rig.connect();
    conn = &fakeio::lastConnection();
    conn->device().setModel(fakeio::simpleModel(sources));
    DeviceModel::Channels channels;
    for (std::size_t c = 0; c < sources.size(); ++c) {
      // The entries start with their defaults and the loop fills in identities and types; scale64
      // keeps its initial value. Sources {2, 1, 3} give six records, the last being channel 2,
      // source 2 with identity (2, 2, 1).
      DeviceModel::Channel channel(sources[c]);
      for (std::size_t s = 0; s < sources[c]; ++s) {
        channel[s].identity1 = static_cast<int32_t>(c);
        channel[s].identity2 = static_cast<int32_t>(s);
        channel[s].identity3 = 1;
        channel[s].dataType = QL_SN_DTYPE_INT32;
        channel[s].outputDataType = QL_SN_DTYPE_INT32;
      }
      channels.push_back(channel);
    }
    // The library's side is installed directly instead of being read from the device, so no frame
    // is sent for it and tests can count frames from zero.
    testing::locked(rig.sync, [&] { model.install(channels); });
  }

  // Changes the model's record of one source.
  template <class F>
  void changeSource(uint32_t c, uint32_t s, F &&change) {
    // Only the library's record changes; the fake device keeps the model and values it was given.
    // The reference is used under the mutex and is not kept.
    testing::locked(rig.sync, [&] { change(model.source(c, s)); });
  }

  // Answers every get-value request with `packet(requestId)`.
  void answerValuesWith(std::function<fakeio::Packet(uint8_t)> packet) {
    // The packet is built from the request's own id, so the reply reaches the slot that is
    // waiting. The function is captured by value because the handler outlives this call.
    conn->setHandler([packet](fakeio::Connection &c, const fakeio::Frame &f) {
      if (f.type() != protocol::kGetValue) return false;
      c.reply(packet(f.requestId()));
      return true;
    });
  }

  // The component's calls, each under the mutex as a device makes them.
  uint32_t getDataSource(int32_t i1, int32_t i2, int32_t i3, uint32_t *channel, uint32_t *source) {
    return testing::locked(rig.sync, [&] { return values.getDataSource(i1, i2, i3, channel, source); });
  }
  uint32_t getI64(uint32_t channel, uint32_t source, int64_t *value) {
    return testing::locked(rig.sync, [&] { return values.getValueI64(channel, source, value); });
  }
  uint32_t getF64(uint32_t channel, uint32_t source, double *value) {
    return testing::locked(rig.sync, [&] { return values.getValueF64(channel, source, value); });
  }
  uint32_t waitForEvent(QL_SN_Event *event, uint32_t timeoutMs) {
    return testing::locked(rig.sync, [&] { return rig.events.wait(event, timeoutMs); });
  }
  uint32_t active() {
    return testing::locked(rig.sync, [&] { return rig.requests.activeRequests(); });
  }

  // Declaration order matters: values and objects hold references into rig, and values also to
  // model, so those are built first and destroyed last.
  testing::LinkRig rig{testing::shortTimeouts()};
  DeviceModel model;
  SingleValues values{rig.sync, rig.link, model, rig.requests, rig.events};
  ObjectTransfer objects{rig.sync, rig.link, rig.requests, rig.properties, rig.events};
  fakeio::Connection *conn = nullptr;
};

TEST_F(SingleValuesTest, GetDataSourceTakesTheFirstMatchInChannelThenSourceOrder) {
  connectWith({2, 1, 3});
  // The same identity in channel 2 (sources 0 and 2) and in channel 0 source 1.
  for (auto [c, s] : {std::pair{2u, 2u}, std::pair{2u, 0u}, std::pair{0u, 1u}}) {
    // The three matches are (0,1), (2,0) and (2,2). Going through channel 0 before channel 2 finds
    // (0,1); a search by source index first would stop at (2,0), and one keeping the last match at
    // (2,2).
    changeSource(c, s, [](DataSourceInfo &info) {
      info.identity1 = 7;
      info.identity2 = -8;
      info.identity3 = 9;
    });
  }
  uint32_t channel = 99, index = 99;
  EXPECT_EQ(getDataSource(7, -8, 9, &channel, &index), 0u);
  EXPECT_EQ(channel, 0u);
  EXPECT_EQ(index, 1u);

  // Only the model is consulted.
  EXPECT_EQ(conn->frameCount(), 0u);

  // Every identity value must match, not just some of them.
  channel = index = 99;
  // Each lookup has two of the three values right: the first misses on identity3, the second on
  // identity2. A miss leaves both outputs as they were.
  EXPECT_EQ(getDataSource(7, -8, 1, &channel, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(getDataSource(7, 1, 9, &channel, &index), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(channel, 99u);
  EXPECT_EQ(index, 99u);
}

TEST_F(SingleValuesTest, GetDataSourceRefusals) {
  connectWith({1, 2});
  uint32_t channel = 99, index = 99;
  // Identity (1, 1, 1) exists here as channel 1, source 1, so the missing output pointer alone
  // causes the refusal, and further down the closed device alone does.
  EXPECT_EQ(getDataSource(1, 1, 1, nullptr, &index), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(getDataSource(1, 1, 1, &channel, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_GetDataSource(0xFFFFFFFFu, 1, 1, 1, &channel, &index), QL_SN_ERROR_INVALID_HANDLE);
  rig.setOpen(false);
  EXPECT_EQ(getDataSource(1, 1, 1, &channel, &index), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(channel, 99u);
  EXPECT_EQ(index, 99u);
}

TEST_F(SingleValuesTest, RequestFrameNamesChannelAndSource) {
  connectWith({1, 1, 6});
  // Channel 2 has six sources, so 5 is its last valid index. Channel and source differ, which
  // would expose swapped bytes in the request.
  conn->device().setSourceValue(2, 5, kI32, fakeio::le<int32_t>(-42));
  int64_t v = 0;
  ASSERT_EQ(getI64(2, 5, &v), 0u);
  EXPECT_EQ(v, -42);
  ASSERT_EQ(conn->count(protocol::kGetValue), 1u);
  // The count asserted above guarantees there is a frame to dereference. Its length field holds
  // the padded L, low byte first: type, id, channel, source and one pad byte make 5.
  const fakeio::Frame f = *conn->lastFrameOfType(protocol::kGetValue);
  // L = 4 before padding: one zero byte pads the 7 bytes to 8.
  EXPECT_EQ(f.bytes(), (Bytes{0xB4, 0x05, 0x00, protocol::kGetValue, f.requestId(), 2, 5, 0}));
}

// One reply value read both ways. A result of 0x16 means that delivery type
// is refused for the reply's data type.
struct ConversionCase {
  const char *what;
  uint8_t type;
  Bytes bytes;
  // Applied to the double only: 1000 with scale 0.001 reads as the integer 1000 and the double
  // 1.0.
  double scale;
  // When a result is not 0, the value beside it in the table is ignored and the output must still
  // hold its sentinel.
  uint32_t i64Result;
  int64_t i64;
  uint32_t f64Result;
  double f64;
};

TEST_F(SingleValuesTest, ConvertsByTheReplyTypeAndScalesOnlyTheDouble) {
  // 2^48, the span of a 48-bit integer. Six 0xFF bytes are -1 signed and 2^48 - 1 unsigned, and
  // the sign bit alone is -2^47; a double holds all of these exactly.
  const double two48 = 281474976710656.0;
  // The refusals differ by direction: INT64 has no double reading, FLOAT64 has no integer reading,
  // and UINT64 has neither. FLOAT32 has both, so -2.9 with scale 10 gives the integer -2, unscaled
  // and cut toward zero, and a double near -29.
  const std::vector<ConversionCase> cases = {
      {"INT8 -1", kI8, {0xFF}, 0.5, 0, -1, 0, -0.5},
      {"UINT8 255", kU8, {0xFF}, 1.0, 0, 255, 0, 255.0},
      {"INT16 1000 scaled to 1.0", kI16, fakeio::le<int16_t>(1000), 0.001, 0, 1000, 0, 1000 * 0.001},
      {"UINT16 65535", kU16, {0xFF, 0xFF}, 1.0, 0, 65535, 0, 65535.0},
      {"INT32 -7", kI32, fakeio::le<int32_t>(-7), 2.0, 0, -7, 0, -14.0},
      {"UINT32 max", kU32, {0xFF, 0xFF, 0xFF, 0xFF}, 1.0, 0, 4294967295ll, 0, 4294967295.0},
      {"INT48 all ones", kI48, Bytes(6, 0xFF), 1.0, 0, -1, 0, -1.0},
      {"UINT48 all ones", kU48, Bytes(6, 0xFF), 1.0, 0, (1ll << 48) - 1, 0, two48 - 1},
      {"INT48 sign bit", kI48, {0, 0, 0, 0, 0, 0x80}, 1.0, 0, -(1ll << 47), 0, -two48 / 2},
      {"INT64 -5", kI64, fakeio::le<int64_t>(-5), 1.0, 0, -5, 0x16, 0},
      {"UINT64 any", kU64, fakeio::le<uint64_t>(1), 1.0, 0x16, 0, 0x16, 0},
      {"FLOAT32 2.9 truncated", kF32, fakeio::le<float>(2.9f), 1.0, 0, 2, 0, static_cast<double>(2.9f)},
      {"FLOAT32 -2.9 toward zero", kF32, fakeio::le<float>(-2.9f), 10.0, 0, -2, 0, static_cast<double>(-2.9f) * 10},
      {"FLOAT64 scaled", kF64, fakeio::le<double>(-2.7), 2.0, 0x16, 0, 0, -5.4},
  };
  connectWith({1});
  for (const ConversionCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    conn->device().setSourceValue(0, 0, tc.type, tc.bytes);
    // The scale comes from the model while the type comes from the reply, so the two are set on
    // different sides.
    changeSource(0, 0, [&](DataSourceInfo &info) {
      info.scale64 = tc.scale;
      // The model's own type must not matter; the reply's type decides.
      info.dataType = QL_SN_DTYPE_FLOAT64;
    });
    int64_t i = kUntouchedI64;
    EXPECT_EQ(getI64(0, 0, &i), tc.i64Result);
    EXPECT_EQ(i, tc.i64Result == 0 ? tc.i64 : kUntouchedI64);
    double d = kUntouchedF64;
    EXPECT_EQ(getF64(0, 0, &d), tc.f64Result);
    // Converted doubles may differ by a few units in the last place, but an untouched output must
    // match its sentinel exactly.
    if (tc.f64Result == 0)
      EXPECT_DOUBLE_EQ(d, tc.f64);
    else
      EXPECT_EQ(d, kUntouchedF64);
  }
}

TEST_F(SingleValuesTest, Int16ThousandWithMilliScaleIsExactlyOne) {
  connectWith({1});
  conn->device().setSourceValue(0, 0, kI16, fakeio::le<int16_t>(1000));
  changeSource(0, 0, [](DataSourceInfo &info) { info.scale64 = 0.001; });
  double d = 0;
  ASSERT_EQ(getF64(0, 0, &d), 0u);
  // Compared exactly, unlike the table above. A scale narrowed to float would be about
  // 0.00100000005 and give roughly 1.00000005.
  EXPECT_EQ(d, 1.0);
}

TEST_F(SingleValuesTest, MalformedValueRepliesEndTheCallWithProtocolError) {
  struct Case {
    const char *what;
    uint8_t channel, source, type;
    Bytes value;
  };
  // The model used here has channels 0 to 2, with two sources in channel 1, so (3, 0) and (1, 2)
  // are each one past the end. Frame padding adds at most three bytes, so the cut values of 3 and
  // 4 bytes still fall short of the 8 their types need.
  const std::vector<Case> cases = {
      {"channel 200 of 3", 200, 0, kI32, fakeio::le<int32_t>(1)},
      {"channel just past the model", 3, 0, kI32, fakeio::le<int32_t>(1)},
      {"source past its channel", 1, 2, kI32, fakeio::le<int32_t>(1)},
      {"string type", 0, 0, kStr, fakeio::cstr("abc")},
      {"not a type (4)", 0, 0, 4, fakeio::le<int32_t>(1)},
      {"not a type (255)", 0, 0, 255, fakeio::le<int64_t>(1)},
      {"INT64 cut to 3 bytes", 0, 0, kI64, {1, 2, 3}},
      {"FLOAT64 cut to 4 bytes", 0, 0, kF64, {1, 2, 3, 4}},
  };
  connectWith({1, 2, 1});
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    // The handler keeps a reference to tc, an element of cases, which lives until the test ends;
    // each round replaces the handler.
    answerValuesWith([&tc](uint8_t id) { return fakeio::valueReply(id, tc.channel, tc.source, tc.type, tc.value); });
    int64_t i = kUntouchedI64;
    EXPECT_EQ(getI64(0, 0, &i), QL_SN_ERROR_PROTOCOL);
    EXPECT_EQ(i, kUntouchedI64);
    double d = kUntouchedF64;
    // A malformed reply outranks a refused conversion: a whole INT64 read as a double gives 0x16,
    // but the cut one gives a protocol error. The same holds for the cut FLOAT64 read as an
    // integer.
    EXPECT_EQ(getF64(0, 0, &d), QL_SN_ERROR_PROTOCOL);
    EXPECT_EQ(d, kUntouchedF64);
  }
  // The reply's indices are checked against the model, not against the
  // request's: another valid source still answers.
  answerValuesWith([](uint8_t id) { return fakeio::valueReply(id, 2, 0, kI32, fakeio::le<int32_t>(31)); });
  int64_t i = 0;
  EXPECT_EQ(getI64(0, 0, &i), 0u);
  EXPECT_EQ(i, 31);
}

TEST_F(SingleValuesTest, UnframedValueRepliesBecomeErrorEvents) {
  connectWith({1});
  // A 4-byte frame without any field, and a request id outside the slots.
  conn->injectFrame(fakeio::rawPacket(protocol::kValueReply, {}));
  conn->injectFrame(fakeio::valueReply(40, 0, 0, kI32, fakeio::le<int32_t>(1)));
  QL_SN_Event event{};
  EXPECT_EQ(waitForEvent(&event, 2000), QL_SN_ERROR_PROTOCOL);
  EXPECT_EQ(waitForEvent(&event, 2000), QL_SN_ERROR_PROTOCOL);
  // Each bad frame accounts for one of the two errors above; this short wait running out shows
  // that nothing more was queued.
  EXPECT_EQ(waitForEvent(&event, 50), QL_SN_ERROR_TIMEOUT);
}

TEST_F(SingleValuesTest, IndexAndStateChecksComeBeforeAnyRequest) {
  connectWith({2, 1, 3});
  int64_t i = kUntouchedI64;
  double d = kUntouchedF64;
  // Three channels make 3 the first invalid index, and channel 1 has a single source, so source 1
  // is the first invalid one there.
  EXPECT_EQ(getI64(3, 0, &i), QL_SN_ERROR_INVALID_CHANNEL);
  EXPECT_EQ(getF64(0xFFFFFFFFu, 0, &d), QL_SN_ERROR_INVALID_CHANNEL);
  EXPECT_EQ(getI64(1, 1, &i), QL_SN_ERROR_INVALID_DATA_SOURCE);
  // 256 would wrap to source 0 in the request byte.
  EXPECT_EQ(getF64(2, 256, &d), QL_SN_ERROR_INVALID_DATA_SOURCE);
  // The indices are valid here, so only the null output can be refused; after the device closes,
  // likewise, only its state can.
  EXPECT_EQ(getI64(0, 0, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(getF64(0, 0, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_GetValue_i64(0xFFFFFFFFu, 0, 0, &i), QL_SN_ERROR_INVALID_HANDLE);
  rig.setOpen(false);
  EXPECT_EQ(getI64(0, 0, &i), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(getF64(0, 0, &d), QL_SN_ERROR_NOT_OPEN);
  // One count at the end covers every refused call above, since none of them may send.
  EXPECT_EQ(conn->frameCount(), 0u);
  EXPECT_EQ(i, kUntouchedI64);
  EXPECT_EQ(d, kUntouchedF64);
}

TEST_F(SingleValuesTest, StatusRepliesAreTheResultAndWriteNothing) {
  connectWith({1});
  for (const uint16_t status : {uint16_t{0}, uint16_t{5}, uint16_t{0x7FFE}}) {
    SCOPED_TRACE(status);
    conn->device().setCommandStatus(protocol::kGetValue, status);
    int64_t i = kUntouchedI64;
    // The status becomes the result unchanged. Even status 0 brings no value, so a result of 0
    // does not by itself mean that the output was written.
    EXPECT_EQ(getI64(0, 0, &i), status);
    EXPECT_EQ(i, kUntouchedI64);
    double d = kUntouchedF64;
    EXPECT_EQ(getF64(0, 0, &d), status);
    EXPECT_EQ(d, kUntouchedF64);
  }
}

TEST_F(SingleValuesTest, OtherReplyTypesAreUnexpected) {
  connectWith({1});
  // Both replies carry the id of the waiting request, so they end the call at once with an error
  // instead of leaving it to time out.
  answerValuesWith([](uint8_t id) { return fakeio::propertyReplyI32(id, 0x0008FFFFu, 3); });
  int64_t i = kUntouchedI64;
  EXPECT_EQ(getI64(0, 0, &i), QL_SN_ERROR_UNEXPECTED_REPLY);
  answerValuesWith([](uint8_t id) { return fakeio::transferReply(id, 1); });
  EXPECT_EQ(getI64(0, 0, &i), QL_SN_ERROR_UNEXPECTED_REPLY);
  EXPECT_EQ(i, kUntouchedI64);
}

TEST_F(SingleValuesTest, SendFailureAndLateReply) {
  connectWith({1});
  // The failure does not persist: the next call gets as far as waiting for its reply and ends in a
  // timeout instead.
  conn->failSend(1);
  int64_t i = kUntouchedI64;
  EXPECT_EQ(getI64(0, 0, &i), QL_SN_ERROR_COMMUNICATION);

  // No reply in time: the call gives up; the reply that comes afterwards
  // finds its slot free and changes nothing.
  conn->device().setNoReply(protocol::kGetValue);
  EXPECT_EQ(getI64(0, 0, &i), QL_SN_ERROR_TIMEOUT);
  conn->injectFrame(fakeio::valueReply(0, 0, 0, kI32, fakeio::le<int32_t>(9)));
  // Without this wait the checks below could run before the late reply was handled, and would pass
  // without proving anything.
  ASSERT_TRUE(conn->waitIdle());
  testing::locked(rig.sync, [&] {
    EXPECT_EQ(rig.requests.activeRequests(), 0u);
    // Covers both failures above: neither the failed send nor the timeout may leave its slot
    // taken.
    for (uint8_t id = 0; id < kRequestSlotCount; ++id) EXPECT_EQ(rig.requests.slot(id).state, RequestSlot::Free);
  });
  QL_SN_Event event{};
  // A late reply with a valid id is dropped quietly, whereas an id outside the slots queues an
  // error event.
  EXPECT_EQ(waitForEvent(&event, 50), QL_SN_ERROR_TIMEOUT);
  EXPECT_EQ(i, kUntouchedI64);
}

TEST_F(SingleValuesTest, ConcurrentReadersEachGetTheirOwnValue) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // The braces make a list of one element: one channel with eight sources, one for each thread.
  connectWith({kThreads});
  for (int s = 0; s < kThreads; ++s)
    conn->device().setSourceValue(0, static_cast<uint8_t>(s), kI32, fakeio::le<int32_t>(1000 + s));
  // Replies come late enough that the requests overlap in their slots.
  conn->device().setReplyDelay(Ms(2));
  // The threads only count mismatches; the expectation is checked on the test's own thread after
  // all have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kThreads; ++s) {
    // s is copied because the loop goes on changing it. The other captures are references, valid
    // because the threads are joined before those variables go away.
    threads.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        int64_t v = 0;
        double d = 0;
        // Every source holds a different value, 1000 + s, so a reply delivered to another thread's
        // request counts as wrong.
        if (getI64(0, static_cast<uint32_t>(s), &v) != 0 || v != 1000 + s) ++wrong;
        if (getF64(0, static_cast<uint32_t>(s), &d) != 0 || d != 1000.0 + s) ++wrong;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // After 8 threads x 20 rounds x 2 reads, 320 requests in all, every slot must have been given
  // back.
  EXPECT_EQ(active(), 0u);
}

// The exports reach the component of the device a handle names.
class SingleValueExports : public testing::ConnectedDeviceTest {};

TEST_F(SingleValueExports, DataSourcesAndValuesOfAnOpenedDevice) {
  // The model and value are set before connecting, because nothing here installs a model on the
  // library's side by hand; the lookup below relies on what connecting obtained.
  fakeio::device().setModel(fakeio::simpleModel({1, 1, 6}));
  fakeio::device().setSourceValue(2, 5, kI32, fakeio::le<int32_t>(-42));
  connect();
  uint32_t channel = 99, index = 99;
  ASSERT_EQ(QL_SN_GetDataSource(handle, 2, 5, 1, &channel, &index), 0u);  // simpleModel: identities (c, s, 1)
  EXPECT_EQ(channel, 2u);
  EXPECT_EQ(index, 5u);
  int64_t i = 0;
  ASSERT_EQ(QL_SN_GetValue_i64(handle, 2, 5, &i), 0u);
  EXPECT_EQ(i, -42);
  double d = 0;
  ASSERT_EQ(QL_SN_GetValue_f64(handle, 2, 5, &d), 0u);
  EXPECT_EQ(d, -42.0);
  // One request for each value read; the identity lookup adds none.
  EXPECT_EQ(conn->count(protocol::kGetValue), 2u);

  i = kUntouchedI64;
  d = kUntouchedF64;
  EXPECT_EQ(QL_SN_GetDataSource(0xFFFFFFFFu, 1, 1, 1, &channel, &index), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_GetValue_i64(0xFFFFFFFFu, 0, 0, &i), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_GetValue_f64(0xFFFFFFFFu, 0, 0, &d), QL_SN_ERROR_INVALID_HANDLE);
  loseLink();
  // Counted after the link is lost, so that only frames sent by the three refused calls could
  // change it. The handle still names a device, hence not-open rather than invalid-handle.
  const std::size_t sent = conn->frameCount();
  EXPECT_EQ(QL_SN_GetDataSource(handle, 2, 5, 1, &channel, &index), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_GetValue_i64(handle, 2, 5, &i), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_GetValue_f64(handle, 2, 5, &d), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(conn->frameCount(), sent);
  EXPECT_EQ(i, kUntouchedI64);
  EXPECT_EQ(d, kUntouchedF64);
}

}  // namespace
}  // namespace qlsn
