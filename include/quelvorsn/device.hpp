// quelvorsn::Device and discovery. Included through <quelvorsn/quelvorsn.hpp>.
#ifndef QUELVORSN_DEVICE_HPP
#define QUELVORSN_DEVICE_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace quelvorsn {

// The library's version text, "2.0.8.62182".
inline std::string_view library_version() noexcept { return QL_SN_GetFullVersionString(); }

// A wait without a time limit.
inline constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();


namespace detail {

inline constexpr uint32_t closed_handle = 0xFFFFFFFFu;

// Waits in the library are made of slices this long, so that a cancel that
// lands just before a wait begins (QL_SN_Cancel only ends waits in progress)
// is still seen promptly.
inline constexpr uint32_t wait_slice_ms = 50;

// A run of cancelled waits that nobody here asked for (the library closing a
// lost connection, or another thread's stop) is waited out this many times;
// the wait after it names the cause.
inline constexpr int spurious_cancels = 3;

// The state one open device shares between its Device, its stream and the
// calls in progress.
//
// The handle number is given back to the library (QL_SN_Close) only once no
// call that may overlap a close is using it: waits, data-object transfers
// and a running stream hold a guard (enter/leave) for as long as they use the
// handle, and Device::close() marks the core closing, cancels the waits and
// leaves the QL_SN_Close to whichever holder leaves last. So a wait woken by
// a close never calls the library again with a number that may already name
// another device, and a stream's frame buffers go back to the library before
// the handle is closed. Quick calls (properties, values) take no guard: they
// read the handle, which reads as closed from the moment close() starts.
class Core {
 public:
  explicit Core(std::string locator) : locator_(std::move(locator)) {}
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;
  ~Core() {
    if (opened_ && !closed_.load(std::memory_order_acquire)) QL_SN_Close(library_handle_);
  }

  void opened(uint32_t handle) noexcept {
    library_handle_ = handle;
    opened_ = true;
    handle_.store(handle, std::memory_order_release);
  }

  // The handle for a call, or closed_handle once closing has started.
  uint32_t handle() const noexcept { return handle_.load(std::memory_order_relaxed); }
  uint32_t library_handle() const noexcept { return library_handle_; }
  const std::string &locator() const noexcept { return locator_; }
  bool closing() const noexcept { return (state_.load(std::memory_order_acquire) & closing_bit) != 0; }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Registers a call that may overlap a close; false once closing has started.
  bool enter() noexcept {
    const uint64_t before = state_.fetch_add(1, std::memory_order_acq_rel);
    if (before & closing_bit) {
      leave();
      return false;
    }
    return true;
  }
  void leave() noexcept {
    const uint64_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & closing_bit) && (before & ~closing_bit) == 1) finish();
  }

  void close() noexcept {
    if (!opened_) return;
    uint64_t s = state_.load(std::memory_order_acquire);
    // Marks the core closing and takes a guard of its own in one step, so
    // that exactly one leave() sees the last guard go.
    do {
      if (s & closing_bit) return;
    } while (!state_.compare_exchange_weak(s, (s | closing_bit) + 1, std::memory_order_acq_rel));
    handle_.store(closed_handle, std::memory_order_release);
    QL_SN_Cancel(library_handle_);
    leave();
  }

  // Device::cancel(): waits in progress end with QL_SN_ERROR_CANCELED.
  uint32_t cancel() noexcept {
    cancels_.fetch_add(1, std::memory_order_acq_rel);
    if (!enter()) return QL_SN_ERROR_NOT_OPEN;
    const uint32_t rc = QL_SN_Cancel(library_handle_);
    leave();
    return rc;
  }
  uint64_t cancel_generation() const noexcept { return cancels_.load(std::memory_order_acquire); }

  // Set while a Stream of this device runs: it takes the device's events.
  std::atomic<bool> streaming{false};

 private:
  void finish() noexcept {
    QL_SN_Close(library_handle_);
    closed_.store(true, std::memory_order_release);
  }

  static constexpr uint64_t closing_bit = uint64_t{1} << 63;
  std::atomic<uint32_t> handle_{closed_handle};
  uint32_t library_handle_ = closed_handle;
  bool opened_ = false;
  std::atomic<uint64_t> state_{0};
  std::atomic<uint64_t> cancels_{0};
  std::atomic<bool> closed_{false};
  std::string locator_;
};

// A guard of Core::enter/leave.
class Guard {
 public:
  explicit Guard(Core *core) noexcept : core_(core && core->enter() ? core : nullptr) {}
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
  ~Guard() {
    if (core_) core_->leave();
  }
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  Core *core_;
};

inline bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// Text of the caller's for an error message, control characters as \xNN.
inline std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// "0x0025FFFF (QL_SN_PROP_FRAME_RATE)".
inline std::string key_text(uint32_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(key));
  std::string out = text;
  if (const char *name = QL_SN_PropertyName(key >> 16)) out += std::string(" (") + name + ")";
  return out;
}

// Reads one value of a property into `out`.
template <PropertyValue T>
uint32_t get_value(uint32_t h, uint32_t key, T &out) noexcept {
  if (h == closed_handle) return QL_SN_ERROR_NOT_OPEN;
  uint32_t count = 1;
  const uint32_t rc = property_access<T>::get(h, key, &out, &count);
  if (rc == QL_SN_OK && count != 1) return QL_SN_ERROR_PROTOCOL;
  return rc;
}

// The sources selected for streaming, in frame order.
inline std::vector<SourceIndex> selection_of(uint32_t h) {
  std::vector<SourceIndex> out;
  SourceIndex s;
  while (out.size() < 256u * 256u &&
         QL_SN_GetFrameElementDataSource(h, static_cast<uint32_t>(out.size()), &s.channel, &s.source) == QL_SN_OK)
    out.push_back(s);
  return out;
}

// A string property holds at most 63 characters; an array of strings comes
// as the strings separated by NULs.
inline constexpr uint32_t string_room = 64;

inline uint32_t get_value(uint32_t h, uint32_t key, std::string &out) {
  if (h == closed_handle) return QL_SN_ERROR_NOT_OPEN;
  char text[string_room];
  uint32_t size = string_room;
  const uint32_t rc = QL_SN_GetProperty_s(h, key, text, &size);
  if (rc != QL_SN_OK) return rc;
  const std::string_view value(text, std::min(size, string_room - 1));
  // More than one string does not fit one value, as more than one number does not.
  if (has_nul(value)) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  out.assign(value);
  return QL_SN_OK;
}

template <PropertyValue T>
uint32_t get_values(uint32_t h, uint32_t key, std::vector<T> &out) {
  if (h == closed_handle) return QL_SN_ERROR_NOT_OPEN;
  if constexpr (std::is_same_v<T, std::string>) {
    char text[string_room];
    uint32_t size = string_room;
    const uint32_t rc = QL_SN_GetProperty_s(h, key, text, &size);
    if (rc != QL_SN_OK) return rc;
    std::string_view rest(text, std::min(size, string_room - 1));
    out.clear();
    for (;;) {
      const std::size_t end = rest.find('\0');
      out.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return QL_SN_OK;
  } else {
    // Room for a few values first; no reply holds more than 65535 bytes of values.
    uint32_t room = 16;
    for (;;) {
      out.resize(room);
      uint32_t count = room;
      const uint32_t rc = property_access<T>::get(h, key, out.data(), &count);
      if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && room == 16) {
        room = 65536 / sizeof(T);
        continue;
      }
      if (rc != QL_SN_OK) {
        out.clear();
        return rc;
      }
      out.resize(std::min(count, room));
      return QL_SN_OK;
    }
  }
}

// A C++ value as the value of a property of type T: integers in range,
// numbers for floating-point properties, text without NULs for strings.
// QL_SN_ERROR_INVALID_VALUE for a value out of range, QL_SN_ERROR_WRONG_DATA_TYPE
// for a value of another kind.
template <class T, class V>
uint32_t convert(const V &value, std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T> &out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (std::is_convertible_v<const V &, std::string_view>) {
      out = std::string_view(value);
      return has_nul(out) ? uint32_t{QL_SN_ERROR_INVALID_VALUE} : uint32_t{QL_SN_OK};
    } else {
      return QL_SN_ERROR_WRONG_DATA_TYPE;
    }
  } else if constexpr (std::is_enum_v<V>) {
    return convert<T>(static_cast<std::underlying_type_t<V>>(value), out);
  } else if constexpr (std::is_integral_v<T> && std::is_same_v<V, bool>) {
    out = value ? 1 : 0;
    return QL_SN_OK;
  } else if constexpr (std::is_integral_v<T> && std::is_integral_v<V>) {
    using Wide = std::conditional_t<std::is_signed_v<V>, long long, unsigned long long>;
    if (!std::in_range<T>(static_cast<Wide>(value))) return QL_SN_ERROR_INVALID_VALUE;
    out = static_cast<T>(value);
    return QL_SN_OK;
  } else if constexpr (std::is_floating_point_v<T> && std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
    out = static_cast<T>(value);
    return QL_SN_OK;
  } else {
    return QL_SN_ERROR_WRONG_DATA_TYPE;
  }
}

// A value of type V can be written to a property of type T without losing
// its kind: text to strings, integers (and enums) to integers, numbers to
// floating point. Whether an integer fits is checked when it is written.
template <class T, class V>
concept settable = (!std::is_same_v<T, std::string> || std::is_convertible_v<const V &, std::string_view>) &&
                   (!std::is_integral_v<T> || std::is_integral_v<V> || std::is_enum_v<V>) &&
                   (!std::is_floating_point_v<T> || (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>));

template <PropertyValue T, class V>
uint32_t set_value(uint32_t h, uint32_t key, const V &value) {
  if (h == closed_handle) return QL_SN_ERROR_NOT_OPEN;
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    if (const uint32_t rc = convert<T>(value, text)) return rc;
    const std::string terminated(text);
    return QL_SN_SetProperty_s(h, key, terminated.c_str());
  } else {
    T v{};
    if (const uint32_t rc = convert<T>(value, v)) return rc;
    return property_access<T>::set(h, key, v);
  }
}

// The value type a raw key is written with when the program does not name
// one: the type of the value, where it is one of the five.
template <class V>
struct deduced_property {
  using type = void;
};
template <class V>
  requires(std::is_integral_v<V> && std::is_signed_v<V> && sizeof(V) == 4)
struct deduced_property<V> {
  using type = int32_t;
};
template <class V>
  requires(std::is_integral_v<V> && std::is_signed_v<V> && sizeof(V) == 8)
struct deduced_property<V> {
  using type = int64_t;
};
template <>
struct deduced_property<float> {
  using type = float;
};
template <>
struct deduced_property<double> {
  using type = double;
};
template <class V>
  requires std::is_convertible_v<const V &, std::string_view>
struct deduced_property<V> {
  using type = std::string;
};

// The key of a property named by the tables, with as many indices as its scope takes.
inline uint32_t named_key(std::string_view name, std::initializer_list<int64_t> indices, uint32_t &key,
                          const PropertyInfo *&info) noexcept {
  info = find_property(name);
  if (info == nullptr) return QL_SN_ERROR_INVALID_KEY;
  if (static_cast<int>(indices.size()) != info->index_count()) return QL_SN_ERROR_INVALID_VALUE;
  uint32_t index[2] = {no_index, no_index};
  std::size_t i = 0;
  for (const int64_t v : indices) {
    if (v < 0 || v > 0xFF) return QL_SN_ERROR_INVALID_VALUE;
    index[i++] = static_cast<uint32_t>(v);
  }
  key = quelvorsn::key(info->code, index[0], index[1]);
  return QL_SN_OK;
}

inline std::string named_text(std::string_view name, std::initializer_list<int64_t> indices) {
  std::string text = "property '" + printable(name) + "'";
  const PropertyInfo *info = find_property(name);
  if (info == nullptr) return text + " (no such name in the property tables)";
  if (static_cast<int>(indices.size()) != info->index_count())
    return text + " (" + info->name + " takes " + std::to_string(info->index_count()) + " index arguments, not " +
           std::to_string(indices.size()) + ")";
  for (const int64_t v : indices)
    if (v < 0 || v > 0xFF) return text + " (index " + std::to_string(v) + " is not in 0..255)";
  return text;
}

}  // namespace detail

// ---- Discovery -----------------------------------------------------------------

namespace detail {

template <class Enumerate>
Result<std::vector<std::string>> enumerate(Enumerate function, std::string_view options) {
  if (has_nul(options)) return make_error_code(QL_SN_ERROR_INVALID_VALUE);
  const std::string text(options);
  std::size_t size = std::size_t{1} << 16;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string buffer(size, '\0');
    uint32_t io_size = static_cast<uint32_t>(size);
    const uint32_t rc = function(options.empty() ? nullptr : text.c_str(), buffer.data(), &io_size);
    if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && io_size > size && size < (std::size_t{1} << 24)) {
      // The transport says how much room the list needs.
      size = std::min<std::size_t>(std::max<std::size_t>(io_size, 2 * size), std::size_t{1} << 24);
      continue;
    }
    if (rc != QL_SN_OK) return make_error_code(rc);
    buffer.resize(std::min<std::size_t>(io_size, size));
    buffer.resize(std::min(buffer.find('\0'), buffer.size()));
    std::vector<std::string> lines;
    std::string_view rest = buffer;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
  }
  return make_error_code(QL_SN_ERROR_BUFFER_TOO_SMALL);
}

inline std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace detail

// The devices that can be opened now. `options` is the search text of
// QL_SN_EnumerateDevices, lines separated by newlines ("no-network-devices",
// "discover-port 47999"); each device comes with its interface and
// description where the transport gives them.
inline Result<std::vector<DeviceInfo>> list_devices(std::nothrow_t, std::string_view options = {}) {
  std::string text(options);
  if (text.find("extended-format") == std::string::npos) text += text.empty() ? "extended-format" : "\nextended-format";
  auto lines = detail::enumerate(QL_SN_EnumerateDevices, text);
  if (!lines) return lines.error();
  std::vector<DeviceInfo> found;
  for (const std::string &line : *lines) {
    std::string_view parts[3];
    std::string_view rest = line;
    for (std::size_t i = 0; i < 3 && !rest.empty(); ++i) {
      const std::size_t tab = i < 2 ? rest.find('\t') : std::string_view::npos;
      parts[i] = detail::trimmed(rest.substr(0, tab));
      rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
    }
    found.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
  }
  return found;
}
inline std::vector<DeviceInfo> list_devices(std::string_view options = {}) {
  auto r = list_devices(std::nothrow, options);
  if (!r) detail::fail(r.error(), "QL_SN_EnumerateDevices");
  return std::move(r).value();
}

// The transport's interfaces ("usb", "network", "sim").
inline Result<std::vector<std::string>> list_interfaces(std::nothrow_t, std::string_view options = {}) {
  auto lines = detail::enumerate(QL_SN_EnumerateInterfaces, options);
  if (!lines) return lines.error();
  for (std::string &line : *lines) line = std::string(detail::trimmed(line));
  return lines;
}
inline std::vector<std::string> list_interfaces(std::string_view options = {}) {
  auto r = list_interfaces(std::nothrow, options);
  if (!r) detail::fail(r.error(), "QL_SN_EnumerateInterfaces");
  return std::move(r).value();
}

}  // namespace quelvorsn

QUELVORSN_BEGIN_NAMESPACE

class Stream;
struct StreamConfig;

// An open device: closed when destroyed (or moved onto). Move-only.
//
//   auto dev = quelvorsn::Device::open("sim://demo");
//   double rate = dev.get(quelvorsn::prop<QL_SN_PROP_FRAME_RATE>);
//
// Failures throw quelvorsn::Error; every call also has an overload taking
// std::nothrow first that returns quelvorsn::Result<T> instead.
//
// Threads: any call may come from any thread, as with the C handle. close()
// may overlap waits (wait_event, a data-object transfer, a stream's
// iteration), which then end with QL_SN_ERROR_NOT_OPEN (waits) or
// QL_SN_ERROR_CANCELED (transfers); other calls must not overlap close(),
// the destructor or a move onto the Device, as for any C++ object.
class Device {
 public:
  // Opens the device named by `locator` ("sim://demo", "tcp://127.0.0.1:7000").
  // `options` is the option text of QL_SN_Open, lines separated by newlines
  // ("enable-crc-check" asks for CRC-protected frames).
  static Device open(std::string_view locator, std::string_view options = {}) {
    auto r = open(std::nothrow, locator, options);
    if (!r) detail::fail(r.error(), "QL_SN_Open(\"" + detail::printable(locator) + "\")");
    return std::move(r).value();
  }
  static Result<Device> open(std::nothrow_t, std::string_view locator, std::string_view options = {}) {
    if (detail::has_nul(locator) || detail::has_nul(options)) return make_error_code(QL_SN_ERROR_INVALID_VALUE);
    auto core = std::make_shared<detail::Core>(std::string(locator));
    const std::string text(options);
    uint32_t handle = 0;
    const uint32_t rc = QL_SN_Open(&handle, core->locator().c_str(), options.empty() ? nullptr : text.c_str());
    if (rc != QL_SN_OK) return make_error_code(rc);
    core->opened(handle);
    return Device(std::move(core));
  }

  // A Device that is not open (every call answers QL_SN_ERROR_NOT_OPEN).
  Device() noexcept = default;
  Device(Device &&) noexcept = default;
  Device &operator=(Device &&other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Device() { close(); }

  // Closes the device. Waits in progress end, calls from then on answer
  // QL_SN_ERROR_NOT_OPEN. The library's handle is closed at once, or, while a
  // wait, a transfer or a stream of this device still uses it, when the last
  // of them ends. Closing twice is harmless.
  void close() noexcept {
    if (core_) core_->close();
  }
  bool is_open() const noexcept { return core_ && core_->handle() != detail::closed_handle; }
  // The library's handle number, or 0xFFFFFFFF when not open.
  uint32_t handle() const noexcept { return core_ ? core_->handle() : detail::closed_handle; }
  std::string locator() const { return core_ ? core_->locator() : std::string(); }

  // Ends every wait in progress on the device (wait_event, a stream's next
  // block) with QL_SN_ERROR_CANCELED, and a data-object transfer in progress.
  void cancel() { check(cancel(std::nothrow), "cancel"); }
  Result<void> cancel(std::nothrow_t) noexcept {
    return detail::status(core_ ? core_->cancel() : uint32_t{QL_SN_ERROR_NOT_OPEN});
  }

  // ---- Properties ----
  //
  // By typed key (value type and scope from the property tables):
  //   dev.get(prop<QL_SN_PROP_FRAME_RATE>), dev.get(prop<QL_SN_PROP_SOURCE_NAME>.at(ch, src))
  // By name, checked against the tables at run time:
  //   dev.get<double>("FRAME_RATE"), dev.get<std::string>("SOURCE_NAME", ch, src)
  // By full key, with the type given:
  //   dev.get<int64_t>(0x0003FFFF)
  // A property that holds more than one value answers QL_SN_ERROR_BUFFER_TOO_SMALL
  // here; get_array reads all of them.

  template <PropertyValue T>
  T get(Key<T> key) const {
    T value{};
    const uint32_t rc = key.valid ? detail::get_value(handle(), key.value, value) : uint32_t{QL_SN_ERROR_INVALID_VALUE};
    if (rc != QL_SN_OK) [[unlikely]]
      fail_key(rc, "get", key.value);
    return value;
  }
  template <PropertyValue T, int S>
    requires(S == QL_SN_SCOPE_DEVICE)
  T get(Property<T, S> p) const {
    return get(p.at());
  }
  template <PropertyValue T>
  T get(uint32_t key) const {
    return get(Key<T>{key, true});
  }
  template <PropertyValue T, std::integral... I>
  T get(std::string_view name, I... indices) const {
    auto r = get<T>(std::nothrow, name, indices...);
    if (!r) fail_named(r.error(), "get", name, {static_cast<int64_t>(indices)...});
    return std::move(r).value();
  }

  template <PropertyValue T>
  Result<T> get(std::nothrow_t, Key<T> key) const {
    T value{};
    const uint32_t rc = key.valid ? detail::get_value(handle(), key.value, value) : uint32_t{QL_SN_ERROR_INVALID_VALUE};
    if (rc != QL_SN_OK) return make_error_code(rc);
    return value;
  }
  template <PropertyValue T, int S>
    requires(S == QL_SN_SCOPE_DEVICE)
  Result<T> get(std::nothrow_t, Property<T, S> p) const {
    return get(std::nothrow, p.at());
  }
  template <PropertyValue T>
  Result<T> get(std::nothrow_t, uint32_t key) const {
    return get(std::nothrow, Key<T>{key, true});
  }
  template <PropertyValue T, std::integral... I>
  Result<T> get(std::nothrow_t, std::string_view name, I... indices) const {
    uint32_t key = 0;
    const PropertyInfo *info = nullptr;
    if (const uint32_t rc = detail::named_key(name, {static_cast<int64_t>(indices)...}, key, info))
      return make_error_code(rc);
    if (info->type != property_access<T>::type) return make_error_code(QL_SN_ERROR_WRONG_DATA_TYPE);
    return get(std::nothrow, Key<T>{key, true});
  }

  // All values of a property (the strings of a string array).
  template <PropertyValue T>
  std::vector<T> get_array(Key<T> key) const {
    auto r = get_array(std::nothrow, key);
    if (!r) fail_key(static_cast<uint32_t>(r.error().value()), "get_array", key.value);
    return std::move(r).value();
  }
  template <PropertyValue T, int S>
    requires(S == QL_SN_SCOPE_DEVICE)
  std::vector<T> get_array(Property<T, S> p) const {
    return get_array(p.at());
  }
  template <PropertyValue T>
  std::vector<T> get_array(uint32_t key) const {
    return get_array(Key<T>{key, true});
  }
  template <PropertyValue T>
  Result<std::vector<T>> get_array(std::nothrow_t, Key<T> key) const {
    std::vector<T> values;
    const uint32_t rc = key.valid ? detail::get_values(handle(), key.value, values) : uint32_t{QL_SN_ERROR_INVALID_VALUE};
    if (rc != QL_SN_OK) return make_error_code(rc);
    return values;
  }
  template <PropertyValue T>
  Result<std::vector<T>> get_array(std::nothrow_t, uint32_t key) const {
    return get_array(std::nothrow, Key<T>{key, true});
  }

  // Writes a property. Integers must fit the property's type, floating-point
  // properties take any number, string properties text without NULs
  // (QL_SN_ERROR_INVALID_VALUE otherwise); a floating-point value for an
  // integer property does not compile (typed keys) or answers
  // QL_SN_ERROR_WRONG_DATA_TYPE (by name).
  //   dev.set(prop<QL_SN_KEY_BUFFER_COUNT>, 8); dev.set(prop<QL_SN_PROP_STREAMED>.at(0, 1), 1);
  //   dev.set("BUFFER_COUNT", 8); dev.set<int64_t>(0x0003FFFF, -5); dev.set(0x0007FFFF, "text");
  template <PropertyValue T, class V>
    requires detail::settable<T, V>
  void set(Key<T> key, const V &value) {
    const uint32_t rc =
        key.valid ? detail::set_value<T>(handle(), key.value, value) : uint32_t{QL_SN_ERROR_INVALID_VALUE};
    if (rc != QL_SN_OK) [[unlikely]]
      fail_key(rc, "set", key.value);
  }
  template <PropertyValue T, int S, class V>
    requires(S == QL_SN_SCOPE_DEVICE) && detail::settable<T, V>
  void set(Property<T, S> p, const V &value) {
    set(p.at(), value);
  }
  template <class T = void, class V>
  void set(uint32_t key, const V &value) {
    using Target = std::conditional_t<std::is_void_v<T>, typename detail::deduced_property<V>::type, T>;
    static_assert(!std::is_void_v<Target>, "name the property's value type: dev.set<int64_t>(key, value)");
    set(Key<Target>{key, true}, value);
  }
  template <class V, std::integral... I>
  void set(std::string_view name, const V &value, I... indices) {
    const auto r = set(std::nothrow, name, value, indices...);
    if (!r) fail_named(r.error(), "set", name, {static_cast<int64_t>(indices)...});
  }

  template <PropertyValue T, class V>
    requires detail::settable<T, V>
  Result<void> set(std::nothrow_t, Key<T> key, const V &value) {
    return detail::status(key.valid ? detail::set_value<T>(handle(), key.value, value) : uint32_t{QL_SN_ERROR_INVALID_VALUE});
  }
  template <PropertyValue T, int S, class V>
    requires(S == QL_SN_SCOPE_DEVICE) && detail::settable<T, V>
  Result<void> set(std::nothrow_t, Property<T, S> p, const V &value) {
    return set(std::nothrow, p.at(), value);
  }
  template <class T = void, class V>
  Result<void> set(std::nothrow_t, uint32_t key, const V &value) {
    using Target = std::conditional_t<std::is_void_v<T>, typename detail::deduced_property<V>::type, T>;
    static_assert(!std::is_void_v<Target>, "name the property's value type: dev.set<int64_t>(key, value)");
    return set(std::nothrow, Key<Target>{key, true}, value);
  }
  template <class V, std::integral... I>
  Result<void> set(std::nothrow_t, std::string_view name, const V &value, I... indices) {
    uint32_t key = 0;
    const PropertyInfo *info = nullptr;
    if (const uint32_t rc = detail::named_key(name, {static_cast<int64_t>(indices)...}, key, info))
      return make_error_code(rc);
    const uint32_t h = handle();
    switch (info->type) {
      case QL_SN_DTYPE_INT32: return detail::status(detail::set_value<int32_t>(h, key, value));
      case QL_SN_DTYPE_INT64: return detail::status(detail::set_value<int64_t>(h, key, value));
      case QL_SN_DTYPE_FLOAT32: return detail::status(detail::set_value<float>(h, key, value));
      case QL_SN_DTYPE_FLOAT64: return detail::status(detail::set_value<double>(h, key, value));
      case QL_SN_DTYPE_STRING: return detail::status(detail::set_value<std::string>(h, key, value));
      default: return make_error_code(QL_SN_ERROR_WRONG_DATA_TYPE);
    }
  }

  // ---- Channels, data sources, single values ----

  // The channels with their data sources, read afresh (most answers come
  // from the library's model of the device; names are asked of the device).
  std::vector<Channel> channels() const { return value_of(channels(std::nothrow), "channels"); }
  Result<std::vector<Channel>> channels(std::nothrow_t) const {
    std::vector<Channel> out;
    int32_t count = 0;
    if (const uint32_t rc = detail::get_value(handle(), key(QL_SN_PROP_CHANNEL_COUNT), count))
      return make_error_code(rc);
    for (int32_t ch = 0; ch < count; ++ch) {
      Channel channel;
      channel.index = static_cast<uint32_t>(ch);
      int32_t sources = 0;
      if (const uint32_t rc = detail::get_value(handle(), key(QL_SN_PROP_SOURCE_COUNT, channel.index), sources))
        return make_error_code(rc);
      // A channel without a name has the name "".
      (void)detail::get_value(handle(), key(QL_SN_PROP_CHANNEL_NAME, channel.index), channel.name);
      for (int32_t src = 0; src < sources; ++src) {
        auto s = describe(channel.index, static_cast<uint32_t>(src));
        if (!s) return s.error();
        channel.sources.push_back(std::move(s).value());
      }
      out.push_back(std::move(channel));
    }
    return out;
  }

  // One data source (QL_SN_ERROR_INVALID_CHANNEL, QL_SN_ERROR_INVALID_DATA_SOURCE).
  DataSource source(uint32_t channel, uint32_t source) const {
    return value_of(this->source(std::nothrow, channel, source), "source " + SourceIndex{channel, source}.id());
  }
  Result<DataSource> source(std::nothrow_t, uint32_t channel, uint32_t source) const {
    int32_t channels = 0, sources = 0;
    if (const uint32_t rc = detail::get_value(handle(), key(QL_SN_PROP_CHANNEL_COUNT), channels))
      return make_error_code(rc);
    if (channel >= static_cast<uint32_t>(std::max(channels, 0))) return make_error_code(QL_SN_ERROR_INVALID_CHANNEL);
    if (const uint32_t rc = detail::get_value(handle(), key(QL_SN_PROP_SOURCE_COUNT, channel), sources))
      return make_error_code(rc);
    if (source >= static_cast<uint32_t>(std::max(sources, 0))) return make_error_code(QL_SN_ERROR_INVALID_DATA_SOURCE);
    return describe(channel, source);
  }

  // The first data source with these identity values (QL_SN_ERROR_INVALID_VALUE: none).
  DataSource find_source(int32_t identity1, int32_t identity2, int32_t identity3) const {
    return value_of(find_source(std::nothrow, identity1, identity2, identity3), "find_source");
  }
  Result<DataSource> find_source(std::nothrow_t, int32_t identity1, int32_t identity2, int32_t identity3) const {
    const uint32_t h = handle();
    if (h == detail::closed_handle) return make_error_code(QL_SN_ERROR_NOT_OPEN);
    uint32_t channel = 0, source = 0;
    if (const uint32_t rc = QL_SN_GetDataSource(h, identity1, identity2, identity3, &channel, &source))
      return make_error_code(rc);
    return describe(channel, source);
  }

  // The present value of one data source, scaled to its unit.
  double read_value(uint32_t channel, uint32_t source) const {
    return value_of(read_value(std::nothrow, channel, source), "read_value " + SourceIndex{channel, source}.id());
  }
  Result<double> read_value(std::nothrow_t, uint32_t channel, uint32_t source) const {
    const uint32_t h = handle();
    if (h == detail::closed_handle) return make_error_code(QL_SN_ERROR_NOT_OPEN);
    double value = 0;
    if (const uint32_t rc = QL_SN_GetValue_f64(h, channel, source, &value)) return make_error_code(rc);
    return value;
  }
  // The present value unscaled, as a 64-bit integer (floats truncated toward zero).
  int64_t read_raw(uint32_t channel, uint32_t source) const {
    return value_of(read_raw(std::nothrow, channel, source), "read_raw " + SourceIndex{channel, source}.id());
  }
  Result<int64_t> read_raw(std::nothrow_t, uint32_t channel, uint32_t source) const {
    const uint32_t h = handle();
    if (h == detail::closed_handle) return make_error_code(QL_SN_ERROR_NOT_OPEN);
    int64_t value = 0;
    if (const uint32_t rc = QL_SN_GetValue_i64(h, channel, source, &value)) return make_error_code(rc);
    return value;
  }

  // ---- Selection for streaming ----

  // Selects (or with on = false deselects) one data source for streaming.
  void select(uint32_t channel, uint32_t source, bool on = true) {
    set(prop<QL_SN_PROP_STREAMED>.at(channel, source), on ? 1 : 0);
  }
  Result<void> select(std::nothrow_t, uint32_t channel, uint32_t source, bool on = true) {
    return set(std::nothrow, prop<QL_SN_PROP_STREAMED>.at(channel, source), on ? 1 : 0);
  }
  // Deselects every data source (QL_SN_ResetStreamingConfiguration).
  void deselect_all() { check(deselect_all(std::nothrow), "deselect_all"); }
  Result<void> deselect_all(std::nothrow_t) {
    const uint32_t h = handle();
    return detail::status(h == detail::closed_handle ? uint32_t{QL_SN_ERROR_NOT_OPEN} : QL_SN_ResetStreamingConfiguration(h));
  }
  // The selected data sources in frame order.
  std::vector<SourceIndex> selection() const {
    const uint32_t h = handle();
    if (h == detail::closed_handle) fail(QL_SN_ERROR_NOT_OPEN, "selection");
    return detail::selection_of(h);
  }

  // ---- Events ----

  // Waits up to `timeout` (quelvorsn::forever: without limit) for the
  // device's next event. Returns no event when the time ran out or `stop`
  // was requested; throws the error event's Error (QL_SN_ERROR_COMMUNICATION
  // after a lost connection), QL_SN_ERROR_CANCELED after cancel(),
  // QL_SN_ERROR_NOT_OPEN once the device is closed, and
  // QL_SN_ERROR_STREAMING_ACTIVE while a stream of this device takes the events.
  std::optional<Event> wait_event(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    return value_of(wait_event(std::nothrow, timeout, std::move(stop)), "wait_event");
  }
  Result<std::optional<Event>> wait_event(std::nothrow_t, std::chrono::milliseconds timeout,
                                          std::stop_token stop = {}) {
    detail::Core *core = core_.get();
    const detail::Guard guard(core);
    if (!guard) return make_error_code(QL_SN_ERROR_NOT_OPEN);
    if (core->streaming.load(std::memory_order_acquire)) return make_error_code(QL_SN_ERROR_STREAMING_ACTIVE);
    const uint32_t h = core->library_handle();
    const uint64_t cancels = core->cancel_generation();
    const bool limited = timeout != forever;
    const auto deadline = std::chrono::steady_clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
    const std::stop_callback on_stop(stop, [h] { QL_SN_Cancel(h); });
    int cancelled = 0;
    for (;;) {
      if (stop.stop_requested()) return std::optional<Event>{};
      uint32_t slice = detail::wait_slice_ms;
      if (limited) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        slice = static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, detail::wait_slice_ms));
      }
      QL_SN_Event event{};
      const uint32_t rc = QL_SN_WaitForEvent(h, &event, slice);
      if (rc == QL_SN_OK) return std::optional<Event>(Event{event.type, event.parameter});
      if (core->closing()) return make_error_code(QL_SN_ERROR_NOT_OPEN);
      if (core->cancel_generation() != cancels) return make_error_code(QL_SN_ERROR_CANCELED);
      if (rc == QL_SN_ERROR_TIMEOUT) {
        cancelled = 0;
        if (limited && std::chrono::steady_clock::now() >= deadline) return std::optional<Event>{};
        continue;
      }
      if (rc == QL_SN_ERROR_CANCELED) {
        if (stop.stop_requested()) return std::optional<Event>{};
        if (++cancelled <= detail::spurious_cancels) continue;
      }
      return make_error_code(rc);
    }
  }

  // ---- Data objects ----

  // Reads the named data object (at most `max_size` bytes, else
  // QL_SN_ERROR_BUFFER_TOO_SMALL). `stop` ends the transfer before its next
  // chunk with QL_SN_ERROR_CANCELED.
  std::vector<std::byte> read_object(std::string_view name, std::size_t max_size = std::size_t{1} << 30,
                                     std::stop_token stop = {}) {
    return value_of(read_object(std::nothrow, name, max_size, std::move(stop)), object_text("read_object", name));
  }
  Result<std::vector<std::byte>> read_object(std::nothrow_t, std::string_view name,
                                             std::size_t max_size = std::size_t{1} << 30, std::stop_token stop = {}) {
    std::vector<std::byte> data;
    std::size_t room = std::min<std::size_t>(std::size_t{1} << 16, max_size);
    for (int attempt = 0; attempt < 4; ++attempt) {
      data.resize(room);
      uint64_t size = room;
      const uint32_t rc = transfer(name, stop, [&](uint32_t h, const char *cname) {
        size = room;
        return QL_SN_ReadDataObject(h, cname, data.data(), &size);
      });
      if (rc == QL_SN_ERROR_BUFFER_TOO_SMALL && size > room) {
        // The device said how large the object is: read it again with room for all.
        if (size > max_size) return make_error_code(rc);
        room = static_cast<std::size_t>(size);
        continue;
      }
      if (rc != QL_SN_OK) return make_error_code(rc);
      data.resize(static_cast<std::size_t>(std::min<uint64_t>(size, room)));
      return data;
    }
    return make_error_code(QL_SN_ERROR_BUFFER_TOO_SMALL);
  }
  // Reads the named data object into `into`; returns its size
  // (QL_SN_ERROR_BUFFER_TOO_SMALL when it does not fit).
  std::size_t read_object(std::string_view name, std::span<std::byte> into, std::stop_token stop = {}) {
    return value_of(read_object(std::nothrow, name, into, std::move(stop)), object_text("read_object", name));
  }
  Result<std::size_t> read_object(std::nothrow_t, std::string_view name, std::span<std::byte> into,
                                  std::stop_token stop = {}) {
    uint64_t size = into.size();
    const uint32_t rc = transfer(name, stop, [&](uint32_t h, const char *cname) {
      size = into.size();
      return QL_SN_ReadDataObject(h, cname, into.data(), &size);
    });
    if (rc != QL_SN_OK) return make_error_code(rc);
    return static_cast<std::size_t>(size);
  }

  // Writes the bytes of any contiguous range of plain values as the named object.
  template <std::ranges::contiguous_range R>
    requires std::ranges::sized_range<R> && std::is_trivially_copyable_v<std::ranges::range_value_t<R>>
  void write_object(std::string_view name, const R &data, std::stop_token stop = {}) {
    check(write_object(std::nothrow, name, data, std::move(stop)), object_text("write_object", name));
  }
  template <std::ranges::contiguous_range R>
    requires std::ranges::sized_range<R> && std::is_trivially_copyable_v<std::ranges::range_value_t<R>>
  Result<void> write_object(std::nothrow_t, std::string_view name, const R &data, std::stop_token stop = {}) {
    const auto bytes = std::as_bytes(std::span(std::ranges::data(data), std::ranges::size(data)));
    return detail::status(transfer(name, stop, [&](uint32_t h, const char *cname) {
      return QL_SN_WriteDataObject(h, cname, bytes.data(), bytes.size());
    }));
  }

  // ---- Streaming ----

  // Starts a stream; see StreamConfig and Stream (<quelvorsn/stream.hpp>).
  Stream stream(const StreamConfig &config);
  Result<Stream> stream(std::nothrow_t, const StreamConfig &config);

 private:
  explicit Device(std::shared_ptr<detail::Core> core) noexcept : core_(std::move(core)) {}
  friend class Stream;

  Result<DataSource> describe(uint32_t channel, uint32_t source) const {
    const uint32_t h = handle();
    DataSource s;
    s.channel = channel;
    s.index = source;
    const auto read = [&](uint32_t code, int32_t &out) {
      return detail::get_value(h, key(code, channel, source), out);
    };
    int32_t flag = 0;
    const std::pair<uint32_t, int32_t *> fields[] = {{QL_SN_PROP_IDENTITY1, &s.identity[0]},
                                                     {QL_SN_PROP_IDENTITY2, &s.identity[1]},
                                                     {QL_SN_PROP_IDENTITY3, &s.identity[2]},
                                                     {QL_SN_PROP_DATA_TYPE, &s.data_type},
                                                     {QL_SN_KEY_OUTPUT_DATA_TYPE, &s.delivery_type},
                                                     {QL_SN_PROP_DECIMAL_EXPONENT, &s.decimal_exponent},
                                                     {QL_SN_PROP_BINARY_EXPONENT, &s.binary_exponent},
                                                     {QL_SN_PROP_ENCODING, &s.encoding},
                                                     {QL_SN_PROP_SOURCE_FLAG, &flag}};
    for (const auto &[code, out] : fields) {
      if (const uint32_t rc = read(code, *out)) return make_error_code(rc);
    }
    s.flag = flag == 1;
    // A source without a name has the name "".
    (void)detail::get_value(h, key(QL_SN_PROP_SOURCE_NAME, channel, source), s.name);
    return s;
  }

  // Runs a data-object transfer under a guard, with `stop` cancelling it.
  // A cancel nobody here asked for (another thread's stop, the library
  // closing a lost connection) repeats the transfer a few times.
  template <class Call>
  uint32_t transfer(std::string_view name, const std::stop_token &stop, Call &&call) {
    if (detail::has_nul(name)) return QL_SN_ERROR_INVALID_VALUE;
    detail::Core *core = core_.get();
    const detail::Guard guard(core);
    if (!guard) return QL_SN_ERROR_NOT_OPEN;
    const std::string cname(name);
    const uint32_t h = core->library_handle();
    const uint64_t cancels = core->cancel_generation();
    const std::stop_callback on_stop(stop, [h] { QL_SN_Cancel(h); });
    for (int attempt = 0;; ++attempt) {
      if (stop.stop_requested()) return QL_SN_ERROR_CANCELED;
      const uint32_t rc = call(h, cname.c_str());
      if (rc != QL_SN_ERROR_CANCELED || stop.stop_requested() || core->closing() ||
          core->cancel_generation() != cancels || attempt >= detail::spurious_cancels)
        return rc;
    }
  }

  std::string context(const std::string &what) const {
    return (core_ ? core_->locator() : std::string("closed device")) + ": " + what;
  }
  std::string object_text(const char *what, std::string_view name) const {
    return std::string(what) + "(\"" + detail::printable(name) + "\")";
  }
  [[noreturn]] void fail(uint32_t rc, const std::string &what) const { detail::fail(rc, context(what)); }
  [[noreturn]] void fail_key(uint32_t rc, const char *what, uint32_t key) const {
    detail::fail(rc, context(std::string(what) + " " + detail::key_text(key)));
  }
  [[noreturn]] void fail_named(std::error_code ec, const char *what, std::string_view name,
                               std::initializer_list<int64_t> indices) const {
    detail::fail(ec, context(std::string(what) + " " + detail::named_text(name, indices)));
  }
  void check(const Result<void> &r, const std::string &what) const {
    if (!r) detail::fail(r.error(), context(what));
  }
  template <class T>
  T value_of(Result<T> &&r, const std::string &what) const {
    if (!r) detail::fail(r.error(), context(what));
    return std::move(r).value();
  }

  std::shared_ptr<detail::Core> core_;
};

QUELVORSN_END_NAMESPACE

#endif  // QUELVORSN_DEVICE_HPP
