// The access rules of the device properties the simulator serves itself, read
// from the public property table (QL_SN_DEVICE_PROPERTIES of
// QuelvorSNProperties.h): each code's scope, value type and access. The
// session checks a request against its rule first (index bytes, access,
// type) and only then runs the code's own handling, so a code added to the
// table needs only that handling here, not rules of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuelvorSNProperties.h"

namespace qlsn::devsim {

struct PropertyRule {
  uint16_t code = 0;
  int scope = QL_SN_SCOPE_DEVICE;  // QL_SN_SCOPE_*: what the key's index bytes select
  int32_t type = QL_SN_DTYPE_INT32;
  bool readable = false;
  bool writable = false;
};

namespace property_rules_detail {

constexpr bool readable(const char *access) { return access[0] == 'r'; }
constexpr bool writable(const char *access) { return access[0] == 'w' || (access[0] != 0 && access[1] == 'w'); }

}  // namespace property_rules_detail

// Every rule of the public table, in its order. The table's columns after
// access (its meaning, and any added later) are not rules.
#define QLSN_DEVSIM_PROPERTY_RULE(name, code, scope, type, access, ...) \
  PropertyRule{code, scope, type, property_rules_detail::readable(access), property_rules_detail::writable(access)},
inline constexpr PropertyRule kPropertyRules[] = {QL_SN_DEVICE_PROPERTIES(QLSN_DEVSIM_PROPERTY_RULE)};
#undef QLSN_DEVSIM_PROPERTY_RULE

namespace property_rules_detail {

constexpr uint16_t firstCodeOf(int scope) {
  uint16_t first = 0xFFFF;
  for (const PropertyRule &r : kPropertyRules)
    if (r.scope == scope && r.code < first) first = r.code;
  return first;
}
constexpr uint16_t lastCodeOf(int scope) {
  uint16_t last = 0;
  for (const PropertyRule &r : kPropertyRules)
    if (r.scope == scope && r.code > last) last = r.code;
  return last;
}

}  // namespace property_rules_detail

// The codes of per-channel and per-source properties form one block each,
// from the first to the last code of that scope in the table. A key in a
// block names a channel (and a source), which must exist, whatever its code;
// a code of a block that the table leaves out is a property the device does
// not have: no value to read, and writing it is refused as for a read-only
// one.
inline constexpr uint16_t kFirstChannelCode = property_rules_detail::firstCodeOf(QL_SN_SCOPE_CHANNEL);
inline constexpr uint16_t kLastChannelCode = property_rules_detail::lastCodeOf(QL_SN_SCOPE_CHANNEL);
inline constexpr uint16_t kFirstSourceCode = property_rules_detail::firstCodeOf(QL_SN_SCOPE_SOURCE);
inline constexpr uint16_t kLastSourceCode = property_rules_detail::lastCodeOf(QL_SN_SCOPE_SOURCE);

// The rule of a code: its entry in the table, a rule without access for a
// code of the channel or source block that the table leaves out, or null for
// a code the table does not govern (the profile's own properties and user
// properties).
inline constexpr PropertyRule kNoChannelProperty{0, QL_SN_SCOPE_CHANNEL, QL_SN_DTYPE_INT32, false, false};
inline constexpr PropertyRule kNoSourceProperty{0, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, false, false};
constexpr const PropertyRule *findPropertyRule(uint16_t code) {
  for (const PropertyRule &r : kPropertyRules)
    if (r.code == code) return &r;
  if (code >= kFirstChannelCode && code <= kLastChannelCode) return &kNoChannelProperty;
  if (code >= kFirstSourceCode && code <= kLastSourceCode) return &kNoSourceProperty;
  return nullptr;
}

}  // namespace qlsn::devsim
