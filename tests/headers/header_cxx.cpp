// The public headers also compile as C++ without warnings.
#include "QuelvorSN.h"
#include "QuelvorSNResult.h"
#include "QuelvorIO.h"

const char *qlsn_header_cxx_probe(uint32_t code) { return QL_SN_ResultName(code); }
