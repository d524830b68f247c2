/*
 * Result code names for applications and tools: a header-only helper, not
 * part of the library's exports.
 *
 *   printf("%s (0x%04X)\n", QL_SN_ResultName(rc), rc);
 */
#ifndef QUELVOR_SN_RESULT_H
#define QUELVOR_SN_RESULT_H

#include "QuelvorSN.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes the library produces beyond the table of QuelvorSN.h, in the
 * same columns: X(name, value, meaning).
 */
#define QL_SN_MORE_RESULT_CODES(X) \
  X(QL_SN_ERROR_EVENTS_LOST, 0xF00C, "The event queue was full; events were dropped.")

#define QL_SN_MORE_RESULT_ENUMERATOR(name, value, meaning) name = value,
enum QL_SN_MoreResultCode { QL_SN_MORE_RESULT_CODES(QL_SN_MORE_RESULT_ENUMERATOR) QL_SN_MORE_RESULT_CODE_END_ };
#undef QL_SN_MORE_RESULT_ENUMERATOR

/*
 * Symbolic name of a result code ("QL_SN_ERROR_TIMEOUT"), or NULL for a code
 * the library does not define (for instance a device's own status value).
 */
static inline const char *QL_SN_ResultName(uint32_t code) {
  switch (code) {
#define QL_SN_RESULT_NAME_CASE(name, value, meaning) \
  case value:                                        \
    return #name;
    QL_SN_RESULT_CODES(QL_SN_RESULT_NAME_CASE)
    QL_SN_MORE_RESULT_CODES(QL_SN_RESULT_NAME_CASE)
#undef QL_SN_RESULT_NAME_CASE
    default:
      return (const char *)0;
  }
}

/* Short meaning of a result code, or NULL for a code the library does not define. */
static inline const char *QL_SN_ResultMeaning(uint32_t code) {
  switch (code) {
#define QL_SN_RESULT_MEANING_CASE(name, value, meaning) \
  case value:                                           \
    return meaning;
    QL_SN_RESULT_CODES(QL_SN_RESULT_MEANING_CASE)
    QL_SN_MORE_RESULT_CODES(QL_SN_RESULT_MEANING_CASE)
#undef QL_SN_RESULT_MEANING_CASE
    default:
      return (const char *)0;
  }
}

#ifdef __cplusplus
}
#endif

#endif /* QUELVOR_SN_RESULT_H */
