// Streaming configuration: source selection, library keys, prepare (frame
// layout, buffer pool, arithmetic), the streaming mode and the reset command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "../connection/open_close_fixture.h"

namespace {

using fakeio::Frame;
using fakeio::key;
using qlsn::DataBufferStruct;
using qlsn::Device;
using namespace std::chrono_literals;

constexpr uint32_t kSelect = 0x2005;
constexpr uint32_t kFramesPerPacketKey = 0x0023FFFFu;
constexpr uint32_t kRateKey = 0x0025FFFFu;
constexpr uint32_t kLegacyKey = 0x00300001u;

// What the streaming component shows of its state, taken under the mutex.
struct StreamStateView {
  std::vector<qlsn::StreamElement> elements;
  uint32_t framesPerPacket, bufferWaitTimeout, bufferCount;
  float packetRate;
  bool interleaved;
  uint32_t fullFrameSize, packedFrameSize, frameSize, framesPerBuffer;
  bool anyPacked;
  bool streamStarted, awaitingFullFrame;
  std::vector<const DataBufferStruct *> allBuffers, freeBuffers, readyBuffers;
};
struct DeviceView {
  StreamStateView stream;
  const DataBufferStruct *fillBuffer;
  bool streamingEnabled, streamActive, streamingStopped;
  uint32_t streamingMode;
  std::vector<std::pair<uint8_t, uint8_t>> frameElements;
};

// The layout and pool a prepare made, as they are: no export shows them,
// only the frames a stream brings into acquired buffers, one at a time.
DeviceView view(Device &dev) {
  qlsn::DeviceLock lock(Inside::sync(dev).mutex);
  const qlsn::StreamConfig &s = Inside::streamConfig(dev);
  const qlsn::FramePool &pool = Inside::framePool(dev);
  const qlsn::StreamReceiver::Reception reception = Inside::streamReceiver(dev).reception();
  const qlsn::StreamLayout &l = s.layout();
  DeviceView v{};
  v.stream.elements = l.elements;
  v.stream.framesPerPacket = l.framesPerPacket;
  v.stream.bufferWaitTimeout = l.bufferWaitTimeout;
  v.stream.bufferCount = s.settings().bufferCount;
  v.stream.packetRate = l.packetRate;
  v.stream.interleaved = s.settings().interleaved;
  v.stream.fullFrameSize = l.fullFrameSize;
  v.stream.packedFrameSize = l.packedFrameSize;
  v.stream.frameSize = l.frameSize;
  v.stream.framesPerBuffer = l.framesPerBuffer;
  v.stream.anyPacked = l.anyPacked;
  v.stream.streamStarted = reception.streamStarted;
  v.stream.awaitingFullFrame = reception.awaitingFullFrame;
  for (uint32_t id = 0; id < pool.size(); ++id) v.stream.allBuffers.push_back(pool.buffer(id));
  for (uint32_t id : pool.freeIds()) v.stream.freeBuffers.push_back(pool.buffer(id));
  for (uint32_t id : pool.readyIds()) v.stream.readyBuffers.push_back(pool.buffer(id));
  v.fillBuffer = pool.filling().get();
  v.streamingEnabled = s.enabled();
  v.streamActive = s.active();
  v.streamingStopped = s.stopped();
  v.streamingMode = s.mode();
  v.frameElements = l.frameElements;
  return v;
}

// Runs `f` on a view of the device's streaming state.
template <class F>
auto inspect(Device &dev, F &&f) {
  return f(view(dev));
}

fakeio::Source source(int32_t dataType, int32_t encoding = 0) {
  fakeio::Source s;
  s.dataType = dataType;
  s.encoding = encoding;
  return s;
}

class StreamConfigTest : public qlsn::testing::OpenedDeviceTest {
 protected:
  // Opens a device with the given model (and protocol version, most
  // significant first).
  void open(const fakeio::Model &model, std::vector<int32_t> version = {1, 2, 0, 0}) {
    fakeio::device().setModel(model);
    fakeio::device().setProtocolVersion(version[0], version[1], version[2], version[3]);
    ASSERT_EQ(QL_SN_Open(&h, "fake:unit", nullptr), 0u);
    conn = &fakeio::lastConnection();
    dev = &deviceOf(*conn);
  }

  uint32_t select(uint32_t channel, uint32_t src, int32_t on = 1) {
    return QL_SN_SetProperty_i32(h, key(kSelect, channel, src), on);
  }

  std::vector<std::pair<uint32_t, uint32_t>> elements() {
    return inspect(*dev, [](const DeviceView &d) {
      std::vector<std::pair<uint32_t, uint32_t>> out;
      for (const auto &e : d.stream.elements) out.emplace_back(e.channelIndex, e.sourceIndex);
      // The frame element list always matches the element list.
      EXPECT_EQ(d.frameElements.size(), out.size());
      for (std::size_t i = 0; i < out.size() && i < d.frameElements.size(); ++i) {
        EXPECT_EQ(d.frameElements[i].first, out[i].first);
        EXPECT_EQ(d.frameElements[i].second, out[i].second);
      }
      return out;
    });
  }

  std::vector<const qlsn::DataBufferStruct *> pool() {
    return view(*dev).stream.allBuffers;
  }

  // The device reports the end of the stream: both streaming flags clear.
  void endStream() {
    conn->injectFrame(fakeio::deviceEvent(1, 0));
    ASSERT_TRUE(conn->waitIdle());
    QL_SN_Event ev{};
    ASSERT_EQ(QL_SN_WaitForEvent(h, &ev, 1000), 0u);
    ASSERT_EQ(ev.type, 1u);
  }

  // A prepare as the write of property 0x0040 runs it, before the value
  // goes to the device; once accepted, the stream is switched off again
  // (0x0040 = 0, and the device's report that it stopped).
  uint32_t prepare() {
    const uint32_t rc = QL_SN_SetProperty_i32(h, key(0x0040), 1);
    if (rc != QL_SN_OK) return rc;
    EXPECT_EQ(QL_SN_SetProperty_i32(h, key(0x0040), 0), 0u);
    endStream();
    return rc;
  }

  uint32_t h = 0;
  fakeio::Connection *conn = nullptr;
  Device *dev = nullptr;
};

TEST_F(StreamConfigTest, LibraryKeyBoundsAndReadBack) {
  open(fakeio::simpleModel({1}));
  struct Case {
    uint32_t code;
    int32_t value;
    uint32_t expected;
  };
  const Case cases[] = {
      {0xF001, 1, QL_SN_ERROR_INVALID_VALUE},   {0xF001, 256, QL_SN_ERROR_INVALID_VALUE},
      {0xF001, -2, QL_SN_ERROR_INVALID_VALUE},  {0xF001, 2, 0},
      {0xF001, 255, 0},                         {0xF002, 2, QL_SN_ERROR_INVALID_VALUE},
      {0xF002, -1, QL_SN_ERROR_INVALID_VALUE},  {0xF002, 0, 0},
      {0xF002, 1, 0},                           {0xF003, 31, QL_SN_ERROR_INVALID_VALUE},
      {0xF003, -1, QL_SN_ERROR_INVALID_VALUE},  {0xF003, 1, QL_SN_ERROR_INVALID_VALUE},
      {0xF003, 0, 0},                           {0xF003, 32, 0},
      {0xF003, 0x7FFFFFFF, 0},
  };
  // Defaults of a freshly opened device.
  const int32_t defaults[] = {2, 1, 0};
  for (uint32_t code = 0xF001; code <= 0xF003; ++code) {
    int32_t v = -7;
    ASSERT_EQ(QL_SN_GetProperty_i32(h, key(code), &v, nullptr), 0u);
    EXPECT_EQ(v, defaults[code - 0xF001]) << std::hex << code;
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code << " = " << std::dec << c.value);
    int32_t before = 0;
    ASSERT_EQ(QL_SN_GetProperty_i32(h, key(c.code), &before, nullptr), 0u);
    EXPECT_EQ(QL_SN_SetProperty_i32(h, key(c.code), c.value), c.expected);
    int32_t after = 0;
    ASSERT_EQ(QL_SN_GetProperty_i32(h, key(c.code), &after, nullptr), 0u);
    EXPECT_EQ(after, c.expected == 0 ? c.value : before);
  }
  // Library keys never reach the device.
  EXPECT_EQ(conn->count(0x02), 0u);
  EXPECT_EQ(conn->count(0x01, key(0xF001)), 0u);
}

TEST_F(StreamConfigTest, LibraryKeysRefusedWhileStreaming) {
  open(fakeio::simpleModel({1}));
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 1), 0u);
  for (uint32_t code = 0xF001; code <= 0xF003; ++code)
    for (int32_t value : {0, 1, 2, 32, 300}) {
      EXPECT_EQ(QL_SN_SetProperty_i32(h, key(code), value), QL_SN_ERROR_STREAMING_ACTIVE)
          << std::hex << code << " " << std::dec << value;
    }
  // Mode 0 accepted, the device has not yet reported the end: still refused.
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 0), 0u);
  EXPECT_EQ(QL_SN_SetProperty_i32(h, key(0xF001), 3), QL_SN_ERROR_STREAMING_ACTIVE);
  endStream();
  EXPECT_EQ(QL_SN_SetProperty_i32(h, key(0xF001), 3), 0u);
}

TEST_F(StreamConfigTest, SelectionKeepsChannelSourceOrder) {
  open(fakeio::simpleModel({4, 1, 3}));
  EXPECT_EQ(select(1, 0), 0u);
  EXPECT_EQ(select(0, 3), 0u);
  EXPECT_EQ(select(0, 1), 0u);
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(elements(), (P{{0, 1}, {0, 3}, {1, 0}}));
  for (uint32_t i = 0; i < 3; ++i) {
    const auto [c, s] = elements()[i];
    uint32_t index = 99;
    ASSERT_EQ(QL_SN_GetFrameElementIndex(h, c, s, &index), 0u);
    EXPECT_EQ(index, i);
  }

  // Selecting a selected pair and removing an unselected one both succeed
  // and change nothing; each write still goes to the device.
  EXPECT_EQ(select(0, 3), 0u);
  EXPECT_EQ(select(2, 2, 0), 0u);
  EXPECT_EQ(elements(), (P{{0, 1}, {0, 3}, {1, 0}}));
  EXPECT_EQ(conn->count(0x02, key(kSelect, 0, 3)), 2u);
  EXPECT_EQ(conn->count(0x02, key(kSelect, 2, 2)), 1u);

  EXPECT_EQ(select(0, 3, 0), 0u);
  EXPECT_EQ(elements(), (P{{0, 1}, {1, 0}}));
  EXPECT_EQ(select(2, 0, 5), 0u);  // any non-zero value selects
  EXPECT_EQ(elements(), (P{{0, 1}, {1, 0}, {2, 0}}));

  // Outside the model: the device took it, the library could not follow.
  EXPECT_EQ(select(3, 0), QL_SN_ERROR_OTHER);
  EXPECT_EQ(select(1, 1), QL_SN_ERROR_OTHER);
  // Refused by the device: its status, nothing changes.
  fakeio::lastConnection().device().setSetStatus(key(kSelect, 0, 0), 0x33);
  EXPECT_EQ(select(0, 0), 0x33u);
  EXPECT_EQ(elements(), (P{{0, 1}, {1, 0}, {2, 0}}));
}

TEST_F(StreamConfigTest, SelectionAndResetRefusedWhileStreaming) {
  open(fakeio::simpleModel({2}));
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 2), 0u);
  const std::size_t sent = conn->frameCount();
  EXPECT_EQ(select(0, 1), QL_SN_ERROR_STREAMING_ACTIVE);
  EXPECT_EQ(select(0, 0, 0), QL_SN_ERROR_STREAMING_ACTIVE);
  EXPECT_EQ(QL_SN_ResetStreamingConfiguration(h), QL_SN_ERROR_STREAMING_ACTIVE);
  EXPECT_EQ(conn->frameCount(), sent);
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(elements(), (P{{0, 0}}));

  endStream();
  EXPECT_EQ(QL_SN_ResetStreamingConfiguration(h), 0u);
  EXPECT_TRUE(elements().empty());
}

TEST_F(StreamConfigTest, ResetAnswers) {
  // The unanswered reset below waits out the request timeout.
  const qlsn::testing::ScopedTimeouts shortened(qlsn::testing::shortTimeouts());
  open(fakeio::simpleModel({2}));
  // A refused reset returns the device's status; the lists are emptied all
  // the same, the library settings and the buffers stay.
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF001), 4), 0u);
  ASSERT_EQ(prepare(), 0u);
  const auto buffers = pool();
  conn->device().setCommandStatus(0x22, 0x30);
  EXPECT_EQ(QL_SN_ResetStreamingConfiguration(h), 0x30u);
  EXPECT_TRUE(elements().empty());
  EXPECT_EQ(pool(), buffers);
  int32_t count = 0;
  ASSERT_EQ(QL_SN_GetProperty_i32(h, key(0xF001), &count, nullptr), 0u);
  EXPECT_EQ(count, 4);

  // Answered by something other than a status reply.
  ASSERT_EQ(select(0, 1), 0u);
  conn->setHandler([](fakeio::Connection &c, const Frame &f) {
    if (f.type() != 0x22) return false;
    c.reply(fakeio::propertyReplyI32(f.requestId(), 0x0022FFFFu, 0));
    return true;
  });
  EXPECT_EQ(QL_SN_ResetStreamingConfiguration(h), QL_SN_ERROR_UNEXPECTED_REPLY);
  EXPECT_TRUE(elements().empty());

  // No answer at all: the request engine fails, reported as 0xF002.
  ASSERT_EQ(select(0, 0), 0u);
  conn->setHandler([](fakeio::Connection &, const Frame &f) { return f.type() == 0x22; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QL_SN_ResetStreamingConfiguration(h), QL_SN_ERROR_OPEN_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, qlsn::testing::shortTimeouts().request);
  EXPECT_TRUE(elements().empty());
  const auto last = conn->lastFrameOfType(0x22);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 8u);
}

TEST_F(StreamConfigTest, ModeRefusalsSendNothing) {
  open(fakeio::simpleModel({1}));
  const std::size_t sent = conn->frameCount();
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 4), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 0xFFFFFFFFu), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), QL_SN_ERROR_NO_STREAM_SOURCE);
  EXPECT_EQ(QL_SN_SetProperty_i32(h, key(0x0040), 1), QL_SN_ERROR_NO_STREAM_SOURCE);
  EXPECT_EQ(conn->frameCount(), sent);
}

TEST_F(StreamConfigTest, ModeSequenceAndFlags) {
  open(fakeio::simpleModel({1}));
  ASSERT_EQ(select(0, 0), 0u);
  conn->clearSent();
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 3), 0u);

  // Prepare's requests, then the mode command.
  const auto frames = conn->sentFrames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].type(), 0x02);
  EXPECT_EQ(frames[0].key(), 0x0024FFFFu);
  EXPECT_EQ(frames[0].valueI32(), 0);
  EXPECT_EQ(frames[1].type(), 0x01);
  EXPECT_EQ(frames[1].key(), kFramesPerPacketKey);
  EXPECT_EQ(frames[2].type(), 0x01);
  EXPECT_EQ(frames[2].key(), kRateKey);
  EXPECT_EQ(frames[3].type(), 0x21);
  EXPECT_EQ(frames[3].mode(), 3);
  EXPECT_EQ(frames[3].size(), 8u);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_TRUE(d.streamingEnabled);
    EXPECT_TRUE(d.streamActive);
    EXPECT_EQ(d.streamingMode, 3u);
    EXPECT_FALSE(d.streamingStopped);
  });

  // Another mode needs mode 0 first; mode 0 leaves streamActive set.
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), QL_SN_ERROR_STREAMING_ACTIVE);
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 0), 0u);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_FALSE(d.streamingEnabled);
    EXPECT_TRUE(d.streamActive);
    EXPECT_EQ(d.streamingMode, 0u);
    EXPECT_TRUE(d.streamingStopped);
  });
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), QL_SN_ERROR_STREAMING_ACTIVE);
  endStream();

  // Refused by the device: its status, the flags stay clear, the new pool
  // stays for the next attempt.
  conn->device().setCommandStatus(0x21, 0x44);
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), 0x44u);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_FALSE(d.streamingEnabled);
    EXPECT_FALSE(d.streamActive);
    EXPECT_EQ(d.stream.allBuffers.size(), 2u);
  });

  // The failed attempt prepared again, so streaming no longer counts as
  // stopped; once mode 0 is set, closing sends no second streaming-off.
  conn->device().setCommandStatus(0x21, 0);
  EXPECT_FALSE(inspect(*dev, [](const DeviceView &d) { return d.streamingStopped; }));
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 0), 0u);
  conn->clearSent();
  ASSERT_EQ(QL_SN_Close(h), 0u);
  EXPECT_EQ(conn->count(0x21), 0u);
  EXPECT_TRUE(conn->closed());
}

// Mode 0 waits for its reply as long as the streaming-off timeout (5 s by
// default, shortened here), not the request timeout of every other request.
TEST_F(StreamConfigTest, ModeZeroWaitsTheStreamingOffTimeout) {
  constexpr std::chrono::milliseconds kStreamingOff(150);
  const qlsn::testing::ScopedTimeouts shortened(qlsn::testing::onlyTimeout(&qlsn::Timeouts::streamingOff, kStreamingOff));
  open(fakeio::simpleModel({1}));
  conn->device().setNoReply(0x21);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 0), QL_SN_ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kStreamingOff);
  const auto last = conn->lastFrame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type(), 0x21);
  EXPECT_EQ(last->mode(), 0);
  // Streaming counts as stopped: the close does not wait another 5 s.
  conn->device().setNoReply(0x21, false);
}

TEST_F(StreamConfigTest, StreamingPropertiesFollowTheDevice) {
  open(fakeio::simpleModel({1}));
  ASSERT_EQ(select(0, 0), 0u);
  conn->clearSent();
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0x0040), 1), 0u);
  // The prepare runs before the value is sent.
  const auto frames = conn->sentFrames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].key(), kRateKey);
  EXPECT_EQ(frames[3].key(), key(0x0040));
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_TRUE(d.streamingEnabled);
    EXPECT_TRUE(d.streamActive);
    EXPECT_EQ(d.stream.allBuffers.size(), 2u);
  });
  // A mode written while streaming: the device takes it, the library not.
  EXPECT_EQ(QL_SN_SetProperty_i32(h, key(0x0041), 2), QL_SN_ERROR_OTHER);
  EXPECT_EQ(inspect(*dev, [](const DeviceView &d) { return d.streamingMode; }), 0u);

  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0x0040), 0), 0u);
  EXPECT_EQ(QL_SN_SetProperty_i32(h, key(0x0041), 2), 0u);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_FALSE(d.streamingEnabled);
    EXPECT_TRUE(d.streamingStopped);
    EXPECT_EQ(d.streamingMode, 2u);
  });
}

TEST_F(StreamConfigTest, PrepareArithmetic) {
  open(fakeio::simpleModel({1}));
  conn->device().putI32(kFramesPerPacketKey, 100);
  conn->device().putF64(kRateKey, 1000.0);
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(prepare(), 0u);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_EQ(d.stream.framesPerPacket, 100u);
    EXPECT_EQ(d.stream.packetRate, 10.0f);
    EXPECT_EQ(d.stream.bufferWaitTimeout, 200000u);  // 0.2 s
    EXPECT_EQ(d.stream.framesPerBuffer, 100u);
    EXPECT_EQ(d.stream.allBuffers.size(), 2u);
  });

  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF003), 32), 0u);
  ASSERT_EQ(prepare(), 0u);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_EQ(d.stream.framesPerBuffer, 32u);
    EXPECT_EQ(d.stream.bufferWaitTimeout, 200000u);
    EXPECT_EQ(d.stream.allBuffers[0]->storage[0].size(), 32u * 4u);
  });

  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF001), 3), 0u);
  conn->device().putF64(kRateKey, 300.0);
  conn->device().putI32(kFramesPerPacketKey, 100);
  ASSERT_EQ(prepare(), 0u);
  inspect(*dev, [](const DeviceView &d) {
    // 1000000 / 3.0 = 333333.34375 in float; times 3 rounds to 1000000.0.
    EXPECT_EQ(d.stream.packetRate, 3.0f);
    EXPECT_EQ(d.stream.bufferWaitTimeout, 1000000u);
    EXPECT_EQ(d.stream.allBuffers.size(), 3u);
  });
}

// Rates for which the division or the conversion to an integer has no
// ordinary result are clamped rather than converted with undefined results.
TEST_F(StreamConfigTest, BufferWaitTimeoutClamps) {
  open(fakeio::simpleModel({1}));
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF003), 32), 0u);
  struct Case {
    double rate;
    int32_t framesPerPacket;
    uint32_t expected;
  };
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const Case cases[] = {
      {1000.0, 100, 200000},
      {3.0, 1, 666666},  // 333333.34375 * 2 = 666666.6875, truncated
      {0.0, 100, kMax},  // no rate: the longest wait
      {1e-9, 1, kMax},   // beyond 32 bits: saturated
      {1e300, 1, 0},     // beyond float: an infinite rate, no wait
      {std::numeric_limits<double>::quiet_NaN(), 1, 0},
      {-1000.0, 100, 0},
      {1000.0, 0, 0},  // no frames per packet: an infinite rate
      {1000.0, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " / " << c.framesPerPacket);
    conn->device().putF64(kRateKey, c.rate);
    conn->device().putI32(kFramesPerPacketKey, c.framesPerPacket);
    ASSERT_EQ(prepare(), 0u);
    EXPECT_EQ(inspect(*dev, [](const DeviceView &d) { return d.stream.bufferWaitTimeout; }), c.expected);
  }
}

TEST_F(StreamConfigTest, LayoutInterleavedAndPerElement) {
  fakeio::Model model(1);
  model[0].sources = {source(QL_SN_DTYPE_INT32), source(QL_SN_DTYPE_INT64), source(QL_SN_DTYPE_INT16)};
  open(model);
  conn->device().putI32(kFramesPerPacketKey, 10);
  for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(select(0, s), 0u);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF001), 3), 0u);

  ASSERT_EQ(prepare(), 0u);
  inspect(*dev, [](const DeviceView &d) {
    const auto &st = d.stream;
    EXPECT_EQ(st.frameSize, 14u);
    EXPECT_EQ(st.fullFrameSize, 14u);
    EXPECT_EQ(st.packedFrameSize, 14u);
    EXPECT_FALSE(st.anyPacked);
    const uint32_t offsets[] = {0, 4, 12};
    const uint32_t sizes[] = {4, 8, 2};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(st.elements[i].offset, offsets[i]) << i;
      EXPECT_EQ(st.elements[i].stride, 14u) << i;
      EXPECT_EQ(st.elements[i].frameTypeSize, sizes[i]) << i;
      EXPECT_EQ(st.elements[i].wireSize, sizes[i]) << i;
      EXPECT_EQ(st.elements[i].packedSize, sizes[i]) << i;
    }
    EXPECT_EQ(st.framesPerBuffer, 10u);
    EXPECT_TRUE(st.awaitingFullFrame);
    EXPECT_FALSE(st.streamStarted);
    EXPECT_FALSE(d.fillBuffer);
    EXPECT_TRUE(st.readyBuffers.empty());
    ASSERT_EQ(st.allBuffers.size(), 3u);
    ASSERT_EQ(st.freeBuffers.size(), 3u);
    for (uint32_t id = 0; id < 3; ++id) {
      const auto &b = *st.allBuffers[id];
      EXPECT_EQ(st.freeBuffers[id], &b);  // free list in id order
      EXPECT_EQ(b.bufferId, id);
      EXPECT_EQ(b.reserved, 0u);
      EXPECT_EQ(b.numElements, 3u);
      EXPECT_EQ(b.numFrames, 0u);
      EXPECT_EQ(b.flags, 0u);
      EXPECT_EQ(b.state, qlsn::DataBufferStruct::Free);
      ASSERT_EQ(b.storage.size(), 1u);
      EXPECT_EQ(b.storage[0].size(), 140u);
      EXPECT_EQ(std::count(b.storage[0].begin(), b.storage[0].end(), 0), 140);
      ASSERT_EQ(b.blockPointers.size(), 1u);
      EXPECT_EQ(b.blockPointers[0], b.storage[0].data());
      EXPECT_EQ(b.data, b.blockPointers.data());
      // The public record reads the very same fields.
      const QL_SN_DataBuffer *pub = const_cast<qlsn::DataBufferStruct &>(b).publicRecord();
      EXPECT_EQ(pub->bufferId, id);
      EXPECT_EQ(pub->numElements, 3u);
      EXPECT_EQ(pub->data[0], b.storage[0].data());
    }
  });

  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF002), 0), 0u);
  ASSERT_EQ(prepare(), 0u);
  inspect(*dev, [](const DeviceView &d) {
    const auto &st = d.stream;
    EXPECT_EQ(st.frameSize, 14u);
    const uint32_t sizes[] = {4, 8, 2};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(st.elements[i].offset, 0u) << i;
      EXPECT_EQ(st.elements[i].stride, sizes[i]) << i;
    }
    ASSERT_EQ(st.allBuffers.size(), 3u);
    for (const auto &buffer : st.allBuffers) {
      ASSERT_EQ(buffer->storage.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(buffer->storage[i].size(), sizes[i] * 10u);
        EXPECT_EQ(buffer->data[i], buffer->storage[i].data());
      }
    }
  });
}

TEST_F(StreamConfigTest, EncodingOfThePackedFrames) {
  fakeio::Model model(1);
  model[0].sources = {source(QL_SN_DTYPE_INT32), source(QL_SN_DTYPE_INT64, 2)};
  open(model);
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(select(0, 1), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 1), 0u);
  const auto before = pool();
  inspect(*dev, [](const DeviceView &d) {
    const auto &st = d.stream;
    EXPECT_TRUE(st.anyPacked);
    EXPECT_EQ(st.elements[1].wireSize, 8u);
    EXPECT_EQ(st.elements[1].packedSize, 2u);
    EXPECT_EQ(st.fullFrameSize, 12u);
    EXPECT_EQ(st.packedFrameSize, 6u);
  });
  endStream();

  // Encoding 1 is not a layout the decoder knows: the prepare fails and the
  // previous layout and pool stay as they were.
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0x2004, 0, 0), 1), 0u);
  conn->clearSent();
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), QL_SN_ERROR_OTHER);
  EXPECT_EQ(conn->count(0x21), 0u);
  EXPECT_EQ(pool(), before);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_EQ(d.stream.elements[0].encoding, 0u);
    EXPECT_EQ(d.stream.packedFrameSize, 6u);
  });
}

// A source whose values have no fixed size (a string, or a type code that
// names no type) cannot be streamed: a frame would hold nothing of it, or
// zeros no packet carried. The start is refused before anything is sent,
// in either layout and beside a source that could be streamed, and the
// same device streams once that source is deselected.
TEST_F(StreamConfigTest, SourcesWithoutAFixedSizeAreRefusedAtTheStart) {
  struct Case {
    int32_t dataType;
    bool alone;
    bool interleaved;
  };
  const Case cases[] = {
      {QL_SN_DTYPE_STRING, true, true}, {QL_SN_DTYPE_STRING, false, false}, {99, true, false},
      {99, false, true},                {4, false, true},                   {-1, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.dataType << (c.alone ? " alone" : " beside INT32")
                                      << (c.interleaved ? ", interleaved" : ", per element"));
    fakeio::reset();
    fakeio::Model model(1);
    model[0].sources = {source(QL_SN_DTYPE_INT32), source(c.dataType)};
    open(model);
    ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF002), c.interleaved ? 1 : 0), 0u);
    if (!c.alone) {
      ASSERT_EQ(select(0, 0), 0u);
    }
    ASSERT_EQ(select(0, 1), 0u);
    conn->clearSent();
    EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), QL_SN_ERROR_WRONG_DATA_TYPE);
    EXPECT_EQ(conn->frameCount(), 0u);
    EXPECT_TRUE(pool().empty());
    inspect(*dev, [](const DeviceView &d) {
      EXPECT_FALSE(d.streamingEnabled);
      EXPECT_FALSE(d.streamActive);
    });

    ASSERT_EQ(select(0, 1, 0), 0u);
    ASSERT_EQ(select(0, 0), 0u);
    ASSERT_EQ(QL_SN_SetStreamingMode(h, 1), 0u);
    for (const DataBufferStruct *b : pool()) EXPECT_NE(b->data[0], nullptr);
    EXPECT_EQ(QL_SN_SetStreamingMode(h, 0), 0u);
    EXPECT_EQ(QL_SN_Close(h), 0u);
  }
}

// A buffer must hold at least one frame: a frame count of 0 from the device
// without an override is refused before the current pool is touched.
TEST_F(StreamConfigTest, FramesPerBufferZeroIsRefused) {
  open(fakeio::simpleModel({1}));
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(prepare(), 0u);
  const auto before = pool();
  const uint32_t framesBefore = inspect(*dev, [](const DeviceView &d) { return d.stream.framesPerBuffer; });

  conn->device().putI32(kFramesPerPacketKey, 0);
  conn->clearSent();
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), QL_SN_ERROR_PROTOCOL);
  EXPECT_EQ(conn->count(0x21), 0u);
  EXPECT_EQ(pool(), before);
  EXPECT_EQ(inspect(*dev, [](const DeviceView &d) { return d.stream.framesPerBuffer; }), framesBefore);

  // With an override the same device streams.
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF003), 32), 0u);
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), 0u);
  EXPECT_EQ(inspect(*dev, [](const DeviceView &d) { return d.stream.framesPerBuffer; }), 32u);
}

// Buffers whose blocks would not fit 32-bit sizes are refused, never
// allocated short: an override from the application (0x13) or a frame count
// from the device (0x10).
TEST_F(StreamConfigTest, OversizedBuffersAreRefused) {
  open(fakeio::simpleModel({2}));
  ASSERT_EQ(select(0, 0), 0u);
  ASSERT_EQ(select(0, 1), 0u);
  ASSERT_EQ(prepare(), 0u);
  const auto before = pool();

  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF003), 0x7FFFFFFF), 0u);
  EXPECT_EQ(prepare(), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(pool(), before);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF002), 0), 0u);
  EXPECT_EQ(prepare(), QL_SN_ERROR_INVALID_VALUE);

  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF003), 0), 0u);
  conn->device().putI32(kFramesPerPacketKey, -1);
  EXPECT_EQ(prepare(), QL_SN_ERROR_PROTOCOL);
  EXPECT_EQ(pool(), before);

  // Two INT32 sources make 8-byte packed frames: 8191 of them fill one frame,
  // 8192 cannot be sent in one packet, so the device's count is refused
  // before it sizes the pool. The application may still choose large buffers.
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF002), 1), 0u);
  conn->device().putI32(kFramesPerPacketKey, 8191);
  EXPECT_EQ(prepare(), 0u);
  conn->device().putI32(kFramesPerPacketKey, 8192);
  EXPECT_EQ(prepare(), QL_SN_ERROR_PROTOCOL);
  conn->device().putI32(kFramesPerPacketKey, 0x7FFFFFFF);
  EXPECT_EQ(prepare(), QL_SN_ERROR_PROTOCOL);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, key(0xF003), 100000), 0u);
  EXPECT_EQ(prepare(), 0u);
}

TEST_F(StreamConfigTest, LegacyKeyOnlyBelowProtocol120) {
  struct Case {
    std::vector<int32_t> version;
    bool written;
  };
  const Case cases[] = {{{1, 1, 9, 9}, true}, {{1, 1, 0, 0}, true}, {{1, 2, 0, 0}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.version));
    fakeio::reset();
    open(fakeio::simpleModel({1}), c.version);
    ASSERT_EQ(select(0, 0), 0u);
    conn->clearSent();
    ASSERT_EQ(QL_SN_SetStreamingMode(h, 1), 0u);
    const auto frames = conn->sentFrames();
    EXPECT_EQ(conn->count(0x02, kLegacyKey), c.written ? 1u : 0u);
    if (c.written) {
      // After the buffers exist, before the mode goes out.
      ASSERT_EQ(frames.size(), 5u);
      EXPECT_EQ(frames[3].key(), kLegacyKey);
      EXPECT_EQ(frames[3].valueI32(), 1);
      EXPECT_EQ(frames[4].type(), 0x21);
    }
    ASSERT_EQ(QL_SN_SetStreamingMode(h, 0), 0u);
    ASSERT_EQ(QL_SN_Close(h), 0u);
  }

  // Refused by the device: the prepare fails with its status and no mode is
  // sent, the new buffers stay.
  fakeio::reset();
  open(fakeio::simpleModel({1}), {1, 1, 9, 9});
  ASSERT_EQ(select(0, 0), 0u);
  conn->device().setSetStatus(kLegacyKey, 0x50);
  conn->clearSent();
  EXPECT_EQ(QL_SN_SetStreamingMode(h, 1), 0x50u);
  EXPECT_EQ(conn->count(0x21), 0u);
  EXPECT_EQ(pool().size(), 2u);
}

// The prepare releases the mutex for its device requests; a stream started
// by another thread meanwhile must keep its layout, buffers and packet
// parameters.
TEST_F(StreamConfigTest, PrepareRechecksAfterItsRequests) {
  open(fakeio::simpleModel({1}));
  ASSERT_EQ(select(0, 0), 0u);
  std::atomic<bool> first{true};
  conn->setHandler([&first](fakeio::Connection &, const Frame &f) {
    // Hold the first frames-per-packet request unanswered; the test answers.
    return f.type() == 0x01 && f.key() == kFramesPerPacketKey && first.exchange(false);
  });

  std::atomic<uint32_t> slow{0xFFFF};
  std::thread t([&] { slow = QL_SN_SetStreamingMode(h, 1); });
  const auto held = conn->waitFor([](const Frame &f) { return f.type() == 0x01 && f.key() == kFramesPerPacketKey; });
  ASSERT_TRUE(held);

  conn->device().putI32(kFramesPerPacketKey, 50);
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 2), 0u);
  const auto running = pool();
  conn->reply(fakeio::propertyReplyI32(held->requestId(), kFramesPerPacketKey, 10));
  t.join();
  EXPECT_EQ(slow.load(), QL_SN_ERROR_STREAMING_ACTIVE);
  EXPECT_EQ(pool(), running);
  EXPECT_EQ(conn->count(0x21), 1u);
  inspect(*dev, [](const DeviceView &d) {
    EXPECT_EQ(d.stream.framesPerPacket, 50u);
    EXPECT_EQ(d.stream.packetRate, 20.0f);
    EXPECT_EQ(d.stream.framesPerBuffer, 50u);
  });
}

}  // namespace
