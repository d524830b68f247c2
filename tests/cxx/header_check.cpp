// The C++ interface's header compiles on its own, warning-free (the test
// compiles this file with -Wall -Wextra -Wpedantic -Werror under each C++
// compiler it finds, with and without NDEBUG and exceptions), and its types
// model the standard concepts they promise.
#include <quelvorsn/quelvorsn.hpp>
#include <ranges>
#include <span>
#include <type_traits>

namespace qs = quelvorsn;

// Compiling is the whole test: each static_assert holds or stops the build, and nothing here needs
// to run. The checks go from the range concepts of the views and the stream, through move-only
// ownership and error codes, to property descriptors whose types, scopes and packed keys are
// constants.
static_assert(std::ranges::contiguous_range<qs::ElementView<int32_t>>);
static_assert(std::ranges::sized_range<qs::ElementView<int32_t>>);
static_assert(std::ranges::view<qs::ElementView<int32_t>>);
static_assert(std::ranges::borrowed_range<qs::ElementView<int32_t>>);
static_assert(std::is_convertible_v<qs::ElementView<int32_t>, std::span<const int32_t>>);
static_assert(std::ranges::random_access_range<qs::StridedView<qs::Int48>>);
static_assert(std::ranges::sized_range<qs::StridedView<double>>);
static_assert(std::ranges::view<qs::StridedView<float>>);
static_assert(std::ranges::input_range<qs::Stream>);
// Dereferencing yields a Block by value, so a range loop can own the move-only Block, and a const
// reference in the loop keeps it alive for one pass of the body.
static_assert(std::is_same_v<std::ranges::range_reference_t<qs::Stream>, qs::Block>);

static_assert(!std::is_copy_constructible_v<qs::Device> && std::is_nothrow_move_constructible_v<qs::Device>);
static_assert(!std::is_copy_constructible_v<qs::Stream> && std::is_nothrow_move_constructible_v<qs::Stream>);
static_assert(!std::is_copy_constructible_v<qs::Block> && std::is_nothrow_move_constructible_v<qs::Block>);
static_assert(std::is_base_of_v<std::system_error, qs::Error>);
// The trait lets a plain enum value convert to std::error_code, which comparisons such as error()
// == QL_SN_ERROR_TIMEOUT rely on.
static_assert(std::is_error_code_enum_v<QL_SN_ResultCode> && std::is_error_code_enum_v<QL_SN_DeviceStatus>);

static_assert(std::is_same_v<decltype(qs::prop<QL_SN_PROP_FRAME_RATE>)::value_type, double>);
static_assert(std::is_same_v<decltype(qs::prop<QL_SN_PROP_CHANNEL_NAME>)::value_type, std::string>);
static_assert(decltype(qs::prop<QL_SN_PROP_SOURCE_NAME>)::scope == QL_SN_SCOPE_SOURCE);
static_assert(qs::prop<QL_SN_KEY_BUFFER_COUNT>.at().value == 0xF001FFFF);
// The two arguments land in the low two bytes, 1 and 2 giving 0x0102; 256 does not fit in a byte,
// so that key is marked invalid.
static_assert(qs::prop<QL_SN_PROP_STREAMED>.at(1, 2).value == 0x20050102 && !qs::prop<QL_SN_PROP_STREAMED>.at(1, 256).valid);
static_assert(qs::property_index(QL_SN_PROP_FRAME_RATE) < std::size(qs::property_table) &&
              qs::property_table[qs::property_index(QL_SN_PROP_FRAME_RATE)].short_name() == "FRAME_RATE");
static_assert(std::size(qs::property_table) > 20);
// Six 0xFF bytes must be sign-extended from 48 bits to give -1; zero extension would give
// 281474976710655.
static_assert(qs::data_type_v<qs::Int48> == QL_SN_DTYPE_INT48 && qs::Int48{{std::byte{0xFF}, std::byte{0xFF},
                  std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}}}.value() == -1);

const char *quelvorsn_header_check() { return QL_SN_ResultName(QL_SN_ERROR_TIMEOUT); }

// Designated initializers name only what they set, without warnings.
quelvorsn::StreamConfig quelvorsn_header_check_config() { return {.sources = {"0:0"}, .frames = 1000}; }
