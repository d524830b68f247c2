/* Compiled with -std=c99 -pedantic -Werror: the public headers are plain C. */
#include "QuelvorSN.h"
#include "QuelvorSNResult.h"
#include "QuelvorIO.h"

const char *qlsn_header_c99_probe(uint32_t code) { return QL_SN_ResultName(code); }
