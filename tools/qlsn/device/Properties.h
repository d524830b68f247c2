// Property keys, value types and one property read or written: what the get,
// set and props subcommands do with a device, and what a source offers as
// control of the device it streams from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qlsn::tool {

// Property value types of the get and set subcommands.
enum class ValueType { I32, I64, F32, F64, String };
ValueType parseValueType(const std::string &name);  // "i32" .. "s"; throws UsageError
const char *valueTypeName(ValueType type);         // "i32" .. "s"

// A property key: a hexadecimal key ("0x0011FFFF", "2005FFFF") or
// "code:index:subindex" with a hexadecimal code and decimal (or 0x-prefixed)
// index and sub-index, each 0..255. Throws UsageError.
uint32_t parseKey(const std::string &text);
std::string keyText(uint32_t key);  // "0x0011FFFF"
// The key with the name of its code when it has one:
// "0x0011FFFF (QL_SN_PROP_CHANNEL_COUNT)".
std::string keyWithName(uint32_t key);
// Access of a property code as devices of the family serve it ("r", "w",
// "rw"), or nullptr for a code of no known name.
const char *propertyAccess(uint32_t code);

// Reads property `key` of the open device `handle` as `type`: the library's
// result code, and on success the values as text, one an entry (numbers as
// the shortest text that reads back to the same value, strings printable).
uint32_t readProperty(uint32_t handle, uint32_t key, ValueType type, std::vector<std::string> &values);

// One value to write, parsed from its text before any device is opened.
struct PropertyValue {
  ValueType type = ValueType::I32;
  int64_t integer = 0;  // I32, I64
  float f32 = 0;
  double f64 = 0;
  std::string text;  // String
};
// The value of `text` as `type`; throws UsageError("bad value '<text>' for
// --type <name>: expected ...").
PropertyValue parsePropertyValue(ValueType type, const std::string &text);
// Writes `value` to property `key`: the library's result code.
uint32_t writeProperty(uint32_t handle, uint32_t key, const PropertyValue &value);

}  // namespace qlsn::tool
