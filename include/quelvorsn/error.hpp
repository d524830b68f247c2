// Errors of the C++ interface: the error category of the library's result
// codes, quelvorsn::Error, and quelvorsn::Result<T> for the overloads that do
// not throw. Included through <quelvorsn/quelvorsn.hpp>.
//
// Every name comes from the tables of QuelvorSN.h, QuelvorSNResult.h and
// QuelvorSNProperties.h: the result codes and the statuses devices answer
// with are error code enums, so that
//
//   catch (const quelvorsn::Error& e) { if (e.code() == QL_SN_ERROR_TIMEOUT) ... }
//
// compares as it reads, and e.what() names the code ("QL_SN_ERROR_TIMEOUT
// (0x0004): A wait ran out: ...").
#ifndef QUELVORSN_ERROR_HPP
#define QUELVORSN_ERROR_HPP

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "../QuelvorSN.h"
#include "../QuelvorSNProperties.h"
#include "../QuelvorSNResult.h"
#include "config.hpp"

namespace quelvorsn {

// Result codes below this value that the library does not define are
// statuses sent by the device, passed on unchanged.
inline constexpr uint32_t device_status_limit = 0x8000;

// The name of a result code ("QL_SN_ERROR_TIMEOUT"), of a device status the
// headers name ("QL_SN_STATUS_NO_OBJECT"), or "device status 0x1234" /
// "result 0x9ABC" for other values. A value that is both a result code and a
// device status has the result code's name: both mean the same.
inline std::string result_name(uint32_t code) {
  if (const char *name = QL_SN_ResultName(code)) return name;
  if (const char *name = QL_SN_DeviceStatusName(code)) return name;
  char text[32];
  std::snprintf(text, sizeof text, "%s 0x%04X", code < device_status_limit ? "device status" : "result",
                static_cast<unsigned>(code));
  return text;
}

// The short meaning of a result code or known device status, or "".
inline const char *result_meaning(uint32_t code) noexcept {
  if (const char *meaning = QL_SN_ResultMeaning(code)) return meaning;
  if (const char *meaning = QL_SN_DeviceStatusMeaning(code)) return meaning;
  return "";
}

namespace detail {

class ResultCategory final : public std::error_category {
 public:
  const char *name() const noexcept override { return "quelvorsn"; }

  // "QL_SN_ERROR_TIMEOUT (0x0004): A wait ran out: ...",
  // "QL_SN_STATUS_NO_OBJECT (device status 0x0030): no data object of that name",
  // "device status 0x1234".
  std::string message(int value) const override {
    const auto code = static_cast<uint32_t>(value);
    const bool library = QL_SN_ResultName(code) != nullptr;
    const char *name = library ? QL_SN_ResultName(code) : QL_SN_DeviceStatusName(code);
    if (name == nullptr) return result_name(code);
    char number[40];
    std::snprintf(number, sizeof number, library ? " (0x%04X)" : " (device status 0x%04X)",
                  static_cast<unsigned>(code));
    std::string text = std::string(name) + number;
    if (const char *meaning = result_meaning(code); *meaning) text += std::string(": ") + meaning;
    return text;
  }

  // The codes that mean what a portable condition means compare equal to it:
  // e.code() == std::errc::timed_out.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<uint32_t>(value)) {
      case QL_SN_ERROR_TIMEOUT: return std::errc::timed_out;
      case QL_SN_ERROR_CANCELED: return std::errc::operation_canceled;
      case QL_SN_ERROR_INVALID_VALUE: return std::errc::invalid_argument;
      case QL_SN_ERROR_NOT_SUPPORTED: return std::errc::not_supported;
      case QL_SN_ERROR_BUSY: return std::errc::device_or_resource_busy;
      default: return {value, *this};
    }
  }
};

}  // namespace detail

// The category of every error code of the library (one per program).
inline const std::error_category &category() noexcept {
  static const detail::ResultCategory instance;
  return instance;
}

inline std::error_code make_error_code(uint32_t code) noexcept { return {static_cast<int>(code), category()}; }

// A failed library call: a std::system_error whose code() is the result code
// in quelvorsn::category(), with the call and device in what().
class Error : public std::system_error {
 public:
  Error(uint32_t code, const std::string &context)
      : std::system_error(make_error_code(code), context), context_(context) {}
  explicit Error(std::error_code code, const std::string &context = {})
      : std::system_error(code, context), context_(context) {}

  // The result code.
  uint32_t result() const noexcept { return static_cast<uint32_t>(code().value()); }
  // Its name: "QL_SN_ERROR_TIMEOUT", "QL_SN_STATUS_NO_OBJECT", "device status 0x1234".
  std::string name() const { return result_name(result()); }
  // What was attempted, and on which device ("sim://demo: get 0x0025FFFF (QL_SN_PROP_FRAME_RATE)").
  const std::string &context() const noexcept { return context_; }

 private:
  std::string context_;
};

namespace detail {

// Throws Error, or without exceptions prints its message and aborts.
[[noreturn]] inline void fail(std::error_code code, const std::string &context) {
#if QUELVORSN_EXCEPTIONS
  throw Error(code, context);
#else
  std::fprintf(stderr, "quelvorsn: %s\n", Error(code, context).what());
  std::abort();
#endif
}

[[noreturn]] inline void fail(uint32_t code, const std::string &context) { fail(make_error_code(code), context); }

// The context text is built only on failure.
template <class Context>
[[noreturn]] void fail_with(uint32_t code, Context &&context) {
  fail(make_error_code(code), std::forward<Context>(context)());
}

}  // namespace detail

// The outcome of a non-throwing call (the overloads taking std::nothrow): a
// value, or the error code of the failure.
//
//   auto r = quelvorsn::Device::open(std::nothrow, "sim://demo");
//   if (!r) std::printf("%s\n", r.error().message().c_str());
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(std::error_code error) : state_(std::in_place_index<1>, error) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The error; an empty std::error_code when there is a value.
  std::error_code error() const noexcept {
    return has_value() ? std::error_code{} : *std::get_if<1>(&state_);
  }

  // The value; throws Error (or aborts without exceptions) when there is none.
  T &value() & {
    check();
    return *std::get_if<0>(&state_);
  }
  const T &value() const & {
    check();
    return *std::get_if<0>(&state_);
  }
  T &&value() && {
    check();
    return std::move(*std::get_if<0>(&state_));
  }
  T value_or(T fallback) const & { return has_value() ? *std::get_if<0>(&state_) : std::move(fallback); }
  T value_or(T fallback) && { return has_value() ? std::move(*std::get_if<0>(&state_)) : std::move(fallback); }

  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T &&operator*() && { return std::move(*this).value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

 private:
  void check() const {
    if (!has_value()) detail::fail(*std::get_if<1>(&state_), {});
  }

  std::variant<T, std::error_code> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(std::error_code error) : error_(error) {}

  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }
  std::error_code error() const noexcept { return error_; }
  void value() const {
    if (error_) detail::fail(error_, {});
  }

 private:
  std::error_code error_;
};

namespace detail {

// A result code as a Result<void>.
inline Result<void> status(uint32_t code) noexcept {
  if (code == QL_SN_OK) return {};
  return make_error_code(code);
}

}  // namespace detail

}  // namespace quelvorsn

// The library's result codes and the device statuses of the headers are error
// code enums: std::error_code compares equal to them directly.
inline std::error_code make_error_code(QL_SN_ResultCode code) noexcept {
  return quelvorsn::make_error_code(static_cast<uint32_t>(code));
}
inline std::error_code make_error_code(QL_SN_MoreResultCode code) noexcept {
  return quelvorsn::make_error_code(static_cast<uint32_t>(code));
}
inline std::error_code make_error_code(QL_SN_DeviceStatus code) noexcept {
  return quelvorsn::make_error_code(static_cast<uint32_t>(code));
}

template <>
struct std::is_error_code_enum<QL_SN_ResultCode> : std::true_type {};
template <>
struct std::is_error_code_enum<QL_SN_MoreResultCode> : std::true_type {};
template <>
struct std::is_error_code_enum<QL_SN_DeviceStatus> : std::true_type {};

#endif  // QUELVORSN_ERROR_HPP
