// Value types of the C++ interface: data types, 48-bit integers, property
// keys typed by the property table, events, and the descriptions of devices,
// channels and data sources. Included through <quelvorsn/quelvorsn.hpp>.
#ifndef QUELVORSN_TYPES_HPP
#define QUELVORSN_TYPES_HPP

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"

namespace quelvorsn {

// ---- Data types ------------------------------------------------------------

// The data type codes are those of QuelvorSN.h (QL_SN_DTYPE_INT32, ...).
using DataType = QL_SN_DataType;

// Bytes of one value of a data type in a frame buffer (0 for strings and unknown codes).
inline uint32_t data_type_size(int32_t type) noexcept { return QL_SN_DataTypeSize(type); }

// "int32", "float64", "string"; "" for a code that names no type.
inline std::string_view data_type_name(int32_t type) noexcept {
  const char *name = QL_SN_DataTypeName(type);
  return name ? name : "";
}

namespace detail {

template <bool Signed>
struct Int48Base {
  std::array<std::byte, 6> bytes{};

  // The value, sign- or zero-extended to 64 bits (the bytes are little-endian).
  constexpr std::conditional_t<Signed, int64_t, uint64_t> value() const noexcept {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 6; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    if constexpr (Signed) {
      if (v & (uint64_t{1} << 47)) v |= ~((uint64_t{1} << 48) - 1);
      return static_cast<int64_t>(v);
    } else {
      return v;
    }
  }
  constexpr operator std::conditional_t<Signed, int64_t, uint64_t>() const noexcept { return value(); }
};

}  // namespace detail

// A 48-bit integer as frame buffers hold it: six little-endian bytes, no
// padding (a source delivered as QL_SN_DTYPE_INT48 or QL_SN_DTYPE_UINT48).
struct Int48 : detail::Int48Base<true> {};
struct UInt48 : detail::Int48Base<false> {};
static_assert(sizeof(Int48) == 6 && alignof(Int48) == 1 && sizeof(UInt48) == 6);

// The C++ type of a value of each streamed data type.
template <class T>
struct data_type_of {};
template <> struct data_type_of<int8_t> { static constexpr int32_t value = QL_SN_DTYPE_INT8; };
template <> struct data_type_of<uint8_t> { static constexpr int32_t value = QL_SN_DTYPE_UINT8; };
template <> struct data_type_of<int16_t> { static constexpr int32_t value = QL_SN_DTYPE_INT16; };
template <> struct data_type_of<uint16_t> { static constexpr int32_t value = QL_SN_DTYPE_UINT16; };
template <> struct data_type_of<int32_t> { static constexpr int32_t value = QL_SN_DTYPE_INT32; };
template <> struct data_type_of<uint32_t> { static constexpr int32_t value = QL_SN_DTYPE_UINT32; };
template <> struct data_type_of<Int48> { static constexpr int32_t value = QL_SN_DTYPE_INT48; };
template <> struct data_type_of<UInt48> { static constexpr int32_t value = QL_SN_DTYPE_UINT48; };
template <> struct data_type_of<int64_t> { static constexpr int32_t value = QL_SN_DTYPE_INT64; };
template <> struct data_type_of<uint64_t> { static constexpr int32_t value = QL_SN_DTYPE_UINT64; };
template <> struct data_type_of<float> { static constexpr int32_t value = QL_SN_DTYPE_FLOAT32; };
template <> struct data_type_of<double> { static constexpr int32_t value = QL_SN_DTYPE_FLOAT64; };

// A type that a streamed value can be read as: exactly one data type's.
template <class T>
concept SampleType = requires { data_type_of<T>::value; } && std::is_trivially_copyable_v<T>;

template <SampleType T>
inline constexpr int32_t data_type_v = data_type_of<T>::value;

// ---- Property keys ------------------------------------------------------------

inline constexpr uint32_t no_index = 0xFF;

// A property key: code in bits 31..16, index (channel) in 15..8, sub-index
// (data source) in 7..0, as QL_SN_EPK composes it.
constexpr uint32_t key(uint32_t code, uint32_t index = no_index, uint32_t sub_index = no_index) noexcept {
  return (code & 0xFFFFu) << 16 | (index & 0xFFu) << 8 | (sub_index & 0xFFu);
}

// One entry of the tables of QuelvorSNProperties.h (device properties and
// library keys): name, code, scope (QL_SN_SCOPE_), value type (QL_SN_DTYPE_),
// access ("r", "w", "rw") and meaning.
struct PropertyInfo {
  const char *name;
  uint32_t code;
  int scope;
  int32_t type;
  const char *access;
  const char *meaning;

  // The name without its prefix: "FRAME_RATE" for QL_SN_PROP_FRAME_RATE, "BUFFER_COUNT" for QL_SN_KEY_BUFFER_COUNT.
  constexpr std::string_view short_name() const noexcept {
    const std::string_view full = name;
    for (std::string_view prefix : {std::string_view("QL_SN_PROP_"), std::string_view("QL_SN_KEY_")})
      if (full.substr(0, prefix.size()) == prefix) return full.substr(prefix.size());
    return full;
  }
  // How many index arguments a key of this property takes: device 0, channel 1, source and keyed 2.
  constexpr int index_count() const noexcept {
    return scope == QL_SN_SCOPE_DEVICE ? 0 : scope == QL_SN_SCOPE_CHANNEL ? 1 : 2;
  }
};

#define QUELVORSN_PROPERTY_ROW(name, code, scope, type, access, meaning) \
  PropertyInfo{#name, code, scope, type, access, meaning},
inline constexpr PropertyInfo property_table[] = {
    QL_SN_DEVICE_PROPERTIES(QUELVORSN_PROPERTY_ROW) QL_SN_LIBRARY_KEYS(QUELVORSN_PROPERTY_ROW)};
#undef QUELVORSN_PROPERTY_ROW

// The position of a property code in property_table, or the table's size.
constexpr std::size_t property_index(uint32_t code) noexcept {
  std::size_t i = 0;
  while (i < std::size(property_table) && property_table[i].code != code) ++i;
  return i;
}

// The table entry of a property code, or nullptr.
constexpr const PropertyInfo *find_property(uint32_t code) noexcept {
  const std::size_t i = property_index(code);
  return i < std::size(property_table) ? &property_table[i] : nullptr;
}

namespace detail {

constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

}  // namespace detail

// The table entry of a property name, with or without its prefix and in any
// case ("FRAME_RATE", "frame_rate", "QL_SN_PROP_FRAME_RATE"), or nullptr.
constexpr const PropertyInfo *find_property(std::string_view name) noexcept {
  for (const PropertyInfo &p : property_table)
    if (detail::same_name(name, p.name) || detail::same_name(name, p.short_name())) return &p;
  return nullptr;
}

// The C++ types of property values and the library's functions for them.
template <class T>
struct property_access {};
template <>
struct property_access<int32_t> {
  static constexpr int32_t type = QL_SN_DTYPE_INT32;
  static uint32_t get(uint32_t h, uint32_t k, int32_t *v, uint32_t *n) noexcept { return QL_SN_GetProperty_i32(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, int32_t v) noexcept { return QL_SN_SetProperty_i32(h, k, v); }
};
template <>
struct property_access<int64_t> {
  static constexpr int32_t type = QL_SN_DTYPE_INT64;
  static uint32_t get(uint32_t h, uint32_t k, int64_t *v, uint32_t *n) noexcept { return QL_SN_GetProperty_i64(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, int64_t v) noexcept { return QL_SN_SetProperty_i64(h, k, v); }
};
template <>
struct property_access<float> {
  static constexpr int32_t type = QL_SN_DTYPE_FLOAT32;
  static uint32_t get(uint32_t h, uint32_t k, float *v, uint32_t *n) noexcept { return QL_SN_GetProperty_f32(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, float v) noexcept { return QL_SN_SetProperty_f32(h, k, v); }
};
template <>
struct property_access<double> {
  static constexpr int32_t type = QL_SN_DTYPE_FLOAT64;
  static uint32_t get(uint32_t h, uint32_t k, double *v, uint32_t *n) noexcept { return QL_SN_GetProperty_f64(h, k, v, n); }
  static uint32_t set(uint32_t h, uint32_t k, double v) noexcept { return QL_SN_SetProperty_f64(h, k, v); }
};
template <>
struct property_access<std::string> {
  static constexpr int32_t type = QL_SN_DTYPE_STRING;
};

// int32_t, int64_t, float, double or std::string: the five value types of properties.
template <class T>
concept PropertyValue = requires { property_access<T>::type; };

namespace detail {

template <int32_t Type>
struct property_type {};
template <> struct property_type<QL_SN_DTYPE_INT32> { using type = int32_t; };
template <> struct property_type<QL_SN_DTYPE_INT64> { using type = int64_t; };
template <> struct property_type<QL_SN_DTYPE_FLOAT32> { using type = float; };
template <> struct property_type<QL_SN_DTYPE_FLOAT64> { using type = double; };
template <> struct property_type<QL_SN_DTYPE_STRING> { using type = std::string; };

// Indices rather than pointers into the table: with -fsanitize=undefined,
// g++ 12 does not take comparisons of such pointers as constant expressions.
template <uint32_t Code>
struct property_entry {
  static constexpr std::size_t index = property_index(Code);
  static_assert(index < std::size(property_table), "the code is not in the property tables of QuelvorSNProperties.h");
  using type = typename property_type<property_table[index].type>::type;
  static constexpr int scope = property_table[index].scope;
};

constexpr bool index_fits(uint32_t index) noexcept { return index <= 0xFF; }

}  // namespace detail

// A full property key with the value type of its property: what
// Device::get and Device::set take to be typed at compile time.
template <PropertyValue T>
struct Key {
  uint32_t value = 0;
  // False when an index given for it was out of 0..255 (the calls then
  // answer QL_SN_ERROR_INVALID_VALUE).
  bool valid = true;
};

// A property code of the tables with its value type and scope:
//
//   dev.get(quelvorsn::prop<QL_SN_PROP_FRAME_RATE>)                // double
//   dev.get(quelvorsn::prop<QL_SN_PROP_SOURCE_NAME>.at(0, 2))      // std::string
//   dev.set(quelvorsn::prop<QL_SN_KEY_BUFFER_COUNT>, 8)
template <PropertyValue T, int Scope>
struct Property {
  using value_type = T;
  static constexpr int scope = Scope;
  uint32_t code;

  constexpr const PropertyInfo &info() const noexcept { return *find_property(code); }

  constexpr Key<T> at() const noexcept
    requires(Scope == QL_SN_SCOPE_DEVICE)
  {
    return {key(code), true};
  }
  constexpr Key<T> at(uint32_t channel) const noexcept
    requires(Scope == QL_SN_SCOPE_CHANNEL)
  {
    return {key(code, channel), detail::index_fits(channel)};
  }
  constexpr Key<T> at(uint32_t channel, uint32_t source) const noexcept
    requires(Scope == QL_SN_SCOPE_SOURCE)
  {
    return {key(code, channel, source), detail::index_fits(channel) && detail::index_fits(source)};
  }
  // A keyed property's two index bytes carry a parameter of their own.
  constexpr Key<T> at(uint32_t index, uint32_t sub_index) const noexcept
    requires(Scope == QL_SN_SCOPE_KEYED)
  {
    return {key(code, index, sub_index), detail::index_fits(index) && detail::index_fits(sub_index)};
  }
  // A property of the whole device is its own key.
  constexpr operator Key<T>() const noexcept
    requires(Scope == QL_SN_SCOPE_DEVICE)
  {
    return at();
  }
};

// The typed property of a code of the tables: prop<QL_SN_PROP_FRAME_RATE> is
// a Property<double, QL_SN_SCOPE_DEVICE>.
template <auto Code>
inline constexpr Property<typename detail::property_entry<static_cast<uint32_t>(Code)>::type,
                          detail::property_entry<static_cast<uint32_t>(Code)>::scope>
    prop{static_cast<uint32_t>(Code)};

// ---- Events ---------------------------------------------------------------------

// An event: a device event (the device's own 16-bit type) or one of the
// library's (QL_SN_EVENT_BUFFER_READY, QL_SN_EVENT_STREAMING_STOPPED).
struct Event {
  uint32_t type = 0;
  int32_t parameter = 0;

  friend bool operator==(const Event &, const Event &) = default;
};

// ---- Descriptions ------------------------------------------------------------------

// One device found by list_devices: its locator, and where the transport
// says so, its interface ("sim", "network", "usb") and a description.
struct DeviceInfo {
  std::string locator{};
  std::string interface{};
  std::string description{};
};

// A data source by its place: channel and index within the channel.
struct SourceIndex {
  uint32_t channel = 0;
  uint32_t source = 0;

  // "CH:SRC", as qlsn and the Python package name a source.
  std::string id() const { return std::to_string(channel) + ":" + std::to_string(source); }
  friend auto operator<=>(const SourceIndex &, const SourceIndex &) = default;
};

// One data source, as the device and the library describe it. data_type is
// the type the device sends, delivery_type the type in which stream frames
// deliver the values (library key QL_SN_KEY_OUTPUT_DATA_TYPE); scale() =
// 2^binary_exponent * 10^decimal_exponent turns a raw value into the unit.
struct DataSource {
  uint32_t channel = 0;
  uint32_t index = 0;
  std::string name{};
  std::array<int32_t, 3> identity{};
  int32_t data_type = 0;
  int32_t delivery_type = 0;
  int32_t decimal_exponent = 0;
  int32_t binary_exponent = 0;
  int32_t encoding = 0;
  bool flag = false;

  SourceIndex place() const noexcept { return {channel, index}; }
  std::string id() const { return place().id(); }
  double scale() const noexcept { return std::ldexp(1.0, binary_exponent) * std::pow(10.0, decimal_exponent); }
};

struct Channel {
  uint32_t index = 0;
  std::string name{};
  std::vector<DataSource> sources{};
};

}  // namespace quelvorsn

#endif  // QUELVORSN_TYPES_HPP
