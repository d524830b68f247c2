/* Compiled with -std=c99 -pedantic -Werror: the public headers are plain C. */
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "QuelvorSNResult.h"
#include "QuelvorIO.h"

const char *qlsn_header_c99_probe(uint32_t code) { return QL_SN_ResultName(code); }
const char *qlsn_header_c99_names(uint32_t code) {
  return QL_SN_PropertyName(code) ? QL_SN_PropertyName(code) : QL_SN_DeviceStatusName(code);
}
uint32_t qlsn_header_c99_size(int32_t type) { return QL_SN_DataTypeSize(type); }
