// The C++ interface in a program built without exceptions (-fno-exceptions):
// the overloads taking std::nothrow report every failure as an error code.
// Exits with status 0 when every check holds, else names the first that did not.
#include <cstdio>
#include <quelvorsn/quelvorsn.hpp>

namespace qs = quelvorsn;

// Walks one simulated device through refused calls and a finite stream, taking each result as a
// value or an error. CHECK returns 1 from the enclosing function at the first condition that
// fails, so later steps can rely on earlier ones, such as opened holding a device before it is
// moved out. The do-while makes the macro a single statement.
#define CHECK(condition)                                             \
  do {                                                               \
    if (!(condition)) {                                              \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                      \
    }                                                                \
  } while (0)

int main() {
  static_assert(!QUELVORSN_EXCEPTIONS, "built with -fno-exceptions");
  CHECK(qs::Device::open(std::nothrow, "bogus://x").error() == QL_SN_ERROR_INVALID_LOCATOR);
  auto opened = qs::Device::open(std::nothrow, "sim://demo");
  CHECK(opened);
  qs::Device dev = std::move(opened).value();
  CHECK(dev.get(std::nothrow, qs::prop<QL_SN_PROP_CHANNEL_COUNT>).value_or(0) == 3);
  CHECK(dev.get<double>(std::nothrow, "CHANNEL_COUNT").error() == QL_SN_ERROR_WRONG_DATA_TYPE);
  CHECK(dev.set(std::nothrow, qs::prop<QL_SN_KEY_BUFFER_COUNT>, 1).error() == QL_SN_ERROR_INVALID_VALUE);
  CHECK(dev.read_object(std::nothrow, "missing").error() == QL_SN_STATUS_NO_OBJECT);

  qs::StreamConfig config;
  config.frames = 120;
  config.frames_per_buffer = 40;
  auto stream = dev.stream(std::nothrow, config);
  CHECK(stream);
  uint64_t frames = 0;
  for (;;) {
    auto block = stream->next(std::nothrow);
    CHECK(block);
    // An empty block without an error is the normal end; a failure would have stopped at the CHECK
    // above.
    if (!*block) break;
    auto ramp = block->strided<int32_t>(std::nothrow, 0);
    // The ramp is -500 plus the frame number, so the block starting at frame 40 must begin with
    // -460.
    CHECK(ramp && (*ramp)[0] == -500 + static_cast<int32_t>(block->start()));
    CHECK(block->values<int32_t>(std::nothrow, 0).error() == QL_SN_ERROR_BUFFER_LAYOUT);
    frames += block->size();
  }
  CHECK(frames == 120);
  CHECK(stream->stats().reason == qs::StopReason::frames);
  std::printf("nothrow check passed\n");
  return 0;
}
