// Frame CRC, padding and the received-frame checks, checked against zlib's
// CRC-32 so that a fault in the slicing tables cannot hide behind itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/RequestFrame.h"
#include "link/Wire.h"

namespace {

namespace wire = qlsn::wire;
using Bytes = std::vector<uint8_t>;

// Gives the reference CRC that the tests compare with wire::frameCrc and use to build CRC
// trailers. The inner call, with Z_NULL, returns zlib's start value, and the outer call runs over
// the n bytes.
uint32_t zlibCrc(const uint8_t *p, std::size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// The caller's seed fixes the sequence, so a failing length fails again with the same bytes. The
// low 8 bits of each generator value are kept.
Bytes randomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(gen());
  return b;
}

TEST(Crc, ByteTableGivesTheCheckValue) {
  // The standard check value needs a byte-wise run; T0 alone is the byte table.
  const wire::CrcTable &t = wire::sharedCrcTable();
  // The register starts as all ones and is inverted at the end, as CRC-32 requires; leaving out
  // either step gives another value.
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : std::string("123456789")) c = (c >> 8) ^ t[0][(c ^ static_cast<uint8_t>(ch)) & 0xFFu];
  EXPECT_EQ(~c, 0xCBF43926u);
}

TEST(Crc, DeviceTableEqualsSharedTable) {
  wire::CrcTable own{};
  wire::buildCrcTable(own);
  EXPECT_EQ(own, wire::sharedCrcTable());
}

TEST(Crc, WordwiseCrcAgreesWithZlibOverEveryFrameLengthClass) {
  const wire::CrcTable &t = wire::sharedCrcTable();
  // "12345678" is the two-word counterpart of the check string.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(wire::frameCrc(t, digits, 8), zlibCrc(digits, 8));

  // Lengths from one word to the largest frame, including sizes around
  // table-index boundaries, each with random content.
  const std::size_t lengths[] = {4, 8, 12, 16, 60, 64, 124, 128, 252, 256, 1020, 1024, 4096, 65532, 65536};
  // Each length gets its own seed, so the buffers are unrelated to each other yet the same in each
  // run.
  uint32_t seed = 1;
  for (std::size_t n : lengths) {
    const Bytes b = randomBytes(n, seed++);
    EXPECT_EQ(wire::frameCrc(t, b.data(), n), zlibCrc(b.data(), n)) << "n=" << n;
    // A frame followed by its little-endian CRC leaves the residue.
    Bytes framed = b;
    // Resizing comes before putU32 because it makes room for the trailer and may move the data.
    // The last round makes 65540 bytes, above the largest length accepted in LengthRule, and crcOk
    // must still pass.
    framed.resize(n + 4);
    wire::putU32(framed.data() + n, zlibCrc(b.data(), n));
    EXPECT_TRUE(wire::crcOk(t, framed.data(), framed.size())) << "n=" << n;
  }
}

// A request of `params` parameter bytes after type and id, finished the way
// the request engine finishes it.
Bytes finishedRequest(std::size_t params, bool withCrc, uint8_t fill = 0x5A) {
  qlsn::RequestFrame f(0x33);
  for (std::size_t i = 0; i < params; ++i) f.u8(static_cast<uint8_t>(fill + i));
  uint8_t *bytes = f.bytes();
  // The id sits at offset 4, right after the type, so the parameters written above start at offset
  // 5.
  bytes[4] = 3;
  // This must follow the last parameter and the id, since the padding depends on the length and
  // the CRC covers the finished bytes.
  const std::size_t total = wire::finishFrame(wire::sharedCrcTable(), bytes, withCrc);
  // The result is copied out because a later frame on this thread may reuse the buffer.
  return Bytes(bytes, bytes + total);
}

TEST(RequestFrame, PaddingAndCrcForEveryLengthClass) {
  for (bool withCrc : {false, true}) {
    // Twelve consecutive sizes meet each padding length from 0 to 3 three times.
    for (std::size_t params = 0; params < 12; ++params) {
      SCOPED_TRACE(::testing::Message() << "params=" << params << " crc=" << withCrc);
      const std::size_t length = 2 + params;                    // L before padding
      // With params=1, length is 3, so 6 bytes need 2 of padding and total is 8 without a CRC.
      // With params=3 the 8 bytes are already whole words; the outer % 4 turns 4 into 0.
      const std::size_t pad = (4 - (length + 3) % 4) % 4;       // 0..3
      const std::size_t total = length + 3 + pad + (withCrc ? 4 : 0);
      const Bytes frame = finishedRequest(params, withCrc);
      ASSERT_EQ(frame.size(), total);
      EXPECT_EQ(frame.size() % 4, 0u);
      EXPECT_EQ(frame[0], 0xB4);
      // The length field leaves out the first three bytes but counts padding and CRC: params=1
      // with a CRC gives 12 bytes and a field of 9.
      EXPECT_EQ(wire::getU16(frame.data() + 1), total - 3);
      EXPECT_EQ(frame[3], 0x33);
      EXPECT_EQ(frame[4], 3);
      for (std::size_t i = 0; i < params; ++i) EXPECT_EQ(frame[5 + i], static_cast<uint8_t>(0x5A + i));
      for (std::size_t i = 0; i < pad; ++i) EXPECT_EQ(frame[3 + length + i], 0) << "pad byte " << i;
      if (withCrc) {
        // The CRC covers everything before it, with the final L in the header.
        EXPECT_EQ(wire::getU32(frame.data() + total - 4), zlibCrc(frame.data(), total - 4));
        EXPECT_TRUE(wire::crcOk(wire::sharedCrcTable(), frame.data(), frame.size()));
      }
    }
  }
}

TEST(RequestFrame, PaddingIsZeroAfterALongerRequestOnTheSameThread) {
  // The request buffer is reused without clearing; padding must still be zero.
  finishedRequest(4000, false, 0xEE);
  // One parameter ends at offset 5, so offsets 6 and 7 are padding. The long request wrote 0xEF
  // and 0xF0 there, which would show through if padding were skipped.
  const Bytes frame = finishedRequest(1, false, 0xEE);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[6], 0);
  EXPECT_EQ(frame[7], 0);
}

TEST(RequestFrame, SecondFrameOnTheSameThreadDoesNotOverwriteTheFirst) {
  qlsn::RequestFrame first(0x01);
  first.u32(0x11111111u);
  qlsn::RequestFrame second(0x02);
  second.u32(0x22222222u);
  EXPECT_EQ(wire::getU32(first.bytes() + 5), 0x11111111u);
  EXPECT_EQ(wire::getU32(second.bytes() + 5), 0x22222222u);
  EXPECT_NE(first.bytes(), second.bytes());
}

TEST(RequestFrame, AppendBeyondTheBufferIsFlagged) {
  qlsn::RequestFrame f(0x33);
  // Type and id already count towards length(), so kMaxLength - 2 more bytes fill the frame
  // exactly. The next byte must set the flag and leave the length as it was.
  Bytes big(qlsn::RequestFrame::kMaxLength - 2, 1);
  f.append(big.data(), big.size());
  EXPECT_FALSE(f.overflow());
  EXPECT_EQ(f.length(), qlsn::RequestFrame::kMaxLength);
  f.u8(0);
  EXPECT_TRUE(f.overflow());
  EXPECT_EQ(f.length(), qlsn::RequestFrame::kMaxLength);
}

TEST(FrameCheck, LengthRule) {
  struct Case {
    std::size_t n;
    bool ok;
  } cases[] = {{0, false}, {3, false}, {4, true}, {6, false}, {8, true}, {10, false}, {12, true}, {65536, true},
               {65538, false}};
  for (const Case &c : cases) EXPECT_EQ(wire::lengthOk(c.n), c.ok) << "n=" << c.n;
}

TEST(FrameCheck, EveryFlippedBitFailsTheCrc) {
  // Seven parameters give 12 bytes without padding, plus 4 of CRC, so the loop flips 128 bits one
  // at a time, those of the CRC itself included.
  const Bytes frame = finishedRequest(7, true);
  const wire::CrcTable &t = wire::sharedCrcTable();
  ASSERT_TRUE(wire::crcOk(t, frame.data(), frame.size()));
  for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
    // A fresh copy each round keeps the damage to a single bit, which a CRC-32 is sure to detect.
    Bytes bad = frame;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(wire::crcOk(t, bad.data(), bad.size())) << "bit " << bit;
  }
}

TEST(StreamNumbering, EveryCodeInBothClasses) {
  using P = wire::StreamPacket;
  struct Row {
    uint8_t type;
    P newClass;
    P oldClass;
  } rows[] = {
      {0x90, P::Start, P::FullFrame},
      {0x91, P::FullFrame, P::PackedFrames},
      {0x92, P::PackedFrames, P::PackedFramesWithCount},
      {0x93, P::PackedFramesWithCount, P::End},
      {0x94, P::SegmentEnd, P::None},
      {0x95, P::EndWithStatus, P::None},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(wire::streamPacket(r.type, true), r.newClass) << std::hex << int(r.type);
    EXPECT_EQ(wire::streamPacket(r.type, false), r.oldClass) << std::hex << int(r.type);
    EXPECT_EQ(wire::streamPacketType(r.newClass, true), r.type);
    // Both 0x94 and 0x95 map to None in the old class, so None cannot be turned back into one
    // code.
    if (r.oldClass != P::None) {
      EXPECT_EQ(wire::streamPacketType(r.oldClass, false), r.type);
    }
  }
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int t = 0; t < 256; ++t) {
    if (t >= 0x90 && t <= 0x95) continue;
    EXPECT_EQ(wire::streamPacket(static_cast<uint8_t>(t), true), P::None) << t;
    EXPECT_EQ(wire::streamPacket(static_cast<uint8_t>(t), false), P::None) << t;
  }
  // A packet kind that has no code in the class asked for gives 0, which lies outside the 0x90 to
  // 0x95 range.
  EXPECT_EQ(wire::streamPacketType(P::SegmentEnd, false), 0);
  EXPECT_EQ(wire::streamPacketType(P::Start, false), 0);
  EXPECT_EQ(wire::streamPacketType(P::End, true), 0);
}

}  // namespace
