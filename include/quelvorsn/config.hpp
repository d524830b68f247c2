// Build settings of the C++ interface. Included through <quelvorsn/quelvorsn.hpp>.
//
// QUELVORSN_CHECK_VIEWS: 1 makes every access through a block's view check
// that the block is still acquired, and end the program with a message when
// it is not; 0 leaves the checks out. Unless defined by the program, it is 1
// in builds without NDEBUG (debug builds) and 0 otherwise.
//
// The two settings give views (and so blocks, streams and devices) different
// members, so each lives in an inline namespace of its own: translation units
// built with different settings can be linked into one program, and passing
// one of these objects from one to the other fails to link instead of going
// wrong at run time.
#ifndef QUELVORSN_CONFIG_HPP
#define QUELVORSN_CONFIG_HPP

#if __cplusplus < 202002L
#error "<quelvorsn/quelvorsn.hpp> needs C++20 (-std=c++20)"
#endif

#ifndef QUELVORSN_CHECK_VIEWS
#ifdef NDEBUG
#define QUELVORSN_CHECK_VIEWS 0
#else
#define QUELVORSN_CHECK_VIEWS 1
#endif
#endif

#if QUELVORSN_CHECK_VIEWS
#define QUELVORSN_ABI_NAMESPACE v1_checked
#else
#define QUELVORSN_ABI_NAMESPACE v1
#endif

#define QUELVORSN_BEGIN_NAMESPACE \
  namespace quelvorsn {           \
  inline namespace QUELVORSN_ABI_NAMESPACE {
#define QUELVORSN_END_NAMESPACE \
  }                             \
  }

// Programs built without exceptions (-fno-exceptions) use the overloads that
// take std::nothrow; a failure in one of the throwing overloads then ends the
// program with its message instead.
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define QUELVORSN_EXCEPTIONS 1
#else
#define QUELVORSN_EXCEPTIONS 0
#endif

#endif  // QUELVORSN_CONFIG_HPP
