// The request buffer: one per thread, reused without clearing, and never
// shared by two frames that are both still unsent.
#include <gtest/gtest.h>

#include <vector>

#include "link/RequestFrame.h"
#include "protocol/ByteOrder.h"

namespace {

namespace protocol = qlsn::protocol;
using qlsn::RequestFrame;

TEST(RequestFrame, SecondFrameOnTheSameThreadDoesNotOverwriteTheFirst) {
  RequestFrame first;
  first.writer().begin(protocol::kStartByte, 0x01).u8(0).u32(0x11111111u);
  RequestFrame second;
  second.writer().begin(protocol::kStartByte, 0x02).u8(0).u32(0x22222222u);
  EXPECT_NE(first.writer().data(), second.writer().data());
  EXPECT_EQ(protocol::getU32(first.writer().data() + 5), 0x11111111u);
  EXPECT_EQ(protocol::getU32(second.writer().data() + 5), 0x22222222u);
}

TEST(RequestFrame, ASentFrameFreesTheThreadBufferAndItsPaddingIsZeroWhenReused) {
  const uint8_t *shared = nullptr;
  {
    RequestFrame longer;
    shared = longer.writer().data();
    longer.writer().begin(protocol::kStartByte, 0x33).u8(3);
    const std::vector<uint8_t> fill(4000, 0xEE);
    longer.writer().bytes(fill.data(), fill.size());
    ASSERT_GT(longer.writer().finish(false), 4000u);
    longer.markSent();
    // Sent, but still in scope: the next frame gets the thread's buffer.
    RequestFrame next;
    EXPECT_EQ(next.writer().data(), shared);
  }
  RequestFrame shorter;
  ASSERT_EQ(shorter.writer().data(), shared);
  shorter.writer().begin(protocol::kStartByte, 0x33).u8(3).u8(0xEE);
  ASSERT_EQ(shorter.writer().finish(false), 8u);
  EXPECT_EQ(shared[6], 0);
  EXPECT_EQ(shared[7], 0);
}

}  // namespace
