// Frame CRC, padding and the received-frame checks, checked against zlib's
// CRC-32 so that a fault in the CRC tables cannot hide behind itself; the
// stream packet numbering and the version order.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "protocol/Crc.h"
#include "protocol/Frame.h"
#include "protocol/PacketTypes.h"

namespace {

namespace protocol = qlsn::protocol;
using Bytes = std::vector<uint8_t>;

uint32_t zlibCrc(const uint8_t *p, std::size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

Bytes randomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(gen());
  return b;
}

TEST(Crc, AgreesWithZlibOverEveryFrameLengthClass) {
  // "12345678" is the two-word counterpart of the standard check string.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(protocol::frameCrc(digits, 8), zlibCrc(digits, 8));
  EXPECT_EQ(protocol::frameCrc(digits, 8), 0x9AE0DAAFu);

  // Lengths from one word to the largest frame, including sizes around
  // table-index and kernel-block boundaries, each with random content. The
  // table method, which stands in when ISA-L is missing, is held to zlib too.
  const std::size_t lengths[] = {4, 8, 12, 16, 36, 60, 64, 124, 128, 252, 256, 1020, 1024, 4096, 65532, 65536};
  uint32_t seed = 1;
  for (std::size_t n : lengths) {
    const Bytes b = randomBytes(n, seed++);
    EXPECT_EQ(protocol::frameCrc(b.data(), n), zlibCrc(b.data(), n)) << "n=" << n;
    EXPECT_EQ(~protocol::crcUpdateWordsPortable(0xFFFFFFFFu, b.data(), n / 4), zlibCrc(b.data(), n)) << "n=" << n;
    // A register carried over a split gives the CRC of the whole.
    const uint32_t half = protocol::crcUpdateWords(0xFFFFFFFFu, b.data(), n / 8);
    EXPECT_EQ(~protocol::crcUpdateWords(half, b.data() + n / 8 * 4, n / 4 - n / 8), zlibCrc(b.data(), n)) << "n=" << n;
    // A frame followed by its little-endian CRC leaves the residue.
    Bytes framed = b;
    framed.resize(n + 4);
    protocol::putU32(framed.data() + n, zlibCrc(b.data(), n));
    EXPECT_TRUE(protocol::crcOk(framed.data(), framed.size())) << "n=" << n;
    EXPECT_EQ(protocol::crcUpdateWords(0xFFFFFFFFu, framed.data(), framed.size() / 4), protocol::kCrcResidue);
  }
}

// A frame of type 0x33 with `params` parameter bytes after the request id,
// finished by the writer.
Bytes finished(std::size_t params, bool withCrc, uint8_t fill = 0x5A) {
  Bytes buffer(protocol::kRequestBufferSize);
  protocol::FrameWriter w(buffer.data(), buffer.size());
  w.begin(protocol::kStartByte, 0x33).u8(3);
  for (std::size_t i = 0; i < params; ++i) w.u8(static_cast<uint8_t>(fill + i));
  const std::size_t total = w.finish(withCrc);
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
}

TEST(FrameWriter, PaddingAndCrcForEveryLengthClass) {
  for (bool withCrc : {false, true}) {
    for (std::size_t params = 0; params < 12; ++params) {
      SCOPED_TRACE(::testing::Message() << "params=" << params << " crc=" << withCrc);
      const std::size_t length = 2 + params;               // L before padding
      const std::size_t pad = (4 - (length + 3) % 4) % 4;  // 0..3
      const std::size_t total = length + 3 + pad + (withCrc ? 4 : 0);
      const Bytes frame = finished(params, withCrc);
      ASSERT_EQ(frame.size(), total);
      EXPECT_EQ(frame.size() % 4, 0u);
      EXPECT_EQ(frame[0], 0xB4);
      EXPECT_EQ(protocol::frameLength(frame.data()), total - 3);
      EXPECT_EQ(frame[3], 0x33);
      EXPECT_EQ(frame[4], 3);
      for (std::size_t i = 0; i < params; ++i) EXPECT_EQ(frame[5 + i], static_cast<uint8_t>(0x5A + i));
      for (std::size_t i = 0; i < pad; ++i) EXPECT_EQ(frame[3 + length + i], 0) << "pad byte " << i;
      if (withCrc) {
        // The CRC covers everything before it, with the final L in the header.
        EXPECT_EQ(protocol::getU32(frame.data() + total - 4), zlibCrc(frame.data(), total - 4));
        EXPECT_TRUE(protocol::crcOk(frame.data(), frame.size()));
      }
    }
  }
}

TEST(FrameWriter, PaddingIsZeroInAReusedBuffer) {
  Bytes buffer(64, 0xEE);
  protocol::FrameWriter w(buffer.data(), buffer.size());
  w.begin(protocol::kStartByte, 0x33).u8(3).u8(9);
  ASSERT_EQ(w.finish(false), 8u);
  EXPECT_EQ(buffer[6], 0);
  EXPECT_EQ(buffer[7], 0);
}

TEST(FrameWriter, FramesThatDoNotFitAreRefused) {
  Bytes buffer(protocol::kRequestBufferSize);
  protocol::FrameWriter w(buffer.data(), buffer.size());
  w.begin(protocol::kStartByte, 0x33);
  const Bytes big(protocol::kRequestBufferSize - 4, 1);  // L = 65533: the whole buffer
  w.bytes(big.data(), big.size());
  EXPECT_FALSE(w.overflow());
  EXPECT_TRUE(w.fits(false));
  // With the CRC the finished L would be 65537.
  EXPECT_FALSE(w.fits(true));
  w.u8(0);
  EXPECT_TRUE(w.overflow());
  EXPECT_EQ(w.length(), protocol::kRequestBufferSize - 3);
  EXPECT_EQ(w.finish(false), 0u);

  // A small buffer refuses what its fill and CRC would not fit into.
  Bytes small(8);
  protocol::FrameWriter s(small.data(), small.size());
  s.begin(protocol::kStartByte, 0x33).u8(1);
  EXPECT_TRUE(s.fits(false));
  EXPECT_FALSE(s.fits(true));
}

TEST(FrameCheck, LengthRule) {
  struct Case {
    std::size_t n;
    bool ok;
  } cases[] = {{0, false}, {3, false}, {4, true}, {6, false}, {8, true}, {10, false}, {12, true}, {65536, true},
               {65538, false}};
  for (const Case &c : cases) EXPECT_EQ(protocol::lengthOk(c.n), c.ok) << "n=" << c.n;
}

TEST(FrameCheck, EveryFlippedBitFailsTheCrc) {
  const Bytes frame = finished(7, true);
  ASSERT_TRUE(protocol::crcOk(frame.data(), frame.size()));
  for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
    Bytes bad = frame;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(protocol::crcOk(bad.data(), bad.size())) << "bit " << bit;
  }
}

TEST(StreamNumbering, EveryCodeInBothClasses) {
  using P = protocol::StreamPacket;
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
    EXPECT_EQ(protocol::streamPacket(r.type, true), r.newClass) << std::hex << int(r.type);
    EXPECT_EQ(protocol::streamPacket(r.type, false), r.oldClass) << std::hex << int(r.type);
    EXPECT_EQ(protocol::streamPacketType(r.newClass, true), r.type);
    if (r.oldClass != P::None) {
      EXPECT_EQ(protocol::streamPacketType(r.oldClass, false), r.type);
    }
  }
  for (int t = 0; t < 256; ++t) {
    if (t >= 0x90 && t <= 0x95) continue;
    EXPECT_EQ(protocol::streamPacket(static_cast<uint8_t>(t), true), P::None) << t;
    EXPECT_EQ(protocol::streamPacket(static_cast<uint8_t>(t), false), P::None) << t;
  }
  EXPECT_EQ(protocol::streamPacketType(P::SegmentEnd, false), 0);
  EXPECT_EQ(protocol::streamPacketType(P::Start, false), 0);
  EXPECT_EQ(protocol::streamPacketType(P::End, true), 0);
}

TEST(StreamNumbering, TheClassOfAVersion) {
  struct Row {
    std::vector<int32_t> version;
    bool newClass;
    int order;  // against 1.2.0.0
  } rows[] = {
      {{}, false, -1},          {{1}, false, -1},         {{1, 2}, false, -1},   {{1, 1, 9, 9}, false, -1},
      {{1, 2, 0, 0}, true, 0},  {{1, 2, 0, 1}, true, 1},  {{1, 3}, true, 1},     {{1, 2, 0, 0, 0}, true, 1},
      {{0, 9, 9, 9}, false, -1}, {{2, 0, 0, 0}, true, 1},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(protocol::usesNewStreamNumbering(r.version), r.newClass) << ::testing::PrintToString(r.version);
    EXPECT_EQ(protocol::compareToNewestVersion(r.version), r.order) << ::testing::PrintToString(r.version);
  }
}

}  // namespace
