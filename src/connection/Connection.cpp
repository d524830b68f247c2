#include "connection/Connection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "protocol/Handshake.h"
#include "protocol/Keys.h"
#include "protocol/PacketTypes.h"

namespace qlsn {
namespace {

constexpr uint32_t kVersionKey = protocol::deviceKey(QL_SN_PROP_PROTOCOL_VERSION);

const char kUsbOptionLine[] = "product-name Quelvor Sensor\n";
const char kNetworkOptionLine[] = "iface network:all\n";
const char kNoCrcOption[] = "no-crc-check";
const char kCrcOption[] = "enable-crc-check";
const char kOpenTimeoutOption[] = "open-timeout";
// The largest bound an option may name stands for no bound at all.
constexpr uint64_t kNoOpenBound = 0xFFFFFFFFu;

// The bound an option text gives the open: its last "open-timeout MS" line,
// MS in 1..4294967295 (the largest meaning none), or `bound` unchanged when
// it has no such line. False for such a line without a usable number. Lines
// are "word" or "word argument", blanks around either ignored.
bool openBound(const char *options, std::chrono::milliseconds &bound) {
  constexpr std::string_view kBlanks = " \t\r";
  std::string_view rest = options ? options : "";
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    const std::size_t wordEnd = line.find_first_of(kBlanks);
    if (line.substr(0, wordEnd) != kOpenTimeoutOption) continue;
    if (wordEnd == std::string_view::npos) return false;
    const std::string_view number = line.substr(line.find_first_not_of(kBlanks, wordEnd));
    uint64_t ms = 0;
    const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (error != std::errc{} || at != number.data() + number.size() || ms == 0 || ms > kNoOpenBound) return false;
    bound = std::chrono::milliseconds(ms);
  }
  return true;
}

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

}  // namespace

// The rest of the open on a connected device: the handshake (once more
// without CRC when the device refuses it), the version check, the model and
// a reset of the streaming configuration. Any non-zero result makes the
// caller close the connection again.
uint32_t Connection::initialise(const std::string &options) {
  // "enable-crc-check" wins when both are given.
  if (options.find(kNoCrcOption) != std::string::npos) link_.setCrcEnabled(false);
  if (options.find(kCrcOption) != std::string::npos) link_.setCrcEnabled(true);

  uint32_t rc = handshake();
  if (rc == QL_SN_ERROR_CRC_REFUSED && link_.crcEnabled()) {
    link_.setCrcEnabled(false);
    rc = handshake();
  }
  if (rc != QL_SN_OK) return rc;

  std::vector<int32_t> version;
  if (properties_.readI32(kVersionKey, version) != QL_SN_OK || version.size() != 4) return QL_SN_ERROR_OPEN_FAILED;
  // The device sends the least significant part first.
  std::reverse(version.begin(), version.end());
  if (protocol::compareToNewestVersion(version) > 0) return QL_SN_ERROR_PROTOCOL_VERSION;
  link_.setProtocolVersion(std::move(version));

  if (loadModel() != QL_SN_OK) return QL_SN_ERROR_OPEN_FAILED;
  rc = streaming_.resetConfiguration();
  if (rc != QL_SN_OK) return rc;

  // A connection lost while the sequence ran was closed by nobody (the link
  // callback only closes open devices): report it rather than hand out a
  // device without a link.
  if (link_.closed()) return QL_SN_ERROR_COMMUNICATION;
  link_.markOpen();
  return QL_SN_OK;
}

uint32_t Connection::open(const char *locator, const char *options, const Callbacks &callbacks) {
  using Clock = DeviceCondition::Clock;
  const Clock::time_point started = Clock::now();
  // A fresh start for every per-connection state.
  events_.clear();
  streaming_.resetState();
  link_.reset();
  handshakeDone_ = false;
  handshakeStatus_ = 0;
  requests_.reset();

  uint32_t interfaceType = 0;
  const Transport &transport = link_.transport();
  const int32_t typeStatus = transport.getLocatorInterfaceType(&interfaceType, locator);
  if (typeStatus == QL_IO_ERROR_BAD_LOCATOR) return QL_SN_ERROR_INVALID_LOCATOR;
  if (typeStatus != QL_IO_OK) return QL_SN_ERROR_OTHER;

  // Every wait from here to the end of the open ends at the open's bound at
  // the latest; the bound is lifted again however the open ends. A bound the
  // option text gives but spells wrongly refuses the open once the transport
  // has seen the text: ours refuses it first and says why.
  std::chrono::milliseconds bound = timeouts_.open;
  const bool boundUsable = openBound(options, bound);
  const Clock::time_point deadline =
      bound.count() >= static_cast<int64_t>(kNoOpenBound) ? Clock::time_point::max() : started + bound;
  struct Bounded {
    Connection &c;
    ~Bounded() REQUIRES(deviceMutex) {
      c.openDeadline_ = Clock::time_point::max();
      c.requests_.limitWaits(Clock::time_point::max());
    }
  } bounded{*this};
  openDeadline_ = deadline;
  requests_.limitWaits(deadline);

  std::string text;
  try {
    text = transportOptions(options, interfaceType);
  } catch (const std::bad_alloc &) {
    return QL_SN_ERROR_OTHER;
  }

  // The callbacks may start as soon as the connection exists and take the
  // mutex; the handle is stored under it once the transport has returned.
  uint32_t connection = 0;
  sync_.mutex.unlock();
  const int32_t openStatus =
      transport.open(&connection, locator, text.c_str(), callbacks.context, callbacks.onReceive, callbacks.onLink);
  sync_.mutex.lock();
  if (openStatus == QL_IO_ERROR_BAD_LOCATOR) return QL_SN_ERROR_INVALID_LOCATOR;
  if (openStatus == QL_IO_ERROR_BAD_OPTIONS) return QL_SN_ERROR_INVALID_VALUE;
  if (openStatus != QL_IO_OK) return QL_SN_ERROR_OPEN_FAILED;
  link_.attach(connection);

  uint32_t rc = QL_SN_ERROR_INVALID_VALUE;
  try {
    if (boundUsable) rc = initialise(text);
  } catch (const std::bad_alloc &) {
    // Nothing that can throw runs while the mutex is released, so it is
    // held here.
    rc = QL_SN_ERROR_OTHER;
  }
  if (rc == QL_SN_OK) return QL_SN_OK;
  // Whatever step a lost link made fail, the open reports the loss itself;
  // and whatever step ran into the open's bound, the open reports the bound.
  if (link_.lost()) {
    rc = QL_SN_ERROR_COMMUNICATION;
  } else if (Clock::now() >= deadline) {
    rc = QL_SN_ERROR_TIMEOUT;
  }

  // Close the connection made above, by the handle the transport gave even
  // if a lost link has cleared the link's handle meanwhile.
  link_.detach();
  sync_.mutex.unlock();
  transport.close(connection, 1);
  sync_.mutex.lock();
  return rc;
}

void Connection::closeLink(uint32_t closeFlag) {
  if (!streamConfig_.stopped()) streaming_.setMode(0);
  cancel();
  const LinkState::Closed closed = link_.close();
  if (!closed.wasOpen) return;
  sync_.mutex.unlock();
  link_.transport().close(closed.handle, closeFlag);
  sync_.mutex.lock();
}

uint32_t Connection::cancel() {
  if (!link_.isOpen()) return QL_SN_ERROR_NOT_OPEN;
  events_.cancelWaits();
  return QL_SN_OK;
}

void Connection::linkFailed() {
  DeviceLock lock(sync_.mutex);
  link_.enterCallback();
  // The error event and the mark that the link was lost go in together:
  // from here on the device is not open, requests in flight end with
  // 0xF004, and a caller waiting for events gets this error rather than a
  // cancellation. The rest of the close-link sequence follows.
  link_.markLost();
  events_.postFinalError(QL_SN_ERROR_COMMUNICATION);
  closeLink(0);
  // The broadcast under the mutex is the last touch of the device: a
  // destructor waiting for the count may run as soon as the mutex is free.
  link_.leaveCallback();
}

uint32_t Connection::handshake() {
  const auto frame = protocol::encodeHandshake(link_.crcEnabled());
  handshakeDone_ = false;
  handshakeStatus_ = 0;
  if (DeviceCondition::Clock::now() >= openDeadline_) return QL_SN_ERROR_TIMEOUT;
  if (link_.send(frame.data(), frame.size()) != QL_IO_OK) return QL_SN_ERROR_COMMUNICATION;

  // The deadline is fixed once; wake-ups for other waiters do not extend it.
  const auto deadline = std::min(DeviceCondition::Clock::now() + timeouts_.handshake, openDeadline_);
  while (!handshakeDone_ && !link_.lost()) {
    if (!sync_.cond.waitUntil(sync_.mutex, deadline)) break;
  }
  if (!handshakeDone_) return link_.lost() ? QL_SN_ERROR_COMMUNICATION : QL_SN_ERROR_TIMEOUT;
  if (handshakeStatus_ == QL_SN_ERROR_CRC_REFUSED) return QL_SN_ERROR_CRC_REFUSED;
  return handshakeStatus_ == 0 ? QL_SN_OK : QL_SN_ERROR_OTHER;
}

void Connection::onHandshakeReply(const uint8_t *frame, std::size_t n) {
  const auto status = protocol::decodeHandshakeReply(frame, n);
  if (!status) {
    events_.reportError(QL_SN_ERROR_PROTOCOL);
    return;
  }
  DeviceLock lock(sync_.mutex);
  handshakeStatus_ = *status;
  handshakeDone_ = true;
  sync_.mutex.wakeOnUnlock(sync_.cond);
}

}  // namespace qlsn
