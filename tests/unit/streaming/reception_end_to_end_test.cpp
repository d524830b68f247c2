// A whole stream through the exports and the fake transport: open, select
// sources and delivery types, start a mode, receive full and packed frames
// with a segment end in between, take every buffer from its event, read it in
// place and by copy, release it, stop, and end the stream. Every stored value
// is checked, in both buffer layouts, with CRC mode off and on.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "FakeIo.h"
#include "QuelvorSN.h"

namespace {

using fakeio::Bytes;

constexpr uint32_t kFramesPerPacket = 8;

// Source (0,0) INT32 as INT32; (0,1) INT16 with binary exponent -1 as
// FLOAT32, scaled by 0.5; (1,0) INT32 whose packed frames carry the low 16
// bits, delivered as INT64.
struct Values {
  int32_t a;
  int16_t b;
  int64_t c;
};
Values frameValues(uint32_t f) {
  return {int32_t(1000 + 7 * f), int16_t(-200 + 3 * int32_t(f)), 0x0001FFF0 + 5 * int64_t(f)};
}

Bytes fullFrame(uint32_t f) {
  const Values v = frameValues(f);
  return fakeio::cat({fakeio::le(v.a), fakeio::le(v.b), fakeio::le(int32_t(v.c))});
}
Bytes packedFrames(uint32_t first, uint32_t count) {
  Bytes out;
  for (uint32_t f = first; f < first + count; ++f) {
    const Values v = frameValues(f);
    out = fakeio::cat({out, fakeio::le(v.a), fakeio::le(v.b), fakeio::le(uint16_t(v.c))});
  }
  return out;
}
Bytes withCount(uint32_t count, const Bytes &frames) { return fakeio::cat({fakeio::le(count), frames}); }

class StreamEndToEnd : public fakeio::FakeIoTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  bool interleaved() const { return std::get<0>(GetParam()); }
  bool crc() const { return std::get<1>(GetParam()); }
};

TEST_P(StreamEndToEnd, EveryFrameArrivesInItsBufferWithItsValues) {
  fakeio::Model model = fakeio::simpleModel({2, 1});
  model[0].sources[1].dataType = QL_SN_DTYPE_INT16;
  model[0].sources[1].binaryExponent = -1;
  model[1].sources[0].encoding = 2;
  fakeio::device().setModel(model);
  fakeio::device().putI32(fakeio::key(0x0023), kFramesPerPacket);
  fakeio::device().putF64(fakeio::key(0x0025), 8000.0);

  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:stream", crc() ? "enable-crc-check" : nullptr), 0u);
  fakeio::Connection &conn = fakeio::lastConnection();
  ASSERT_EQ(conn.crcMode(), crc());

  // Selected out of order; the frame layout sorts them.
  for (auto [c, s] : {std::pair{1u, 0u}, {0u, 1u}, {0u, 0u}})
    ASSERT_EQ(QL_SN_SetProperty_i32(h, QL_SN_EPK(0x2005, c, s), 1), 0u);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF000, 0, 1), QL_SN_DTYPE_FLOAT32), 0u);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF000, 1, 0), QL_SN_DTYPE_INT64), 0u);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF001, 0xFF, 0xFF), 3), 0u);
  ASSERT_EQ(QL_SN_SetProperty_i32(h, QL_SN_EPK(0xF002, 0xFF, 0xFF), interleaved() ? 1 : 0), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(h, 1), 0u);
  EXPECT_EQ(conn.device().streamingMode(), 1u);

  uint32_t element[3] = {};
  ASSERT_EQ(QL_SN_GetFrameElementIndex(h, 0, 0, &element[0]), 0u);
  ASSERT_EQ(QL_SN_GetFrameElementIndex(h, 0, 1, &element[1]), 0u);
  ASSERT_EQ(QL_SN_GetFrameElementIndex(h, 1, 0, &element[2]), 0u);
  EXPECT_EQ(element[0], 0u);
  EXPECT_EQ(element[1], 1u);
  EXPECT_EQ(element[2], 2u);

  // Frames 0..8 (buffer 0 full, frame 8 in buffer 1), 9..11, a segment end
  // (buffer 1 with 4 frames), frames 12..14 (buffer 2, ended by the stream end).
  conn.injectFrame(fakeio::streamPacket(0x90, {}));
  conn.injectFrame(fakeio::streamPacket(0x91, fullFrame(0)));
  conn.injectFrame(fakeio::streamPacket(0x92, packedFrames(1, kFramesPerPacket)));
  conn.injectFrame(fakeio::streamPacket(0x93, withCount(3, packedFrames(9, 3))));
  conn.injectFrame(fakeio::streamPacket(0x94, {}));
  conn.injectFrame(fakeio::streamPacket(0x91, fullFrame(12)));
  conn.injectFrame(fakeio::streamPacket(0x93, withCount(2, packedFrames(13, 2))));

  struct Expected {
    uint32_t id, first, frames, flags;
  };
  const uint32_t layout = interleaved() ? QL_SN_BUFFER_INTERLEAVED : 0u;
  const Expected buffers[] = {
      {0, 0, 8, QL_SN_BUFFER_FIRST_FRAME | layout},
      {1, 8, 4, QL_SN_BUFFER_SEGMENT_END | layout},
      {2, 12, 3, QL_SN_BUFFER_FIRST_FRAME | QL_SN_BUFFER_STREAM_END | layout},
  };
  for (const Expected &x : buffers) {
    SCOPED_TRACE(::testing::Message() << "buffer " << x.id);
    if (x.id == 2) {
      // Stop, and let the device end the stream with status 7.
      ASSERT_EQ(QL_SN_SetStreamingMode(h, 0), 0u);
      conn.injectFrame(fakeio::streamPacket(0x95, fakeio::le(uint16_t{7})));
    }
    QL_SN_Event ev{};
    ASSERT_EQ(QL_SN_WaitForEvent(h, &ev, 2000), 0u);
    ASSERT_EQ(ev.type, QL_SN_EVENT_BUFFER_READY);
    ASSERT_EQ(uint32_t(ev.parameter), x.id);

    QL_SN_DataBuffer *b = nullptr;
    ASSERT_EQ(QL_SN_AcquireBuffer(h, x.id, &b), 0u);
    ASSERT_EQ(b->numFrames, x.frames);
    EXPECT_EQ(b->numElements, 3u);
    EXPECT_EQ(b->flags, x.flags);
    uint32_t reserved = 1, numElements = 0, numFrames = 0, flags = 0;
    ASSERT_EQ(QL_SN_GetBufferInfo(h, x.id, &reserved, &numElements, &numFrames, &flags), 0u);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(numFrames, x.frames);
    EXPECT_EQ(flags, x.flags);

    // In place: 16-byte frames (4 + 4 + 8), or one block per element.
    for (uint32_t f = 0; f < b->numFrames; ++f) {
      const Values v = frameValues(x.first + f);
      int32_t a = 0;
      float fb = 0;
      int64_t c = 0;
      if (interleaved()) {
        std::memcpy(&a, b->data[0] + 16 * f, 4);
        std::memcpy(&fb, b->data[0] + 16 * f + 4, 4);
        std::memcpy(&c, b->data[0] + 16 * f + 8, 8);
      } else {
        std::memcpy(&a, b->data[0] + 4 * f, 4);
        std::memcpy(&fb, b->data[1] + 4 * f, 4);
        std::memcpy(&c, b->data[2] + 8 * f, 8);
      }
      EXPECT_EQ(a, v.a) << "frame " << x.first + f;
      EXPECT_EQ(fb, float(v.b) * 0.5f) << "frame " << x.first + f;
      EXPECT_EQ(c, v.c) << "frame " << x.first + f;
    }

    // By copy: the same bytes.
    if (interleaved()) {
      std::vector<uint8_t> copy(16 * x.frames);
      ASSERT_EQ(QL_SN_CopyBuffer(h, x.id, 0xFFFFFFFFu, copy.data(), uint32_t(copy.size())), 0u);
      EXPECT_EQ(0, std::memcmp(copy.data(), b->data[0], copy.size()));
    } else {
      const uint32_t sizes[] = {4, 4, 8};
      for (uint32_t e = 0; e < 3; ++e) {
        std::vector<uint8_t> copy(sizes[e] * x.frames);
        ASSERT_EQ(QL_SN_CopyBuffer(h, x.id, e, copy.data(), uint32_t(copy.size())), 0u);
        EXPECT_EQ(0, std::memcmp(copy.data(), b->data[e], copy.size()));
      }
    }
    ASSERT_EQ(QL_SN_ReleaseBuffer(h, x.id), 0u);
  }

  QL_SN_Event ev{};
  ASSERT_EQ(QL_SN_WaitForEvent(h, &ev, 2000), 0u);
  EXPECT_EQ(ev.type, QL_SN_EVENT_STREAMING_STOPPED);
  EXPECT_EQ(ev.parameter, 7);
  EXPECT_EQ(QL_SN_WaitForEvent(h, &ev, 0), QL_SN_ERROR_TIMEOUT);

  // The stream is over: the configuration may change again.
  EXPECT_EQ(QL_SN_ResetStreamingConfiguration(h), 0u);
  EXPECT_EQ(QL_SN_Close(h), 0u);
}

INSTANTIATE_TEST_SUITE_P(LayoutsAndCrc, StreamEndToEnd, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) ? "Interleaved" : "PerElement") +
                                  (std::get<1>(info.param) ? "Crc" : "NoCrc");
                         });

}  // namespace
