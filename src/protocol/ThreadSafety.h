// clang's thread-safety attributes. With -Wthread-safety the compiler checks
// that every member marked GUARDED_BY is touched only with its mutex held,
// that functions marked REQUIRES are called with it held and those marked
// EXCLUDES without; other compilers see nothing. Kept here, on the floor that
// the library, the simulator and the transport all build on, so that all of
// them use the same attributes.
#pragma once

#if defined(__clang__)
#define QLSN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QLSN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QLSN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QLSN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QLSN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QLSN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QLSN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QLSN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QLSN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QLSN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QLSN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) QLSN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QLSN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QLSN_THREAD_ANNOTATION(no_thread_safety_analysis)
