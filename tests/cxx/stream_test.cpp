// The C++ interface's streams, against sim:// and qlsn-devsim: values equal
// to the simulator's signals in both layouts, blocks given back when the next
// is taken or when they end, every way a stream ends (frames, time, the
// device, a stop token, a closed, cancelled or lost device) and what each
// leaves behind.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stop_token>
#include <thread>

#include "CxxSupport.h"

namespace qlsn_cxx {
namespace {

using qs::prop;
using namespace std::chrono_literals;

// Runs each streaming test against a freshly opened demo device, once per backend. A test fills a
// StreamConfig, gets a Stream from dev_, and pulls Blocks from it with next() or a range loop
// until an empty block, the end of the range or an error. It then reads the stream's stats, and
// often the device's streaming property or raw handle, to see what the ending left behind.
// Expected values are computed from the simulator's own profile. The last test opens its own
// device, whose link is cut on the way.
class CxxStream : public testing::TestWithParam<Backend> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use dev_ without
  // checking it again.
  void SetUp() override {
    target_ = target(GetParam(), "demo");
    dev_ = open(target_);
    ASSERT_TRUE(dev_.is_open());
  }

  // Members are destroyed in reverse order, so the device goes before the target it was opened on.
  qlsn_it::Target target_;
  qs::Device dev_;
  // Must name the same profile as the target in SetUp, since the expected values are computed from
  // it.
  const sim::Profile profile_ = qlsn_it::builtin("demo");
};

// Every value of a block, read through the view of its element's type,
// against the simulator's signal. Frames after a reported loss have no
// known place in the stream and are not compared.
void check_block(const sim::Profile &profile, const qs::Block &block, uint64_t &mismatches) {
  for (std::size_t e = 0; e < block.elements().size(); ++e) {
    const qs::StreamElement &element = block.elements()[e];
    // The lambda is instantiated for the C++ type matching the element's type code. An ASSERT
    // inside it returns from the lambda alone, so a wrong size skips the rest of this element and
    // the loop goes on with the next.
    with_sample_type(element.type, [&]<class T>() {
      const qs::StridedView<T> strided = block.strided<T>(e);
      ASSERT_EQ(block.size(), strided.size());
      std::vector<T> values(strided.begin(), strided.end());
      if (!block.interleaved()) {
        // The per-element layout also gives contiguous spans.
        const qs::ElementView<T> contiguous = block.values<T>(e);
        const std::span<const T> span = contiguous;
        ASSERT_EQ(block.size(), span.size());
        // Comparing bytes rather than values makes the two views agree bit for bit, floating-point
        // elements included.
        EXPECT_EQ(0, std::memcmp(span.data(), values.data(), span.size_bytes()));
      }
      // The counter goes up only when the bytes differ, and the first five differences are
      // reported. It is the caller's, so the cap holds across blocks, and the caller's check for
      // zero still sees the ones not printed.
      for (std::size_t i = 0; i < values.size(); ++i)
        if (bytes_of(values[i]) != expected_bytes(profile, element, block.start() + i) && mismatches++ < 5)
          ADD_FAILURE() << "element " << element.source.id() << " frame " << block.start() + i;
    });
  }
}

TEST_P(CxxStream, ValuesEqualTheSignalsInBothLayouts) {
  for (const qs::Layout layout : {qs::Layout::interleaved, qs::Layout::per_element}) {
    SCOPED_TRACE(layout == qs::Layout::interleaved ? "interleaved" : "per element");
    qs::StreamConfig config;
    config.layout = layout;
    config.frames = 300;
    config.frames_per_buffer = 50;
    // The 48-bit ramp as it comes, the others in their own types.
    config.delivery = {{"position", QL_SN_DTYPE_INT48}};
    // Both clocks are read before the stream starts, which makes them lower bounds for the time of
    // every block.
    const auto before = std::chrono::steady_clock::now();
    const auto utc_before = std::chrono::system_clock::now();
    qs::Stream stream = dev_.stream(config);
    ASSERT_EQ(8u, stream.elements().size());
    EXPECT_EQ(QL_SN_DTYPE_INT48, stream.elements()[7].type);
    // A frame is the plain sum of its elements, 37 bytes with no padding; the last 6 are the
    // 48-bit element.
    EXPECT_EQ(4u + 4 + 2 + 4 + 1 + 8 + 8 + 6, stream.frame_size());
    EXPECT_EQ(layout, stream.layout());
    uint64_t frames = 0, mismatches = 0, index = 0;
    std::chrono::steady_clock::time_point previous = before;
    for (qs::Block block : stream) {
      EXPECT_EQ(index++, block.index());
      EXPECT_EQ(frames, block.start());
      EXPECT_EQ(layout == qs::Layout::interleaved, block.interleaved());
      EXPECT_GE(block.time().monotonic, previous);
      EXPECT_GE(block.time().utc, utc_before);
      previous = block.time().monotonic;
      // A reported loss ends the loop before this block is counted, so the total of 300 below
      // fails instead of the loss passing unnoticed.
      if (block.lost()) break;
      check_block(profile_, block, mismatches);
      // The raw bytes are the same memory the views read.
      const auto bytes = layout == qs::Layout::interleaved ? block.bytes() : block.bytes(0);
      // For 50 frames that is 50 * 37 = 1850 bytes interleaved, or 50 * 4 = 200 bytes for element
      // 0 by itself.
      EXPECT_EQ(layout == qs::Layout::interleaved ? block.size() * stream.frame_size() : block.size() * 4,
                bytes.size());
      frames += block.size();
    }
    EXPECT_LE(previous, std::chrono::steady_clock::now());
    EXPECT_EQ(0u, mismatches);
    EXPECT_EQ(300u, frames);
    EXPECT_EQ(qs::StopReason::frames, stream.stats().reason);
    EXPECT_EQ(300u, stream.stats().frames);
    EXPECT_FALSE(stream.running());
  }
}

TEST_P(CxxStream, ViewsOfTheWrongKindAreRefused) {
  qs::StreamConfig config;
  config.sources = {"0:0", "0:2"};
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  // The block stays acquired through the whole test, so each refusal below comes from the type,
  // layout or index asked for and not from a released buffer.
  qs::Block block = stream.next();
  ASSERT_TRUE(block);
  EXPECT_EQ(block.strided<int16_t>(std::nothrow, 0).error(), QL_SN_ERROR_WRONG_DATA_TYPE);
  EXPECT_EQ(block.values<int32_t>(std::nothrow, 0).error(), QL_SN_ERROR_BUFFER_LAYOUT);  // interleaved
  EXPECT_EQ(block.bytes(std::nothrow, 0).error(), QL_SN_ERROR_BUFFER_LAYOUT);
  // Two sources give elements 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(block.strided<int32_t>(std::nothrow, 2).error(), QL_SN_ERROR_INVALID_VALUE);
  try {
    (void)block.strided<float>(1);
    ADD_FAILURE() << "no error";
  } catch (const qs::Error &e) {
    EXPECT_EQ(e.code(), QL_SN_ERROR_WRONG_DATA_TYPE);
    EXPECT_NE(std::string(e.what()).find("0:2, delivered as int16"), std::string::npos) << e.what();
  }
  EXPECT_EQ(-500, block.strided<int32_t>(0)[0]);
  // The two iterators come from separate temporary views; they form one valid range because both
  // views read the same element of the same block.
  EXPECT_EQ((std::vector<int16_t>(block.strided<int16_t>(1).begin(), block.strided<int16_t>(1).end())),
            block.copy<int16_t>(1));
}

TEST_P(CxxStream, ABlockIsGivenBackWhenTheNextIsTakenOrItEnds) {
  qs::StreamConfig config;
  config.buffers = 4;
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  const uint32_t h = dev_.handle();

  qs::Block first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first.released());
  // Counting acquired buffers through the raw handle checks the library's own state, independently
  // of what released() says.
  EXPECT_EQ(1, acquired_buffers(h, config.buffers));
  qs::Block second = stream.next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first.released());
  EXPECT_EQ(1, acquired_buffers(h, config.buffers));
  // A released block refuses new views, since its buffer may already be filled with other frames.
  EXPECT_EQ(first.strided<int32_t>(std::nothrow, 0).error(), QL_SN_ERROR_BUFFER_NOT_ACQUIRED);
  EXPECT_EQ(0u, first.index());  // its description stays
  EXPECT_EQ(50u, first.size());
  second.release();
  EXPECT_TRUE(second.released());
  EXPECT_EQ(0, acquired_buffers(h, config.buffers));
  {
    // No explicit release here: the end of the scope gives the buffer back, as the count after it
    // shows.
    const qs::Block third = stream.next();
    EXPECT_EQ(1, acquired_buffers(h, config.buffers));
  }
  EXPECT_EQ(0, acquired_buffers(h, config.buffers));

  // The range hands out each block once, and holds one buffer at most.
  int blocks = 0;
  for (qs::Block block : stream) {
    EXPECT_EQ(1, acquired_buffers(h, config.buffers));
    // Leaving the loop early destroys the current block but does not end the stream, so next() can
    // go on taking blocks below.
    if (++blocks == 5) break;
  }
  EXPECT_EQ(0, acquired_buffers(h, config.buffers));

  // A block kept past its stream is released with it, and may still end after it.
  qs::Block kept = stream.next();
  stream.close();
  EXPECT_TRUE(kept.released());
  EXPECT_EQ(0, acquired_buffers(h, config.buffers));
  // After close(), next() returns an empty block like any normal end, and does not throw.
  EXPECT_FALSE(stream.next());
  EXPECT_EQ(qs::StopReason::closed, stream.stats().reason);
}

TEST_P(CxxStream, ABlockMayOutliveItsStream) {
  // Declared outside the inner scope so that the stream is destroyed first. Its destructor must
  // release the block, which afterwards keeps its description but no data.
  qs::Block kept;
  {
    qs::StreamConfig config;
    config.frames_per_buffer = 50;
    qs::Stream stream = dev_.stream(config);
    kept = stream.next();
    ASSERT_TRUE(kept);
  }
  EXPECT_TRUE(kept.released());
  EXPECT_EQ(8u, kept.elements().size());
  EXPECT_EQ(kept.strided<int32_t>(std::nothrow, 0).error(), QL_SN_ERROR_BUFFER_NOT_ACQUIRED);
  // Streaming was switched off: the device streams again.
  EXPECT_EQ(0, dev_.get(prop<QL_SN_PROP_STREAMING>));
  qs::StreamConfig again;
  again.frames = 10;
  // The temporary stream lives to the end of the full expression, long enough for its block to be
  // tested.
  EXPECT_TRUE(dev_.stream(again).next());
}

TEST_P(CxxStream, SourcesByNameOrPlaceWithTheirDeliveryTypes) {
  qs::StreamConfig config;
  // Listed in reverse on purpose: "pressure" is source 0:2, yet it must come out as element 1,
  // after 0:0. The delivery entry names the same source by its place.
  config.sources = {"pressure", "0:0"};
  config.delivery = {{"0:2", QL_SN_DTYPE_FLOAT64}};
  config.frames = 120;
  config.frames_per_buffer = 40;
  config.layout = qs::Layout::per_element;
  qs::Stream stream = dev_.stream(config);
  // Frames hold the sources in channel order, then source order.
  ASSERT_EQ(2u, stream.elements().size());
  EXPECT_EQ("ramp", stream.elements()[0].source.name);
  EXPECT_EQ(1u, stream.element("pressure"));
  EXPECT_EQ(0u, stream.element("0:0"));
  EXPECT_EQ(std::nullopt, stream.find_element("1:0"));
  EXPECT_EQ(QL_SN_DTYPE_FLOAT64, stream.elements()[1].type);
  const sim::SourceDef &pressure = *profile_.source(0, 2);
  uint64_t checked = 0;
  for (qs::Block block : stream) {
    if (block.lost()) break;
    // A contiguous span of one element needs the per-element layout chosen above.
    const std::span<const double> scaled = block.values<double>(1);
    for (std::size_t i = 0; i < scaled.size(); ++i) {
      // Delivery as a double applies the source's scale: the expected value is the raw integer
      // signal times that scale. The comparison allows 1e-9 for rounding.
      const double expected = static_cast<double>(sim::signalInteger(pressure.signal, pressure.type, block.start() + i)) *
                              sim::sourceScale(pressure);
      EXPECT_NEAR(expected, scaled[i], 1e-9) << block.start() + i;
      ++checked;
    }
  }
  // Guards against a loop that compared too little, through a loss or an early end.
  EXPECT_EQ(120u, checked);

  // A well-formed place that does not exist gets the error for its missing part, channel 9 or
  // source 9. A name nobody has, or a source number too large for a byte such as 256, is an
  // invalid value.
  const struct {
    const char *source;
    uint32_t code;
  } refused[] = {{"nosuch", QL_SN_ERROR_INVALID_VALUE},
                 {"", QL_SN_ERROR_INVALID_VALUE},
                 {"9:0", QL_SN_ERROR_INVALID_CHANNEL},
                 {"0:9", QL_SN_ERROR_INVALID_DATA_SOURCE},
                 {"0:256", QL_SN_ERROR_INVALID_VALUE}};
  for (const auto &r : refused) {
    qs::StreamConfig bad;
    bad.sources = {r.source};
    // The table holds codes as plain integers, which do not convert to std::error_code like the
    // enums do, so the category is given explicitly.
    EXPECT_EQ(dev_.stream(std::nothrow, bad).error(), std::error_code(static_cast<int>(r.code), qs::category()))
        << r.source;
  }
  qs::StreamConfig bad_mode;
  bad_mode.mode = 4;
  EXPECT_EQ(dev_.stream(std::nothrow, bad_mode).error(), QL_SN_ERROR_INVALID_VALUE);
}

TEST_P(CxxStream, WithoutSourcesTheDevicesSelectionOrAll) {
  dev_.select(2, 1);
  qs::StreamConfig config;
  config.frames = 10;
  {
    // The scope ends this stream before the selection is changed and the next one is started, as a
    // device runs one stream at a time.
    const qs::Stream stream = dev_.stream(config);
    ASSERT_EQ(1u, stream.elements().size());
    EXPECT_EQ("temperature", stream.elements()[0].source.name);
  }
  dev_.deselect_all();
  EXPECT_EQ(8u, dev_.stream(config).elements().size());
}

TEST_P(CxxStream, TheDeviceEndsTheStream) {
  // The limit is set on the device and config.frames stays unset, so the end has to come from the
  // device. As 120 is not a multiple of 50, the total also needs the 20 frames beyond two full
  // buffers.
  dev_.set(prop<QL_SN_PROP_STREAM_FRAME_LIMIT>, 120);
  qs::StreamConfig config;
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  uint64_t frames = 0;
  for (const qs::Block &block : stream) frames += block.size();
  EXPECT_EQ(120u, frames);
  EXPECT_EQ(qs::StopReason::device, stream.stats().reason);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(stream.stats().end_status.has_value());
  EXPECT_EQ(0, *stream.stats().end_status);
}

TEST_P(CxxStream, TheDevicesOwnEndEventEndsTheStream) {
  qs::StreamConfig config;
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  ASSERT_TRUE(stream.next());
  // The simulated device sends the event without stopping: the stream ends on the event alone.
  dev_.set(prop<QL_SN_PROP_EVENT_TRIGGER>.at(0, QL_SN_DEVICE_EVENT_STREAM_END), 5);
  // Drains what is still to come; an error would throw out of the loop and fail the test.
  while (stream.next()) {
  }
  EXPECT_EQ(qs::StopReason::device, stream.stats().reason);
  // An end known from the event alone carries no status, unlike the end at a frame limit in the
  // test before.
  EXPECT_FALSE(stream.stats().end_status.has_value());
  ASSERT_EQ(1u, stream.stats().events.size());
  EXPECT_EQ((qs::Event{QL_SN_DEVICE_EVENT_STREAM_END, 5}), stream.stats().events[0]);
}

TEST_P(CxxStream, ATimeLimitDeliversWhatCameUntilTheStop) {
  qs::StreamConfig config;
  config.duration = 150ms;
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  uint64_t frames = 0;
  for (const qs::Block &block : stream) {
    EXPECT_EQ(frames, block.start());
    frames += block.size();
  }
  // How many frames fit into 150 ms depends on timing, so the test asks for some frames, without
  // gaps, and for the stream's own count to agree.
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(frames, stream.stats().frames);
  EXPECT_EQ(qs::StopReason::time, stream.stats().reason);
  EXPECT_EQ(0u, stream.stats().lost_blocks);
  EXPECT_EQ(0, dev_.get(prop<QL_SN_PROP_STREAMING>));
}

TEST_P(CxxStream, AStopTokenEndsTheStreamCleanly) {
  // Declared before the thread that captures them: stopper is destroyed, and so joined, while both
  // still exist.
  std::stop_source stop;
  std::atomic<bool> have_block{false};
  // Another thread asks for the stop once a block has arrived, as a Ctrl-C handler would.
  std::jthread stopper([&] {
    while (!have_block) std::this_thread::yield();
    stop.request_stop();
  });
  qs::StreamConfig config;
  config.stop = stop.get_token();
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  uint64_t blocks = 0;
  // Neither a frame count nor a duration is set, which leaves the stop token to end this loop.
  for (const qs::Block &block : stream) {
    (void)block;
    ++blocks;
    have_block = true;
  }
  EXPECT_GE(blocks, 1u);
  EXPECT_EQ(qs::StopReason::stopped, stream.stats().reason);
  EXPECT_EQ(0, dev_.get(prop<QL_SN_PROP_STREAMING>));
}

TEST_P(CxxStream, SigintThroughAStopToken) {
  // Ctrl-C as a program handles it: the signal is blocked and taken by a
  // thread that asks the stream to stop. (A program blocks it before it
  // starts any thread and lets the process receive it; here the simulator's
  // threads run already, so it is sent to the watching thread itself.)
  sigset_t signals, old;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  // Blocking comes before the watcher starts because a new thread inherits the mask, and sigwait
  // needs the signal blocked. Unblocked, SIGINT would take its default action and end the process.
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &signals, &old));
  std::stop_source interrupt;
  std::jthread watcher([&] {
    int signal = 0;
    if (sigwait(&signals, &signal) == 0) interrupt.request_stop();
  });
  qs::StreamConfig config;
  config.stop = interrupt.get_token();
  config.frames_per_buffer = 50;
  uint64_t blocks = 0;
  {
    qs::Stream stream = dev_.stream(config);
    for (const qs::Block &block : stream) {
      (void)block;
      // Sent once, at the second block. If the watcher has not reached sigwait yet, the blocked
      // signal stays pending for it and is not lost.
      if (++blocks == 2) pthread_kill(watcher.native_handle(), SIGINT);
    }
    EXPECT_EQ(qs::StopReason::stopped, stream.stats().reason);
  }
  // Joining first makes sure the watcher has finished with the local signal set; then the mask
  // goes back to what it was for the tests that follow.
  watcher.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_GE(blocks, 2u);
  EXPECT_EQ(0, dev_.get(prop<QL_SN_PROP_STREAMING>));
}

TEST_P(CxxStream, ClosingTheDeviceEndsTheStreamAndItsHandleAfterIt) {
  qs::StreamConfig config;
  config.frames_per_buffer = 50;
  // Copied now, because the raw handle is needed after dev_ has been closed.
  const uint32_t h = dev_.handle();
  std::optional<qs::Stream> stream(dev_.stream(config));
  try {
    for (const qs::Block &block : *stream) {
      (void)block;
      // Closing inside the body lets the current block finish; the loop's next step then throws.
      dev_.close();
    }
    ADD_FAILURE() << "no error";
  } catch (const qs::Error &e) {
    EXPECT_EQ(e.code(), QL_SN_ERROR_NOT_OPEN) << e.what();
  }
  EXPECT_EQ(qs::StopReason::error, stream->stats().reason);
  EXPECT_FALSE(stream->running());
  // The stream held the library's handle until its end, which closed it.
  int32_t n = 0;
  uint32_t one = 1;
  EXPECT_EQ(QL_SN_ERROR_INVALID_HANDLE, QL_SN_GetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF), &n, &one));
}

TEST_P(CxxStream, AStreamKeepsTheHandleOpenUntilItEnds) {
  qs::StreamConfig config;
  config.frames_per_buffer = 50;
  const uint32_t h = dev_.handle();
  qs::Stream stream = dev_.stream(config);
  // Assigning an empty Device gives up the test's hold on the handle. The raw call still succeeds
  // because the stream holds it too, until next() reports the error and ends the stream. The same
  // call then fails although the stream object still exists.
  dev_ = qs::Device();
  int32_t n = 0;
  uint32_t one = 1;
  EXPECT_EQ(QL_SN_OK, QL_SN_GetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF), &n, &one));
  EXPECT_EQ(stream.next(std::nothrow).error(), QL_SN_ERROR_NOT_OPEN);
  EXPECT_EQ(QL_SN_ERROR_INVALID_HANDLE, QL_SN_GetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF), &n, &one));
}

TEST_P(CxxStream, CancelEndsTheStreamWithItsError) {
  qs::StreamConfig config;
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  ASSERT_TRUE(stream.next());
  dev_.cancel();
  EXPECT_EQ(stream.next(std::nothrow).error(), QL_SN_ERROR_CANCELED);
  EXPECT_FALSE(stream.running());
  // Cancelling ends the stream but not the device, which still answers and is no longer streaming.
  EXPECT_EQ(0, dev_.get(prop<QL_SN_PROP_STREAMING>));
}

TEST_P(CxxStream, OneStreamAtATimeAndItTakesTheEvents) {
  qs::StreamConfig config;
  config.frames_per_buffer = 50;
  qs::Stream stream = dev_.stream(config);
  EXPECT_EQ(dev_.stream(std::nothrow, config).error(), QL_SN_ERROR_STREAMING_ACTIVE);
  // While a stream runs it collects the device's events, so waiting for them separately is
  // refused.
  EXPECT_EQ(dev_.wait_event(std::nothrow, 10ms).error(), QL_SN_ERROR_STREAMING_ACTIVE);
  // A device event while streaming is kept with the stream.
  dev_.set(prop<QL_SN_PROP_EVENT_TRIGGER>.at(0, 9), 77);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream.next());
  stream.close();
  ASSERT_EQ(1u, stream.stats().events.size());
  EXPECT_EQ((qs::Event{9, 77}), stream.stats().events[0]);
  // With the stream closed, waiting is allowed again and finds nothing: the event went to the
  // stream and is not delivered twice.
  EXPECT_EQ(std::nullopt, dev_.wait_event(0ms));
  config.frames = 10;
  EXPECT_TRUE(dev_.stream(config).next());
}

TEST_P(CxxStream, NextWithoutExceptions) {
  qs::StreamConfig config;
  config.frames = 100;
  config.frames_per_buffer = 50;
  auto stream = dev_.stream(std::nothrow, config);
  ASSERT_TRUE(stream);
  uint64_t frames = 0;
  for (;;) {
    auto block = stream->next(std::nothrow);
    // The result has three outcomes: an error, an empty block at the end, or a block with frames.
    // The error must be ruled out before *block is read.
    ASSERT_TRUE(block) << block.error().message();
    if (!*block) break;
    auto ramp = block->strided<int32_t>(std::nothrow, 0);
    ASSERT_TRUE(ramp);
    // With 50 frames a block, the two first values are -500 and -450.
    EXPECT_EQ(-500 + static_cast<int32_t>(block->start()), (*ramp)[0]);
    frames += block->size();
  }
  EXPECT_EQ(100u, frames);
}

INSTANTIATE_TEST_SUITE_P(Backends, CxxStream, testing::Values(Backend::Sim, Backend::Tcp), qlsn_it::backendName);

// A device whose link is cut mid-stream (a connection lost on the network,
// a sensor unplugged): the iteration ends with the named error.
class CxxLostDevice : public testing::TestWithParam<Backend> {};

TEST_P(CxxLostDevice, EndsTheStreamWithCommunicationError) {
  const auto t = target(GetParam(), "demo", {"cut-after 30000"});
  qs::Device dev = open(t);
  qs::StreamConfig config;
  config.frames_per_buffer = 50;
  qs::Stream stream = dev.stream(config);
  // Lives outside the try block so that the frames delivered before the cut can still be checked
  // after the throw.
  uint64_t frames = 0;
  try {
    for (const qs::Block &block : stream) frames += block.size();
    // A loop that simply ended would make a cut stream look like a complete one.
    ADD_FAILURE() << "the stream ended without an error";
  } catch (const qs::Error &e) {
    EXPECT_EQ(e.code(), QL_SN_ERROR_COMMUNICATION) << e.what();
    // The message must name the device by its locator, so a program with several can tell which
    // one was lost.
    EXPECT_NE(std::string(e.what()).find(t.locator), std::string::npos) << e.what();
  }
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(qs::StopReason::error, stream.stats().reason);
  // The device is gone for the library too.
  const std::error_code after = dev.get(std::nothrow, prop<QL_SN_PROP_FRAME_RATE>).error();
  // Either code is accepted: the call may report the broken link itself or a device already closed
  // because of it.
  EXPECT_TRUE(after == QL_SN_ERROR_COMMUNICATION || after == QL_SN_ERROR_NOT_OPEN) << after.message();
}

INSTANTIATE_TEST_SUITE_P(Backends, CxxLostDevice, testing::Values(Backend::Sim, Backend::Tcp), qlsn_it::backendName);

}  // namespace
}  // namespace qlsn_cxx
