// usb: backend: the protocol interface of one USB device (UsbDevice.h),
// claimed for the connection, with a libusb context and one event thread
// of its own. The event thread runs libusb's event handling, and with it
// every transfer callback and so both callbacks of the connection.
//
// Receiving: kInTransfers bulk IN transfers of kInSize bytes are always in
// flight. The kernel completes the transfers of one endpoint in the order
// they were submitted and libusb reaps them in that order, so handing each
// transfer's bytes to the receive callback as it completes, then submitting
// it again, keeps the byte stream in order.
//
// Sending: each QL_IO_Send becomes bulk OUT transfers of at most kOutChunk
// bytes, submitted together (so the bytes of concurrent sends never
// interleave) with the send timeout as their timeout; the sender waits for
// their completion, until the send timeout at most. A send from inside a
// callback runs on the event thread and cannot wait for it: its transfers
// are submitted and it returns at once, a failure showing as a failed link.
// The event thread also ends OUT transfers past their deadline itself (a
// failed link, ETIMEDOUT), so the send timeout holds even where libusb's own
// timeout handling comes late, as it can while receive transfers keep
// completing.
//
// Failure: the first transfer that fails (device gone, endpoint stalled,
// send timed out, any other error) stops resubmission and cancels the other
// transfers; once every transfer has come back, and its bytes have been
// delivered, the link callback reports the failure, once.
//
// Close: the event thread cancels every transfer (an orderly close first
// lets the OUT transfers in flight finish, for at most kOrderlyBound), waits
// for all of them to come back, releases the interface and closes the
// device.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Backends.h"
#include "Sync.h"
#include "UsbDevice.h"

namespace qlio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInTransfers = 8;
constexpr int kInSize = 64 * 1024;
constexpr uint64_t kOutChunk = 1 << 20;
// A cancelled transfer comes back at once on any working system; should one
// never come back, the connection gives up on it after this long and leaves
// the device and its transfers allocated rather than free memory the
// library may still use.
constexpr auto kCancelBound = std::chrono::seconds(5);
// How long an orderly close waits for the OUT transfers in flight.
constexpr auto kOrderlyBound = std::chrono::seconds(1);
// The event thread's longest wait for events: also how late it notices a
// close at worst.
constexpr Clock::duration kEventWait = std::chrono::milliseconds(250);

int32_t errnoOfStatus(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_NO_DEVICE: return ENODEV;
    case LIBUSB_TRANSFER_STALL: return EPIPE;
    case LIBUSB_TRANSFER_TIMED_OUT: return ETIMEDOUT;
    case LIBUSB_TRANSFER_OVERFLOW: return EOVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED: return ECANCELED;
    default: return EIO;
  }
}

int32_t errnoOfError(int e) {
  switch (e) {
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    default: return EIO;
  }
}

class UsbConnection final : public Connection {
 public:
  UsbConnection(const OpenRequest &r, libusb_context *ctx, libusb_device_handle *handle, const UsbInterface &iface)
      : Connection(r.context, r.onReceive, r.onLink),
        ctx_(ctx),
        handle_(handle),
        iface_(iface),
        sendTimeoutMs_(r.options.sendTimeoutMs) {
    for (int i = 0; i < kInTransfers; ++i) {
      InSlot &in = in_[i];
      in.owner = this;
      in.index = i;
      in.buffer.resize(kInSize);
      in.transfer = libusb_alloc_transfer(0);
      if (!in.transfer) {
        for (auto &done : in_) libusb_free_transfer(done.transfer);  // null ones are skipped
        throw std::bad_alloc();
      }
      libusb_fill_bulk_transfer(in.transfer, handle_, iface_.inEndpoint, in.buffer.data(), kInSize, &UsbConnection::inDone,
                                &in, 0);
    }
  }

  ~UsbConnection() override {
    if (thread_.joinable()) thread_.detach();
    // Without an event thread (start failed) nothing was submitted.
    if (!started_) release();
  }

  void start() override EXCLUDES(threadMutex_) {
    // Held while the thread object is stored: a callback on the new thread may
    // already be closing the connection and reach stop().
    MutexLock lock(threadMutex_);
    thread_ = std::thread([self = std::static_pointer_cast<UsbConnection>(shared_from_this())] { self->run(); });
    started_ = true;
  }

  int32_t send(const uint8_t *bytes, uint64_t count) override EXCLUDES(mutex_) {
    const bool onEventThread = std::this_thread::get_id() == eventThread_.load();
    const auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
    MutexLock lock(mutex_);
    if (stopping_ || failState_ != 0) return QL_IO_ERROR_NOT_OPEN;
    // The results of this send's transfers, which the sender waits for; a
    // send on the event thread cannot wait and keeps none.
    std::vector<uint64_t> ids;
    for (uint64_t at = 0; at < count; at += kOutChunk) {
      const uint64_t n = std::min(kOutChunk, count - at);
      // The callback owns the bytes and frees them with the transfer.
      auto out = std::make_unique<OutTransfer>();
      out->owner = this;
      out->id = ++lastOutId_;
      out->bytes.assign(bytes + at, bytes + at + n);
      libusb_transfer *t = libusb_alloc_transfer(0);
      if (!t) {
        failLocked(ENOMEM);
        break;
      }
      libusb_fill_bulk_transfer(t, handle_, iface_.outEndpoint, out->bytes.data(), static_cast<int>(n),
                                &UsbConnection::outDone, out.get(), sendTimeoutMs_);
      if (const int r = libusb_submit_transfer(t); r != 0) {
        libusb_free_transfer(t);
        failLocked(errnoOfError(r));
        break;
      }
      outFlying_.push_back(OutFlight{t, deadline});
      if (!onEventThread) {
        ids.push_back(out->id);
        outResults_.emplace(out->id, OutResult::Flying);
      }
      out.release();
    }
    const auto done = [&]() REQUIRES(mutex_) {
      for (const uint64_t id : ids)
        if (outResults_.at(id) == OutResult::Flying) return false;
      return true;
    };
    while (failState_ == 0 && !done())
      if (!done_.waitUntil(lock, deadline)) break;
    // A send that outlived its timeout fails the connection, whether or not
    // its transfers have come back yet.
    if (failState_ == 0 && !done()) failLocked(ETIMEDOUT);
    bool ok = failState_ == 0;
    for (const uint64_t id : ids) {
      ok = ok && outResults_.at(id) == OutResult::Sent;
      outResults_.erase(id);
    }
    return ok ? QL_IO_OK : QL_IO_ERROR_NOT_OPEN;
  }

  void stop(bool orderly, bool onWorker) override EXCLUDES(mutex_, threadMutex_) {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      orderlyStop_ = orderly;
      stopAt_ = Clock::now();
      if (!released_) libusb_interrupt_event_handler(ctx_);
    }
    done_.notifyAll();
    MutexLock lock(threadMutex_);
    if (!thread_.joinable()) return;
    if (onWorker) thread_.detach();
    else thread_.join();
  }

 private:
  // One OUT transfer's bytes, owned by the transfer from its submission to
  // its callback, which frees both: no libusb object outlives the event
  // thread's handling of it.
  struct OutTransfer {
    UsbConnection *owner = nullptr;
    uint64_t id = 0;
    std::vector<uint8_t> bytes;
  };
  enum class OutResult { Flying, Sent, Failed };

  struct InSlot {
    UsbConnection *owner = nullptr;
    int index = 0;
    libusb_transfer *transfer = nullptr;
    std::vector<uint8_t> buffer;
  };

  void run() EXCLUDES(mutex_) {
    eventThread_ = std::this_thread::get_id();
    enterWorker();
    {
      MutexLock lock(mutex_);
      for (auto &in : in_) {
        if (failState_ != 0 || stopping_) break;
        if (const int r = libusb_submit_transfer(in.transfer); r != 0) failLocked(errnoOfError(r));
        else inFlying_[in.index] = true;
      }
    }
    // The event thread's own state.
    bool failReported = false;
    bool cancelled = false;
    bool abandoned = false;
    Clock::time_point cancelledAt{};
    for (;;) {
      int32_t report = 0;
      Clock::duration wait = kEventWait;
      {
        MutexLock lock(mutex_);
        const auto now = Clock::now();
        if (stopping_ && !cancelled) {
          // An orderly close lets the bytes already sent reach the device.
          const auto outBound = stopAt_ + kOrderlyBound;
          if (!orderlyStop_ || outFlying_.empty() || now >= outBound) {
            cancelAllLocked();
            cancelled = true;
            cancelledAt = now;
          }
        }
        // An OUT transfer past the send timeout fails the link, whether or
        // not libusb has noticed yet.
        for (const OutFlight &f : outFlying_)
          if (now >= f.deadline) failLocked(ETIMEDOUT);
        if (flyingLocked() == 0) {
          if (stopping_) break;
          if (failState_ != 0 && !failReported) {
            failReported = true;
            report = failState_;
          }
        } else if (cancelled && now - cancelledAt > kCancelBound) {
          abandoned = true;
          break;
        }
        if (failState_ == 0 && !stopping_)
          for (const OutFlight &f : outFlying_) wait = std::min(wait, f.deadline - now);
      }
      // Every transfer is back and its bytes delivered: the link is gone.
      if (report) fail(report);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count() + 1;
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    if (!abandoned) release();
  }

  // Frees the transfers, releases the interface, closes the device.
  void release() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (released_) return;
      released_ = true;
    }
    for (auto &in : in_) libusb_free_transfer(in.transfer);
    libusb_release_interface(handle_, iface_.number);
    libusb_close(handle_);
    libusb_exit(ctx_);
  }

  size_t flyingLocked() const REQUIRES(mutex_) {
    size_t n = outFlying_.size();
    for (const bool flying : inFlying_) n += flying ? 1 : 0;
    return n;
  }

  void cancelAllLocked() REQUIRES(mutex_) {
    for (int i = 0; i < kInTransfers; ++i)
      if (inFlying_[i]) libusb_cancel_transfer(in_[i].transfer);
    for (const OutFlight &f : outFlying_) libusb_cancel_transfer(f.transfer);
  }

  // Notes the connection's failure: nothing is submitted any more, the
  // transfers in flight are cancelled, the event thread reports it once they
  // are all back.
  void failLocked(int32_t state) REQUIRES(mutex_) {
    if (failState_ != 0 || stopping_) return;
    failState_ = state != 0 ? state : EIO;
    cancelAllLocked();
    if (!released_) libusb_interrupt_event_handler(ctx_);
  }

  static void LIBUSB_CALL inDone(libusb_transfer *t) {
    auto *in = static_cast<InSlot *>(t->user_data);
    in->owner->inCompleted(*in);
  }

  void inCompleted(InSlot &in) EXCLUDES(mutex_) {
    libusb_transfer *t = in.transfer;
    // Bytes came with the transfer whatever its status (a cancelled or failed
    // transfer may carry some): they are delivered, nothing is lost.
    if (t->actual_length > 0) deliver(t->buffer, static_cast<uint64_t>(t->actual_length));
    MutexLock lock(mutex_);
    if (t->status == LIBUSB_TRANSFER_COMPLETED && !stopping_ && failState_ == 0) {
      const int r = libusb_submit_transfer(t);
      if (r == 0) return;
      inFlying_[in.index] = false;
      failLocked(errnoOfError(r));
      return;
    }
    inFlying_[in.index] = false;
    if (!stopping_) failLocked(errnoOfStatus(t->status));
  }

  static void LIBUSB_CALL outDone(libusb_transfer *t) {
    std::unique_ptr<OutTransfer> out(static_cast<OutTransfer *>(t->user_data));
    out->owner->outCompleted(*out, t);
    libusb_free_transfer(t);
  }

  void outCompleted(const OutTransfer &out, libusb_transfer *t) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      // A short write counts as a failure too: the device took part of a frame.
      const bool ok = t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length == t->length;
      if (auto it = outResults_.find(out.id); it != outResults_.end()) it->second = ok ? OutResult::Sent : OutResult::Failed;
      for (auto it = outFlying_.begin(); it != outFlying_.end(); ++it)
        if (it->transfer == t) {
          outFlying_.erase(it);
          break;
        }
      if (!ok && !stopping_) failLocked(t->status == LIBUSB_TRANSFER_COMPLETED ? EIO : errnoOfStatus(t->status));
    }
    done_.notifyAll();
  }

  // Used by the event thread for libusb's event handling, by the others
  // only until release() (released_ says).
  libusb_context *const ctx_;
  libusb_device_handle *const handle_;  // owned; closed by release()
  const UsbInterface iface_;
  const unsigned sendTimeoutMs_;
  InSlot in_[kInTransfers];

  Mutex threadMutex_;
  std::thread thread_ GUARDED_BY(threadMutex_);
  bool started_ GUARDED_BY(threadMutex_) = false;  // read without it by the destructor alone
  std::atomic<std::thread::id> eventThread_{};

  // Guards the connection's state and every submission and cancellation of
  // its transfers, so that neither races with the release of the device.
  Mutex mutex_;
  Condition done_;  // an OUT transfer came back, or stop
  bool released_ GUARDED_BY(mutex_) = false;
  bool inFlying_[kInTransfers] GUARDED_BY(mutex_) = {};
  // An OUT transfer in flight and the end of its sender's send timeout.
  struct OutFlight {
    libusb_transfer *transfer;
    Clock::time_point deadline;
  };
  std::vector<OutFlight> outFlying_ GUARDED_BY(mutex_);
  // What became of the OUT transfers of senders still waiting, by id.
  std::map<uint64_t, OutResult> outResults_ GUARDED_BY(mutex_);
  uint64_t lastOutId_ GUARDED_BY(mutex_) = 0;
  int32_t failState_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool orderlyStop_ GUARDED_BY(mutex_) = false;
  Clock::time_point stopAt_ GUARDED_BY(mutex_){};
};

}  // namespace

namespace {

// "1209:7180 'Quelvor Sensor'": the devices the options match, for reasons.
std::string matchText(const UsbMatch &m) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", m.vendorId, m.productId);
  std::string text = std::string(ids) + " '";
  for (const char c : m.productName) text += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return text + "'";
}

// Why libusb_open or a claim failed, in words a user can act on.
std::string openError(int e) {
  switch (e) {
    case LIBUSB_ERROR_ACCESS:
      return "no permission to open it (install the udev rule 70-quelvor-sensor.rules, or run as root)";
    case LIBUSB_ERROR_BUSY: return "in use by another program or connection";
    case LIBUSB_ERROR_NO_DEVICE: return "unplugged";
    default: return libusb_strerror(static_cast<libusb_error>(e));
  }
}

}  // namespace

int32_t openUsb(const OpenRequest &r, std::shared_ptr<Connection> &out) {
  UsbLocator locator;
  if (!parseUsbLocator(r.address, locator)) {
    explainOpenFailure(kUsbLocatorForms);
    return QL_IO_ERROR_BAD_LOCATOR;
  }
  libusb_context *ctx = nullptr;
  if (const int e = libusb_init(&ctx); e != 0) {
    explainOpenFailure(std::string("cannot use USB: ") + libusb_strerror(static_cast<libusb_error>(e)));
    return QL_IO_ERROR_NOT_FOUND;
  }
  libusb_device_handle *handle = nullptr;
  UsbInterface iface;
  std::string why;
  {
    UsbDeviceList list(ctx);
    size_t unreadable = 0;  // matching ids whose strings this process cannot read
    for (const UsbCandidate &c : findUsbCandidates(list, r.options.usb)) {
      if (!c.stringsKnown) {
        if (locator.byPort && c.portPath == usbPortPath(locator)) {
          why = "the device at port " + c.portPath + ": no permission to read it (install the udev rule "
                "70-quelvor-sensor.rules, or run as root)";
          break;
        }
        ++unreadable;
        continue;
      }
      if (locator.byPort ? c.portPath != usbPortPath(locator) : c.serial != locator.serial) continue;
      // Claimed, the interface is switched to alternate setting 0, which
      // tells the device that a new host session begins.
      const std::string which = "the device at port " + c.portPath + ": ";
      if (!findUsbInterface(c.dev, iface)) {
        why = which + "no interface with a bulk OUT and a bulk IN endpoint";
      } else if (const int e = libusb_open(c.dev, &handle); e != 0) {
        why = which + openError(e);
        handle = nullptr;
      } else if (const int claim = libusb_claim_interface(handle, iface.number); claim != 0) {
        why = which + openError(claim);
        libusb_close(handle);
        handle = nullptr;
      } else if (const int alt = libusb_set_interface_alt_setting(handle, iface.number, 0); alt != 0) {
        why = which + "refused to start a session: " + libusb_strerror(static_cast<libusb_error>(alt));
        libusb_release_interface(handle, iface.number);
        libusb_close(handle);
        handle = nullptr;
      }
      break;
    }
    if (!handle && why.empty()) {
      why = "no USB device " + matchText(r.options.usb) +
            (locator.byPort ? " at port " + usbPortPath(locator) : " with serial number '" + locator.serial + "'");
      if (unreadable > 0)
        why += " among those this process may read (" + std::to_string(unreadable) +
               " with these ids cannot be read: install the udev rule 70-quelvor-sensor.rules, or run as root)";
    }
  }
  if (!handle) {
    libusb_exit(ctx);
    explainOpenFailure(why);
    return QL_IO_ERROR_NOT_FOUND;
  }
  try {
    out = std::make_shared<UsbConnection>(r, ctx, handle, iface);
  } catch (...) {
    libusb_release_interface(handle, iface.number);
    libusb_close(handle);
    libusb_exit(ctx);
    throw;
  }
  return QL_IO_OK;
}

}  // namespace qlio
