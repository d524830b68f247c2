#include "discovery/Enumeration.h"

#include "QuelvorSN.h"

namespace qlsn {

uint32_t enumerateDevices(const char *, char *, uint32_t *) { return QL_SN_ERROR_OTHER; }
uint32_t enumerateInterfaces(const char *, char *, uint32_t *) { return QL_SN_ERROR_OTHER; }

}  // namespace qlsn
