// The table of property codes in QuelvorSNProperties.h against what a device
// and the library serve: every readable code reads with the value type the
// table gives it, every read-write code takes its own value back, and
// read-only and write-only codes refuse the other direction. A wrong scope,
// value type or access letter in the table fails here.
#include <cstring>
#include <string>

#include "Harness.h"
#include "QuelvorSNProperties.h"

namespace qlsn_it {
namespace {

struct TableRow {
  const char *name;
  uint32_t code;
  int scope;
  int32_t type;
  const char *access;
};

#define QLSN_TABLE_ROW(name, code, scope, type, access, meaning) {#name, code, scope, type, access},
constexpr TableRow kRows[] = {QL_SN_DEVICE_PROPERTIES(QLSN_TABLE_ROW) QL_SN_LIBRARY_KEYS(QLSN_TABLE_ROW)};
#undef QLSN_TABLE_ROW

// The key a row's code is read at on the demo device: channel 0, source 0.
uint32_t keyOf(const TableRow &row) {
  switch (row.scope) {
    case QL_SN_SCOPE_DEVICE: return QL_SN_EPK(row.code, 0xFF, 0xFF);
    case QL_SN_SCOPE_CHANNEL: return QL_SN_EPK(row.code, 0, 0xFF);
    case QL_SN_SCOPE_SOURCE: return QL_SN_EPK(row.code, 0, 0);
    default:
      // Keyed codes: the arm key, and event type 2 of the event trigger.
      return row.code == QL_SN_PROP_STREAM_ARM ? QL_SN_KEY_STREAM_ARM : QL_SN_EPK(row.code, 0, 2);
  }
}

// A value read in the row's type, and written back in the same type.
struct Probe {
  uint32_t h;
  const TableRow &row;
  uint32_t key = keyOf(row);
  int32_t i32[8] = {};
  double f64 = 0;
  char text[64] = {};
  uint32_t count = 0;

  uint32_t read() {
    switch (row.type) {
      case QL_SN_DTYPE_INT32: count = 8; return QL_SN_GetProperty_i32(h, key, i32, &count);
      case QL_SN_DTYPE_FLOAT64: count = 1; return QL_SN_GetProperty_f64(h, key, &f64, &count);
      case QL_SN_DTYPE_STRING: count = sizeof text; return QL_SN_GetProperty_s(h, key, text, &count);
      default: ADD_FAILURE() << row.name << ": a value type the test does not know"; return QL_SN_ERROR_OTHER;
    }
  }
  uint32_t writeBack() {
    switch (row.type) {
      case QL_SN_DTYPE_INT32: return QL_SN_SetProperty_i32(h, key, i32[0]);
      case QL_SN_DTYPE_FLOAT64: return QL_SN_SetProperty_f64(h, key, f64);
      default: return QL_SN_SetProperty_s(h, key, text);
    }
  }
};

TEST(PropertyTable, ScopesTypesAndAccessAsTheDeviceServesThem) {
  uint32_t h = 0;
  QL_ASSERT_OK(QL_SN_Open(&h, "sim://demo", nullptr));
  for (const TableRow &row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(row.name, QL_SN_PropertyName(row.code));
    const bool readable = std::strchr(row.access, 'r') != nullptr;
    const bool writable = std::strchr(row.access, 'w') != nullptr;
    Probe probe{h, row};
    if (!readable) {
      // Writing these has effects (an event, a fault); reading must fail.
      EXPECT_NE(rcText(QL_SN_OK), rcText(probe.read()));
      continue;
    }
    QL_EXPECT_OK(probe.read());
    if (row.code == QL_SN_PROP_PROTOCOL_VERSION) {
      EXPECT_EQ(4u, probe.count);
    } else if (row.type != QL_SN_DTYPE_STRING) {
      EXPECT_EQ(1u, probe.count);
    }
    if (writable) {
      QL_EXPECT_OK(probe.writeBack());
    } else {
      EXPECT_NE(rcText(QL_SN_OK), rcText(probe.writeBack()));
    }
  }
  QL_EXPECT_OK(QL_SN_Close(h));
}

}  // namespace
}  // namespace qlsn_it
