// Emulated Quelvor sensors on USB, for tests on machines without USB.
//
// An umockdev testbed holds each device as libusb finds it on Linux: a
// sysfs entry with the attributes and binary descriptors libusb reads, a
// uevent, and a node under /dev/bus/usb whose usbfs ioctls are answered
// here, at run time, by an ioctl handler. A program run with umockdev's
// preload library and the testbed's UMOCKDEV_DIR sees the devices through
// an unmodified libusb.
//
// Behind the USB side (the interface of transport/UsbDevice.h: one
// vendor-specific interface, bulk OUT 0x01, bulk IN 0x81) each device runs
// the simulator's Session: bytes of bulk OUT transfers go to it, its output
// fills bulk IN transfers, and its time-driven work (stream frames, late
// replies) runs on a thread of the device's own. Every byte on the emulated
// link is therefore the simulator's protocol. Selecting the interface's
// alternate setting (SET_INTERFACE) starts a new session.
//
// Threads: umockdev calls the ioctl handler on a worker thread of its own,
// one ioctl at a time; the handler never blocks. Each device's thread drives
// its session. Testbed changes (plugging, unplugging) happen on the thread
// that owns the Emulator.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace qlsn::usbemu {

// One emulated device, written "PROFILE[,key=value...]" with the keys
// serial, port (B-P[.P...]), vid, pid (hexadecimal), product, manufacturer,
// fault (a simulator fault line, repeatable) and objects (a directory for
// the device's data objects).
struct DeviceSetup {
  std::string profile = "demo";
  std::string serial;  // default: "QE" and the device's number
  std::string port;    // default: "1-N", N the first free port of bus 1
  uint16_t vendorId = 0x1209;
  uint16_t productId = 0x7180;
  std::string product = "Quelvor Sensor";
  std::string manufacturer = "Quelvor";
  std::vector<std::string> faults;
  std::string objects;
};

bool parseDeviceSetup(const std::string &text, DeviceSetup &out, std::string &err);

// How a device behaves beyond its protocol.
enum class Mode {
  Normal,
  StallIn,   // bulk IN transfers end with a stall
  StallOut,  // bulk OUT transfers end with a stall
  HangOut,   // bulk OUT transfers are never taken (until cancelled)
  ShortOut,  // bulk OUT transfers complete having taken the first half of their bytes
  Mute,      // the device takes every byte and never answers
};

bool parseMode(const std::string &text, Mode &out);

class Device;

class Emulator {
 public:
  Emulator();
  ~Emulator();
  Emulator(const Emulator &) = delete;
  Emulator &operator=(const Emulator &) = delete;

  // The testbed's root directory (UMOCKDEV_DIR for the emulated programs);
  // empty when the testbed could not be created.
  const std::string &root() const { return root_; }

  // Plugs in a new device; its number (from 1), or 0 with err set.
  int add(DeviceSetup setup, std::string &err);
  // Unplugs a device: its transfers end as a vanished device's do, and it
  // leaves sysfs. A device whose session cut the link unplugs itself.
  bool unplug(int id, std::string &err);
  // Plugs an unplugged device in again: same port and serial, new address,
  // new session, the same data objects.
  bool replug(int id, std::string &err);
  bool setMode(int id, Mode mode, std::string &err);
  // "ID SERIAL PORT" of a device.
  std::string describe(int id) const;

  // A descriptor that becomes readable when service() has work (a device
  // that cut its link waits to leave the testbed).
  int wakeFd() const { return wake_[0]; }
  void service();

 private:
  struct Slot;
  bool plug(Slot &slot, std::string &err);
  void ensureHub(uint8_t bus, const std::string &path);
  uint32_t nextDevnum(uint8_t bus);

  UMockdevTestbed *testbed_ = nullptr;
  std::string root_;
  int wake_[2] = {-1, -1};
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::string> hubs_;
  uint32_t devnums_[256] = {};
  // Devices unplugged earlier: kept until the end, as a program may still
  // hold their nodes open.
  std::vector<std::shared_ptr<Device>> gone_;
};

}  // namespace qlsn::usbemu
