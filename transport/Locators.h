// The transport's view of the locator schemes of QuelvorIO.h
// (QL_IO_LOCATOR_SCHEMES): which scheme a locator has, the text after its
// prefix, and the texts that name every scheme. Nothing else in the
// transport spells a prefix or counts its length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "QuelvorIO.h"

namespace qlio {

struct LocatorScheme {
  std::string_view prefix;
  uint32_t interfaceType;
  std::string_view interfaceName;
  std::string_view form;
};

#define QLIO_LOCATOR_SCHEME(prefix, type, name, form) LocatorScheme{prefix, type, name, form},
inline constexpr LocatorScheme kLocatorSchemes[] = {QL_IO_LOCATOR_SCHEMES(QLIO_LOCATOR_SCHEME)};
#undef QLIO_LOCATOR_SCHEME

// The scheme `locator` starts with, or null.
constexpr const LocatorScheme *locatorScheme(std::string_view locator) {
  for (const LocatorScheme &s : kLocatorSchemes)
    if (locator.substr(0, s.prefix.size()) == s.prefix) return &s;
  return nullptr;
}

// The scheme of an interface type (one of the table's).
constexpr const LocatorScheme &schemeOf(uint32_t interfaceType) {
  for (const LocatorScheme &s : kLocatorSchemes)
    if (s.interfaceType == interfaceType) return s;
  return kLocatorSchemes[0];
}

// The locator of `address` in the scheme of `interfaceType`.
inline std::string makeLocator(uint32_t interfaceType, std::string_view address) {
  return std::string(schemeOf(interfaceType).prefix) + std::string(address);
}

// Every scheme's form, for messages: "sim://PROFILE, tcp://HOST:PORT or usb:...".
inline std::string locatorForms() {
  std::string text;
  const size_t n = std::size(kLocatorSchemes);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += i + 1 == n ? " or " : ", ";
    text += kLocatorSchemes[i].form;
  }
  return text;
}

}  // namespace qlio
