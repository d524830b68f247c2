/*
 * Makes emulated USB devices appear to libusb clients by answering the usbfs ioctls of a umockdev
 * testbed. An Emulator keeps one slot per added device and builds a fresh Device at each plug:
 * ioctl handler first, then the sysfs record, then the FIFO that stands as the device node. Bytes
 * of bulk OUT transfers go through the inbox to a devsim session, which runs on the Device's own
 * thread; its output goes through the outbox into waiting bulk IN transfers, and finished
 * transfers queue per client until reaped. The ioctl handler, the device thread and the emulator's
 * calls meet under the Device's mutex, which is released while the session runs. When a session
 * cuts the link, the Device disconnects itself and writes to the emulator's pipe, and service()
 * then takes it out of the testbed.
 */
#include "Emulator.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Faults.h"
#include "ObjectStore.h"
#include "Profile.h"
#include "Session.h"

namespace qlsn::usbemu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEndpointOut = 0x01;
constexpr uint8_t kEndpointIn = 0x81;
// Device output waiting for bulk IN transfers: beyond this the session is
// not serviced, as a device whose buffer is full stops producing.
constexpr size_t kOutboxLimit = 256 * 1024;
// Handed to each service() call. The outbox limit is checked before a call and not during it, so
// the outbox can exceed kOutboxLimit by what one pass produces.
constexpr size_t kServiceBudget = 64 * 1024;

// USB descriptors are little-endian: 0x0200 is stored as 00 02.
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Device descriptor: USB 2.0, class per interface, 64-byte control
// endpoint, strings 1 manufacturer, 2 product, 3 serial, one configuration.
std::vector<uint8_t> deviceDescriptor(uint16_t vendor, uint16_t product, uint8_t deviceClass) {
  // The first byte is the descriptor's total length, so it has to stay 18 in step with the fields
  // appended below: 2 + 2 + 4 + 2 + 2 + 2 + 4.
  std::vector<uint8_t> d{18, 1};
  put16(d, 0x0200);
  d.insert(d.end(), {deviceClass, 0, 0, 64});
  put16(d, vendor);
  put16(d, product);
  put16(d, 0x0100);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

// The sensor's configuration: one vendor-specific interface with bulk OUT
// 0x01 and bulk IN 0x81 of 512-byte packets (high speed).
std::vector<uint8_t> sensorConfiguration() {
  // 32 is the length of the whole block: 9 for the configuration, 9 for the interface and 7 for
  // each of two endpoints. It has to change with any descriptor added here. The 50 counts units of
  // 2 mA, so 100 mA.
  std::vector<uint8_t> c{9, 2, 32, 0, 1, 1, 0, 0x80, 50};
  c.insert(c.end(), {9, 4, 0, 0, 2, 0xFF, 0, 0, 0});
  // The packet size is little-endian: 0x00, 0x02 is 512. Bit 7 of an endpoint address marks IN,
  // which is why 0x81 is the reading side.
  c.insert(c.end(), {7, 5, kEndpointOut, 2, 0x00, 0x02, 0});
  c.insert(c.end(), {7, 5, kEndpointIn, 2, 0x00, 0x02, 0});
  return c;
}

// A hub's configuration: one hub interface with its interrupt endpoint.
std::vector<uint8_t> hubConfiguration() {
  // Again the total length: 9 + 9 + 7 = 25.
  std::vector<uint8_t> c{9, 2, 25, 0, 1, 1, 0, 0xE0, 0};
  c.insert(c.end(), {9, 4, 0, 0, 1, 9, 0, 0, 0});
  c.insert(c.end(), {7, 5, 0x81, 3, 1, 0, 12});
  return c;
}

// Each character becomes one UTF-16LE unit by adding a zero byte. The length must fit the first
// byte: 126 characters give 254, which is why parseDeviceSetup() refuses longer strings.
std::vector<uint8_t> stringDescriptor(const std::string &text) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// High half of each byte first, without separators: 0x1F becomes "1f". deviceRecord() uses it for
// the binary descriptors attribute.
std::string hexText(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// usbfs node names pad bus and device numbers: 7 becomes "007".
std::string threeDigits(uint32_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u", n);
  return buf;
}

// False for empty text, more than four characters or anything left over after the digits, so
// "12zz" is refused. `out` is written only on success.
bool parseHex16(const std::string &s, uint16_t &out) {
  if (s.empty() || s.size() > 4) return false;
  char *end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// "1-4.2" → bus 1 and the sysfs names "1-4", "1-4.2" of the path's hubs and
// device; false for anything else.
bool splitPort(const std::string &port, uint8_t &bus, std::vector<std::string> &levels) {
  // For "1-4.2" the loop first cuts "4" and stores "1-4", then cuts "2" and stores the whole text.
  // On false, `bus` and `levels` may already hold part of a result, so callers must not use them.
  const size_t dash = port.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= port.size()) return false;
  const int b = std::atoi(port.substr(0, dash).c_str());
  if (b < 1 || b > 255 || port.find_first_not_of("0123456789-.") != std::string::npos) return false;
  bus = static_cast<uint8_t>(b);
  levels.clear();
  size_t at = dash + 1;
  // Equality is let in so that a trailing dot gets one more round: "1-4." then yields an empty
  // number and is refused.
  while (at <= port.size()) {
    const size_t dot = port.find('.', at);
    const std::string n = port.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (n.empty() || std::atoi(n.c_str()) < 1 || std::atoi(n.c_str()) > 255) return false;
    levels.push_back(port.substr(0, dot == std::string::npos ? port.size() : dot));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return levels.size() <= 7;
}

// The levels nest: bus 1 with "1-4" and "1-4.2" ends in /usb1/1-4/1-4.2, so a device's parent
// directory is its hub.
std::string sysPathOf(uint8_t bus, const std::vector<std::string> &levels) {
  std::string p = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
  for (const auto &l : levels) p += "/" + l;
  return p;
}

// The testbed text of one USB device at a sysfs path.
std::string deviceRecord(const std::string &sysPath, uint8_t bus, uint32_t devnum, const std::vector<uint8_t> &descriptors,
                         const DeviceSetup *strings = nullptr) {
  const std::string node = "bus/usb/" + threeDigits(bus) + "/" + threeDigits(devnum);
  // The P: line takes the path without its leading "/sys", the four characters cut off here.
  std::string r = "P: " + sysPath.substr(4) + "\n";
  r += "N: " + node + "\n";
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" + node + "\n";
  r += "E: BUSNUM=" + threeDigits(bus) + "\nE: DEVNUM=" + threeDigits(devnum) + "\n";
  // The escaped \n belongs to the attribute's value, as sysfs files end in a newline; the real
  // newline after it ends the record's line.
  r += "A: busnum=" + std::to_string(bus) + "\\n\n";
  r += "A: devnum=" + std::to_string(devnum) + "\\n\n";
  r += "A: speed=480\\n\nA: bConfigurationValue=1\\n\n";
  r += "H: descriptors=" + hexText(descriptors) + "\n";
  if (strings) {
    // The kernel's copies of the string descriptors.
    r += "A: manufacturer=" + strings->manufacturer + "\\n\n";
    r += "A: product=" + strings->product + "\\n\n";
    r += "A: serial=" + strings->serial + "\\n\n";
  }
  return r;
}

}  // namespace

// Splits at commas: the first part is the profile, each later one key=value. It fills a local
// DeviceSetup, so `out` stays untouched when the text is refused. Empty text fails as "no
// profile", and a trailing comma fails as a bad setting.
bool parseDeviceSetup(const std::string &text, DeviceSetup &out, std::string &err) {
  DeviceSetup s;
  size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // One past the end stops the loop after the last part, while a text ending in a comma still
    // gets a round for its empty last part.
    at = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (first) {
      first = false;
      if (part.empty()) {
        err = "no profile";
        return false;
      }
      s.profile = part;
      continue;
    }
    // Only the first '=' splits, so a value may contain more of them. A key without '=' has an
    // empty value: a bare "serial" leaves the serial empty, and Emulator::add() then makes one up.
    const size_t eq = part.find('=');
    const std::string key = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
    // A known key whose value fails its check drops through to the last branch and is reported
    // like an unknown key. For vid and pid the condition itself stores the number, hence their
    // empty bodies.
    if (key == "serial") s.serial = value;
    else if (key == "port") s.port = value;
    else if (key == "product") s.product = value;
    else if (key == "manufacturer") s.manufacturer = value;
    else if (key == "fault" && devsim::parseFault(value)) s.faults.push_back(value);
    else if (key == "objects" && !value.empty()) s.objects = value;
    else if (key == "vid" && parseHex16(value, s.vendorId)) {
    } else if (key == "pid" && parseHex16(value, s.productId)) {
    } else {
      err = "bad device setting \"" + part + "\"";
      return false;
    }
  }
  // A longer string would overflow the length byte in stringDescriptor(): 127 characters would
  // need 256.
  if (s.serial.size() > 126 || s.product.size() > 126 || s.manufacturer.size() > 126) {
    err = "string too long";
    return false;
  }
  out = std::move(s);
  return true;
}

// The match is exact, case included; `out` keeps its value when the name is unknown.
bool parseMode(const std::string &text, Mode &out) {
  static const std::pair<const char *, Mode> names[] = {{"normal", Mode::Normal},     {"stall-in", Mode::StallIn},
                                                       {"stall-out", Mode::StallOut}, {"hang-out", Mode::HangOut},
                                                       {"short-out", Mode::ShortOut},
                                                       {"mute", Mode::Mute}};
  for (const auto &[name, mode] : names)
    if (text == name) {
      out = mode;
      return true;
    }
  return false;
}

// ---- One plugged-in device --------------------------------------------------

class Device {
 public:
  // `wakeFd` is the write end of the emulator's pipe; the Device only borrows it and never closes
  // it. The session exists from here on, but its thread starts in openFifo().
  Device(const DeviceSetup &setup, std::shared_ptr<const devsim::Profile> profile,
         std::shared_ptr<devsim::ObjectStore> store, std::vector<devsim::Fault> faults, int wakeFd)
      : setup_(setup), profile_(std::move(profile)), store_(std::move(store)), faults_(std::move(faults)), wakeFd_(wakeFd) {
    session_ = newSession();
  }

  ~Device() {
    {
      // stop_ is set under the mutex so that the device thread cannot test its wait condition,
      // miss the change and then sleep through the notification.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // The thread is not joinable when attach() or a later step of plugging failed before
    // openFifo() started it.
    if (thread_.joinable()) thread_.join();
    if (handler_) g_object_unref(handler_);
    std::lock_guard lock(mutex_);
    // With the thread joined, what is left in the queues still owns references to client memory,
    // and each has to be released here.
    for (auto *list : {&pendingIn_, &pendingOut_})
      for (auto &u : *list) drop(u);
    for (auto &[client, done] : completed_)
      for (auto &u : done) drop(u);
    if (fifo_ >= 0) ::close(fifo_);
  }

  // Serves the device node through the testbed: ioctl handler first (so an
  // open right after the device appears finds it), the caller then adds the
  // sysfs entry, after which openFifo() turns the node into the FIFO whose
  // readiness tells libusb that a transfer can be reaped.
  bool attach(UMockdevTestbed *testbed, const std::string &node, std::string &err) {
    handler_ = umockdev_ioctl_base_new();
    // The handler gets a bare `this`, so the Device has to live as long as umockdev may call it.
    // That is why Emulator::unplug() keeps unplugged devices instead of destroying them.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Device::onIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&Device::onVanished), this);
    GError *e = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler_, &e)) {
      err = e ? e->message : "cannot attach the ioctl handler";
      if (e) g_error_free(e);
      return false;
    }
    return true;
  }

  bool openFifo(const std::string &path, std::string &err) {
    ::unlink(path.c_str());
    // O_RDWR lets the open succeed with no other reader present, and gives updateFifoLocked() one
    // descriptor both to fill and to drain the pipe.
    if (::mkfifo(path.c_str(), 0666) != 0 || (fifo_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
      err = "cannot make the device node " + path;
      return false;
    }
    // One page: a single byte fills the pipe, so "not writable" costs one
    // byte and "writable" an empty pipe.
    ::fcntl(fifo_, F_SETPIPE_SZ, 4096);
    std::lock_guard lock(mutex_);
    // A new FIFO is empty and therefore writable, though nothing waits to be reaped. Recording
    // that first makes the update below write the byte that fills it.
    fifoWritable_ = true;
    updateFifoLocked();
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // The device vanishes: transfers in flight end as the kernel ends them
  // when a device is disconnected, every later request fails with ENODEV.
  void disconnect() {
    std::lock_guard lock(mutex_);
    disconnectLocked();
  }

  void setMode(Mode m) {
    {
      std::lock_guard lock(mutex_);
      // The mode has to be set before the pending transfers are ended, since
      // completePendingOutLocked() and takeOutLocked() read it: held OUT transfers released into
      // ShortOut hand over half their bytes, and released into Mute they complete but their bytes
      // are dropped.
      mode_ = m;
      if (m == Mode::StallIn) failPendingLocked(pendingIn_, -EPIPE);
      // Transfers held by HangOut end on any change to another mode. Setting HangOut again leaves
      // them waiting.
      if (m != Mode::HangOut) completePendingOutLocked(m == Mode::StallOut ? -EPIPE : 0);
      updateFifoLocked();
    }
    wake_.notify_all();
  }

  // True once the session cut the link and the device has unplugged itself;
  // the owner then takes it out of the testbed.
  bool cutPending() {
    std::lock_guard lock(mutex_);
    // The report is given once, so one cut leads to one unplug by Emulator::service(). A device
    // disconnected by its owner never gets here with selfUnplugged_ set by that call.
    const bool c = selfUnplugged_ && !reportedCut_;
    if (c) reportedCut_ = true;
    return c;
  }

 private:
  // Owns one reference each to `urb` and `buffer`. Copying the struct adds none, so an entry moves
  // from a pending queue to completed_ and just one copy may be dropped. `status` is a negative
  // errno, as usbfs reports it in the URB.
  struct Urb {
    UMockdevIoctlClient *client = nullptr;
    UMockdevIoctlData *urb = nullptr;     // the client's struct usbdevfs_urb
    UMockdevIoctlData *buffer = nullptr;  // its buffer
    int length = 0;
    int status = 0;
    int actual = 0;
  };

  // Profile, object store and faults are shared with every session of the slot, so stored objects
  // outlast a host's SET_INTERFACE while the protocol state starts anew. It reads only const
  // members and so needs no lock.
  std::unique_ptr<devsim::Session> newSession() {
    return std::make_unique<devsim::Session>(profile_, store_, faults_, Clock::now());
  }

  static void drop(Urb &u) {
    if (u.buffer) umockdev_ioctl_data_unref(u.buffer);
    if (u.urb) umockdev_ioctl_data_unref(u.urb);
    // Cleared so that dropping the same Urb again does nothing.
    u.buffer = u.urb = nullptr;
  }

  // ---- The device's own thread: the session --------------------------------

  void run() {
    std::vector<uint8_t> in, out;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // Comes before the inbox is taken, so bytes sent after SET_INTERFACE reach the new session
      // and not the old one. The session is built without the lock, to keep ioctls from waiting
      // for it.
      if (resetPending_) {
        resetPending_ = false;
        lock.unlock();
        auto fresh = newSession();
        lock.lock();
        session_ = std::move(fresh);
        cut_ = false;
      }
      // Remembered together with the input taken. If SET_INTERFACE raises the counter from 3 to 4
      // while the session runs unlocked, the comparison below discards that pass's output and its
      // cut.
      const uint64_t generation = generation_;
      in.swap(inbox_);
      // Holds back only production: input is still passed to the session when the outbox is full.
      const bool produce = present_ && mode_ != Mode::Mute && outboxSizeLocked() < kOutboxLimit;
      lock.unlock();
      const auto now = Clock::now();
      if (!in.empty()) session_->receive(in.data(), in.size(), now);
      in.clear();
      if (produce) session_->service(now, kServiceBudget);
      // `out` is empty here, so the swap also leaves the session with an empty output buffer for
      // its next pass.
      out.swap(session_->output());
      const bool cut = session_->cut();
      const auto next = session_->nextWakeup(Clock::now());
      lock.lock();
      // Output of a session that a new host session replaced meanwhile is
      // dropped with it.
      const bool current = generation == generation_;
      if (current && present_ && mode_ != Mode::Mute) outbox_.insert(outbox_.end(), out.begin(), out.end());
      out.clear();
      // Stays set until a reset, because the unplug may have to wait several passes for the outbox
      // to empty.
      cut_ = cut_ || (current && cut);
      fillInLocked();
      auto ready = [&] {
        return stop_ || resetPending_ || !inbox_.empty() || (blocked_ && outboxSizeLocked() < kOutboxLimit);
      };
      // Set under the lock before sleeping, so that submitLocked() knows it must wake the thread
      // once a transfer has made room. The wait condition reads the same flag.
      blocked_ = present_ && outboxSizeLocked() >= kOutboxLimit;
      // The timed wait ends at the session's next due time even if `ready` is false, and the loop
      // then services the session. A blocked or muted device waits for an event instead.
      const bool timed = present_ && !blocked_ && mode_ != Mode::Mute && next != Clock::time_point::max();
      if (timed) wake_.wait_until(lock, next, ready);
      else wake_.wait(lock, ready);
    }
  }

  // Bytes before outHead_ are already delivered but not yet erased. outHead_ must never exceed the
  // outbox size, or this difference wraps around.
  size_t outboxSizeLocked() const { return outbox_.size() - outHead_; }

  // Hands device output to the waiting bulk IN transfers, oldest first; a
  // transfer takes what there is (a short packet ends it).
  void fillInLocked() {
    while (!pendingIn_.empty() && outboxSizeLocked() > 0) {
      Urb u = pendingIn_.front();
      pendingIn_.pop_front();
      // With 700 bytes waiting and two transfers of 512, the first completes with 512 and the
      // second with 188.
      const size_t n = std::min<size_t>(outboxSizeLocked(), static_cast<size_t>(u.length));
      std::memcpy(u.buffer->data, outbox_.data() + outHead_, n);
      outHead_ += n;
      u.status = 0;
      u.actual = static_cast<int>(n);
      completed_[u.client].push_back(u);
    }
    // Erasing only once half the buffer is delivered keeps many small reads from moving the
    // remainder each time: of 1000 bytes, 400 delivered stay in place, and 500 are erased.
    if (outHead_ > 0 && outHead_ * 2 >= outbox_.size()) {
      outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<long>(outHead_));
      outHead_ = 0;
    }
    if (cut_ && present_ && outboxSizeLocked() == 0) {
      // The session cut the link and everything it sent before the cut has
      // been handed over: the device goes.
      disconnectLocked();
      selfUnplugged_ = true;
      // Wakes the emulator's owner, whose service() then asks cutPending(). The pipe does not
      // block; should it be full, it already holds an unread wakeup and the lost byte does not
      // matter.
      const char b = 1;
      (void)!::write(wakeFd_, &b, 1);
    }
    updateFifoLocked();
  }

  // Ends all transfers of a queue with no bytes moved. They still have to be reaped, so the caller
  // must update the FIFO afterwards.
  void failPendingLocked(std::deque<Urb> &pending, int status) {
    for (Urb &u : pending) {
      u.status = status;
      u.actual = 0;
      completed_[u.client].push_back(u);
    }
    pending.clear();
  }

  void completePendingOutLocked(int status) {
    for (Urb &u : pendingOut_) {
      // Half is rounded down: a 7-byte transfer hands over 3. Going through the queue from the
      // front keeps the host's bytes in order.
      const int taken = status != 0 ? 0 : mode_ == Mode::ShortOut ? u.length / 2 : u.length;
      takeOutLocked(u, taken);
      u.status = status;
      u.actual = taken;
      completed_[u.client].push_back(u);
    }
    pendingOut_.clear();
  }

  // The first `n` bytes of an OUT transfer go to the session.
  void takeOutLocked(const Urb &u, int n) {
    // A muted device swallows the bytes, yet the caller still reports them as transferred, so the
    // host sees a successful write and no reply.
    if (mode_ == Mode::Mute || n <= 0) return;
    inbox_.insert(inbox_.end(), u.buffer->data, u.buffer->data + n);
    wake_.notify_all();
  }

  void disconnectLocked() {
    // Makes a second call harmless: Emulator::unplug() also disconnects a device that has already
    // unplugged itself.
    if (!present_) return;
    present_ = false;
    failPendingLocked(pendingIn_, -ESHUTDOWN);
    failPendingLocked(pendingOut_, -ESHUTDOWN);
    claimedBy_ = nullptr;
    updateFifoLocked();
    wake_.notify_all();
  }

  // The node is writable (libusb polls it for POLLOUT, as it does a usbfs
  // node) exactly while a transfer waits to be reaped.
  void updateFifoLocked() {
    // All clients share one node, so a finished transfer of any of them makes it writable for all.
    bool any = false;
    for (const auto &[client, done] : completed_) any = any || !done.empty();
    // Acting only on a change keeps at most one byte in the pipe. Before openFifo() there is no
    // pipe to update.
    if (fifo_ < 0 || any == fifoWritable_) return;
    if (any) {
      // The descriptor is non-blocking, so the read loop ends with an error once the pipe is
      // empty.
      char buf[4096];
      while (::read(fifo_, buf, sizeof buf) > 0) {
      }
    } else {
      const char b = 0;
      (void)!::write(fifo_, &b, 1);
    }
    fifoWritable_ = any;
  }

  // ---- The ioctl handler (umockdev's thread) --------------------------------

  static gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    static_cast<Device *>(self)->ioctl(client);
    // TRUE tells umockdev that the request was handled. Every path through ioctl() therefore has
    // to complete the client, exactly once.
    return TRUE;
  }

  static void onVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    auto *d = static_cast<Device *>(self);
    std::lock_guard lock(d->mutex_);
    // The client pointer must not be used after this call, so every trace of it goes: the claim,
    // its pending transfers and its completed ones. A transfer left behind would later be filed
    // under a dead client.
    if (d->claimedBy_ == client) d->claimedBy_ = nullptr;
    for (auto *list : {&d->pendingIn_, &d->pendingOut_}) {
      for (auto it = list->begin(); it != list->end();) {
        if (it->client == client) {
          drop(*it);
          it = list->erase(it);
        } else {
          ++it;
        }
      }
    }
    if (auto it = d->completed_.find(client); it != d->completed_.end()) {
      for (auto &u : it->second) drop(u);
      d->completed_.erase(it);
    }
    d->updateFifoLocked();
  }

  static void complete(UMockdevIoctlClient *client, int error) {
    // Takes a positive errno, or 0 for success, and gives the client what a system call would: -1
    // with that errno. The status inside a URB is negative instead.
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
  }

  void ioctl(UMockdevIoctlClient *client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // Held until the request is completed, so each ioctl sees and leaves a consistent state
    // between two locked stretches of the device thread.
    std::lock_guard lock(mutex_);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        if (!present_) return complete(client, ENODEV);
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!caps) return complete(client, EFAULT);
        // Scatter-gather: a 64 KiB bulk transfer is one URB.
        const uint32_t c = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
        std::memcpy(caps->data, &c, sizeof c);
        umockdev_ioctl_data_unref(caps);
        return complete(client, 0);
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE: {
        if (!present_) return complete(client, ENODEV);
        // Four bytes are enough for all three requests: each argument starts with the interface
        // number. The alternate setting that follows it in SETINTERFACE is not looked at.
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!d) return complete(client, EFAULT);
        uint32_t iface = 0;
        std::memcpy(&iface, d->data, sizeof iface);
        umockdev_ioctl_data_unref(d);
        // sensorConfiguration() describes interface 0 only.
        if (iface != 0) return complete(client, EINVAL);
        if (request == USBDEVFS_RELEASEINTERFACE) {
          if (claimedBy_ != client) return complete(client, EINVAL);
          claimedBy_ = nullptr;
          return complete(client, 0);
        }
        // SETINTERFACE claims the interface too, so a client cannot restart the session while
        // another one holds it.
        if (!claimLocked(client)) return complete(client, EBUSY);
        if (request == USBDEVFS_SETINTERFACE) {
          // A new host session: the device drops what it holds of the old one
          // and starts its protocol afresh before it takes the next byte.
          ++generation_;
          resetPending_ = true;
          inbox_.clear();
          // outHead_ has to go back to 0 together with the outbox, or outboxSizeLocked() would
          // wrap around. Transfers already pending stay queued and will carry the new session's
          // output.
          outbox_.clear();
          outHead_ = 0;
          wake_.notify_all();
        }
        return complete(client, 0);
      }
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
        // Clearing a halt does not change the mode: a stalled endpoint goes on stalling until
        // setMode() is called.
        return complete(client, present_ ? 0 : ENODEV);
      case USBDEVFS_SUBMITURB:
        return complete(client, submitLocked(client, arg));
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return complete(client, reapLocked(client, arg));
      case USBDEVFS_DISCARDURB:
        return complete(client, discardLocked(client, arg));
      default:
        return complete(client, present_ ? ENOTTY : ENODEV);
    }
  }

  // usbfs claims an interface implicitly for a transfer; one client holds it.
  bool claimLocked(UMockdevIoctlClient *client) {
    if (claimedBy_ && claimedBy_ != client) return false;
    claimedBy_ = client;
    return true;
  }

  // Returns 0 or a positive errno for the ioctl itself. How the transfer went is told later, in
  // the status the client reaps, so a stalled transfer is still submitted successfully.
  int submitLocked(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    if (!present_) return ENODEV;
    UMockdevIoctlData *urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urbData) return EFAULT;
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
    // The negative check has to precede the cast to an unsigned size below. The upper bound is 16
    // MiB.
    if (urb->buffer_length < 0 || urb->buffer_length > (16 << 20)) {
      umockdev_ioctl_data_unref(urbData);
      return EINVAL;
    }
    UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb->buffer_length), nullptr);
    if (!buffer) {
      umockdev_ioctl_data_unref(urbData);
      return EFAULT;
    }
    // From here `u` owns both references: each path below either queues it or drops it.
    Urb u{client, urbData, buffer, urb->buffer_length, 0, 0};
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      controlLocked(u);
      completed_[client].push_back(u);
    } else if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint != kEndpointIn && urb->endpoint != kEndpointOut)) {
      drop(u);
      return EINVAL;
    } else if (!claimLocked(client)) {
      drop(u);
      return EBUSY;
    } else if (urb->endpoint == kEndpointOut) {
      if (mode_ == Mode::HangOut) {
        // The session sees none of these bytes until setMode() releases the transfer; a discard or
        // disconnect before that loses them.
        pendingOut_.push_back(u);
      } else {
        u.status = mode_ == Mode::StallOut ? -EPIPE : 0;
        // A short write: the transfer completes having taken part of its
        // bytes, as a device whose buffer had room for no more does.
        const int taken = u.status != 0 ? 0 : mode_ == Mode::ShortOut ? u.length / 2 : u.length;
        takeOutLocked(u, taken);
        u.actual = taken;
        completed_[client].push_back(u);
      }
    } else if (mode_ == Mode::StallIn) {
      u.status = -EPIPE;
      completed_[client].push_back(u);
    } else {
      // Queued before filling, so that older transfers are served first. If output is already
      // waiting, the transfer completes within this ioctl.
      pendingIn_.push_back(u);
      fillInLocked();
      if (blocked_ && outboxSizeLocked() < kOutboxLimit) wake_.notify_all();
    }
    updateFifoLocked();
    return 0;
  }

  // Control requests: the descriptors; anything else stalls.
  void controlLocked(Urb &u) {
    // A stall is the default; only a descriptor found at the end of the method turns it into
    // success.
    u.status = -EPIPE;
    if (u.length < 8) return;
    const uint8_t *setup = u.buffer->data;
    // A control buffer starts with the 8-byte setup packet, its fields little-endian. In 80 06 03
    // 03 09 04 FF 00 the value is 0x0303, string 3, the serial; for "QE1001" 14 of the 255 bytes
    // asked for are returned.
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const size_t wanted = std::min<size_t>(static_cast<size_t>(setup[6] | setup[7] << 8), static_cast<size_t>(u.length - 8));
    if (setup[0] != 0x80 || setup[1] != 6) return;  // GET_DESCRIPTOR, device to host
    std::vector<uint8_t> d;
    switch (value >> 8) {
      case 1: d = deviceDescriptor(setup_.vendorId, setup_.productId, 0); break;
      case 2: d = sensorConfiguration(); break;
      case 3:
        switch (value & 0xFF) {
          case 0: d = {4, 3, 0x09, 0x04}; break;  // language: US English
          case 1: d = stringDescriptor(setup_.manufacturer); break;
          case 2: d = stringDescriptor(setup_.product); break;
          case 3: d = stringDescriptor(setup_.serial); break;
          default: return;
        }
        break;
      default: return;
    }
    // A host may ask for less than there is, such as the first 9 bytes of the 32-byte
    // configuration to learn its length. The data goes behind the setup packet, which `actual`
    // does not count.
    const size_t n = std::min(wanted, d.size());
    std::memcpy(u.buffer->data + 8, d.data(), n);
    u.status = 0;
    u.actual = static_cast<int>(n);
  }

  int reapLocked(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    auto it = completed_.find(client);
    // The queue is checked before present_, so after an unplug a client can still collect its
    // ended transfers and gets ENODEV only when none are left.
    if (it == completed_.end() || it->second.empty()) return present_ ? EAGAIN : ENODEV;
    // Resolved before the transfer leaves the queue, so that a bad pointer does not lose it.
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (!slot) return EFAULT;
    Urb u = it->second.front();
    it->second.pop_front();
    auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urb->data);
    urb->status = u.status;
    urb->actual_length = u.actual;
    // The client gets back the address of the URB it submitted, by which it recognises the
    // transfer. Results are written first, because drop() gives up the references.
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    umockdev_ioctl_data_unref(slot);
    drop(u);
    updateFifoLocked();
    return 0;
  }

  int discardLocked(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    if (arg->data_len < static_cast<int>(sizeof(void *))) return EFAULT;
    // The argument is itself the URB's address in the client and is not followed, only compared.
    // The client is compared too, since two processes can use the same address.
    gulong address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    for (auto *list : {&pendingIn_, &pendingOut_}) {
      for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->client != client || it->urb->client_addr != address) continue;
        Urb u = *it;
        list->erase(it);
        // A discarded transfer is not gone: it completes with -ENOENT and the client still has to
        // reap it.
        u.status = -ENOENT;
        u.actual = 0;
        completed_[client].push_back(u);
        updateFifoLocked();
        return 0;
      }
    }
    return EINVAL;  // already completed: it waits to be reaped
  }

  const DeviceSetup setup_;
  const std::shared_ptr<const devsim::Profile> profile_;
  const std::shared_ptr<devsim::ObjectStore> store_;
  const std::vector<devsim::Fault> faults_;
  const int wakeFd_;
  UMockdevIoctlBase *handler_ = nullptr;
  int fifo_ = -1;
  std::thread thread_;
  std::unique_ptr<devsim::Session> session_;  // the device thread's; replaced under mutex_

  std::mutex mutex_;
  std::condition_variable wake_;  // the device thread's wakeup
  // Everything below is guarded by mutex_.
  bool stop_ = false;
  // Never becomes true again: a replug makes a new Device.
  bool present_ = true;
  bool resetPending_ = false;
  uint64_t generation_ = 0;  // host sessions begun (SET_INTERFACE)
  bool blocked_ = false;  // the session waits for room in the outbox
  bool cut_ = false;  // the session cut the link
  bool selfUnplugged_ = false;
  bool reportedCut_ = false;
  // What updateFifoLocked() last made of the pipe; it has to match the pipe's real state, or the
  // node would signal wrongly.
  bool fifoWritable_ = false;
  Mode mode_ = Mode::Normal;
  // Only compared, never followed; null while nobody holds the interface.
  UMockdevIoctlClient *claimedBy_ = nullptr;
  std::vector<uint8_t> inbox_;   // host bytes for the session
  std::vector<uint8_t> outbox_;  // session bytes for bulk IN, from outHead_
  size_t outHead_ = 0;
  // pendingOut_ fills only in HangOut mode; in the other modes an OUT transfer completes at
  // submission.
  std::deque<Urb> pendingIn_, pendingOut_;
  std::map<UMockdevIoctlClient *, std::deque<Urb>> completed_;  // waiting to be reaped, per client
};

// ---- The emulator -------------------------------------------------------------

struct Emulator::Slot {
  // Always the position in slots_ plus one. Slots are kept after an unplug, so an id stays valid
  // and is not given out again.
  int id = 0;
  DeviceSetup setup;
  std::shared_ptr<const devsim::Profile> profile;
  std::shared_ptr<devsim::ObjectStore> store;
  std::vector<devsim::Fault> faults;
  uint8_t bus = 1;
  std::vector<std::string> levels;  // sysfs names from the first hub down
  std::string sysPath;
  std::shared_ptr<Device> device;  // null while unplugged
};

Emulator::Emulator() {
  // Both ends are non-blocking: service() can read until the pipe is empty, and a device thread
  // never waits on a write while holding its mutex.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  testbed_ = umockdev_testbed_new();
  if (!testbed_) return;
  gchar *root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root ? root : "";
  g_free(root);
}

Emulator::~Emulator() {
  // Ends the transfers in flight before the testbed goes.
  for (auto &s : slots_) {
    if (s->device) s->device->disconnect();
  }
  // The testbed goes first (its directory with it), then the devices whose
  // handlers it served.
  if (testbed_) g_object_unref(testbed_);
  slots_.clear();
  gone_.clear();
  // Closed last, since the device threads write to the pipe until their destructors have joined
  // them.
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

uint32_t Emulator::nextDevnum(uint8_t bus) {
  // Addresses 2..127, as a host controller hands them out, never reused here.
  if (devnums_[bus] == 0) devnums_[bus] = 1;
  // The first call for a bus gives 2. After 127 it gives 0, which callers must treat as no address
  // left; each replug uses up one more.
  return devnums_[bus] < 127 ? ++devnums_[bus] : 0;
}

// Adds a hub once per bus and name. It exists only as a sysfs record, without a Device behind it,
// and stays when the devices below it are unplugged.
void Emulator::ensureHub(uint8_t bus, const std::string &name) {
  const std::string key = std::to_string(bus) + ":" + name;
  for (const auto &h : hubs_)
    if (h == key) return;
  std::vector<std::string> levels;
  uint8_t b = 0;
  if (!splitPort(name, b, levels)) return;
  const uint32_t devnum = nextDevnum(bus);
  if (devnum == 0) return;
  auto descriptors = deviceDescriptor(0x1209, 0x0001, 9);
  const auto config = hubConfiguration();
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  umockdev_testbed_add_from_string(testbed_, deviceRecord(sysPathOf(bus, levels), bus, devnum, descriptors).c_str(),
                                   nullptr);
  hubs_.push_back(key);
}

// Returns the new id, or 0 with `err` set. The slot is stored only after plugging succeeded, so a
// failed add does not use up an id.
int Emulator::add(DeviceSetup setup, std::string &err) {
  if (!testbed_) {
    err = "no testbed";
    return 0;
  }
  auto slot = std::make_unique<Slot>();
  slot->id = static_cast<int>(slots_.size()) + 1;
  // The first device gets "QE1001".
  if (setup.serial.empty()) setup.serial = "QE" + std::to_string(1000 + slot->id);
  // The first free port of the first bus with addresses left.
  for (int bus = 1; bus <= 255 && setup.port.empty(); ++bus) {
    if (devnums_[bus] >= 127) continue;
    for (int p = 1; p <= 255 && setup.port.empty(); ++p) {
      const std::string candidate = std::to_string(bus) + "-" + std::to_string(p);
      bool used = false;
      // Slots of unplugged devices count as well, which keeps their port free for a replug.
      for (const auto &s : slots_) used = used || s->setup.port == candidate;
      for (const auto &h : hubs_) used = used || h == std::to_string(bus) + ":" + candidate;
      if (!used) setup.port = candidate;
    }
  }
  if (!splitPort(setup.port, slot->bus, slot->levels)) {
    err = "bad port \"" + setup.port + "\"";
    return 0;
  }
  // A port holds one device or one hub; a device has no ports below it.
  for (const auto &s : slots_) {
    const std::string &p = s->setup.port;
    // The second test is "starts with": a device at 1-4 rules out 1-4.2, while the added dot keeps
    // 1-40 allowed.
    if (p == setup.port || setup.port.rfind(p + ".", 0) == 0) {
      err = "port " + setup.port + " is taken by device " + std::to_string(s->id);
      return 0;
    }
  }
  for (const auto &h : hubs_)
    if (h == std::to_string(slot->bus) + ":" + setup.port) {
      err = "port " + setup.port + " holds a hub";
      return 0;
    }
  auto profile = std::make_shared<devsim::Profile>();
  if (!devsim::resolveProfile(setup.profile, *profile, err)) return 0;
  std::string bad;
  if (!devsim::parseFaults(profile->faults, slot->faults, bad) || !devsim::parseFaults(setup.faults, slot->faults, bad)) {
    err = "bad fault " + bad;
    return 0;
  }
  slot->store = std::make_shared<devsim::ObjectStore>(setup.objects, profile->maxObjectSize);
  if (!slot->store->usable()) {
    err = "cannot use the object directory " + setup.objects;
    return 0;
  }
  // Seeding happens here and not in plug(), so a replugged device finds its store as the last
  // session left it.
  for (const auto &[name, content] : profile->objects)
    slot->store->seed(name, std::vector<uint8_t>(content.begin(), content.end()));
  slot->profile = std::move(profile);
  slot->setup = std::move(setup);
  slot->sysPath = sysPathOf(slot->bus, slot->levels);
  // Every level but the last is a hub: for "1-4.2" only "1-4". They are added first so that the
  // device's parent is there when it appears.
  for (size_t i = 0; i + 1 < slot->levels.size(); ++i) ensureHub(slot->bus, slot->levels[i]);
  if (!plug(*slot, err)) return 0;
  slots_.push_back(std::move(slot));
  return slots_.back()->id;
}

// Used for the first plug and for each replug. slot.device is set only at the end, so after a
// failure the slot still counts as unplugged and the half-made Device cleans up after itself.
bool Emulator::plug(Slot &slot, std::string &err) {
  const uint32_t devnum = nextDevnum(slot.bus);
  if (devnum == 0) {
    err = "no free address";
    return false;
  }
  const std::string node = "/dev/bus/usb/" + threeDigits(slot.bus) + "/" + threeDigits(devnum);
  // A new Device starts in normal mode, so a mode set before an unplug does not carry over.
  auto device = std::make_shared<Device>(slot.setup, slot.profile, slot.store, slot.faults, wake_[1]);
  if (!device->attach(testbed_, node, err)) return false;
  auto descriptors = deviceDescriptor(slot.setup.vendorId, slot.setup.productId, 0);
  const auto config = sensorConfiguration();
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  GError *e = nullptr;
  if (!umockdev_testbed_add_from_string(
          testbed_, deviceRecord(slot.sysPath, slot.bus, devnum, descriptors, &slot.setup).c_str(), &e)) {
    err = e ? e->message : "cannot add the device";
    if (e) g_error_free(e);
    return false;
  }
  // The handler is attached under the plain /dev name, but the FIFO has to be made at the node's
  // real place below the testbed's root directory.
  if (!device->openFifo(root_ + node, err)) return false;
  slot.device = std::move(device);
  return true;
}

bool Emulator::unplug(int id, std::string &err) {
  if (id < 1 || id > static_cast<int>(slots_.size()) || !slots_[id - 1]->device) {
    err = "no device " + std::to_string(id) + " plugged in";
    return false;
  }
  Slot &slot = *slots_[id - 1];
  // Transfers end before the removal is announced. The remove event is then sent while the testbed
  // still has the device.
  slot.device->disconnect();
  umockdev_testbed_uevent(testbed_, slot.sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, slot.sysPath.c_str());
  // A client may still have the node open, reap its ended transfers and send ioctls to the
  // handler, which points to this Device. It is therefore kept until the emulator ends; the move
  // leaves slot.device null, which marks the slot as unplugged.
  gone_.push_back(std::move(slot.device));
  return true;
}

// Brings the device back at the same port with the same serial and objects, but at a new address
// and with a new node.
bool Emulator::replug(int id, std::string &err) {
  if (id < 1 || id > static_cast<int>(slots_.size()) || slots_[id - 1]->device) {
    err = "no device " + std::to_string(id) + " unplugged";
    return false;
  }
  return plug(*slots_[id - 1], err);
}

bool Emulator::setMode(int id, Mode mode, std::string &err) {
  if (id < 1 || id > static_cast<int>(slots_.size()) || !slots_[id - 1]->device) {
    err = "no device " + std::to_string(id) + " plugged in";
    return false;
  }
  slots_[id - 1]->device->setMode(mode);
  return true;
}

// Gives id, serial and port, such as "1 QE1001 1-1" for a first device added without settings. It
// also answers for an unplugged device; an unknown id gives an empty string.
std::string Emulator::describe(int id) const {
  if (id < 1 || id > static_cast<int>(slots_.size())) return {};
  const Slot &s = *slots_[id - 1];
  return std::to_string(id) + " " + s.setup.serial + " " + s.setup.port;
}

void Emulator::service() {
  // Emptied before the slots are looked at: a device that cuts its link during the scan writes a
  // new byte, so the pipe stays readable and the next call finds it.
  char buf[64];
  while (::read(wake_[0], buf, sizeof buf) > 0) {
  }
  for (auto &s : slots_) {
    if (!s->device || !s->device->cutPending()) continue;
    std::string err;
    // Cannot be refused, since the slot was just seen to hold a device. It empties slot.device but
    // leaves slots_ itself unchanged, so the loop may go on.
    unplug(s->id, err);
  }
}

}  // namespace qlsn::usbemu
