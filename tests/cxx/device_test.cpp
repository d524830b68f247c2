// The C++ interface's Device, through <quelvorsn/quelvorsn.hpp> against the
// in-process simulator (sim://) and qlsn-devsim (tcp://): opening, closing
// and moving, errors with their names, properties of every type, channels
// and sources, events with cancellation, data objects, discovery.
#include <array>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "CxxSupport.h"

namespace qlsn_cxx {
namespace {

using qs::prop;
using namespace std::chrono_literals;

// The library's answer for a handle, asked through the C interface.
uint32_t c_channel_count(uint32_t handle) {
  // Returns the result code of the call, not the count, which is dropped. Callers use it to tell
  // whether the library still knows a handle, without going through a Device that may already have
  // given it up.
  int32_t n = 0;
  uint32_t one = 1;
  return QL_SN_GetProperty_i32(handle, QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF), &n, &one);
}

// Each TEST_P of this fixture runs once per backend, so behaviour shown in the process must also
// hold over a TCP connection.
class CxxDevice : public testing::TestWithParam<Backend> {};

TEST_P(CxxDevice, OpensMovesAndCloses) {
  const auto t = target(GetParam(), "demo");
  qs::Device dev = open(t);
  ASSERT_TRUE(dev.is_open());
  EXPECT_EQ(t.locator, dev.locator());
  // Kept in a local because a closed Device no longer reports its handle, while the later checks
  // must still ask the library about it.
  const uint32_t h = dev.handle();
  EXPECT_EQ(3, dev.get(prop<QL_SN_PROP_CHANNEL_COUNT>));

  qs::Device moved = std::move(dev);
  // Using dev after the move is deliberate: a moved-from Device counts as closed and answers
  // NOT_OPEN, while the handle itself passes on unchanged.
  EXPECT_FALSE(dev.is_open());
  EXPECT_EQ(h, moved.handle());
  EXPECT_EQ(dev.get(std::nothrow, prop<QL_SN_PROP_CHANNEL_COUNT>).error(), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(3, moved.get(prop<QL_SN_PROP_CHANNEL_COUNT>));

  // Move assignment closes the device moved onto.
  qs::Device other = open(t);
  // Must be read before the assignment, after which other reports the handle it took over. The two
  // checks that follow tell the cases apart: the replaced handle is invalid, the transferred one
  // still answers.
  const uint32_t other_handle = other.handle();
  other = std::move(moved);
  EXPECT_EQ(QL_SN_ERROR_INVALID_HANDLE, c_channel_count(other_handle));
  EXPECT_EQ(QL_SN_OK, c_channel_count(h));

  // Closing twice must be harmless, so the second call finds a device that is already closed.
  other.close();
  other.close();
  EXPECT_FALSE(other.is_open());
  EXPECT_EQ(0xFFFFFFFFu, other.handle());
  EXPECT_EQ(QL_SN_ERROR_INVALID_HANDLE, c_channel_count(h));
  EXPECT_EQ(other.get(std::nothrow, prop<QL_SN_PROP_FRAME_RATE>).error(), QL_SN_ERROR_NOT_OPEN);
}

// The instantiation also covers the fixture's tests further down, because GoogleTest combines
// tests and parameters when the program starts, not where the macro stands.
INSTANTIATE_TEST_SUITE_P(Backends, CxxDevice, testing::Values(Backend::Sim, Backend::Tcp), qlsn_it::backendName);

TEST(CxxDeviceLifetime, DestructionGivesEveryHandleBack) {
  // More devices than the library has handles: each one must be closed by its destructor.
  for (int i = 0; i < 140; ++i) {
    const qs::Device dev = qs::Device::open("sim://demo");
    ASSERT_TRUE(dev.is_open()) << i;
  }
  // A default-constructed Device holds no handle, and its destructor must cope with that too.
  const qs::Device empty;
  EXPECT_FALSE(empty.is_open());
}

// ---- Errors ----------------------------------------------------------------------

struct ErrorCase {
  // The name is spelled out next to the code so that the text an error reports is compared with a
  // literal, not with another lookup in the same table.
  const char *what;
  uint32_t code;
  const char *name;
  std::function<void(qs::Device &)> call;
};

TEST(CxxErrors, EachFailureHasItsNamedCode) {
  qs::Device dev = qs::Device::open("sim://demo");
  // The cases share one device and run in order, so none may leave it unusable; the closed-device
  // case therefore opens its own. The locator with a NUL passes its length explicitly, 10 + 1 + 1
  // = 12 characters, because a view made from the bare literal would end at the NUL and name a
  // valid device.
  const ErrorCase cases[] = {
      {"unknown scheme", QL_SN_ERROR_INVALID_LOCATOR, "QL_SN_ERROR_INVALID_LOCATOR",
       [](qs::Device &) { (void)qs::Device::open("bogus://nowhere"); }},
      {"nothing listening", QL_SN_ERROR_OPEN_FAILED, "QL_SN_ERROR_OPEN_FAILED",
       [](qs::Device &) { (void)qs::Device::open("tcp://127.0.0.1:1"); }},
      {"locator with a NUL", QL_SN_ERROR_INVALID_VALUE, "QL_SN_ERROR_INVALID_VALUE",
       [](qs::Device &) { (void)qs::Device::open(std::string_view("sim://demo\0x", 12)); }},
      {"property the table lacks", QL_SN_ERROR_INVALID_KEY, "QL_SN_ERROR_INVALID_KEY",
       [](qs::Device &d) { (void)d.get<int32_t>("NO_SUCH_PROPERTY"); }},
      {"key the device lacks", QL_SN_ERROR_INVALID_KEY, "QL_SN_ERROR_INVALID_KEY",
       [](qs::Device &d) { (void)d.get<int32_t>(0x00120000); }},
      {"another type on the device", QL_SN_ERROR_WRONG_DATA_TYPE, "QL_SN_ERROR_WRONG_DATA_TYPE",
       [](qs::Device &d) { (void)d.get<int32_t>(0x0004FFFF); }},
      {"more values than one", QL_SN_ERROR_BUFFER_TOO_SMALL, "QL_SN_ERROR_BUFFER_TOO_SMALL",
       [](qs::Device &d) { (void)d.get<int32_t>(0x0006FFFF); }},
      {"library key out of range", QL_SN_ERROR_INVALID_VALUE, "QL_SN_ERROR_INVALID_VALUE",
       [](qs::Device &d) { d.set(prop<QL_SN_KEY_BUFFER_COUNT>, 1); }},
      {"channel out of range", QL_SN_ERROR_INVALID_CHANNEL, "QL_SN_ERROR_INVALID_CHANNEL",
       [](qs::Device &d) { (void)d.source(7, 0); }},
      {"device status", QL_SN_STATUS_NO_OBJECT, "QL_SN_STATUS_NO_OBJECT",
       [](qs::Device &d) { (void)d.read_object("no-such-object"); }},
      {"wait cancelled", QL_SN_ERROR_CANCELED, "QL_SN_ERROR_CANCELED",
       [](qs::Device &d) {
         // Declared first so that it outlives both the thread and the guard that refer to it.
         std::atomic<bool> done{false};
         std::jthread canceller([&] {
           // The cancel must find the wait in progress: repeated until it has.
           while (!done) {
             d.cancel();
             std::this_thread::yield();
           }
         });
         // wait_event leaves by throwing, so a destructor has to set the flag. The guard must be
         // declared after the thread: locals are destroyed in reverse order, so the flag is set
         // first and the jthread's destructor then joins a loop that can end. The other way round,
         // the join would wait forever.
         struct Done {
           std::atomic<bool> &flag;
           ~Done() { flag = true; }
         } mark{done};
         (void)d.wait_event(qs::forever);
       }},
      {"device closed", QL_SN_ERROR_NOT_OPEN, "QL_SN_ERROR_NOT_OPEN",
       [](qs::Device &) {
         qs::Device closed = qs::Device::open("sim://demo");
         closed.close();
         (void)closed.get(prop<QL_SN_PROP_FRAME_RATE>);
       }},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // ADD_FAILURE records a failure without throwing, so a case that raises nothing is reported
      // and the loop goes on to the next one.
      c.call(dev);
      ADD_FAILURE() << "no error";
    } catch (const qs::Error &e) {
      EXPECT_EQ(c.code, e.result());
      EXPECT_EQ(e.code(), std::error_code(static_cast<int>(c.code), qs::category()));
      EXPECT_EQ(c.name, e.name());
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      // Error categories are compared by address, so codes only compare equal if every one of them
      // refers to the same category object.
      EXPECT_EQ(&e.code().category(), &qs::category());
    }
  }
}

TEST(CxxErrors, RequestTimeoutIsNamedAndPortable) {
  // The device leaves the next request unanswered.
  qs::Device dev = qs::Device::open("sim://demo");
  // The fault is armed by a request of its own, which has to be answered before the following get
  // is the one that is dropped.
  dev.set(prop<QL_SN_PROP_FAULT>, "drop-reply +1");
  try {
    (void)dev.get(prop<QL_SN_PROP_FRAME_RATE>);
    ADD_FAILURE() << "no error";
  } catch (const qs::Error &e) {
    EXPECT_EQ(e.code(), QL_SN_ERROR_TIMEOUT);
    // Equality with a std::errc value goes through the category's mapping to portable conditions,
    // so callers can test for a timeout without knowing the library's codes.
    EXPECT_EQ(e.code(), std::errc::timed_out);
    // The message joins locator, operation, full key, property name, result name, result value and
    // meaning. In the key, 0x0025 is the property, and the two FF bytes fill the channel and
    // source positions that a device-wide property does not use. The meaning is taken from the
    // library so that its wording is not fixed here.
    EXPECT_EQ(std::string("sim://demo: get 0x0025FFFF (QL_SN_PROP_FRAME_RATE): QL_SN_ERROR_TIMEOUT (0x0004): ") +
                  QL_SN_ResultMeaning(QL_SN_ERROR_TIMEOUT),
              e.what());
  }
}

TEST(CxxErrors, CategoryNamesEveryCodeOfTheTables) {
  const qs::Error timeout(QL_SN_ERROR_TIMEOUT, "x");
  EXPECT_STREQ("quelvorsn", timeout.code().category().name());
// Applied to each row of the result tables, this builds the expected message from the row itself:
// name, value as at least four hex digits, then meaning. A timeout, for example, begins with
// "QL_SN_ERROR_TIMEOUT (0x0004): ". New rows are checked without touching the test.
#define QLSN_CHECK_NAME(name, value, meaning)                                                \
  EXPECT_EQ(std::string(#name) + " (0x" + [] {                                              \
    char hex[8];                                                                             \
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(value));                    \
    return std::string(hex);                                                                 \
  }() + "): " + meaning,                                                                     \
            qs::make_error_code(value).message());
  QL_SN_RESULT_CODES(QLSN_CHECK_NAME)
  QL_SN_MORE_RESULT_CODES(QLSN_CHECK_NAME)
#undef QLSN_CHECK_NAME
  // Statuses that are not library codes, and values of no name.
  EXPECT_EQ("QL_SN_STATUS_NO_OBJECT (device status 0x0030): no data object of that name",
            std::error_code(QL_SN_STATUS_NO_OBJECT).message());
  // Values without a name must still give readable text that keeps the number, so an unfamiliar
  // code from a device can be reported.
  EXPECT_EQ("device status 0x1234", qs::make_error_code(0x1234).message());
  EXPECT_EQ("result 0xF0AB", qs::result_name(0xF0AB));
  // The enums of the tables compare as error codes; portable conditions where they mean the same.
  EXPECT_EQ(qs::make_error_code(0xF010), QL_SN_ERROR_CANCELED);
  EXPECT_EQ(qs::make_error_code(QL_SN_ERROR_CANCELED), std::errc::operation_canceled);
  EXPECT_NE(qs::make_error_code(QL_SN_ERROR_NOT_OPEN), std::errc::timed_out);
}

TEST(CxxErrors, ResultHoldsAValueOrAnError) {
  qs::Result<int> good(5);
  EXPECT_TRUE(good);
  EXPECT_EQ(5, *good);
  // A Result with a value returns an empty error code, which converts to false; error() may
  // therefore be called without checking first.
  EXPECT_FALSE(good.error());
  qs::Result<int> bad(make_error_code(QL_SN_ERROR_BUSY));
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(7, bad.value_or(7));
  EXPECT_EQ(bad.error(), QL_SN_ERROR_BUSY);
  // value() is the bridge between the two styles: on a failed Result it throws the same qs::Error,
  // with the same code, as the throwing calls do.
  try {
    (void)bad.value();
    ADD_FAILURE() << "no error";
  } catch (const qs::Error &e) {
    EXPECT_EQ(QL_SN_ERROR_BUSY, e.result());
  }
  // With no value to hold, a default-constructed Result<void> means success.
  const qs::Result<void> ok;
  EXPECT_TRUE(ok);
  const qs::Result<void> failed(make_error_code(QL_SN_ERROR_OTHER));
  EXPECT_EQ(failed.error(), QL_SN_ERROR_OTHER);
}

// ---- Properties ------------------------------------------------------------------

TEST(CxxProperties, ByNameWithTheTablesTypes) {
  qs::Device dev = qs::Device::open("sim://demo");
  // Names with or without their prefix, in any case.
  for (const char *name : {"CHANNEL_COUNT", "channel_count", "QL_SN_PROP_CHANNEL_COUNT"})
    EXPECT_EQ(3, dev.get<int32_t>(name)) << name;
  EXPECT_EQ(1000.0, dev.get<double>("FRAME_RATE"));
  EXPECT_EQ("pressure", dev.get<std::string>("SOURCE_NAME", 0, 2));
  EXPECT_EQ("counters", dev.get<std::string>("CHANNEL_NAME", 1));
  EXPECT_EQ(QL_SN_DTYPE_INT64, dev.get<int32_t>("OUTPUT_DATA_TYPE", 2, 2));  // INT48 widened
  dev.set("buffer_count", 9);
  EXPECT_EQ(9, dev.get<int32_t>("BUFFER_COUNT"));
  // Written by the short name and read back by the full one, which shows that the QL_SN_KEY_
  // prefix is as optional as QL_SN_PROP_.
  dev.set("OUTPUT_DATA_TYPE", QL_SN_DTYPE_FLOAT64, 0, 2);
  EXPECT_EQ(QL_SN_DTYPE_FLOAT64, dev.get<int32_t>("QL_SN_KEY_OUTPUT_DATA_TYPE", 0, 2));

  // Refused before the library is asked: the table knows better.
  struct Refused {
    // The getters return Results of different types, so only their error is kept, and Result<void>
    // serves as the common type for getters and setters.
    const char *what;
    uint32_t code;
    qs::Result<void> result;
  };
  // The calls are made while this array is being built; the loop below only compares. An index has
  // one byte in the key, so 256 and -1 do not fit, and 1 << 40 exceeds a 32-bit property. The NUL
  // text again needs an explicit length.
  const Refused refused[] = {
      {"wrong type", QL_SN_ERROR_WRONG_DATA_TYPE, dev.get<double>(std::nothrow, "CHANNEL_COUNT").error()},
      {"missing index", QL_SN_ERROR_INVALID_VALUE, dev.get<std::string>(std::nothrow, "SOURCE_NAME", 0).error()},
      {"index for a device property", QL_SN_ERROR_INVALID_VALUE, dev.get<int32_t>(std::nothrow, "CHANNEL_COUNT", 0).error()},
      {"index out of range", QL_SN_ERROR_INVALID_VALUE, dev.get<std::string>(std::nothrow, "CHANNEL_NAME", 256).error()},
      {"negative index", QL_SN_ERROR_INVALID_VALUE, dev.get<std::string>(std::nothrow, "CHANNEL_NAME", -1).error()},
      {"unknown name", QL_SN_ERROR_INVALID_KEY, dev.get<int32_t>(std::nothrow, "FRAMERATE").error()},
      {"float for an integer", QL_SN_ERROR_WRONG_DATA_TYPE, dev.set(std::nothrow, "BUFFER_COUNT", 2.5)},
      {"text for a number", QL_SN_ERROR_WRONG_DATA_TYPE, dev.set(std::nothrow, "FRAME_RATE", "fast")},
      {"integer too large", QL_SN_ERROR_INVALID_VALUE, dev.set(std::nothrow, "BUFFER_COUNT", int64_t{1} << 40)},
      {"text with a NUL", QL_SN_ERROR_INVALID_VALUE, dev.set(std::nothrow, "FAULT", std::string_view("a\0b", 3))},
  };
  for (const Refused &r : refused) EXPECT_EQ(r.result.error(), std::error_code(static_cast<int>(r.code), qs::category())) << r.what;
  // Still the 9 set above, so the refused writes of 2.5 and 1 << 40 changed nothing.
  EXPECT_EQ(9, dev.get<int32_t>("BUFFER_COUNT"));
}

TEST(CxxProperties, TypedKeysAndRawKeysOfEveryValueType) {
  qs::Device dev = qs::Device::open("sim://demo");
  // The result type is derived from the key at compile time, so a change of type in the property
  // table breaks the build here rather than converting silently.
  static_assert(std::is_same_v<decltype(dev.get(prop<QL_SN_PROP_FRAME_RATE>)), double>);
  static_assert(std::is_same_v<decltype(dev.get(prop<QL_SN_PROP_SOURCE_NAME>.at(0, 0))), std::string>);
  static_assert(std::is_same_v<decltype(dev.get(prop<QL_SN_KEY_BUFFER_COUNT>)), int32_t>);
  EXPECT_EQ(1000.0, dev.get(prop<QL_SN_PROP_FRAME_RATE>));
  EXPECT_EQ("ramp", dev.get(prop<QL_SN_PROP_SOURCE_NAME>.at(0, 0)));
  dev.set(prop<QL_SN_KEY_BUFFER_COUNT>, 8);
  EXPECT_EQ(8, dev.get(prop<QL_SN_KEY_BUFFER_COUNT>));
  dev.set(prop<QL_SN_PROP_FRAME_RATE>, 500);  // an integer for a floating-point property
  EXPECT_EQ(500.0, dev.get(prop<QL_SN_PROP_FRAME_RATE>));
  // An index that does not fit its byte marks the key invalid instead of being cut off; 256 would
  // otherwise become 0 and address another source. The error appears only when the key is used.
  EXPECT_EQ(prop<QL_SN_PROP_SOURCE_NAME>.at(0, 256).valid, false);
  EXPECT_EQ(dev.get(std::nothrow, prop<QL_SN_PROP_SOURCE_NAME>.at(0, 256)).error(), QL_SN_ERROR_INVALID_VALUE);

  // The demo profile's user properties, one of each value type, by full key.
  EXPECT_EQ(1234567890123, dev.get<int64_t>(0x0003FFFF));
  // The value is -(2^53 + 1), which a double cannot represent, so a detour through floating point
  // would come back as ...992. The type is written out because the literal's own type differs
  // between platforms.
  dev.set<int64_t>(0x0003FFFF, -9007199254740993);
  EXPECT_EQ(-9007199254740993, dev.get<int64_t>(0x0003FFFF));
  // 23.5 and 1.25 are exact in binary, so plain equality is right for these floats.
  EXPECT_EQ(23.5f, dev.get<float>(0x0004FFFF));
  dev.set(0x0004FFFF, 1.25f);
  EXPECT_EQ(1.25f, dev.get<float>(0x0004FFFF));
  EXPECT_DOUBLE_EQ(3.141592653589793, dev.get<double>(0x0005FFFF));
  dev.set(0x0005FFFF, -0.5);
  EXPECT_EQ(-0.5, dev.get<double>(0x0005FFFF));
  EXPECT_EQ("bench 1", dev.get<std::string>(0x0007FFFF));
  dev.set(0x0007FFFF, "hello");
  EXPECT_EQ("hello", dev.get<std::string>(0x0007FFFF));
  dev.set(0x000BFFFF, 43);
  EXPECT_EQ(43, dev.get<int32_t>(0x000BFFFF));

  // Arrays, also of strings.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), dev.get_array<int32_t>(0x0006FFFF));
  EXPECT_EQ((std::vector<double>{0.5, 1.5, 2.5}), dev.get_array<double>(0x0009FFFF));
  // The empty last string must survive as an element of its own; dropping it would give two
  // strings instead of three.
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta", ""}), dev.get_array<std::string>(0x000AFFFF));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 2, 1}), dev.get_array(prop<QL_SN_PROP_PROTOCOL_VERSION>));
  // Reading an array as a single value is an error, not a silent read of its first element.
  EXPECT_EQ(dev.get<std::string>(std::nothrow, 0x000AFFFF).error(), QL_SN_ERROR_BUFFER_TOO_SMALL);
}

// Calls that do not compile: a scope's index count, and a value of the wrong kind.
template <class D>
concept GetsSourceNameWithoutIndices = requires(D &d) { d.get(prop<QL_SN_PROP_SOURCE_NAME>); };
// These are templates on D because an invalid expression makes a requires-expression false only
// when it depends on a template parameter; written directly for qs::Device, it would be a compile
// error.
template <class D>
concept SetsCountFromFloat = requires(D &d) { d.set(prop<QL_SN_KEY_BUFFER_COUNT>, 2.5); };
template <class D>
concept SetsRateFromText = requires(D &d) { d.set(prop<QL_SN_PROP_FRAME_RATE>, "fast"); };
template <class D>
concept SetsUnsignedWithoutType = requires(D &d) { d.set(uint32_t{1}, 5u); };
static_assert(!GetsSourceNameWithoutIndices<qs::Device>);
static_assert(!SetsCountFromFloat<qs::Device>);
static_assert(!SetsRateFromText<qs::Device>);
// The positive counterpart: without it, the refusals above would also hold if set() accepted
// nothing at all. It needs no template, since it is expected to compile.
static_assert(requires(qs::Device &d) { d.set(prop<QL_SN_KEY_BUFFER_COUNT>, 2); });

TEST(CxxProperties, TableEntriesFromTheHeader) {
  const qs::PropertyInfo *rate = qs::find_property("frame_rate");
  ASSERT_NE(nullptr, rate);
  EXPECT_STREQ("QL_SN_PROP_FRAME_RATE", rate->name);
  EXPECT_EQ("FRAME_RATE", rate->short_name());
  EXPECT_EQ(uint32_t{QL_SN_PROP_FRAME_RATE}, rate->code);
  EXPECT_EQ(QL_SN_DTYPE_FLOAT64, rate->type);
  // Both lookups return the same pointer, so one entry serves names and codes, and entries can be
  // compared by address.
  EXPECT_EQ(rate, qs::find_property(0x0025));
  EXPECT_EQ(QL_SN_SCOPE_SOURCE, qs::find_property("BUFFER_COUNT") ? qs::find_property("OUTPUT_DATA_TYPE")->scope : -1);
  // A bare prefix leaves an empty name, which must match nothing.
  EXPECT_EQ(nullptr, qs::find_property("QL_SN_PROP_"));
  EXPECT_EQ(nullptr, qs::find_property(0x7000));
  // The code takes the upper 16 bits, the channel the next byte and the source the lowest: 0x2003,
  // 1 and 2 give 0x20030102.
  EXPECT_EQ(0x20030102u, qs::key(QL_SN_PROP_SOURCE_NAME, 1, 2));
}

// ---- Channels, sources, values --------------------------------------------------

TEST(CxxDescription, ChannelsSourcesAndValues) {
  qs::Device dev = qs::Device::open("sim://demo");
  const std::vector<qs::Channel> channels = dev.channels();
  ASSERT_EQ(3u, channels.size());
  EXPECT_EQ("analog", channels[0].name);
  EXPECT_EQ("precision", channels[2].name);
  ASSERT_EQ(3u, channels[0].sources.size());
  const qs::DataSource &pressure = channels[0].sources[2];
  EXPECT_EQ("pressure", pressure.name);
  EXPECT_EQ("0:2", pressure.id());
  EXPECT_EQ((std::array<int32_t, 3>{100, 0, 3}), pressure.identity);
  EXPECT_EQ(QL_SN_DTYPE_INT16, pressure.data_type);
  EXPECT_EQ(-3, pressure.decimal_exponent);
  EXPECT_EQ(1, pressure.binary_exponent);
  // The scale combines both exponents: 10^-3 * 2^1 = 0.002.
  EXPECT_DOUBLE_EQ(0.002, pressure.scale());
  EXPECT_TRUE(pressure.flag);
  EXPECT_EQ(2, channels[1].sources[0].encoding);
  EXPECT_EQ(QL_SN_DTYPE_INT48, channels[2].sources[2].data_type);
  EXPECT_EQ(QL_SN_DTYPE_INT64, channels[2].sources[2].delivery_type);

  EXPECT_EQ("pressure", dev.find_source(100, 0, 3).name);
  EXPECT_EQ(dev.find_source(std::nothrow, 1, 2, 3).error(), QL_SN_ERROR_INVALID_VALUE);
  // Channel 0 has sources 0 to 2, so 3 is the first index past the end.
  EXPECT_EQ(dev.source(std::nothrow, 0, 3).error(), QL_SN_ERROR_INVALID_DATA_SOURCE);
  // The pressure signal is 1000 +- 800, scaled by 0.002; the ramp -500..499.
  const double value = dev.read_value(0, 2);
  // read_value applies the scale, so the limits are 200 * 0.002 = 0.4 and 1800 * 0.002 = 3.6;
  // read_raw below returns the unscaled integer.
  EXPECT_GE(value, 0.4);
  EXPECT_LE(value, 3.6);
  const int64_t raw = dev.read_raw(0, 0);
  EXPECT_GE(raw, -500);
  EXPECT_LE(raw, 499);
  EXPECT_EQ(dev.read_value(std::nothrow, 5, 0).error(), QL_SN_ERROR_INVALID_CHANNEL);

  // Selected in descending order on purpose: selection() lists the sources by channel, not in the
  // order they were chosen.
  dev.select(2, 1);
  dev.select(0, 1);
  EXPECT_EQ((std::vector<qs::SourceIndex>{{0, 1}, {2, 1}}), dev.selection());
  dev.select(0, 1, false);
  EXPECT_EQ((std::vector<qs::SourceIndex>{{2, 1}}), dev.selection());
  dev.deselect_all();
  EXPECT_TRUE(dev.selection().empty());
}

TEST(CxxDiscovery, ListsSimulatedDevicesAndInterfaces) {
  const std::vector<qs::DeviceInfo> found = qs::list_devices("no-network-devices");
  // Searched by locator because the list may hold other devices, and its order is not relied on.
  const auto demo = std::find_if(found.begin(), found.end(), [](const auto &d) { return d.locator == "sim://demo"; });
  ASSERT_NE(found.end(), demo);
  EXPECT_EQ("sim", demo->interface);
  EXPECT_EQ("Quelvor simulated sensor, demo profile", demo->description);
  const std::vector<std::string> interfaces = qs::list_interfaces();
  EXPECT_NE(interfaces.end(), std::find(interfaces.begin(), interfaces.end(), "sim"));
  EXPECT_EQ(qs::list_devices(std::nothrow, std::string_view("a\0b", 3)).error(), QL_SN_ERROR_INVALID_VALUE);
  EXPECT_EQ(QL_SN_GetFullVersionString(), qs::library_version());
}

// ---- Events --------------------------------------------------------------------------

TEST_P(CxxDevice, EventsArriveAndWaitsEnd) {
  const auto t = target(GetParam(), "demo");
  qs::Device dev = open(t);
  // Simulated devices send device event TTTT when key 0x0050TTTT is written.
  dev.set(prop<QL_SN_PROP_EVENT_TRIGGER>.at(0x12, 0x34), 42);
  // The two index bytes 0x12 and 0x34 form the event code 0x1234, and the written value arrives as
  // its parameter.
  EXPECT_EQ((qs::Event{0x1234, 42}), dev.wait_event(5s));
  EXPECT_EQ(std::nullopt, dev.wait_event(20ms));
  // Running out of time is not an error: the Result is good and holds an empty optional. The outer
  // state has to be checked before the inner one is read.
  auto timed_out = dev.wait_event(std::nothrow, 0ms);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(std::nullopt, *timed_out);

  // A stop already requested ends the wait at once.
  std::stop_source stopped;
  stopped.request_stop();
  // A stop request gives an empty optional, whereas cancel() makes a wait fail with CANCELED, as
  // the error cases above show.
  EXPECT_EQ(std::nullopt, dev.wait_event(qs::forever, stopped.get_token()));
}

TEST_P(CxxDevice, StopTokenEndsAWaitWithoutLimit) {
  const auto t = target(GetParam(), "demo");
  qs::Device dev = open(t);
  // Starts out holding an event, so finding it empty afterwards proves that the wait returned and
  // assigned its result.
  std::optional<qs::Event> got{qs::Event{1, 1}};
  std::jthread waiter([&](std::stop_token stop) { got = dev.wait_event(qs::forever, stop); });
  // The stop may come before the thread has started to wait or while it is waiting; both must end
  // the wait. The join then makes it valid to read the result.
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(std::nullopt, got);
}

TEST_P(CxxDevice, AnotherThreadsStopLeavesThisWaitWaiting) {
  const auto t = target(GetParam(), "demo");
  qs::Device dev = open(t);
  // Both wait; stopping one cancels the device's waits, which the other
  // waits out until its event comes.
  std::optional<qs::Event> first, second;
  // Atomic because it is read while the second thread is still running; the event itself is read
  // only after the join.
  std::atomic<bool> second_done{false};
  std::jthread a([&](std::stop_token stop) { first = dev.wait_event(qs::forever, stop); });
  std::jthread b([&] {
    second = dev.wait_event(qs::forever);
    second_done = true;
  });
  a.request_stop();
  a.join();
  EXPECT_EQ(std::nullopt, first);
  EXPECT_FALSE(second_done);
  // Only this event may end the second wait. Indices 0 and 7 give event code 7.
  dev.set(prop<QL_SN_PROP_EVENT_TRIGGER>.at(0, 7), 3);
  b.join();
  EXPECT_EQ((qs::Event{7, 3}), second);
}

TEST_P(CxxDevice, CloseEndsAWaitInAnotherThread) {
  const auto t = target(GetParam(), "demo");
  qs::Device dev = open(t);
  const uint32_t h = dev.handle();
  std::error_code result;
  std::jthread waiter([&] { result = dev.wait_event(std::nothrow, qs::forever).error(); });
  // Close may run before or during the wait, and NOT_OPEN is the answer in either order. The
  // result is read only after the join, since the other thread writes it.
  dev.close();
  waiter.join();
  EXPECT_EQ(result, QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_ERROR_INVALID_HANDLE, c_channel_count(h));
}

// ---- Data objects ----------------------------------------------------------------------

TEST_P(CxxDevice, DataObjectsRoundTrip) {
  const auto t = target(GetParam(), "demo");
  qs::Device dev = open(t);
  const std::vector<double> calibration{0.0, 1.0, 2.0, 3.0};
  dev.write_object("cal.bin", calibration);
  const std::vector<std::byte> back = dev.read_object("cal.bin");
  ASSERT_EQ(sizeof(double) * 4, back.size());
  EXPECT_EQ(0, std::memcmp(back.data(), calibration.data(), back.size()));

  // Into the caller's memory: exactly, or not at all.
  std::array<std::byte, 32> exact{};
  // The array is exactly the size of four doubles, and the call returns the number of bytes
  // stored.
  EXPECT_EQ(32u, dev.read_object("cal.bin", exact));
  std::array<std::byte, 8> small{};
  EXPECT_EQ(dev.read_object(std::nothrow, "cal.bin", small).error(), QL_SN_ERROR_BUFFER_TOO_SMALL);
  // Here 8 is a limit on the size of the returned vector, not a destination; an object over the
  // limit is refused rather than cut short.
  EXPECT_EQ(dev.read_object(std::nothrow, "cal.bin", 8).error(), QL_SN_ERROR_BUFFER_TOO_SMALL);

  // Any contiguous range of plain values; larger than one chunk; empty.
  std::vector<uint32_t> large(50000);
  // Multiplying by an odd number modulo 2^32 gives every index a different value, so a lost,
  // repeated or swapped piece shows up in the comparison. Unsigned overflow is well defined and
  // intended.
  for (uint32_t i = 0; i < large.size(); ++i) large[i] = i * 2654435761u;
  dev.write_object("large.bin", large);
  const auto large_back = dev.read_object("large.bin");
  ASSERT_EQ(large.size() * 4, large_back.size());
  EXPECT_EQ(0, std::memcmp(large_back.data(), large.data(), large_back.size()));
  dev.write_object("text.txt", std::string("hello"));
  // Five bytes: the characters alone are stored, without a terminating NUL.
  EXPECT_EQ(5u, dev.read_object("text.txt").size());
  dev.write_object("empty.bin", std::vector<std::byte>{});
  // An empty object exists and reads back as empty, unlike a missing one, which gives the device's
  // NO_OBJECT status below.
  EXPECT_TRUE(dev.read_object("empty.bin").empty());

  EXPECT_EQ(dev.read_object(std::nothrow, "missing").error(), QL_SN_STATUS_NO_OBJECT);
  EXPECT_EQ(dev.write_object(std::nothrow, std::string_view("a\0b", 3), calibration).error(), QL_SN_ERROR_INVALID_VALUE);
  std::stop_source stopped;
  stopped.request_stop();
  // The object exists and its 32 bytes are far below the limit, so only the stop request can make
  // this fail. Unlike wait_event, a read has no empty result to return, so the stop is reported as
  // CANCELED.
  EXPECT_EQ(dev.read_object(std::nothrow, "cal.bin", 1 << 20, stopped.get_token()).error(), QL_SN_ERROR_CANCELED);
}

}  // namespace
}  // namespace qlsn_cxx
