// Opening a device (transport connection, handshake with CRC negotiation,
// protocol version check, model loading, streaming reset), the close-link
// sequence shared by destruction, the link callback and unload, and cancel.
#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "QuelvorIO.h"
#include "api/Device.h"
#include "protocol/Handshake.h"
#include "protocol/Keys.h"
#include "protocol/PacketTypes.h"

namespace qlsn {
namespace {

constexpr uint32_t kVersionKey = protocol::deviceKey(QL_SN_PROP_PROTOCOL_VERSION);
constexpr uint32_t kHandshakeTimeoutMs = 2000;

const char kUsbOptionLine[] = "product-name Quelvor Sensor\n";
const char kNetworkOptionLine[] = "iface network:all\n";
const char kNoCrcOption[] = "no-crc-check";
const char kCrcOption[] = "enable-crc-check";

// The transport's option text: the caller's options and, for USB and network
// locators, one line naming what to look for.
std::string transportOptions(const char *options, uint32_t interfaceType) {
  std::string text = options ? options : "";
  if (interfaceType == QL_IO_IFACE_USB) {
    text += '\n';
    text += kUsbOptionLine;
  } else if (interfaceType == QL_IO_IFACE_NETWORK) {
    text += '\n';
    text += kNetworkOptionLine;
  }
  return text;
}

// Open steps 5 to 12, on a connected device. Any non-zero result makes the
// caller close the connection again.
uint32_t initialise(Device &d, const std::string &options, Lock &lock) {
  // "enable-crc-check" wins when both are given.
  if (options.find(kNoCrcOption) != std::string::npos) d.crcEnabled = false;
  if (options.find(kCrcOption) != std::string::npos) d.crcEnabled = true;

  uint32_t rc = d.handshake(lock);
  if (rc == QL_SN_ERROR_CRC_REFUSED && d.crcEnabled) {
    d.crcEnabled = false;
    rc = d.handshake(lock);
  }
  if (rc != QL_SN_OK) return rc;

  std::vector<int32_t> version;
  if (d.readPropertyI32(kVersionKey, version, lock) != QL_SN_OK || version.size() != 4)
    return QL_SN_ERROR_OPEN_FAILED;
  // The device sends the least significant part first.
  std::reverse(version.begin(), version.end());
  if (protocol::compareToNewestVersion(version) > 0) return QL_SN_ERROR_PROTOCOL_VERSION;
  d.setProtocolVersion(std::move(version));

  if (d.loadModel(lock) != QL_SN_OK) return QL_SN_ERROR_OPEN_FAILED;
  rc = d.resetStreamingConfiguration(lock);
  if (rc != QL_SN_OK) return rc;

  // A connection lost while the sequence ran was closed by nobody (the link
  // callback only closes open devices): report it rather than hand out a
  // device without a link.
  if (d.linkClosed) return QL_SN_ERROR_COMMUNICATION;
  d.isOpen = true;
  return QL_SN_OK;
}

}  // namespace

uint32_t Device::openDevice(const char *locator, const char *options, Lock &lock) {
  // A fresh start for every per-connection state.
  cancelRequested = false;
  streamingStopped = false;
  linkClosed = false;
  linkLost = false;
  handshakeDone = false;
  handshakeStatus = 0;
  events.clear();
  resetStreamState();
  for (RequestSlot &slot : requestSlots) slot = RequestSlot{};
  activeRequests = 0;

  uint32_t interfaceType = 0;
  const int32_t typeStatus = QL_IO_GetLocatorInterfaceType(&interfaceType, locator);
  if (typeStatus == QL_IO_ERROR_BAD_LOCATOR) return QL_SN_ERROR_INVALID_LOCATOR;
  if (typeStatus != QL_IO_OK) return QL_SN_ERROR_OTHER;

  std::string text;
  try {
    text = transportOptions(options, interfaceType);
  } catch (const std::bad_alloc &) {
    return QL_SN_ERROR_OTHER;
  }

  // The callbacks may start as soon as the connection exists and take the
  // mutex; the handle is stored under it once the transport has returned.
  uint32_t connection = 0;
  lock.unlock();
  const int32_t openStatus =
      QL_IO_Open(&connection, locator, text.c_str(), this, &Device::onReceive, &Device::onLink);
  lock.lock();
  if (openStatus == QL_IO_ERROR_BAD_LOCATOR) return QL_SN_ERROR_INVALID_LOCATOR;
  if (openStatus == QL_IO_ERROR_BAD_OPTIONS) return QL_SN_ERROR_INVALID_VALUE;
  if (openStatus != QL_IO_OK) return QL_SN_ERROR_OPEN_FAILED;
  ioHandle = connection;

  uint32_t rc;
  try {
    rc = initialise(*this, text, lock);
  } catch (const std::bad_alloc &) {
    if (!lock.owns_lock()) lock.lock();
    rc = QL_SN_ERROR_OTHER;
  }
  if (rc == QL_SN_OK) return QL_SN_OK;

  // Close the connection made above, by the handle the transport gave even
  // if a lost link has cleared `ioHandle` meanwhile.
  isOpen = false;
  ioHandle = 0;
  lock.unlock();
  QL_IO_Close(connection, 1);
  lock.lock();
  return rc;
}

void Device::closeLink(uint32_t closeFlag) {
  Lock lock(mutex);
  if (!streamingStopped) setStreamingMode(0, lock);
  lock.unlock();
  cancel();
  lock.lock();
  const bool wasOpen = isOpen;
  const uint32_t connection = ioHandle;
  ioHandle = 0;
  isOpen = false;
  linkClosed = true;
  cond.notify_all();
  lock.unlock();
  if (wasOpen) QL_IO_Close(connection, closeFlag);
}

uint32_t Device::cancel() {
  std::lock_guard<std::mutex> guard(mutex);
  if (!isOpen) return QL_SN_ERROR_NOT_OPEN;
  cancelRequested = true;
  cond.notify_all();
  return QL_SN_OK;
}

uint32_t Device::handshake(Lock &lock) {
  const auto frame = protocol::encodeHandshake(crcEnabled);

  handshakeDone = false;
  handshakeStatus = 0;

  const uint32_t connection = ioHandle;
  lock.unlock();
  const int32_t status = QL_IO_Send(connection, frame.data(), frame.size());
  lock.lock();
  if (status != QL_IO_OK) return QL_SN_ERROR_COMMUNICATION;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  if (!cond.wait_until(lock, deadline, [this] { return handshakeDone; })) return QL_SN_ERROR_TIMEOUT;
  if (handshakeStatus == QL_SN_ERROR_CRC_REFUSED) return QL_SN_ERROR_CRC_REFUSED;
  return handshakeStatus == 0 ? QL_SN_OK : QL_SN_ERROR_OTHER;
}

void Device::handleHandshakeReply(const uint8_t *frame, std::size_t n) {
  const auto status = protocol::decodeHandshakeReply(frame, n);
  if (!status) {
    reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex);
  handshakeStatus = *status;
  handshakeDone = true;
  cond.notify_all();
}

}  // namespace qlsn
