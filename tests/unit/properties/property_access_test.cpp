// Property gets and sets through the exports, against the scripted device of
// the fake transport: request payloads, reply evaluation, the copy-out rules
// of ioArraySize, strings, and the side effects of 32-bit integer writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuelvorSN.h"
#include "../support_fixtures.h"

namespace qlsn {
namespace {

using fakeio::Bytes;
using fakeio::Connection;
using fakeio::Frame;
using fakeio::StoredProperty;

constexpr uint32_t kKey = fakeio::key(0x0042);       // a device property without channel
constexpr uint32_t kOtherKey = fakeio::key(0x0043);  // answered instead of kKey by a confused device

// The header's L of a request whose payload (packet type onward) has `n`
// bytes: the frame is zero-filled to a multiple of 4 (CRC mode is off here).
constexpr std::size_t paddedLength(std::size_t n) { return (n + 3 + 3) / 4 * 4 - 3; }

// ---- the four numeric value types, as a typed suite -------------------------

template <typename T>
struct Numeric;

// Ties one value type to its two exports, its type code, and a code of equal size for the mismatch
// tests. The typed suite reaches the library through these members alone, so a further type needs
// a specialization with the same five names.
template <>
struct Numeric<int32_t> {
  static constexpr uint8_t type = QL_SN_DTYPE_INT32;
  static constexpr uint8_t otherType = QL_SN_DTYPE_FLOAT32;  // same size, wrong type
  static uint32_t get(uint32_t h, uint32_t k, int32_t *v, uint32_t *n) { return QL_SN_GetProperty_i32(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, int32_t v) { return QL_SN_SetProperty_i32(h, k, v); }
  // The tests index samples 0 to 2, and the room table of the array test counts on exactly three.
  // 0x12345678 has four different bytes, so a swapped byte order shows.
  static std::vector<int32_t> samples() { return {-7, 0x12345678, std::numeric_limits<int32_t>::min()}; }
};
template <>
struct Numeric<int64_t> {
  static constexpr uint8_t type = QL_SN_DTYPE_INT64;
  static constexpr uint8_t otherType = QL_SN_DTYPE_FLOAT64;
  static uint32_t get(uint32_t h, uint32_t k, int64_t *v, uint32_t *n) { return QL_SN_GetProperty_i64(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, int64_t v) { return QL_SN_SetProperty_i64(h, k, v); }
  // The middle value does not fit in 32 bits, so a truncated copy shows; -1 alone would survive
  // truncation and sign extension.
  static std::vector<int64_t> samples() { return {-1, 0x123456789ABCDEF0, std::numeric_limits<int64_t>::min()}; }
};
template <>
struct Numeric<float> {
  static constexpr uint8_t type = QL_SN_DTYPE_FLOAT32;
  static constexpr uint8_t otherType = QL_SN_DTYPE_INT32;
  static uint32_t get(uint32_t h, uint32_t k, float *v, uint32_t *n) { return QL_SN_GetProperty_f32(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, float v) { return QL_SN_SetProperty_f32(h, k, v); }
  // -0.1f has no exact binary form, yet the tests compare with plain equality: the bits should
  // travel unchanged, with no conversion on the way.
  static std::vector<float> samples() { return {1.5f, -0.1f, 3.0e38f}; }
};
template <>
struct Numeric<double> {
  static constexpr uint8_t type = QL_SN_DTYPE_FLOAT64;
  static constexpr uint8_t otherType = QL_SN_DTYPE_INT64;
  static uint32_t get(uint32_t h, uint32_t k, double *v, uint32_t *n) { return QL_SN_GetProperty_f64(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, double v) { return QL_SN_SetProperty_f64(h, k, v); }
  // 0.1 and 1.0 / 3.0 would lose digits on a detour through float, and -2.5e300 lies outside the
  // range of float.
  static std::vector<double> samples() { return {0.1, -2.5e300, 1.0 / 3.0}; }
};

// Runs each test once per value type against a connected device. Test bodies must write this-> for
// inherited members, because the base class depends on the template parameter.
template <typename T>
class NumericPropertyTest : public testing::ConnectedDeviceTest {
 protected:
  using Api = Numeric<T>;
  // The base SetUp has to run before connect(). After connect() with its defaults the device
  // counts as open: the set tests write at once and would otherwise get QL_SN_ERROR_NOT_OPEN.
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    connect();
  }
  // Stores a value with count 1 and the last flag false, so the device answers with a plain value
  // rather than an array.
  void putSingle(uint32_t key, T value) {
    conn->device().put(key, StoredProperty{Api::type, fakeio::le(value), 1, false});
  }
  // The last flag is true whatever the size, so a vector of one still makes an array reply. The
  // count is cast to 16 bits and would wrap above 65535 values.
  void putArray(uint32_t key, const std::vector<T> &values) {
    conn->device().put(key, StoredProperty{Api::type, fakeio::leArray(values), static_cast<uint16_t>(values.size()),
                                           true});
  }
  // A value the tests use to see that an output was not written.
  static T sentinel() { return static_cast<T>(99); }
};

using NumericTypes = ::testing::Types<int32_t, int64_t, float, double>;
// Instantiates the suite for the four types in NumericTypes; adding a type there without a Numeric
// specialization does not compile.
TYPED_TEST_SUITE(NumericPropertyTest, NumericTypes);

// Two gets, one with a count and one without, have to cost one request frame each.
TYPED_TEST(NumericPropertyTest, GetSendsOneRequestAndCopiesASingleValue) {
  using Api = typename TestFixture::Api;
  const TypeParam expected = Api::samples()[1];
  this->putSingle(kKey, expected);

  TypeParam value = this->sentinel();
  // On the way in the count is the room in values, on the way out the number of values copied: 4
  // becomes 1 here.
  uint32_t count = 4;
  ASSERT_EQ(Api::get(this->handle, kKey, &value, &count), 0u);
  EXPECT_EQ(value, expected);
  EXPECT_EQ(count, 1u);

  // Without ioArraySize there is room for exactly one value.
  value = this->sentinel();
  ASSERT_EQ(Api::get(this->handle, kKey, &value, nullptr), 0u);
  EXPECT_EQ(value, expected);

  const std::vector<Frame> gets = this->conn->framesOfType(0x01);
  ASSERT_EQ(gets.size(), 2u);
  // Six payload bytes plus 3 header bytes make 9, filled up to 12; less the header, L is 9.
  EXPECT_EQ(gets[0].length(), paddedLength(6));  // type, id, key
  EXPECT_EQ(gets[0].key(), kKey);
  // Counts frames of every type, so an additional frame that is not a get would show too.
  EXPECT_EQ(this->conn->frameCount(), 2u);
}

TYPED_TEST(NumericPropertyTest, ArrayReplyFollowsTheIoArraySizeRules) {
  using Api = typename TestFixture::Api;
  const std::vector<TypeParam> reply = Api::samples();  // three values
  this->putArray(kKey, reply);

  // One call against the three-value reply. countAfter is not compared when room is empty, since
  // there is then no count to look at.
  struct Case {
    std::optional<uint32_t> room;  // nullopt: ioArraySize is null
    uint32_t result;
    uint32_t countAfter;
  };
  const Case cases[] = {
      {std::nullopt, QL_SN_ERROR_BUFFER_TOO_SMALL, 0},
      {2, QL_SN_ERROR_BUFFER_TOO_SMALL, 2},  // too small: the count stays
      {3, QL_SN_OK, 3},                      // exact
      {4, QL_SN_OK, 3},                      // larger: the count shrinks to the values copied
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.room ? "room " + std::to_string(*c.room) : std::string("null ioArraySize"));
    // Five elements are one more than the largest room in the table, so a copy beyond the reply or
    // the room overwrites a sentinel.
    std::vector<TypeParam> out(5, this->sentinel());
    // The 0 for an empty room is a mere placeholder; the call below passes a null pointer in that
    // case.
    uint32_t count = c.room.value_or(0);
    const uint32_t rc = Api::get(this->handle, kKey, out.data(), c.room ? &count : nullptr);
    EXPECT_EQ(rc, c.result);
    if (c.room) {
      EXPECT_EQ(count, c.countAfter);
    }
    // Copying is all or nothing. With room 2 even the two values that would fit must stay out, so
    // all five elements are expected to be 99; with room 4, indexes 3 and 4 stay 99.
    const std::size_t copied = rc == QL_SN_OK ? reply.size() : 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i], i < copied ? reply[i] : this->sentinel()) << "index " << i;
  }
}

// The number of values decides whether a reply fits, not its array flag: an array of one is
// accepted where the array of three above is refused.
TYPED_TEST(NumericPropertyTest, ArrayReplyOfOneValueFitsWithoutIoArraySize) {
  using Api = typename TestFixture::Api;
  const TypeParam expected = Api::samples()[2];
  this->putArray(kKey, {expected});
  TypeParam value = this->sentinel();
  ASSERT_EQ(Api::get(this->handle, kKey, &value, nullptr), 0u);
  EXPECT_EQ(value, expected);
}

// A status in place of values becomes the return code as it stands, here 0x33, and leaves both
// outputs as they were.
TYPED_TEST(NumericPropertyTest, StatusReplyIsTheResult) {
  using Api = typename TestFixture::Api;
  this->conn->device().setGetStatus(kKey, 0x33);
  TypeParam value = this->sentinel();
  uint32_t count = 4;
  EXPECT_EQ(Api::get(this->handle, kKey, &value, &count), 0x33u);
  EXPECT_EQ(value, this->sentinel());
  EXPECT_EQ(count, 4u);

  // Status 0 is success with no values: the count becomes 0, nothing is
  // copied, and a null array is fine because there is nothing to copy.
  this->conn->device().setGetStatus(kKey, 0);
  EXPECT_EQ(Api::get(this->handle, kKey, &value, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(value, this->sentinel());
  // The previous call left 0 in the count, so without this reset the check below would pass even
  // if nothing were written.
  count = 4;
  EXPECT_EQ(Api::get(this->handle, kKey, nullptr, &count), 0u);
  EXPECT_EQ(count, 0u);
}

// Three bad replies in a row, with room for 4 values each time, so lack of space cannot be the
// reason for a refusal. Value and count are not reset in between; the two checks at the end
// therefore cover all three calls.
TYPED_TEST(NumericPropertyTest, ReplyForAnotherKeyOrOfAnotherTypeIsRefused) {
  using Api = typename TestFixture::Api;
  // Values of another type, single and as an array.
  this->conn->device().put(kKey, StoredProperty{Api::otherType, Bytes(sizeof(TypeParam), 1), 1, false});
  TypeParam value = this->sentinel();
  uint32_t count = 4;
  EXPECT_EQ(Api::get(this->handle, kKey, &value, &count), QL_SN_ERROR_WRONG_DATA_TYPE);
  this->conn->device().put(kKey, StoredProperty{Api::otherType, Bytes(2 * sizeof(TypeParam), 1), 2, true});
  EXPECT_EQ(Api::get(this->handle, kKey, &value, &count), QL_SN_ERROR_WRONG_DATA_TYPE);

  // The right type, but the values of another key (a late reply to an earlier
  // request that used the same slot looks like this).
  this->conn->setHandler([](Connection &c, const Frame &f) {
    if (f.type() != 0x01) return false;
    // The reply repeats the request id and carries the right type, so the key is the one thing
    // left to give it away.
    c.reply(fakeio::propertyReply(f.requestId(), Numeric<TypeParam>::type, kOtherKey, fakeio::le(TypeParam{1})));
    return true;
  });
  EXPECT_EQ(Api::get(this->handle, kKey, &value, &count), QL_SN_ERROR_UNEXPECTED_REPLY);
  EXPECT_EQ(value, this->sentinel());
  EXPECT_EQ(count, 4u);
}

// There is room for the value by count, but no place to put it. This differs from the status 0
// case, where a null array is accepted because zero values are copied.
TYPED_TEST(NumericPropertyTest, NullValuesWithAValueToCopyIsRefused) {
  using Api = typename TestFixture::Api;
  this->putSingle(kKey, Api::samples()[0]);
  uint32_t count = 1;
  EXPECT_EQ(Api::get(this->handle, kKey, nullptr, &count), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Api::get(this->handle, kKey, nullptr, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
}

// Checks the bytes of the set request, then that the value reads back, then that a device status
// comes back as the result.
TYPED_TEST(NumericPropertyTest, SetSendsTypeKeyAndValueAndReturnsTheStatus) {
  using Api = typename TestFixture::Api;
  const TypeParam value = Api::samples()[2];
  ASSERT_EQ(Api::set(this->handle, kKey, value), 0u);
  const std::optional<Frame> f = this->conn->lastFrameOfType(0x02);
  ASSERT_TRUE(f);
  // For a 4-byte value the payload is 11 bytes: 14 with the header, filled to 16, so L is 13. For
  // an 8-byte value it is 15 bytes: 18, filled to 20, so L is 17.
  EXPECT_EQ(f->length(), paddedLength(7 + sizeof(TypeParam)));  // type, id, data type, key, value
  EXPECT_EQ(f->valueType(), Api::type);
  EXPECT_EQ(f->key(), kKey);
  EXPECT_EQ(f->value(), fakeio::le(value));

  // What was written reads back as the same value.
  TypeParam back = this->sentinel();
  // Relies on the scripted device keeping the value it has just accepted; no put call supplies it
  // here.
  ASSERT_EQ(Api::get(this->handle, kKey, &back, nullptr), 0u);
  EXPECT_EQ(back, value);

  this->conn->device().setSetStatus(kKey, 0x45);
  EXPECT_EQ(Api::set(this->handle, kKey, value), 0x45u);
}

// The reply has the right id and key but is of the wrong kind. Its value is 0, which must not be
// taken for the success status 0.
TYPED_TEST(NumericPropertyTest, SetAnsweredByAValueReplyIsUnexpected) {
  using Api = typename TestFixture::Api;
  this->conn->setHandler([](Connection &c, const Frame &f) {
    if (f.type() != 0x02) return false;
    c.reply(fakeio::propertyReplyI32(f.requestId(), f.key(), 0));
    return true;
  });
  EXPECT_EQ(Api::set(this->handle, kKey, Api::samples()[0]), QL_SN_ERROR_UNEXPECTED_REPLY);
}

TYPED_TEST(NumericPropertyTest, SetOnADeviceNotOpenSendsNothing) {
  using Api = typename TestFixture::Api;
  this->loseLink();
  const std::size_t sent = this->conn->frameCount();
  EXPECT_EQ(Api::set(this->handle, kKey, Api::samples()[0]), QL_SN_ERROR_NOT_OPEN);
  // Library keys are no exception: the open check comes first.
  EXPECT_EQ(Api::set(this->handle, fakeio::key(0xF001), 2), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(this->conn->frameCount(), sent);
}

TYPED_TEST(NumericPropertyTest, LibraryKeysNeverReachTheDevice) {
  using Api = typename TestFixture::Api;
  // Codes no library setting answers; 0xF000..0xF003 are the 32-bit
  // integer's business and refused for every other type.
  for (const uint32_t code : {0xF004u, 0xFFFFu}) {
    EXPECT_EQ(Api::set(this->handle, fakeio::key(code), 1), QL_SN_ERROR_INVALID_KEY) << std::hex << code;
    TypeParam value = this->sentinel();
    EXPECT_EQ(Api::get(this->handle, fakeio::key(code), &value, nullptr), QL_SN_ERROR_INVALID_KEY);
  }
  // Left out for int32_t because these codes are valid there: a 32-bit read of 0xF001 succeeds on
  // an opened device, as the last test of this suite of files' keys shows.
  if constexpr (!std::is_same_v<TypeParam, int32_t>) {
    for (const uint32_t code : {0xF000u, 0xF001u, 0xF003u}) {
      TypeParam value = this->sentinel();
      EXPECT_EQ(Api::get(this->handle, fakeio::key(code, 0, 0), &value, nullptr), QL_SN_ERROR_INVALID_KEY);
      EXPECT_EQ(Api::set(this->handle, fakeio::key(code, 0, 0), 2), QL_SN_ERROR_INVALID_KEY);
    }
  }
  // One check at the end covers every get and set above, as none of them may produce a frame.
  EXPECT_EQ(this->conn->frameCount(), 0u);
}

// ---- key composition --------------------------------------------------------

TEST(PropertyKeyTest, EpkKeepsEachFieldToItsOwnBits) {
  struct Case {
    uint32_t code, index, subIndex, key;
  };
  // The code takes the upper 16 bits, index and subindex 8 bits each. In the first row 0x103 is
  // cut to 0x03 and 0x1FF to 0xFF; an uncut index would spill a bit into the code and turn 0x2002
  // into 0x2003.
  const Case cases[] = {
      {0x2002, 0x103, 0x1FF, 0x200203FFu},  // surplus bits are dropped, not carried
      {0x12345, 0, 0, 0x23450000u},
      {0, 0xFF, 0, 0x0000FF00u},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFu},
      {0x0011, 0xFF, 0xFF, 0x0011FFFFu},
  };
  for (const Case &c : cases) EXPECT_EQ(QL_SN_EPK(c.code, c.index, c.subIndex), c.key);
}

// ---- strings ----------------------------------------------------------------

class StringPropertyTest : public testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    connect();
  }
  // Reads kKey into a buffer of `room` bytes pre-filled with 'x'.
  uint32_t get(uint32_t room, std::string &text, uint32_t &count) {
    // The 8 bytes beyond the room are guards: the library is told of `room` bytes only, and a
    // write past them lands in the vector, where a test can see a lost 'x'.
    std::vector<char> buffer(room + 8, 'x');
    count = room;
    const uint32_t rc = QL_SN_GetProperty_s(handle, kKey, buffer.data(), &count);
    // Assigning by length keeps NULs inside the text as well as the guard bytes; assigning from
    // the pointer alone would stop at the first NUL.
    text.assign(buffer.data(), buffer.size());
    return rc;
  }
};

// Ten characters need 11 bytes. The count is 10 after both calls for different reasons: first the
// untouched input, then the length of the text without its NUL.
TEST_F(StringPropertyTest, BufferMustHoldTheTextAndItsNul) {
  conn->device().putString(kKey, "0123456789");
  std::string out;
  uint32_t count = 0;
  EXPECT_EQ(get(10, out, count), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(out.substr(0, 10), std::string(10, 'x'));

  ASSERT_EQ(get(11, out, count), 0u);
  EXPECT_EQ(count, 10u);
  // The explicit length 12 is needed because the literal contains a NUL. The final 'x' shows that
  // nothing was written behind the terminator.
  EXPECT_EQ(out.substr(0, 12), std::string("0123456789\0x", 12));
}

// The longest text returned is 63 characters plus a NUL, 64 bytes together. The 70-character text
// ends in digits, so a cut in the wrong place would leave a digit in the result.
TEST_F(StringPropertyTest, LongTextsAreCutTo63Characters) {
  const std::string text63(63, 'a');
  const std::string text70 = std::string(63, 'b') + "1234567";
  std::string out;
  uint32_t count = 0;

  conn->device().putString(kKey, text63);
  ASSERT_EQ(get(64, out, count), 0u);
  EXPECT_EQ(count, 63u);
  EXPECT_EQ(out.substr(0, 64), text63 + '\0');

  conn->device().putString(kKey, text70);
  // Room for 100 would hold all 70 characters, so the cut comes from the 63-character limit and
  // not from the buffer.
  ASSERT_EQ(get(100, out, count), 0u);
  EXPECT_EQ(count, 63u);
  EXPECT_EQ(out.substr(0, 64), std::string(63, 'b') + '\0');
  // 64 bytes always suffice.
  ASSERT_EQ(get(64, out, count), 0u);
}

// An empty text counts as 1, unlike a status 0 reply, which counts as 0. The buffer then begins
// with two NULs, the recorded one and the terminator, and the third byte is untouched.
TEST_F(StringPropertyTest, EmptyTextIsRecordedAsOneNul) {
  conn->device().putString(kKey, "");
  std::string out;
  uint32_t count = 0;
  ASSERT_EQ(get(8, out, count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out.substr(0, 3), std::string("\0\0x", 3));
}

TEST_F(StringPropertyTest, SeveralStringsStaySeparatedByNuls) {
  conn->device().put(kKey, StoredProperty{QL_SN_DTYPE_STRING, fakeio::cat({fakeio::cstr("ab"), fakeio::cstr("cd")}), 2,
                                          true});
  std::string out;
  uint32_t count = 0;
  ASSERT_EQ(get(16, out, count), 0u);
  // Two characters, the separating NUL and two more characters make 5; the NUL at the end is
  // written but not counted.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(out.substr(0, 7), std::string("ab\0cd\0x", 7));
}

TEST_F(StringPropertyTest, StatusTypeAndKeyChecks) {
  std::string out;
  uint32_t count = 0;
  conn->device().setGetStatus(kKey, 0x29);
  EXPECT_EQ(get(16, out, count), 0x29u);
  EXPECT_EQ(count, 16u);

  // Status 0: an empty text.
  conn->device().setGetStatus(kKey, 0);
  ASSERT_EQ(get(16, out, count), 0u);
  EXPECT_EQ(count, 0u);
  // With no text to copy the terminator is still written, so the caller can read the buffer as an
  // empty string.
  EXPECT_EQ(out[0], '\0');

  // The status set above has to go first, so that the next get is answered with the stored
  // integer.
  conn->device().clearKeyStatus(kKey);
  conn->device().putI32(kKey, 5);
  EXPECT_EQ(get(16, out, count), QL_SN_ERROR_WRONG_DATA_TYPE);

  conn->setHandler([](Connection &c, const Frame &f) {
    if (f.type() != 0x01) return false;
    c.reply(fakeio::propertyReplyString(f.requestId(), kOtherKey, "hello"));
    return true;
  });
  EXPECT_EQ(get(16, out, count), QL_SN_ERROR_UNEXPECTED_REPLY);
  // The helper fills a fresh buffer on each call, so this speaks for the last get alone: a reply
  // with the wrong key writes nothing, not even a NUL.
  EXPECT_EQ(out.substr(0, 16), std::string(16, 'x'));
}

// Both the buffer and the count are mandatory for strings, whereas the numeric gets accept a null
// count. The zero frame count shows that the refusal comes before any request.
TEST_F(StringPropertyTest, MissingBufferOrSizeIsRefusedBeforeSending) {
  conn->device().putString(kKey, "abc");
  char buffer[64];
  uint32_t count = sizeof buffer;
  EXPECT_EQ(QL_SN_GetProperty_s(handle, kKey, nullptr, &count), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QL_SN_GetProperty_s(handle, kKey, buffer, nullptr), QL_SN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(conn->frameCount(), 0u);
  EXPECT_EQ(QL_SN_GetProperty_s(handle, fakeio::key(0xF001), buffer, &count), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(conn->frameCount(), 0u);
}

TEST_F(StringPropertyTest, SetSendsTheTextWithItsNul) {
  const std::string text63(63, 'q');
  ASSERT_EQ(QL_SN_SetProperty_s(handle, kKey, text63.c_str()), 0u);
  std::optional<Frame> f = conn->lastFrameOfType(0x02);
  ASSERT_TRUE(f);
  // The 8 is type, id, data type and key, 7 bytes together, plus the NUL. With 63 characters that
  // is 71 bytes: 74 with the header, filled to 76, so L is 73.
  EXPECT_EQ(f->length(), paddedLength(8 + 63));
  EXPECT_EQ(f->valueType(), QL_SN_DTYPE_STRING);
  EXPECT_EQ(f->key(), kKey);
  EXPECT_EQ(f->valueString(), text63);
  // The value starts at frame offset 10, after 3 header bytes and 7 payload bytes, so the NUL of a
  // 63-character text is at 73.
  EXPECT_EQ(f->u8(10 + 63), 0u);

  ASSERT_EQ(QL_SN_SetProperty_s(handle, kKey, ""), 0u);
  f = conn->lastFrameOfType(0x02);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->length(), paddedLength(8));
  EXPECT_EQ(f->u8(10), 0u);

  // Round trip.
  ASSERT_EQ(QL_SN_SetProperty_s(handle, kKey, "probe 7"), 0u);
  char buffer[64];
  uint32_t count = sizeof buffer;
  ASSERT_EQ(QL_SN_GetProperty_s(handle, kKey, buffer, &count), 0u);
  EXPECT_STREQ(buffer, "probe 7");
  EXPECT_EQ(count, 7u);
}

TEST_F(StringPropertyTest, SetRefusalsSendNothing) {
  const std::string text64(64, 'q');
  const std::size_t before = conn->frameCount();
  EXPECT_EQ(QL_SN_SetProperty_s(handle, kKey, text64.c_str()), QL_SN_ERROR_INVALID_VALUE);
  const std::string huge(100000, 'z');
  EXPECT_EQ(QL_SN_SetProperty_s(handle, kKey, huge.c_str()), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_SetProperty_s(handle, kKey, nullptr), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_SetProperty_s(handle, fakeio::key(0xF001), "abc"), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(conn->frameCount(), before);
  conn->device().setSetStatus(kKey, 0x51);
  EXPECT_EQ(QL_SN_SetProperty_s(handle, kKey, "abc"), 0x51u);
  loseLink();
  const std::size_t sent = conn->frameCount();
  EXPECT_EQ(QL_SN_SetProperty_s(handle, kKey, "abc"), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(conn->frameCount(), sent);
}

// ---- request engine failures and handles ---------------------------------------

class PropertyFailureTest : public testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    connect(testing::shortTimeouts());
  }
};

// The transport's send fails with 5, but callers see QL_SN_ERROR_COMMUNICATION, the same for
// numeric and string gets and sets.
TEST_F(PropertyFailureTest, EngineFailuresPassUnchanged) {
  conn->device().putI32(kKey, 1);
  conn->setSendStatus(5);
  int32_t i = 0;
  double d = 0;
  char text[64];
  uint32_t count = sizeof text;
  EXPECT_EQ(QL_SN_GetProperty_i32(handle, kKey, &i, nullptr), QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(QL_SN_GetProperty_f64(handle, kKey, &d, nullptr), QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(QL_SN_GetProperty_s(handle, kKey, text, &count), QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, kKey, 1), QL_SN_ERROR_COMMUNICATION);
  EXPECT_EQ(QL_SN_SetProperty_s(handle, kKey, "x"), QL_SN_ERROR_COMMUNICATION);
}

TEST_F(PropertyFailureTest, UnansweredGetTimesOutAndLeavesOutputs) {
  // The request timeout is the only one that can run out.
  constexpr std::chrono::milliseconds kRequestTimeout(60);
  TearDown();
  connect(testing::onlyTimeout(&Timeouts::request, kRequestTimeout));
  conn->device().setNoReply(0x01);
  int64_t value = 5;
  uint32_t count = 3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QL_SN_GetProperty_i64(handle, kKey, &value, &count), QL_SN_ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRequestTimeout);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(count, 3u);
}

TEST_F(PropertyFailureTest, UnknownHandle) {
  int32_t v = 0;
  char text[8];
  uint32_t count = sizeof text;
  // The neighbouring handle, kept within range by the modulo: for the last one, kHandleCount - 1,
  // the sum wraps to 0.
  const uint32_t bad = (handle + 1) % kHandleCount;
  EXPECT_EQ(QL_SN_GetProperty_i32(bad, kKey, &v, nullptr), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_GetProperty_s(bad, kKey, text, &count), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_SetProperty_f64(bad, kKey, 1.0), QL_SN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QL_SN_SetProperty_s(1000, kKey, "x"), QL_SN_ERROR_INVALID_HANDLE);
}

// The library's own reads of one value (DeviceProperties on its own).
class DevicePropertyReads : public fakeio::FakeIoTest {
 protected:
  void SetUp() override {
    FakeIoTest::SetUp();
    rig.connect();
    conn = &fakeio::lastConnection();
  }
  testing::LinkRig rig;
  fakeio::Connection *conn = nullptr;
};

TEST_F(DevicePropertyReads, SingleValueReadsWantExactlyOneValue) {
  DeviceLock lock(rig.sync.mutex);
  DeviceProperties &props = rig.properties;
  int32_t i = 0;
  double d = 0;
  conn->device().putI32Array(kKey, {1, 2});
  conn->device().put(kOtherKey, StoredProperty{QL_SN_DTYPE_FLOAT64, fakeio::leArray<double>({1.0, 2.0}), 2, true});
  EXPECT_EQ(props.readI32Single(kKey, i), QL_SN_ERROR_PROTOCOL);
  EXPECT_EQ(props.readF64Single(kOtherKey, d), QL_SN_ERROR_PROTOCOL);

  conn->device().setGetStatus(kKey, 0);
  conn->device().setGetStatus(kOtherKey, 0);
  EXPECT_EQ(props.readI32Single(kKey, i), QL_SN_ERROR_PROTOCOL);
  EXPECT_EQ(props.readF64Single(kOtherKey, d), QL_SN_ERROR_PROTOCOL);

  conn->device().clearKeyStatus(kKey);
  conn->device().clearKeyStatus(kOtherKey);
  conn->device().putI32Array(kKey, {-4});
  conn->device().putF64(kOtherKey, 2.5);
  EXPECT_EQ(props.readI32Single(kKey, i), 0u);
  EXPECT_EQ(props.readF64Single(kOtherKey, d), 0u);
  EXPECT_EQ(i, -4);
  EXPECT_EQ(d, 2.5);
}

// Each thread reads its own key, 0x0100 + t, which holds 1000 + t. A reply handed to the wrong
// waiting thread therefore shows as a wrong number.
TEST_F(PropertyFailureTest, ConcurrentGetsEachGetTheirOwnValue) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  for (int t = 0; t < kThreads; ++t) conn->device().putI64(fakeio::key(0x0100 + t), 1000 + t);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other locals
    // are captured by reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        int64_t v = 0;
        if (QL_SN_GetProperty_i64(handle, fakeio::key(0x0100 + t), &v, nullptr) != 0 || v != 1000 + t) ++wrong;
      }
    });
  }
  // Both totals below are final only after the joins. 8 threads with 40 rounds make 320 requests,
  // so a repeated request would show as well.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(conn->count(0x01), static_cast<std::size_t>(kThreads * kRounds));
}

// ---- side effects of 32-bit integer writes ----------------------------------------

class WriteSideEffectTest : public testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    ConnectedDeviceTest::SetUp();
    open({1, 2, 0, 0});
  }
  // Opens the device (again), with two sources of decimal exponent -3 and
  // binary exponent 1, and this protocol version.
  void open(std::vector<int32_t> version) {
    fakeio::Source s;
    s.decimalExponent = -3;
    s.binaryExponent = 1;
    fakeio::device().setModel({fakeio::Channel{{s, s}}});
    fakeio::device().setProtocolVersion(version[0], version[1], version[2], version[3]);
    connect();
  }
  DataSourceInfo source(uint32_t c, uint32_t s) { return testing::modelSource(handle, c, s); }
  uint32_t select(uint32_t c, uint32_t s, int32_t on = 1) {
    return QL_SN_SetProperty_i32(handle, fakeio::key(0x2005, c, s), on);
  }
  // The elements of the stream's frames, as (channel, source).
  std::vector<std::pair<uint32_t, uint32_t>> elements() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0;; ++i) {
      uint32_t c = 0, s = 0;
      if (QL_SN_GetFrameElementDataSource(handle, i, &c, &s) != 0) return out;
      out.emplace_back(c, s);
    }
  }
};

TEST_F(WriteSideEffectTest, AcceptedBinaryExponentUpdatesTheFactors) {
  EXPECT_DOUBLE_EQ(source(0, 1).scale64, 0.002);
  // Binary exponent 0 for source 1 gives 10^-3 * 2^0 = 0.001. Both the double and the float factor
  // have to follow.
  ASSERT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2008, 0, 1), 0), 0u);
  EXPECT_DOUBLE_EQ(source(0, 1).scale64, 0.001);
  EXPECT_FLOAT_EQ(source(0, 1).scale32, 0.001f);
  EXPECT_DOUBLE_EQ(source(0, 0).scale64, 0.002);  // only the addressed source

  ASSERT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2004, 0, 1), 2), 0u);
  EXPECT_EQ(source(0, 1).streamEncoding, 2);
  EXPECT_EQ(source(0, 0).streamEncoding, 0);
}

// The model changes after the device accepts a write, not before. Had the 5 been applied, the
// factor would be 0.001 * 32 = 0.032.
TEST_F(WriteSideEffectTest, RefusedWriteChangesNothing) {
  conn->device().setSetStatus(fakeio::key(0x2008, 0, 0), 0x31);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2008, 0, 0), 5), 0x31u);
  EXPECT_DOUBLE_EQ(source(0, 0).scale64, 0.002);
}

TEST_F(WriteSideEffectTest, AcceptedButNotFollowedAnswers7FFF) {
  // A mode is set, the stream already ended: only streamingEnabled is set.
  // Devices below 1.2.0.0 end a stream without a status, which leaves the
  // mode set; their first full frame starts it.
  TearDown();
  open({1, 1, 9, 9});
  ASSERT_EQ(select(0, 1), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 1), 0u);
  conn->injectFrame(fakeio::streamPacket(0x90, fakeio::le<int32_t>(0)));
  conn->injectFrame(fakeio::streamPacket(0x93, {}));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(testing::drainEvents(handle).back(), (std::pair<uint32_t, int32_t>{QL_SN_EVENT_STREAMING_STOPPED, 0}));
  conn->clearSent();

  const DataSourceInfo before = source(0, 0);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2008, 0, 0), 4), QL_SN_ERROR_OTHER);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2004, 0, 0), 2), QL_SN_ERROR_OTHER);
  // The device did take both values.
  EXPECT_EQ(conn->count(0x02, fakeio::key(0x2008, 0, 0)), 1u);
  EXPECT_EQ(conn->count(0x02, fakeio::key(0x2004, 0, 0)), 1u);
  EXPECT_EQ(source(0, 0).scale64, before.scale64);
  EXPECT_EQ(source(0, 0).scale32, before.scale32);
  EXPECT_EQ(source(0, 0).streamEncoding, before.streamEncoding);
  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 0), 0u);

  // A source outside the model.
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2008, 0, 2), 0), QL_SN_ERROR_OTHER);
  EXPECT_EQ(QL_SN_SetProperty_i32(handle, fakeio::key(0x2004, 1, 0), 0), QL_SN_ERROR_OTHER);
}

TEST_F(WriteSideEffectTest, StreamSelectionFollowsAcceptedWrites) {
  ASSERT_EQ(select(0, 1), 0u);
  const std::vector<std::pair<uint32_t, uint32_t>> one = {{0, 1}};
  EXPECT_EQ(elements(), one);
  // Refused by the device: the selection stays.
  conn->device().setSetStatus(fakeio::key(0x2005, 0, 1), 0x31);
  EXPECT_EQ(select(0, 1, 0), 0x31u);
  EXPECT_EQ(elements(), one);
  // Mode 0 accepted, the stream not yet ended: streamActive alone is set.
  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 1), 0u);
  ASSERT_EQ(QL_SN_SetStreamingMode(handle, 0), 0u);
  // While a stream runs the check refuses before anything is sent.
  const std::size_t before = conn->frameCount();
  EXPECT_EQ(select(0, 0), QL_SN_ERROR_STREAMING_ACTIVE);
  EXPECT_EQ(conn->frameCount(), before);
}

// ---- through the open sequence ------------------------------------------------

class OpenedDevicePropertyTest : public fakeio::FakeIoTest {};

TEST_F(OpenedDevicePropertyTest, LibraryAndModelKeysOfAFreshlyOpenedDevice) {
  fakeio::device().setModel(fakeio::simpleModel({2, 1}));
  uint32_t h = 0;
  ASSERT_EQ(QL_SN_Open(&h, "fake:props", nullptr), 0u);
  Connection &conn = fakeio::lastConnection();
  // Opening sends frames of its own, so the count is taken afterwards and later checks compare
  // against it instead of 0.
  const std::size_t sent = conn.frameCount();

  int32_t value = 0;
  ASSERT_EQ(QL_SN_GetProperty_i32(h, fakeio::key(0xF001), &value, nullptr), 0u);
  EXPECT_EQ(value, 2);  // the buffer count of a new streaming configuration
  // The model {2, 1} yields 2 for this key, and for 0x1001 the number of sources of each channel:
  // 2 for channel 0, 1 for channel 1.
  ASSERT_EQ(QL_SN_GetProperty_i32(h, fakeio::key(0x0011), &value, nullptr), 0u);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(QL_SN_GetProperty_i32(h, fakeio::key(0x1001, 0), &value, nullptr), 0u);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(QL_SN_GetProperty_i32(h, fakeio::key(0x1001, 1), &value, nullptr), 0u);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(QL_SN_GetProperty_i32(h, fakeio::key(0x200B, 1, 0), &value, nullptr), 0u);
  EXPECT_EQ(value, 1);  // simpleModel: identity1 is the channel
  // All five reads were answered from what the library already holds, without a request to the
  // device.
  EXPECT_EQ(conn.frameCount(), sent);

  int64_t wide = 0;
  EXPECT_EQ(QL_SN_GetProperty_i64(h, fakeio::key(0xF001), &wide, nullptr), QL_SN_ERROR_INVALID_KEY);
  EXPECT_EQ(conn.frameCount(), sent);
  EXPECT_EQ(QL_SN_Close(h), 0u);
}

}  // namespace
}  // namespace qlsn
