// The public headers also compile as C++ without warnings.
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "QuelvorSNResult.h"
#include "QuelvorIO.h"

const char *qlsn_header_cxx_probe(uint32_t code) { return QL_SN_ResultName(code); }
const char *qlsn_header_cxx_names(uint32_t code) { return QL_SN_PropertyName(code); }
static_assert(QL_SN_PROP_CHANNEL_COUNT == 0x0011, "property codes are the wire codes");
