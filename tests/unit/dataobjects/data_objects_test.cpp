// Data-object reads and writes through the fake transport: request bytes,
// chunking, the caller's buffer and size, the busy rule, and the transfer end
// on every path once the device has opened the object.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../support_fixtures.h"
#include "protocol/ObjectPackets.h"

namespace qlsn {
namespace {

using fakeio::Bytes;
using fakeio::Frame;
using fakeio::Ms;

// Runs the public read and write calls for named data objects against a scripted connection and
// compares the frames that were sent, the results and the read record kept by the device object. A
// write asks for the chunk limit, sends a start, one or more chunks and an end. A read skips the
// limit and requests chunks between start and end. Tests steer the other side through the scripted
// device's properties and objects, or through a handler that answers chosen frames itself and
// returns false to leave the rest to the scripted device. Handlers and recorded frames stay in
// place until replaced or cleared, so tests with several cases reset them or count from a
// baseline.
constexpr uint32_t kChunkLimitKey = 0x0008FFFFu;

// The bytes run 3, 10, 17 and so on modulo 256, and repeat only after 256 because 7 is odd. A lost
// or swapped 100-byte chunk therefore shows: offset 200 holds 123, not 3. A shorter pattern is a
// prefix of a longer one, so two objects of different size differ only in length.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

std::string objectName(int i) {
  std::string name = "w";
  name += std::to_string(i);
  return name;
}

// Takes the data length of each chunk from the 16-bit field at offset 6, in the order the frames
// were sent. Padding at the end of a frame is not counted.
std::vector<std::size_t> chunkSizes(const std::vector<Frame> &frames) {
  std::vector<std::size_t> sizes;
  for (const Frame &f : frames) sizes.push_back(f.u16(6));
  return sizes;
}

class DataObjectsTest : public testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    connect();
  }

  // In the sequences below, 0x01 gets the chunk limit, 0x30 starts a transfer, 0x32 requests a
  // chunk, 0x33 writes one and 0x31 ends the transfer.
  std::vector<uint8_t> types() const {
    std::vector<uint8_t> t;
    for (const Frame &f : conn->sentFrames()) t.push_back(f.type());
    return t;
  }

  // Whether a read still counts as running: a new transfer is refused as
  // busy then, before its name is looked at (a null name sends nothing).
  bool busy() {
    uint64_t size = 0;
    return QL_SN_ReadDataObject(handle, nullptr, nullptr, &size) == QL_SN_ERROR_BUSY;
  }

  // Opens the device again, with CRC mode agreed in the handshake or not.
  void reopen(bool crc) {
    TearDown();
    connect(Timeouts{}, crc ? "enable-crc-check" : nullptr);
    ASSERT_EQ(conn->crcMode(), crc);
  }

  // Answers the nth (1-based) request of `type` with `packet(frame)`; every
  // other frame goes to the scripted device.
  void answerNth(uint8_t type, int nth, std::function<fakeio::Packet(const Frame &)> packet) {
    // The handler captures by value, so the counter sits behind a shared pointer: copies of the
    // handler then count together. It is atomic because requests may come from more than one
    // thread.
    auto seen = std::make_shared<std::atomic<int>>(0);
    conn->setHandler([=](fakeio::Connection &c, const Frame &f) {
      // The type is compared first, so other frames do not advance the count. With nth = 2 the
      // first match counts to 1 and passes through, the second is answered here, and the third
      // counts to 3 and passes through again.
      if (f.type() != type || ++*seen != nth) return false;
      c.reply(packet(f));
      return true;
    });
  }
};

TEST_F(DataObjectsTest, WriteCutsTheDataAtTheDeviceChunkLimit) {
  conn->device().putI32(kChunkLimitKey, 100);
  const Bytes data = pattern(250);
  ASSERT_EQ(QL_SN_WriteDataObject(handle, "cal/table", data.data(), data.size()), 0u);

  // One write asks for the limit once, not once per chunk.
  EXPECT_EQ(conn->count(0x01, kChunkLimitKey), 1u);
  const Frame start = *conn->lastFrameOfType(protocol::kTransferStart);
  // Direction 2 marks a write and 1 a read. A write announces its full size in the start and
  // leaves the field at offset 6 zero, while a read does the reverse: 4096 there and size 0.
  EXPECT_EQ(start.transferDirection(), 2u);
  EXPECT_EQ(start.u16(6), 0u);
  EXPECT_EQ(start.transferSize(), 250u);
  EXPECT_EQ(start.objectName(), "cal/table");

  const std::vector<Frame> chunks = conn->framesOfType(protocol::kWriteChunk);
  EXPECT_EQ(chunkSizes(chunks), (std::vector<std::size_t>{100, 100, 50}));
  // The handle is taken from the end frame and then compared with every chunk, which proves that
  // chunks and end name the same object without fixing the number the device hands out.
  const uint8_t objectHandle = conn->lastFrameOfType(protocol::kTransferEnd)->objectHandle();
  EXPECT_NE(objectHandle, 0u);
  // Joining the pieces in send order shows that no byte is lost, repeated or moved at the 100 and
  // 200 boundaries.
  Bytes sent;
  for (const Frame &f : chunks) {
    EXPECT_EQ(f.objectHandle(), objectHandle);
    const Bytes piece = f.chunk();
    sent.insert(sent.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(sent, data);
  // Get limit, start, three chunks, end, in that order.
  EXPECT_EQ(types(), (std::vector<uint8_t>{0x01, 0x30, 0x33, 0x33, 0x33, 0x31}));
  EXPECT_EQ(conn->device().object("cal/table"), data);
}

TEST_F(DataObjectsTest, EmptyWriteSendsOneEmptyChunk) {
  // Null data is accepted here because the size is 0. The same null pointer with size 8 is refused
  // as an invalid value in the test of bad names.
  ASSERT_EQ(QL_SN_WriteDataObject(handle, "empty", nullptr, 0), 0u);
  EXPECT_EQ(types(), (std::vector<uint8_t>{0x01, 0x30, 0x33, 0x31}));
  const Frame chunk = *conn->lastFrameOfType(protocol::kWriteChunk);
  EXPECT_EQ(chunk.u16(6), 0u);
  EXPECT_EQ(chunk.length(), 5u);  // L = 5, already a whole number of words
  EXPECT_EQ(conn->device().object("empty"), Bytes{});
}

TEST_F(DataObjectsTest, NamesUpTo63CharactersAreSentWithTwoZeroBytes) {
  const std::string name63(63, 'n');
  ASSERT_EQ(QL_SN_WriteDataObject(handle, name63.c_str(), "x", 1), 0u);
  Frame start = *conn->lastFrameOfType(protocol::kTransferStart);
  // L = 63 + 16 = 79 before padding; the 82 bytes are padded to 84.
  EXPECT_EQ(start.size(), 84u);
  // The count at offset 16 includes one terminator: 63 + 1 = 64. The name fills offsets 17 to 79,
  // and offsets 80 and 81 hold the two zero bytes, which makes 82 bytes.
  EXPECT_EQ(start.u8(16), 64u);
  EXPECT_EQ(start.objectName(), name63);
  EXPECT_EQ(start.u8(17 + 63), 0u);
  EXPECT_EQ(start.u8(18 + 63), 0u);

  conn->clearSent();
  conn->device().putObject("", Bytes{1, 2});
  uint8_t buffer[4] = {};
  uint64_t size = sizeof buffer;
  ASSERT_EQ(QL_SN_ReadDataObject(handle, "", buffer, &size), 0u);
  start = *conn->lastFrameOfType(protocol::kTransferStart);
  // The whole frame is spelled out, with only the request id copied from the frame itself. The
  // length 0x0011 = 17 leaves out the first three of the 20 bytes, and 0x00, 0x10 is 4096 in
  // little-endian order.
  EXPECT_EQ(start.bytes(), (Bytes{0xB4, 0x11, 0x00, 0x30, start.requestId(), 1, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0,
                                  1, 0, 0, 0}));
}

TEST_F(DataObjectsTest, BadNamesAndMissingPointersAreRefusedBeforeAnyRequest) {
  // Exactly 64 bytes without a NUL: only those 64 may be examined.
  std::vector<char> unterminated(64, 'x');
  const Bytes data = pattern(8);
  uint8_t buffer[8];
  uint64_t size = sizeof buffer;
  EXPECT_EQ(QL_SN_ReadDataObject(handle, unterminated.data(), buffer, &size), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_WriteDataObject(handle, unterminated.data(), data.data(), 8), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_ReadDataObject(handle, nullptr, buffer, &size), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_WriteDataObject(handle, nullptr, data.data(), 8), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", nullptr, &size), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_WriteDataObject(handle, "obj", nullptr, 8), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_ReadDataObject(0xFFFFFFFFu, "obj", buffer, &size), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(size, sizeof buffer);
  EXPECT_EQ(conn->frameCount(), 0u);
  EXPECT_FALSE(busy());
  loseLink();
  const std::size_t sent = conn->frameCount();
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer, &size), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_WriteDataObject(handle, "obj", data.data(), 8), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(conn->frameCount(), sent);
}

// One read: the object, the device's chunk size, the caller's capacity (and
// whether a buffer is given at all), and what must come back.
struct ReadCase {
  const char *what;
  std::size_t objectSize;
  std::size_t chunkSize;
  // Passed in through the size argument, which returns the full object size after the read.
  std::size_t capacity;
  // False passes a null pointer. The cases pair it with capacity 0, which makes the call a length
  // query that still runs the whole transfer.
  bool withBuffer;
  uint32_t result;
  // Which object bytes end up at the start of the buffer, in order.
  std::vector<std::pair<std::size_t, std::size_t>> stored;  // (offset, length)
};

// In the overflow case the first 100 bytes are stored, the next 100 would reach 200 and exceed
// 150, and the last 50 land at offset 100 and fill the buffer exactly. The result then says the
// buffer is too small, although the buffer holds data with a gap in it.
TEST_F(DataObjectsTest, ReadCollectsChunksInTheCallersBuffer) {
  const std::vector<ReadCase> cases = {
      {"roomy buffer", 250, 100, 1000, true, 0, {{0, 250}}},
      {"exact fit", 250, 100, 250, true, 0, {{0, 250}}},
      {"empty object", 0, 100, 16, true, 0, {}},
      {"length query on a non-empty object", 250, 100, 0, false, QL_SN_ERROR_BUFFER_TOO_SMALL, {}},
      {"length query on an empty object", 0, 100, 0, false, 0, {}},
      {"capacity 0 with a buffer", 10, 100, 0, true, QL_SN_ERROR_BUFFER_TOO_SMALL, {}},
      // The second chunk does not fit and is dropped; the third still does.
      {"overflow keeps later chunks that fit", 250, 100, 150, true, QL_SN_ERROR_BUFFER_TOO_SMALL,
       {{0, 100}, {200, 50}}},
      {"one chunk too many", 101, 100, 100, true, QL_SN_ERROR_BUFFER_TOO_SMALL, {{0, 100}}},
  };
  for (const ReadCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    conn->clearSent();
    const Bytes object = pattern(tc.objectSize);
    conn->device().putObject("obj", object);
    conn->device().setChunkSize(tc.chunkSize);
    // A guard byte behind the capacity shows any write past it.
    Bytes buffer(tc.capacity + 1, 0xEE);
    // Set afresh for each case, since the previous read replaced it with the object size.
    uint64_t size = tc.capacity;
    EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", tc.withBuffer ? buffer.data() : nullptr, &size), tc.result);
    // The full size is reported even when the result is a too small buffer, so a caller can
    // allocate and read again.
    EXPECT_EQ(size, tc.objectSize);
    Bytes expected;
    for (auto [offset, length] : tc.stored)
      expected.insert(expected.end(), object.begin() + offset, object.begin() + offset + length);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    // The buffer is one byte longer than the capacity, so this index is valid even for capacity 0.
    EXPECT_EQ(buffer[tc.capacity], 0xEE);
    // Data chunks are rounded up, and one more request fetches the empty chunk that ends the
    // object. For 250 bytes in chunks of 100 that is 3 + 1 = 4 requests, and for an empty object 0
    // + 1 = 1. Dropped chunks are still requested.
    const std::size_t chunks = (tc.objectSize + tc.chunkSize - 1) / tc.chunkSize + 1;
    EXPECT_EQ(conn->count(protocol::kReadChunk), chunks);
    const Frame start = *conn->lastFrameOfType(protocol::kTransferStart);
    EXPECT_EQ(start.transferDirection(), 1u);
    EXPECT_EQ(start.u16(6), 4096u);
    EXPECT_EQ(start.transferSize(), 0u);
    ASSERT_EQ(conn->count(protocol::kTransferEnd), 1u);
    EXPECT_EQ(conn->lastFrame()->type(), protocol::kTransferEnd);
    EXPECT_FALSE(busy());
  }
}

TEST_F(DataObjectsTest, ChunkRequestsAndEndCarryTheObjectHandle) {
  conn->device().putObject("obj", pattern(10));
  // Only the start is answered here, with a handle chosen by the test. All later frames reach the
  // scripted device, so the handle in them can only come from this reply.
  conn->setHandler([](fakeio::Connection &c, const Frame &f) {
    if (f.type() != protocol::kTransferStart) return false;
    c.reply(fakeio::transferReply(f.requestId(), 0xC7, 10));
    return true;
  });
  uint8_t buffer[16];
  uint64_t size = sizeof buffer;
  // The scripted device knows no object 0xC7 and refuses the chunk request.
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer, &size), 0x12u);
  EXPECT_EQ(conn->lastFrameOfType(protocol::kReadChunk)->objectHandle(), 0xC7u);
  EXPECT_EQ(conn->lastFrameOfType(protocol::kTransferEnd)->objectHandle(), 0xC7u);
  EXPECT_EQ(conn->lastFrameOfType(protocol::kReadChunk)->length(), 5u);  // L = 3, padded
  // The failed read leaves the size at 16, although the start was answered.
  EXPECT_EQ(size, sizeof buffer);
}

TEST_F(DataObjectsTest, StatusToTheSecondChunkEndsTheReadAfterATransferEnd) {
  conn->device().putObject("obj", pattern(250));
  conn->device().setChunkSize(100);
  // The status 5 replaces only the second chunk, and the call hands the device's number back as
  // its own result.
  answerNth(protocol::kReadChunk, 2, [](const Frame &f) { return fakeio::statusReply(f.requestId(), 5); });
  Bytes buffer(300, 0);
  uint64_t size = buffer.size();
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size), 5u);
  // The first 100 bytes had already arrived, yet the size is not updated for a read that fails
  // halfway.
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(types(), (std::vector<uint8_t>{0x30, 0x32, 0x32, 0x31}));
  EXPECT_FALSE(busy());
  // The device still answers the next read in full.
  conn->setHandler(nullptr);
  conn->device().putObject("obj", pattern(250));
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size), 0u);
  EXPECT_EQ(size, 250u);
}

// After the transfer start was answered, every failure still closes the
// object on the device; before it, nothing is closed.
TEST_F(DataObjectsTest, EveryFailureAfterTheStartSendsTheTransferEnd) {
  struct Case {
    const char *what;
    bool write;
    uint8_t failingType;
    std::function<fakeio::Packet(const Frame &)> reply;  // null: the send fails
    uint32_t result;
    bool endSent;
  };
  auto status = [](uint16_t s) { return [s](const Frame &f) { return fakeio::statusReply(f.requestId(), s); }; };
  auto wrongType = [](const Frame &f) { return fakeio::propertyReplyI32(f.requestId(), 0x0008FFFFu, 1); };
  const std::vector<Case> cases = {
      {"read: start refused", false, protocol::kTransferStart, status(0x22), 0x22, false},
      {"read: start answered 0", false, protocol::kTransferStart, status(0), 0, false},
      {"read: start answered oddly", false, protocol::kTransferStart, wrongType, QL_SN_ERROR_UNEXPECTED_REPLY, false},
      {"read: chunk answered oddly", false, protocol::kReadChunk, wrongType, QL_SN_ERROR_UNEXPECTED_REPLY, true},
      {"read: chunk answered 0", false, protocol::kReadChunk, status(0), 0, true},
      {"read: chunk send fails", false, protocol::kReadChunk, nullptr, QL_SN_ERROR_COMMUNICATION, true},
      {"read: end refused", false, protocol::kTransferEnd, status(9), 9, true},
      {"read: end answered oddly", false, protocol::kTransferEnd, wrongType, QL_SN_ERROR_UNEXPECTED_REPLY, true},
      {"write: start refused", true, protocol::kTransferStart, status(0x22), 0x22, false},
      {"write: start answered 0", true, protocol::kTransferStart, status(0), 0, false},
      {"write: chunk refused", true, protocol::kWriteChunk, status(7), 7, true},
      {"write: chunk answered oddly", true, protocol::kWriteChunk, wrongType, QL_SN_ERROR_UNEXPECTED_REPLY, true},
      {"write: chunk send fails", true, protocol::kWriteChunk, nullptr, QL_SN_ERROR_COMMUNICATION, true},
      {"write: end refused", true, protocol::kTransferEnd, status(9), 9, true},
  };
  const Bytes data = pattern(40);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    conn->clearSent();
    conn->device().putObject("obj", data);
    if (tc.reply) {
      answerNth(tc.failingType, 1, tc.reply);
    } else {
      conn->setHandler(nullptr);
      // Fail the send of the first request of that type from now on.
      const std::size_t before = conn->sendCalls();
      const std::size_t offset = tc.write ? 3 : 2;  // (limit,) start, chunk
      conn->failSend(before + offset);
    }
    Bytes buffer(64, 0);
    uint64_t size = buffer.size();
    const uint32_t rc = tc.write ? QL_SN_WriteDataObject(handle, "obj", data.data(), data.size())
                                 : QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size);
    EXPECT_EQ(rc, tc.result);
    EXPECT_EQ(conn->count(protocol::kTransferEnd), tc.endSent ? 1u : 0u);
    if (tc.endSent) {
      EXPECT_EQ(conn->lastFrame()->type(), protocol::kTransferEnd);
    }
    // A read that ends with 0 reports what it read (nothing, here); the size
    // is never written otherwise.
    EXPECT_EQ(size, !tc.write && tc.result == 0 ? 0u : buffer.size());
    EXPECT_FALSE(busy());
  }
}

// A read that ends with 0 because the device answered a request with status
// 0 reports the length it read: nothing after the start, the chunks that
// came before a chunk request answered so (0xF006 when they did not fit).
TEST_F(DataObjectsTest, AReadEndedByStatusZeroReportsTheLengthItRead) {
  struct Case {
    const char *what;
    uint8_t type;
    int nth;
    std::size_t capacity;
    uint32_t result;
    uint64_t size;
  };
  const Case cases[] = {
      {"start", protocol::kTransferStart, 1, 300, 0, 0},
      {"first chunk", protocol::kReadChunk, 1, 300, 0, 0},
      {"second chunk", protocol::kReadChunk, 2, 300, 0, 100},
      {"second chunk, the first did not fit", protocol::kReadChunk, 2, 50, QL_SN_ERROR_BUFFER_TOO_SMALL, 100},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    conn->device().putObject("obj", pattern(250));
    conn->device().setChunkSize(100);
    answerNth(tc.type, tc.nth, [](const Frame &f) { return fakeio::statusReply(f.requestId(), 0); });
    Bytes buffer(tc.capacity + 1, 0xEE);
    uint64_t size = tc.capacity;
    EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size), tc.result);
    EXPECT_EQ(size, tc.size);
    const std::size_t stored = tc.capacity < 100 ? 0 : tc.size;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(stored)), pattern(stored));
    EXPECT_EQ(buffer[stored], 0xEE);
    EXPECT_FALSE(busy());
  }
}

// Only the chunk request in flight takes a chunk. A device that sends every
// chunk twice, chunks under ids that no chunk request has, or a chunk under
// the id of the transfer end, gets none of them stored: the read returns
// the object once, and the transfer end its own answer.
TEST_F(DataObjectsTest, OnlyTheChunkRequestInFlightTakesAChunk) {
  struct Case {
    const char *what;
    bool twice;       // every chunk, the empty last one included, goes out twice
    bool strayFirst;  // a chunk of other bytes under a free id comes first
    bool atEnd;       // the transfer end is first answered with a chunk
  };
  const Case cases[] = {
      {"every chunk twice", true, false, false},
      {"a stray chunk before every chunk", false, true, false},
      {"a chunk answering the transfer end", false, false, true},
  };
  const Bytes object = pattern(100);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    conn->device().putObject("obj", object);
    auto position = std::make_shared<std::size_t>(0);
    conn->setHandler([=](fakeio::Connection &c, const Frame &f) {
      if (f.type() == protocol::kTransferEnd) {
        if (tc.atEnd) c.reply(fakeio::chunkReply(f.requestId(), Bytes(40, 0xBD)));
        *position = 0;
        return false;  // the scripted device answers it
      }
      if (f.type() != protocol::kReadChunk) return false;
      const std::size_t at = *position;
      const std::size_t n = std::min<std::size_t>(40, object.size() - at);
      *position += n;
      const fakeio::Packet chunk =
          fakeio::chunkReply(f.requestId(), Bytes(object.begin() + static_cast<std::ptrdiff_t>(at),
                                                  object.begin() + static_cast<std::ptrdiff_t>(at + n)));
      if (tc.strayFirst) c.reply(fakeio::chunkReply(static_cast<uint8_t>((f.requestId() + 7) % 32), Bytes(40, 0xBD)));
      c.reply(chunk);
      if (tc.twice) c.reply(chunk);
      return true;
    });
    Bytes buffer(300, 0xEE);
    uint64_t size = buffer.size();
    EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size), 0u);
    EXPECT_EQ(size, object.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), object);
    EXPECT_EQ(Bytes(buffer.begin() + 100, buffer.end()), Bytes(200, 0xEE));
    EXPECT_EQ(conn->count(protocol::kReadChunk), 4u);
    ASSERT_TRUE(conn->waitIdle());
    EXPECT_FALSE(busy());
    EXPECT_EQ(testing::requestsInFlight(handle), 0u);
    conn->clearSent();
  }
}

// A chunk reply announcing more bytes than its frame holds after byte 8 is
// refused with 0x10 and stores nothing, also when the excess would only
// reach into the frame's padding or its CRC (1 to 4 bytes) rather than past
// its end; the chunk request then takes the device's next answer.
TEST_F(DataObjectsTest, AChunkRunningPastItsFrameIsRefused) {
  for (const bool crc : {false, true}) {
    reopen(crc);
    for (uint16_t excess = 1; excess <= 5; ++excess) {
      SCOPED_TRACE(::testing::Message() << excess << " bytes past the frame" << (crc ? ", with CRC" : ""));
      conn->device().putObject("obj", {});
      // The first chunk request gets the malformed chunk and then the end;
      // any later one the end alone.
      auto first = std::make_shared<std::atomic<bool>>(true);
      conn->setHandler([excess, first](fakeio::Connection &c, const Frame &f) {
        if (f.type() != protocol::kReadChunk) return false;
        if (first->exchange(false)) {
          // Bytes 8..11 hold the chunk: the frame of 12 bytes needs no padding.
          const uint16_t announced = static_cast<uint16_t>(4 + excess);
          c.reply(fakeio::rawPacket(protocol::kChunkReply,
                                    {f.requestId(), 0, static_cast<uint8_t>(announced), 0, 0xBD, 0xBD, 0xBD, 0xBD}));
        }
        c.reply(fakeio::chunkReply(f.requestId(), {}));
        return true;
      });
      Bytes buffer(16, 0xEE);
      uint64_t size = buffer.size();
      EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size), 0u);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(buffer, Bytes(16, 0xEE));
      QL_SN_Event event{};
      EXPECT_EQ(QL_SN_WaitForEvent(handle, &event, 2000), QL_SN_ERROR_PROTOCOL);
      EXPECT_EQ(QL_SN_WaitForEvent(handle, &event, 0), QL_SN_ERROR_TIMEOUT);
    }
  }
}

TEST_F(DataObjectsTest, ASecondTransferWhileAReadWaitsIsBusy) {
  conn->device().putObject("obj", pattern(30));
  // Hold the first chunk reply back until the test has tried its second read.
  std::promise<void> release;
  // The handler must be copyable, which a plain future is not, so it captures a shared one.
  std::shared_future<void> released = release.get_future().share();
  conn->setHandler([released](fakeio::Connection &, const Frame &f) {
    // The wait is limited to a second so that a failing test cannot block the connection for good.
    // Afterwards the frame still goes to the scripted device, which sends the real chunk.
    if (f.type() == protocol::kReadChunk && f.index() == 1) released.wait_for(std::chrono::seconds(1));
    return false;
  });
  Bytes first(64, 0);
  uint64_t firstSize = first.size();
  // The explicit policy forces a separate thread. With the default the read could be deferred
  // until get() and would not be running during the second call.
  std::future<uint32_t> running = std::async(std::launch::async, [&] {
    return QL_SN_ReadDataObject(handle, "obj", first.data(), &firstSize);
  });
  // Once the chunk request has been sent, the first read surely holds the busy flag.
  ASSERT_TRUE(conn->waitForCount(protocol::kReadChunk, 1));

  Bytes second(64, 0);
  uint64_t secondSize = second.size();
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", second.data(), &secondSize), QL_SN_ERROR_BUSY);
  // A running read shuts out writes as well, although writes may overlap one another.
  EXPECT_EQ(QL_SN_WriteDataObject(handle, "other", second.data(), 4), QL_SN_ERROR_BUSY);
  EXPECT_EQ(secondSize, second.size());
  release.set_value();

  EXPECT_EQ(running.get(), 0u);
  EXPECT_EQ(firstSize, 30u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 30), pattern(30));
  // The refused attempts left the second size at 64 and the flag is clear again, so the same
  // arguments now succeed.
  EXPECT_EQ(QL_SN_ReadDataObject(handle, "obj", second.data(), &secondSize), 0u);
}

// A device that never ends its object (every read-chunk request gets another
// chunk) or a long write: QL_SN_Cancel and QL_SN_Close end the transfer before
// its next chunk, after sending the transfer end, with 0xF010.
TEST_F(DataObjectsTest, CancelAndCloseEndATransferBetweenChunks) {
  constexpr uint8_t kHandle = 7;
  conn->setHandler([](fakeio::Connection &c, const Frame &f) {
    if (f.type() == protocol::kTransferStart && f.transferDirection() == protocol::kTransferRead) {
      c.reply(fakeio::transferReply(f.requestId(), kHandle));
      return true;
    }
    if (f.type() != protocol::kReadChunk) return false;
    c.reply(fakeio::chunkReply(f.requestId(), pattern(100)));
    return true;
  });
  conn->device().putI32(kChunkLimitKey, 16);
  const Bytes big = pattern(1 << 20);
  struct Case {
    const char *what;
    bool write;
    bool close;
  };
  for (const Case c : {Case{"cancelled read", false, false}, Case{"cancelled write", true, false},
                       Case{"closed read", false, true}}) {
    SCOPED_TRACE(c.what);
    const uint8_t chunkType = c.write ? protocol::kWriteChunk : protocol::kReadChunk;
    const std::size_t before = conn->count(chunkType);
    Bytes buffer(64, 0xEE);
    uint64_t size = buffer.size();
    std::future<uint32_t> running = std::async(std::launch::async, [&] {
      return c.write ? QL_SN_WriteDataObject(handle, "endless", big.data(), big.size())
                     : QL_SN_ReadDataObject(handle, "endless", buffer.data(), &size);
    });
    ASSERT_TRUE(conn->waitForCount(chunkType, before + 50));
    // The device stays while this reference does: its own close sequence
    // (streaming off) comes only after the checks below.
    const std::shared_ptr<qlsn::Device> held = device();
    EXPECT_EQ(c.close ? QL_SN_Close(handle) : QL_SN_Cancel(handle), 0u);
    if (running.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the transfer went on after the cancel";
      conn->setHandler([](fakeio::Connection &cc, const Frame &f) {  // let it end, so the test can
        if (f.type() != protocol::kReadChunk) return false;
        cc.reply(fakeio::chunkReply(f.requestId(), {}));
        return true;
      });
    }
    EXPECT_EQ(running.get(), QL_SN_ERROR_CANCELED);
    ASSERT_TRUE(conn->lastFrame());
    EXPECT_EQ(conn->lastFrame()->type(), protocol::kTransferEnd);
    if (!c.write) {
      EXPECT_EQ(conn->lastFrame()->objectHandle(), kHandle);
      EXPECT_EQ(size, buffer.size());
    }
    // Nothing follows the transfer end.
    const std::size_t sent = conn->frameCount();
    ASSERT_TRUE(conn->waitIdle());
    EXPECT_EQ(conn->frameCount(), sent);
    EXPECT_FALSE(busy());
  }
}

TEST_F(DataObjectsTest, WritesMayOverlap) {
  // Slower replies keep each write open longer, so the four transfers overlap instead of finishing
  // one after another.
  conn->device().setReplyDelay(Ms(1));
  conn->device().putI32(kChunkLimitKey, 16);
  std::vector<std::thread> writers;
  // The threads only count failures here, and the result is checked after all of them have been
  // joined.
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // 100 to 103 bytes need seven chunks of at most 16 each. The different lengths make a mix-up
      // of two objects visible.
      const Bytes data = pattern(100 + w);
      const std::string name = objectName(w);
      if (QL_SN_WriteDataObject(handle, name.c_str(), data.data(), data.size()) != 0) ++failures;
    });
  }
  for (std::thread &t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < 4; ++w) EXPECT_EQ(conn->device().object(objectName(w)), pattern(100 + w));
}

// Zero, negative and multiple values are turned into a protocol error, while a status from the
// device, here 0x33, is passed on as it is. In each case the limit request is the only frame sent.
TEST_F(DataObjectsTest, UnusableChunkLimitsAreRefusedBeforeTheTransferStarts) {
  struct Case {
    const char *what;
    std::function<void(fakeio::ScriptedDevice &)> setLimit;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {"zero", [](fakeio::ScriptedDevice &d) { d.putI32(kChunkLimitKey, 0); }, QL_SN_ERROR_PROTOCOL},
      {"negative", [](fakeio::ScriptedDevice &d) { d.putI32(kChunkLimitKey, -100); }, QL_SN_ERROR_PROTOCOL},
      {"two values", [](fakeio::ScriptedDevice &d) { d.putI32Array(kChunkLimitKey, {100, 200}); },
       QL_SN_ERROR_PROTOCOL},
      {"refused", [](fakeio::ScriptedDevice &d) { d.setGetStatus(kChunkLimitKey, 0x33); }, 0x33},
  };
  const Bytes data = pattern(10);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    conn->clearSent();
    tc.setLimit(conn->device());
    EXPECT_EQ(QL_SN_WriteDataObject(handle, "obj", data.data(), data.size()), tc.result);
    EXPECT_EQ(types(), std::vector<uint8_t>{0x01});
    // Removes a status left by this case, so that it cannot outlast it.
    conn->device().clearKeyStatus(kChunkLimitKey);
  }
}

TEST_F(DataObjectsTest, ChunksAreClampedSoEveryFrameFitsItsLength) {
  struct Case {
    bool crc;
    int32_t limit;
    std::vector<std::size_t> chunks;
  };
  // 65537 bytes of data; with the CRC the frame needs four bytes more.
  const std::vector<Case> cases = {
      {false, 65535, {65527, 10}},
      {true, 65535, {65524, 13}},
      {true, 65526, {65524, 13}},
      {true, 65524, {65524, 13}},
      {true, 65523, {65523, 14}},
  };
  const Bytes data = pattern(65537);
  for (const Case &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.limit) + (tc.crc ? " with CRC" : " without CRC"));
    reopen(tc.crc);
    conn->device().putI32(kChunkLimitKey, tc.limit);
    ASSERT_EQ(QL_SN_WriteDataObject(handle, "big", data.data(), data.size()), 0u);
    const std::vector<Frame> chunks = conn->framesOfType(protocol::kWriteChunk);
    EXPECT_EQ(chunkSizes(chunks), tc.chunks);
    for (const Frame &f : chunks) {
      EXPECT_TRUE(f.lengthOk());
      EXPECT_EQ(f.crcOk(), tc.crc);
    }
    EXPECT_EQ(conn->device().object("big"), data);
  }
}

#if defined(__SANITIZE_THREAD__)
#define QLSN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QLSN_UNDER_TSAN 1
#endif
#endif

// A write of 2^31 bytes and more: the remaining bytes are counted in 64 bits,
// so the whole object goes out in full-size chunks and the size field holds
// the 64-bit size. The data is a read-only mapping of zero pages, and the
// frames are answered and forgotten as they come so memory stays small.
TEST_F(DataObjectsTest, WritesOfTwoGibibytesAndMoreGoOutWhole) {
#ifdef QLSN_UNDER_TSAN
  GTEST_SKIP() << "shadowing gigabytes of reads is too slow under the thread sanitizer";
#endif
  // 2147483748 bytes, just beyond what a signed 32-bit count can hold.
  const uint64_t size = (uint64_t{1} << 31) + 100;
  void *mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);

  // The counters replace the recorded frames, which are cleared as they come. They are atomic
  // because the handler may run on another thread, and shared because the connection keeps the
  // handler after the test body ends.
  struct Tally {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> chunks{0};
    std::atomic<uint64_t> announced{0};
    std::atomic<uint64_t> oddChunks{0};
    std::atomic<uint64_t> lastChunk{0};
  };
  auto tally = std::make_shared<Tally>();
  conn->device().putI32(kChunkLimitKey, 65535);
  conn->setHandler([tally](fakeio::Connection &c, const Frame &f) {
    if (f.type() == protocol::kTransferStart) {
      tally->announced = f.transferSize();
      c.reply(fakeio::transferReply(f.requestId(), 1));
    } else if (f.type() == protocol::kWriteChunk) {
      const uint64_t n = f.u16(6);
      if (n != 65527) ++tally->oddChunks;
      tally->lastChunk = n;
      tally->bytes += n;
      ++tally->chunks;
      c.reply(fakeio::statusReply(f.requestId(), 0));
    } else if (f.type() == protocol::kTransferEnd) {
      c.reply(fakeio::statusReply(f.requestId(), 0));
    } else {
      // The request for the chunk limit ends up here and is answered by the scripted device.
      return false;
    }
    c.clearSent();
    return true;
  });
  EXPECT_EQ(QL_SN_WriteDataObject(handle, "huge", mapping, size), 0u);
  // The write reads from the mapping until it returns, so it can be released only now.
  munmap(mapping, size);

  EXPECT_EQ(tally->announced.load(), size);
  EXPECT_EQ(tally->bytes.load(), size);
  // Adding 65526 rounds the division up: 32772 full chunks cover 2147450844 bytes, and a 32773rd
  // carries the remaining 32904.
  EXPECT_EQ(tally->chunks.load(), (size + 65526) / 65527);
  EXPECT_EQ(tally->oddChunks.load(), 1u);  // only the last one is short
  EXPECT_EQ(tally->lastChunk.load(), size % 65527);
}

TEST_F(DataObjectsTest, MalformedObjectRepliesBecomeErrorEvents) {
  // Too short a transfer reply, request ids outside the slots, and a chunk
  // announcing more bytes than its frame holds.
  conn->injectFrame(fakeio::rawPacket(protocol::kTransferReply, {0, 1, 0, 0, 0}));
  conn->injectFrame(fakeio::transferReply(32, 1));
  conn->injectFrame(fakeio::chunkReply(200, {1, 2, 3}));
  // The size field says 9, but only four data bytes follow.
  conn->injectFrame(fakeio::rawPacket(protocol::kChunkReply, {0, 0, 9, 0, 1, 2, 3, 4}));
  conn->injectFrame(fakeio::rawPacket(protocol::kChunkReply, {}));
  QL_SN_Event event{};
  // Each of the five bad frames yields one protocol error, and the short wait after the loop shows
  // that there is no sixth event.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(QL_SN_WaitForEvent(handle, &event, 2000), QL_SN_ERROR_PROTOCOL) << i;
  EXPECT_EQ(QL_SN_WaitForEvent(handle, &event, 50), QL_SN_ERROR_TIMEOUT);
}

TEST_F(DataObjectsTest, ALateChunkNeverReachesAFinishedReadsBuffer) {
  conn->device().putObject("obj", pattern(20));
  {
    Bytes buffer(32, 0);
    uint64_t size = buffer.size();
    ASSERT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size), 0u);
    // The read is over: a late chunk leaves the buffer as the read left it
    // (and, once the buffer is gone, touches no memory: the sanitizer
    // builds check that below).
    const Bytes read = buffer;
    conn->injectFrame(fakeio::chunkReply(0, Bytes(8, 0xEE)));
    ASSERT_TRUE(conn->waitIdle());
    EXPECT_EQ(buffer, read);
  }  // the caller's buffer is gone
  conn->injectFrame(fakeio::chunkReply(0, pattern(8)));
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_FALSE(busy());
  // The next read starts from a clean record.
  Bytes buffer(32, 0);
  uint64_t size = buffer.size();
  ASSERT_EQ(QL_SN_ReadDataObject(handle, "obj", buffer.data(), &size), 0u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), pattern(20));
}

}  // namespace
}  // namespace qlsn
