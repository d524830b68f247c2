// Streaming: quelvorsn::Stream, a range of quelvorsn::Block, each the frames
// of one frame buffer read in place. Included through <quelvorsn/quelvorsn.hpp>.
//
//   quelvorsn::StreamConfig config;
//   config.sources = {"0:0", "pressure"};
//   config.frames = 1000;
//   for (quelvorsn::Block block : dev.stream(config))
//     for (int32_t v : block.strided<int32_t>(0)) ...
//
// A Stream holds at most one frame buffer acquired: taking the next block
// gives the previous one back to the library, and so does the block's end
// (its destructor) or Block::release(). A Stream and its Blocks are used by
// one thread at a time; the configuration's stop token, Device::cancel() and
// Device::close() may come from any thread.
#ifndef QUELVORSN_STREAM_HPP
#define QUELVORSN_STREAM_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "device.hpp"
#include "views.hpp"

QUELVORSN_BEGIN_NAMESPACE

// The layout of the frame buffers (library key QL_SN_KEY_INTERLEAVED).
enum class Layout {
  interleaved,  // one block of whole frames: StridedView per element
  per_element,  // one block per element: ElementView (contiguous) per element
};

// A source delivered in another data type (library key QL_SN_KEY_OUTPUT_DATA_TYPE).
struct Delivery {
  std::string source{};  // "CH:SRC" or the source's name
  int32_t type = 0;    // QL_SN_DTYPE_
};

// What Device::stream sets up, through the library keys as qlsn and the
// Python package do.
struct StreamConfig {
  // The sources to stream, "CH:SRC" or a source's name, in any order (frames
  // hold them in channel order, then source order). Empty: the sources
  // selected on the device, or every source when none is.
  std::vector<std::string> sources{};
  // Delivery types of some of them.
  std::vector<Delivery> delivery{};
  // Frame buffers created for the stream (QL_SN_KEY_BUFFER_COUNT, 2..255).
  uint32_t buffers = 16;
  Layout layout = Layout::interleaved;
  // Frames per buffer (QL_SN_KEY_FRAMES_PER_BUFFER): 0 the device's frames
  // per packet, else 32 or more.
  uint32_t frames_per_buffer = 0;
  // The device's streaming mode: 1 continuous, 2 full frames, 3 segmented.
  uint32_t mode = 1;
  // Ends the stream after this many frames (the last block is cut to fit;
  // what the device sends until it has stopped is given back unread). 0: no limit.
  uint64_t frames = 0;
  // Ends the stream after this time (what the device sends until it has
  // stopped is still delivered). 0: no limit.
  std::chrono::nanoseconds duration{0};
  // The longest wait for data (at least four buffer periods), and for the
  // device to report the end of the stream once asked to stop.
  std::chrono::milliseconds timeout{5000};
  // Ends the stream, from any thread (a Ctrl-C handler's std::stop_source):
  // streaming is switched off and what the device still sends is given back.
  std::stop_token stop{};
};

// Why a stream ended.
enum class StopReason {
  running,  // not ended yet
  frames,   // StreamConfig::frames reached
  time,     // StreamConfig::duration passed
  device,   // the device ended it (QL_SN_EVENT_STREAMING_STOPPED, or QL_SN_DEVICE_EVENT_STREAM_END)
  stopped,  // StreamConfig::stop was requested
  closed,   // Stream::close() or the Stream's end
  error,    // a failure, thrown from the iteration (or returned by next(std::nothrow))
};

// One frame element of a stream: its source, the type it is delivered in,
// its size and its offset in an interleaved frame.
struct StreamElement {
  DataSource source;
  int32_t type = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

// The host's clocks at the moment the buffer-ready event of a block was taken.
struct HostTime {
  std::chrono::system_clock::time_point utc;
  std::chrono::steady_clock::time_point monotonic;
};

// What happened during a stream (complete once it has ended).
struct StreamStats {
  uint64_t frames = 0;            // frames delivered in blocks
  uint64_t blocks = 0;            // blocks delivered
  uint64_t lost_blocks = 0;       // blocks flagged QL_SN_BUFFER_DATA_LOST: frames were dropped before them
  uint64_t frames_discarded = 0;  // frames given back unread after the end was wanted
  std::vector<std::error_code> errors;  // error events while streaming (the first 1000)
  uint64_t error_count = 0;             // all of them
  std::vector<Event> events;            // device events while streaming (the first 1000)
  uint64_t event_count = 0;             // all of them
  std::optional<int32_t> end_status;    // the status of the device's stream end
  bool end_missing = false;             // the device did not report the end in time after the stop
  StopReason reason = StopReason::running;
};

class Block;
class Stream;

namespace impl {

// Error events and device events a stream keeps (all are counted), so that
// a device sending them without end cannot fill the memory.
inline constexpr std::size_t kept_records = 1000;

struct Canceller {
  uint32_t handle;
  void operator()() const noexcept { QL_SN_Cancel(handle); }
};

// The state of one stream, shared by the Stream and its current Block (so
// that either may end first). Used by one thread at a time, except for the
// stop thread's two atomics and the checked views' record.
class StreamState {
 public:
  std::shared_ptr<detail::Core> core;
  uint32_t handle = detail::closed_handle;
  bool guarded = false;

  std::vector<StreamElement> elements;
  uint32_t frame_size = 0;
  bool interleaved = true;
  std::optional<double> frame_rate;

  uint64_t frame_limit = 0;
  std::chrono::nanoseconds duration{0};
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds stall{5000};
  std::stop_token stop;
  std::optional<std::stop_callback<Canceller>> on_stop;
  uint64_t cancels = 0;

  // Finished until streaming is on, so that a stream that never started is never stopped.
  enum class Phase { running, stopping, finished };
  Phase phase = Phase::finished;
  bool keep_after_stop = false;  // while stopping: deliver what still comes (time limit) or give it back
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds silent{0};  // waited without an event since the last block
  int cancelled = 0;

  std::thread stopper;
  std::atomic<bool> stop_done{false};
  std::atomic<uint32_t> stop_rc{QL_SN_OK};
  std::optional<std::chrono::steady_clock::time_point> end_deadline;

  // The buffer acquired now: its generation (0: none) and id. Blocks and
  // views compare their own generation with it.
  uint64_t acquired = 0;
  uint32_t acquired_id = 0;
  uint64_t next_generation = 1;
#if QUELVORSN_CHECK_VIEWS
  std::shared_ptr<std::atomic<uint64_t>> acquired_record = std::make_shared<std::atomic<uint64_t>>(0);
#endif

  StreamStats stats;

  // The host's clocks now. The monotonic clock is read for every block; the
  // UTC time is carried over from a reading of both clocks taken at most
  // clock_pair_interval earlier, which saves a second clock reading per block
  // (a few per cent of a block's cost at the fastest rates) and differs from
  // reading the system clock itself only by how far it is slewed in that
  // interval (at most 50 us at NTP's largest rate), or by a step of it, which
  // shows from the next pair on.
  HostTime host_time() noexcept {
    const auto monotonic = std::chrono::steady_clock::now();
    if (monotonic >= clock_pair_.monotonic + clock_pair_interval) {
      clock_pair_.utc = std::chrono::system_clock::now();
      clock_pair_.monotonic = monotonic;
    }
    return {clock_pair_.utc +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(monotonic - clock_pair_.monotonic),
            monotonic};
  }
  static constexpr std::chrono::milliseconds clock_pair_interval{100};

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop_ref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      finish();
      delete this;
    }
  }

  void set_acquired(uint64_t generation, uint32_t id) noexcept {
    acquired = generation;
    acquired_id = id;
#if QUELVORSN_CHECK_VIEWS
    acquired_record->store(generation, std::memory_order_release);
#endif
  }

  void release_current() noexcept {
    if (acquired == 0) return;
    const uint32_t id = acquired_id;
    set_acquired(0, 0);
    QL_SN_ReleaseBuffer(handle, id);
  }

  void note_error(uint32_t rc) {
    ++stats.error_count;
    if (stats.errors.size() < kept_records) stats.errors.push_back(make_error_code(rc));
  }
  void note_event(const QL_SN_Event &event) {
    ++stats.event_count;
    if (stats.events.size() < kept_records) stats.events.push_back({event.type, event.parameter});
  }
  static bool ends_stream(const QL_SN_Event &event) noexcept {
    return event.type == QL_SN_EVENT_STREAMING_STOPPED || event.type == QL_SN_DEVICE_EVENT_STREAM_END;
  }
  void note_end(const QL_SN_Event &event) {
    if (event.type == QL_SN_EVENT_STREAMING_STOPPED) stats.end_status = event.parameter;
    else note_event(event);
  }

  // Switches streaming off on a thread of its own: the device goes on
  // sending until it has stopped, and its buffers must keep coming back
  // meanwhile so that none runs short.
  void begin_stop(bool keep) noexcept {
    phase = Phase::stopping;
    keep_after_stop = keep;
    const auto send_stop = [this] {
      stop_rc.store(QL_SN_SetStreamingMode(handle, 0), std::memory_order_release);
      stop_done.store(true, std::memory_order_release);
    };
#if QUELVORSN_EXCEPTIONS
    try {
      stopper = std::thread(send_stop);
      return;
    } catch (...) {
      // Without a thread the stop is sent from here; frames the device
      // sends meanwhile may find no free buffer, which no longer matters.
    }
    send_stop();
#else
    stopper = std::thread(send_stop);
#endif
  }

  // Ends the stream for good: the stop thread joined, the buffer given
  // back, the stop callback gone, and only then the guard left (the last
  // guard closes a device that is closing).
  void finish() noexcept {
    phase = Phase::finished;
    if (stopper.joinable()) stopper.join();
    release_current();
    on_stop.reset();
    if (guarded) {
      guarded = false;
      core->streaming.store(false, std::memory_order_release);
      core->leave();
    }
  }

  // A wait for the next event, at most one slice long.
  uint32_t wait(QL_SN_Event &event, std::chrono::milliseconds slice) noexcept {
    return QL_SN_WaitForEvent(handle, &event, static_cast<uint32_t>(std::max<int64_t>(slice.count(), 0)));
  }

  // The error `rc` ends the stream: streaming is switched off first unless
  // the connection is gone.
  uint32_t fail(uint32_t rc) {
    stats.reason = StopReason::error;
    const bool gone = rc == QL_SN_ERROR_COMMUNICATION || rc == QL_SN_ERROR_NOT_OPEN || core->closing();
    release_current();
    if (!gone && phase == Phase::running) {
      begin_stop(false);
      drain();
    }
    finish();
    return rc;
  }

  // Waits out the stop: what comes is given back, until the device reports
  // the end or the wait for it runs out.
  void drain() {
    QL_SN_Event event{};
    QL_SN_DataBuffer *buffer = nullptr;
    while (phase == Phase::stopping) {
      if (stop_step()) continue;
      const uint32_t rc = wait(event, std::chrono::milliseconds(detail::wait_slice_ms));
      if (rc == QL_SN_OK && event.type == QL_SN_EVENT_BUFFER_READY) {
        if (QL_SN_AcquireBuffer(handle, static_cast<uint32_t>(event.parameter), &buffer) == QL_SN_OK) {
          stats.frames_discarded += buffer->numFrames;
          QL_SN_ReleaseBuffer(handle, static_cast<uint32_t>(event.parameter));
        }
      } else {
        after_stop_event(rc, event);
      }
    }
  }

  // One check of a stop under way; true when it ended the stream.
  bool stop_step() {
    if (!end_deadline && stop_done.load(std::memory_order_acquire)) {
      const uint32_t rc = stop_rc.load(std::memory_order_acquire);
      if (rc != QL_SN_OK) {
        // The device refused the stop: nothing more will come of waiting.
        stats.reason = StopReason::error;
        note_error(rc);
        finish();
        return true;
      }
      end_deadline = std::chrono::steady_clock::now() + timeout;
    }
    if (end_deadline && std::chrono::steady_clock::now() >= *end_deadline) {
      stats.end_missing = true;
      finish();
      return true;
    }
    return false;
  }

  // An event or result while stopping, other than a buffer.
  void after_stop_event(uint32_t rc, const QL_SN_Event &event) {
    if (rc == QL_SN_OK) {
      if (ends_stream(event)) {
        note_end(event);
        finish();
      } else if (event.type != QL_SN_EVENT_BUFFER_READY) {
        note_event(event);
      }
    } else if (rc == QL_SN_ERROR_COMMUNICATION || rc == QL_SN_ERROR_NOT_OPEN ||
               (rc == QL_SN_ERROR_CANCELED && core->closing())) {
      finish();
    }
  }

 private:
  std::atomic<int> refs_{1};
  HostTime clock_pair_{};
};

// A counted reference to a StreamState.
class StreamRef {
 public:
  StreamRef() = default;
  explicit StreamRef(StreamState *state) noexcept : state_(state) {}
  StreamRef(const StreamRef &other) noexcept : state_(other.state_) {
    if (state_) state_->add_ref();
  }
  StreamRef(StreamRef &&other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  StreamRef &operator=(StreamRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~StreamRef() {
    if (state_) state_->drop_ref();
  }
  StreamState *operator->() const noexcept { return state_; }
  StreamState &operator*() const noexcept { return *state_; }
  StreamState *get() const noexcept { return state_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  StreamState *state_ = nullptr;
};

// "CH:SRC" as two numbers 0..255.
inline std::optional<SourceIndex> parse_source(std::string_view text) noexcept {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<uint32_t> {
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    uint32_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v <= 0xFF ? std::optional<uint32_t>(v) : std::nullopt;
  };
  const auto ch = number(text.substr(0, colon));
  const auto src = number(text.substr(colon + 1));
  if (!ch || !src) return std::nullopt;
  return SourceIndex{*ch, *src};
}

}  // namespace impl

// The frames of one frame buffer, read in place. Move-only; gives its
// buffer back when destroyed or released, and is released by the stream
// when the next block is taken. Its description (index, size, flags, time)
// stays readable after that; its values do not (QL_SN_ERROR_BUFFER_NOT_ACQUIRED).
//
// An empty Block (operator bool false) is the end of a stream from next().
class Block {
 public:
  Block() = default;
  Block(Block &&other) noexcept { *this = std::move(other); }
  Block &operator=(Block &&other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      buffer_ = std::exchange(other.buffer_, nullptr);
      generation_ = std::exchange(other.generation_, 0);
      index_ = other.index_;
      start_ = other.start_;
      frames_ = other.frames_;
      flags_ = other.flags_;
      time_ = other.time_;
    }
    return *this;
  }
  ~Block() { release(); }

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  // Position of the block in its stream (0, 1, ...).
  uint64_t index() const noexcept { return index_; }
  // Index of the block's first frame in the stream.
  uint64_t start() const noexcept { return start_; }
  // Frames in the block (a stream's last block may be cut to its frame limit).
  std::size_t size() const noexcept { return frames_; }
  bool empty() const noexcept { return frames_ == 0; }
  // The buffer's flags (QL_SN_BUFFER_).
  uint32_t flags() const noexcept { return flags_; }
  bool interleaved() const noexcept { return (flags_ & QL_SN_BUFFER_INTERLEAVED) != 0; }
  // Frames were dropped before this block for want of a free buffer.
  bool lost() const noexcept { return (flags_ & QL_SN_BUFFER_DATA_LOST) != 0; }
  // Values of 16-bit packed sources may be wrong after a loss.
  bool packed_invalid() const noexcept { return (flags_ & QL_SN_BUFFER_PACKED_INVALID) != 0; }
  uint32_t buffer_id() const noexcept { return buffer_ ? buffer_->bufferId : 0; }
  // The host's UTC and monotonic clocks when the buffer-ready event was taken.
  const HostTime &time() const noexcept { return time_; }
  // The stream's frame elements, in frame order.
  std::span<const StreamElement> elements() const noexcept {
    return state_ ? std::span<const StreamElement>(state_->elements) : std::span<const StreamElement>();
  }

  // The buffer is back with the library: values can no longer be read.
  bool released() const noexcept { return !state_ || state_->acquired != generation_; }
  // Gives the buffer back now.
  void release() noexcept {
    if (state_ && state_->acquired == generation_) state_->release_current();
  }

  // The values of element `element`, contiguous (per-element layout only).
  // T is the element's delivery type: int32_t for QL_SN_DTYPE_INT32,
  // quelvorsn::Int48 for QL_SN_DTYPE_INT48, ...
  template <SampleType T>
  ElementView<T> values(std::size_t element) const {
    return checked(values<T>(std::nothrow, element), element, "values");
  }
  template <SampleType T>
  Result<ElementView<T>> values(std::nothrow_t, std::size_t element) const noexcept {
    if (const uint32_t rc = usable(element, data_type_v<T>)) return make_error_code(rc);
    if (interleaved()) return make_error_code(QL_SN_ERROR_BUFFER_LAYOUT);
    const uint8_t *p = buffer_->data[element];
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) return make_error_code(QL_SN_ERROR_BUFFER_LAYOUT);
    return ElementView<T>(reinterpret_cast<const T *>(p), frames_, lease());
  }

  // The values of element `element` in either layout: one per frame, a
  // frame apart (interleaved) or back to back (per element).
  template <SampleType T>
  StridedView<T> strided(std::size_t element) const {
    return checked(strided<T>(std::nothrow, element), element, "strided");
  }
  template <SampleType T>
  Result<StridedView<T>> strided(std::nothrow_t, std::size_t element) const noexcept {
    if (const uint32_t rc = usable(element, data_type_v<T>)) return make_error_code(rc);
    const StreamElement &e = state_->elements[element];
    if (interleaved())
      return StridedView<T>(reinterpret_cast<const std::byte *>(buffer_->data[0]) + e.offset, frames_,
                            state_->frame_size, lease());
    return StridedView<T>(reinterpret_cast<const std::byte *>(buffer_->data[element]), frames_, sizeof(T), lease());
  }

  // The block's bytes: the whole frames (interleaved layout), or with an
  // element index that element's values (per-element layout).
  ElementView<std::byte> bytes() const { return checked(bytes(std::nothrow), 0, "bytes"); }
  Result<ElementView<std::byte>> bytes(std::nothrow_t) const noexcept {
    if (const uint32_t rc = usable(0, -1)) return make_error_code(rc);
    if (!interleaved()) return make_error_code(QL_SN_ERROR_BUFFER_LAYOUT);
    return ElementView<std::byte>(reinterpret_cast<const std::byte *>(buffer_->data[0]),
                                  frames_ * std::size_t{state_->frame_size}, lease());
  }
  ElementView<std::byte> bytes(std::size_t element) const {
    return checked(bytes(std::nothrow, element), element, "bytes");
  }
  Result<ElementView<std::byte>> bytes(std::nothrow_t, std::size_t element) const noexcept {
    if (const uint32_t rc = usable(element, -1)) return make_error_code(rc);
    if (interleaved()) return make_error_code(QL_SN_ERROR_BUFFER_LAYOUT);
    return ElementView<std::byte>(reinterpret_cast<const std::byte *>(buffer_->data[element]),
                                  frames_ * std::size_t{state_->elements[element].size}, lease());
  }

  // The values of element `element` copied out, in either layout.
  template <SampleType T>
  std::vector<T> copy(std::size_t element) const {
    const StridedView<T> view = strided<T>(element);
    std::vector<T> out;
    out.reserve(view.size());
    for (const T value : view) out.push_back(value);
    return out;
  }

 private:
  friend class Stream;
  Block(impl::StreamRef state, const QL_SN_DataBuffer *buffer, uint64_t generation, uint64_t index,
        uint64_t start, uint32_t frames, uint32_t flags, const HostTime &time) noexcept
      : state_(std::move(state)), buffer_(buffer), generation_(generation), index_(index), start_(start),
        frames_(frames), flags_(flags), time_(time) {}

  // 0 when the values of `element` (of data type `type`, -1 for any) can be read.
  uint32_t usable(std::size_t element, int32_t type) const noexcept {
    if (released()) return QL_SN_ERROR_BUFFER_NOT_ACQUIRED;
    if (element >= state_->elements.size()) return QL_SN_ERROR_INVALID_VALUE;
    if (type >= 0 && state_->elements[element].type != type) return QL_SN_ERROR_WRONG_DATA_TYPE;
    return QL_SN_OK;
  }

  impl::Lease lease() const noexcept {
#if QUELVORSN_CHECK_VIEWS
    return {state_->acquired_record, generation_, index_};
#else
    return {};
#endif
  }

  template <class View>
  View checked(Result<View> &&r, std::size_t element, const char *what) const {
    if (!r) [[unlikely]] {
      detail::fail(r.error(), [&] {
        std::string text = "stream block " + std::to_string(index_) + ": " + what + "(element " +
                           std::to_string(element);
        if (state_ && element < state_->elements.size()) {
          const StreamElement &e = state_->elements[element];
          text += " = " + e.source.id() + ", delivered as " + std::string(data_type_name(e.type));
        }
        return text + ")";
      }());
    }
    return std::move(r).value();
  }

  impl::StreamRef state_;
  const QL_SN_DataBuffer *buffer_ = nullptr;
  uint64_t generation_ = 0;
  uint64_t index_ = 0;
  uint64_t start_ = 0;
  uint32_t frames_ = 0;
  uint32_t flags_ = 0;
  HostTime time_{};
};

// A running stream of a device: an input range of Blocks, from
// Device::stream. Streaming is on from its construction until it ends:
// after StreamConfig::frames or ::duration, when the device ends it, when
// StreamConfig::stop is requested, when the device is closed, on a failure
// (thrown from the iteration), and at the latest when the Stream is closed
// or destroyed. However it ends, streaming is switched off and every buffer
// goes back to the library.
//
// Error events while streaming (frames dropped for want of a free buffer, a
// packet the library had to drop) do not end it: they are counted in
// stats(), and the blocks after a loss are flagged lost(). A lost connection
// (QL_SN_ERROR_COMMUNICATION), a closed device (QL_SN_ERROR_NOT_OPEN),
// Device::cancel() (QL_SN_ERROR_CANCELED) and no data for the timeout
// (QL_SN_ERROR_TIMEOUT) do, with the error.
class Stream {
 public:
  class iterator {
   public:
    using value_type = Block;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    // Each block is handed out once: the iteration gives up its own hold.
    Block operator*() const { return std::move(stream_->pending_); }
    iterator &operator++() {
      stream_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept { return it.at_end(); }

   private:
    friend class Stream;
    explicit iterator(Stream *stream) noexcept : stream_(stream) {}
    bool at_end() const noexcept { return stream_ == nullptr || stream_->done_; }
    Stream *stream_ = nullptr;
  };

  Stream() = default;
  Stream(Stream &&other) noexcept
      : state_(std::move(other.state_)), pending_(std::move(other.pending_)),
        started_(std::exchange(other.started_, false)), done_(std::exchange(other.done_, true)) {}
  Stream &operator=(Stream &&other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      pending_ = std::move(other.pending_);
      started_ = std::exchange(other.started_, false);
      done_ = std::exchange(other.done_, true);
    }
    return *this;
  }
  ~Stream() { close(); }

  // The first block (taken at the first call), and the end.
  iterator begin() {
    if (!started_) {
      started_ = true;
      advance();
    }
    return iterator(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

  // The next block; an empty Block at the end. Gives the previous block's
  // buffer back first.
  Block next() {
    auto r = next(std::nothrow);
    if (!r) fail(r.error());
    return std::move(r).value();
  }
  Result<Block> next(std::nothrow_t) {
    if (!state_) return Block();
    impl::StreamState &s = *state_;
    s.release_current();
    while (s.phase == impl::StreamState::Phase::running) {
      // Device::close() and Device::cancel() while no wait was in progress
      // end the stream as they end one in progress.
      if (s.core->closing()) return make_error_code(s.fail(QL_SN_ERROR_NOT_OPEN));
      if (s.core->cancel_generation() != s.cancels) return make_error_code(s.fail(QL_SN_ERROR_CANCELED));
      if (const StopReason reason = stop_wanted(s); reason != StopReason::running) {
        s.stats.reason = reason;
        s.begin_stop(reason == StopReason::time);
        break;
      }
      std::chrono::milliseconds slice(detail::wait_slice_ms);
      if (s.duration.count() > 0)
        slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(s.started + s.duration -
                                                                              std::chrono::steady_clock::now()));
      QL_SN_Event event{};
      const uint32_t rc = s.wait(event, slice);
      if (rc == QL_SN_OK && event.type == QL_SN_EVENT_BUFFER_READY) {
        s.silent = std::chrono::milliseconds(0);
        s.cancelled = 0;
        const HostTime time = s.host_time();
        Block block;
        if (const uint32_t failure = take(s, static_cast<uint32_t>(event.parameter), true, time, block))
          return make_error_code(failure);
        if (block) return block;
        continue;
      }
      if (rc == QL_SN_OK) {
        s.silent = std::chrono::milliseconds(0);
        if (impl::StreamState::ends_stream(event)) {
          s.note_end(event);
          s.stats.reason = StopReason::device;
          s.finish();
          return Block();
        }
        s.note_event(event);
        continue;
      }
      if (rc == QL_SN_ERROR_TIMEOUT) {
        s.cancelled = 0;
        s.silent += slice;
        if (s.silent >= s.stall) return make_error_code(s.fail(rc));
        continue;
      }
      if (rc == QL_SN_ERROR_CANCELED) {
        if (s.stop.stop_requested()) continue;
        if (s.core->closing()) return make_error_code(s.fail(QL_SN_ERROR_NOT_OPEN));
        if (s.core->cancel_generation() != s.cancels || ++s.cancelled > detail::spurious_cancels)
          return make_error_code(s.fail(rc));
        continue;
      }
      if (rc == QL_SN_ERROR_COMMUNICATION || rc == QL_SN_ERROR_NOT_OPEN) return make_error_code(s.fail(rc));
      s.note_error(rc);
    }
    // Stopping: what the device sends until it has stopped is delivered
    // (time limit) or given back.
    QL_SN_Event event{};
    while (s.phase == impl::StreamState::Phase::stopping) {
      if (s.stop_step()) break;
      const uint32_t rc = s.wait(event, std::chrono::milliseconds(detail::wait_slice_ms));
      if (rc == QL_SN_OK && event.type == QL_SN_EVENT_BUFFER_READY && s.keep_after_stop) {
        const HostTime time = s.host_time();
        Block block;
        if (const uint32_t failure = take(s, static_cast<uint32_t>(event.parameter), false, time, block))
          return make_error_code(failure);
        if (block) return block;
        continue;
      }
      if (rc == QL_SN_OK && event.type == QL_SN_EVENT_BUFFER_READY) {
        QL_SN_DataBuffer *buffer = nullptr;
        if (QL_SN_AcquireBuffer(s.handle, static_cast<uint32_t>(event.parameter), &buffer) == QL_SN_OK) {
          s.stats.frames_discarded += buffer->numFrames;
          QL_SN_ReleaseBuffer(s.handle, static_cast<uint32_t>(event.parameter));
        }
        continue;
      }
      s.after_stop_event(rc, event);
    }
    s.finish();
    return Block();
  }

  // Ends the stream now: streaming off, what still comes given back, every
  // buffer returned. The stream's blocks are released. Closing twice is harmless.
  void close() noexcept {
    pending_ = Block();
    done_ = true;
    if (!state_) return;
    impl::StreamState &s = *state_;
    if (s.phase == impl::StreamState::Phase::running) {
      s.stats.reason = StopReason::closed;
      s.release_current();
      if (!s.core->closing()) {
        s.begin_stop(false);
      }
    }
    if (s.phase == impl::StreamState::Phase::stopping) {
      s.keep_after_stop = false;
      if (!s.core->closing()) s.drain();
    }
    s.finish();
  }

  // Streaming is on and its end not yet seen.
  bool running() const noexcept { return state_ && state_->phase != impl::StreamState::Phase::finished; }
  // The frame elements in frame order.
  std::span<const StreamElement> elements() const noexcept {
    return state_ ? std::span<const StreamElement>(state_->elements) : std::span<const StreamElement>();
  }
  // The element index of a source ("CH:SRC" or its name); QL_SN_ERROR_INVALID_VALUE when not streamed.
  std::size_t element(std::string_view source) const {
    const auto index = find_element(source);
    if (!index) fail(make_error_code(QL_SN_ERROR_INVALID_VALUE), "element '" + std::string(source) + "'");
    return *index;
  }
  std::optional<std::size_t> find_element(std::string_view source) const noexcept {
    const auto place = impl::parse_source(source);
    const auto list = elements();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (place ? list[i].source.place() == *place : list[i].source.name == source) return i;
    return std::nullopt;
  }
  // Bytes of one interleaved frame.
  uint32_t frame_size() const noexcept { return state_ ? state_->frame_size : 0; }
  Layout layout() const noexcept { return state_ && !state_->interleaved ? Layout::per_element : Layout::interleaved; }
  // The device's frame rate (frames per second), when it tells it.
  std::optional<double> frame_rate() const noexcept { return state_ ? state_->frame_rate : std::nullopt; }
  const StreamStats &stats() const noexcept {
    static const StreamStats none;
    return state_ ? state_->stats : none;
  }

 private:
  friend class Device;

  void advance() {
    auto r = next(std::nothrow);
    if (!r) {
      done_ = true;
      fail(r.error());
    }
    pending_ = std::move(r).value();
    done_ = !pending_;
  }

  static StopReason stop_wanted(const impl::StreamState &s) noexcept {
    if (s.stop.stop_requested()) return StopReason::stopped;
    if (s.frame_limit != 0 && s.stats.frames >= s.frame_limit) return StopReason::frames;
    if (s.duration.count() > 0 && std::chrono::steady_clock::now() - s.started >= s.duration) return StopReason::time;
    return StopReason::running;
  }

  // Acquires buffer `id` into `block`; a buffer the library refuses is
  // counted and leaves `block` empty. A buffer that does not match the frame
  // layout ends the stream with QL_SN_ERROR_PROTOCOL (the result).
  uint32_t take(impl::StreamState &s, uint32_t id, bool limit, const HostTime &time, Block &block) {
    QL_SN_DataBuffer *buffer = nullptr;
    if (const uint32_t rc = QL_SN_AcquireBuffer(s.handle, id, &buffer)) {
      s.note_error(rc);
      return QL_SN_OK;
    }
    s.set_acquired(s.next_generation++, id);
    const bool interleaved = (buffer->flags & QL_SN_BUFFER_INTERLEAVED) != 0;
    bool usable = buffer->numElements == s.elements.size() && buffer->data != nullptr &&
                  interleaved == s.interleaved && buffer->data[0] != nullptr;
    for (std::size_t i = 1; usable && !interleaved && i < s.elements.size(); ++i) usable = buffer->data[i] != nullptr;
    if (!usable) return s.fail(QL_SN_ERROR_PROTOCOL);
    uint32_t frames = buffer->numFrames;
    if (limit && s.frame_limit != 0) frames = static_cast<uint32_t>(std::min<uint64_t>(frames, s.frame_limit - s.stats.frames));
    block = Block(state_, buffer, s.acquired, s.stats.blocks, s.stats.frames, frames, buffer->flags, time);
    ++s.stats.blocks;
    s.stats.frames += frames;
    if (buffer->flags & QL_SN_BUFFER_DATA_LOST) ++s.stats.lost_blocks;
    return QL_SN_OK;
  }

  [[noreturn]] void fail(std::error_code ec, const std::string &what = "stream") const {
    const std::string locator = state_ ? state_->core->locator() : std::string("closed device");
    detail::fail(ec, locator + ": " + what);
  }

  impl::StreamRef state_;
  Block pending_;
  bool started_ = false;
  bool done_ = true;
};

// ---- Device::stream ---------------------------------------------------------------

inline Stream Device::stream(const StreamConfig &config) {
  auto r = stream(std::nothrow, config);
  if (!r) detail::fail(r.error(), context("stream"));
  return std::move(r).value();
}

inline Result<Stream> Device::stream(std::nothrow_t, const StreamConfig &config) {
  detail::Core *core = core_.get();
  if (config.mode < 1 || config.mode > 3 || config.timeout.count() <= 0) return make_error_code(QL_SN_ERROR_INVALID_VALUE);
  if (core == nullptr || !core->enter()) return make_error_code(QL_SN_ERROR_NOT_OPEN);
  Stream stream;
  stream.state_ = impl::StreamRef(new impl::StreamState());
  impl::StreamState &s = *stream.state_;
  s.core = core_;
  s.guarded = true;
  s.handle = core->library_handle();
  if (core->streaming.exchange(true, std::memory_order_acq_rel)) {
    // Another stream of this device runs: this one is not it.
    s.guarded = false;
    core->leave();
    return make_error_code(QL_SN_ERROR_STREAMING_ACTIVE);
  }
  // From here on, the stream's end (finish) gives both back.
  const auto failed = [&](uint32_t rc) -> Result<Stream> {
    s.finish();
    return make_error_code(rc);
  };

  // The places of the sources the configuration names.
  std::vector<Channel> described;
  const auto place_of = [&](const std::string &text, SourceIndex &out) -> uint32_t {
    if (const auto place = impl::parse_source(text)) {
      out = *place;
      int32_t channels = 0, sources = 0;
      if (const uint32_t rc = detail::get_value(s.handle, key(QL_SN_PROP_CHANNEL_COUNT), channels)) return rc;
      if (out.channel >= static_cast<uint32_t>(std::max(channels, 0))) return QL_SN_ERROR_INVALID_CHANNEL;
      if (const uint32_t rc = detail::get_value(s.handle, key(QL_SN_PROP_SOURCE_COUNT, out.channel), sources))
        return rc;
      return out.source < static_cast<uint32_t>(std::max(sources, 0)) ? uint32_t{QL_SN_OK} : uint32_t{QL_SN_ERROR_INVALID_DATA_SOURCE};
    }
    if (described.empty()) {
      auto all = channels(std::nothrow);
      if (!all) return static_cast<uint32_t>(all.error().value());
      described = std::move(all).value();
    }
    int matches = 0;
    for (const Channel &ch : described)
      for (const DataSource &src : ch.sources)
        if (src.name == text && !text.empty()) {
          out = src.place();
          ++matches;
        }
    // A name must name exactly one source.
    return matches == 1 ? uint32_t{QL_SN_OK} : uint32_t{QL_SN_ERROR_INVALID_VALUE};
  };

  std::vector<SourceIndex> wanted;
  for (const std::string &text : config.sources) {
    SourceIndex place;
    if (const uint32_t rc = place_of(text, place)) return failed(rc);
    wanted.push_back(place);
  }
  if (!wanted.empty()) {
    if (const uint32_t rc = QL_SN_ResetStreamingConfiguration(s.handle)) return failed(rc);
    for (const SourceIndex &place : wanted)
      if (const uint32_t rc = detail::set_value<int32_t>(s.handle, key(QL_SN_PROP_STREAMED, place.channel, place.source), 1))
        return failed(rc);
  } else if (detail::selection_of(s.handle).empty()) {
    auto all = channels(std::nothrow);
    if (!all) return failed(static_cast<uint32_t>(all.error().value()));
    for (const Channel &ch : *all)
      for (const DataSource &src : ch.sources)
        if (const uint32_t rc = detail::set_value<int32_t>(s.handle, key(QL_SN_PROP_STREAMED, src.channel, src.index), 1))
          return failed(rc);
  }
  for (const Delivery &d : config.delivery) {
    SourceIndex place;
    if (const uint32_t rc = place_of(d.source, place)) return failed(rc);
    if (const uint32_t rc =
            detail::set_value<int32_t>(s.handle, key(QL_SN_KEY_OUTPUT_DATA_TYPE, place.channel, place.source), d.type))
      return failed(rc);
  }
  for (const auto &[code, value] :
       {std::pair<uint32_t, int64_t>{QL_SN_KEY_BUFFER_COUNT, config.buffers},
        std::pair<uint32_t, int64_t>{QL_SN_KEY_INTERLEAVED, config.layout == Layout::interleaved ? 1 : 0},
        std::pair<uint32_t, int64_t>{QL_SN_KEY_FRAMES_PER_BUFFER, config.frames_per_buffer}})
    if (const uint32_t rc = detail::set_value<int32_t>(s.handle, key(code), value)) return failed(rc);

  // The selected sources are described now: asking the device while it
  // streams could hold up the stream.
  std::map<SourceIndex, DataSource> sources;
  for (const SourceIndex &place : detail::selection_of(s.handle)) {
    auto d = describe(place.channel, place.source);
    if (!d) return failed(static_cast<uint32_t>(d.error().value()));
    sources.emplace(place, std::move(d).value());
  }
  s.interleaved = config.layout == Layout::interleaved;
  s.frame_limit = config.frames;
  s.duration = config.duration;
  s.timeout = config.timeout;
  s.stall = config.timeout;
  // A slow device fills a buffer seldom: wait for data at least four buffer periods.
  int32_t per_buffer = static_cast<int32_t>(config.frames_per_buffer);
  if (per_buffer == 0 && detail::get_value(s.handle, key(QL_SN_PROP_FRAMES_PER_PACKET), per_buffer) != QL_SN_OK)
    per_buffer = 0;
  double rate = 0;
  if (detail::get_value(s.handle, key(QL_SN_PROP_FRAME_RATE), rate) == QL_SN_OK && rate > 0) {
    s.frame_rate = rate;
    const double period_ms = 4000.0 * per_buffer / rate;
    if (period_ms > static_cast<double>(s.stall.count()))
      s.stall = std::chrono::milliseconds(static_cast<int64_t>(std::min(period_ms, 86400000.0)));
  }

  s.stop = config.stop;
  s.on_stop.emplace(s.stop, impl::Canceller{s.handle});
  s.cancels = core->cancel_generation();
  if (const uint32_t rc = QL_SN_SetStreamingMode(s.handle, config.mode)) return failed(rc);
  s.phase = impl::StreamState::Phase::running;
  s.started = std::chrono::steady_clock::now();

  // The frame layout as the library fixed it, read once streaming is on.
  uint32_t offset = 0;
  for (uint32_t i = 0;; ++i) {
    SourceIndex place;
    if (QL_SN_GetFrameElementDataSource(s.handle, i, &place.channel, &place.source) != QL_SN_OK) break;
    StreamElement e;
    int32_t type = 0;
    uint32_t rc = detail::get_value(s.handle, key(QL_SN_KEY_OUTPUT_DATA_TYPE, place.channel, place.source), type);
    const auto found = sources.find(place);
    if (rc == QL_SN_OK && found == sources.end()) rc = QL_SN_ERROR_PROTOCOL;
    if (rc == QL_SN_OK && data_type_size(type) == 0) rc = QL_SN_ERROR_WRONG_DATA_TYPE;
    if (rc != QL_SN_OK) return make_error_code(s.fail(rc));
    e.source = found->second;
    e.type = type;
    e.size = data_type_size(type);
    e.offset = offset;
    offset += e.size;
    s.elements.push_back(std::move(e));
  }
  s.frame_size = offset;
  if (s.elements.empty()) return make_error_code(s.fail(QL_SN_ERROR_NO_STREAM_SOURCE));
  stream.done_ = false;
  return stream;
}

QUELVORSN_END_NAMESPACE

#endif  // QUELVORSN_STREAM_HPP
