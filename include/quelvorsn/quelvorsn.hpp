// The C++ interface of QuelvorSN: header-only, C++20, over the flat C
// interface of QuelvorSN.h and the tables of QuelvorSNResult.h and
// QuelvorSNProperties.h (every name, code, key and type comes from them).
//
//   #include <quelvorsn/quelvorsn.hpp>
//
//   auto dev = quelvorsn::Device::open("sim://demo");
//   double rate = dev.get(quelvorsn::prop<QL_SN_PROP_FRAME_RATE>);
//   quelvorsn::StreamConfig config;
//   config.frames = 1000;
//   for (quelvorsn::Block block : dev.stream(config))
//     for (int32_t v : block.strided<int32_t>(0)) std::printf("%d\n", v);
//
// - Device: open, close (on destruction too), move; properties by typed key,
//   by name and by full key; channels and data sources; single values;
//   events with cancellation through std::stop_token; data objects.
// - Stream: a range of Blocks whose views read the library's frame buffers
//   in place (ElementView, StridedView); a block is released when the next
//   one is taken or when it goes out of scope, and with QUELVORSN_CHECK_VIEWS
//   (debug builds) a view used after that ends the program with a message.
// - Errors: quelvorsn::Error (a std::system_error in quelvorsn::category(),
//   comparing equal to QL_SN_ERROR_ and QL_SN_STATUS_ values); every call has
//   an overload taking std::nothrow first that returns quelvorsn::Result<T>.
//
// Documentation: docs/cpp.md (installed to share/doc/QuelvorSN/cpp.md).
#ifndef QUELVORSN_HPP
#define QUELVORSN_HPP

#include "config.hpp"
#include "error.hpp"
#include "types.hpp"
#include "views.hpp"
#include "device.hpp"
#include "stream.hpp"

#endif  // QUELVORSN_HPP
