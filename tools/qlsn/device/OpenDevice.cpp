#include "device/OpenDevice.h"

#include <cmath>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "device/Results.h"

namespace qlsn::tool {

namespace {

// What the failure of QL_SN_Open means where the fix is known.
std::string openHint(uint32_t rc) {
  switch (rc) {
    case QL_SN_ERROR_CRC_REFUSED: return " (the device talks only with CRC-protected frames: add --crc)";
    case QL_SN_ERROR_INVALID_LOCATOR: return " (locators are sim://PROFILE, tcp://HOST:PORT or usb:...)";
    case QL_SN_ERROR_INVALID_VALUE: return " (the option text was refused; the transport's reason is above)";
    case QL_SN_ERROR_TIMEOUT: return " (the device did not answer in time: the handshake, or the whole open within its open-timeout)";
    case QL_SN_ERROR_PROTOCOL_VERSION: return " (the device speaks a newer protocol than this library)";
    default: return "";
  }
}

}  // namespace

OpenDevice::OpenDevice(const std::string &locator, const CommonOptions &common) : locator_(locator) {
  const std::string options = common.openOptions();
  note(common, "opening " + printable(locator));
  const uint32_t rc = QL_SN_Open(&handle_, locator.c_str(), options.c_str());
  if (rc != QL_SN_OK)
    throw Failure("cannot open " + printable(locator) + ": " + resultText(rc, false) + openHint(rc));
  open_ = true;
  stoppable_.emplace();
}

OpenDevice::~OpenDevice() {
  if (open_) QL_SN_Close(handle_);
}

void OpenDevice::close() {
  if (!open_) return;
  open_ = false;
  check(QL_SN_Close(handle_), "cannot close " + printable(locator_));
}

int32_t OpenDevice::readI32(uint32_t key, const std::string &what) const {
  int32_t value = 0;
  uint32_t count = 1;
  check(QL_SN_GetProperty_i32(handle_, key, &value, &count), what);
  if (count != 1) throw Failure(what + ": " + resultText(QL_SN_ERROR_PROTOCOL));
  return value;
}

uint32_t OpenDevice::channelCount() const {
  const int32_t n = readI32(QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF), "cannot read the channel count");
  if (n < 1 || n > 255) throw Failure("the device reports " + std::to_string(n) + " channels");
  return static_cast<uint32_t>(n);
}

uint32_t OpenDevice::sourceCount(uint32_t channel) const {
  const int32_t n = readI32(QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, channel, 0xFF),
                            "cannot read the source count of channel " + std::to_string(channel));
  if (n < 1 || n > 255)
    throw Failure("the device reports " + std::to_string(n) + " sources on channel " + std::to_string(channel));
  return static_cast<uint32_t>(n);
}

std::string OpenDevice::protocolVersion() const {
  // The protocol version travels least significant part first.
  int32_t version[8] = {};
  uint32_t parts = 8;
  check(QL_SN_GetProperty_i32(handle_, QL_SN_EPK(QL_SN_PROP_PROTOCOL_VERSION, 0xFF, 0xFF), version, &parts),
        "cannot read the protocol version");
  std::string text;
  for (uint32_t i = parts; i-- > 0;) text += std::to_string(version[i]) + (i ? "." : "");
  return text;
}

std::optional<double> OpenDevice::frameRate() const {
  double rate = 0;
  uint32_t count = 1;
  if (QL_SN_GetProperty_f64(handle_, QL_SN_EPK(QL_SN_PROP_FRAME_RATE, 0xFF, 0xFF), &rate, &count) == QL_SN_OK &&
      count == 1 && std::isfinite(rate) && rate > 0)
    return rate;
  return std::nullopt;
}

SourceInfo describeSource(const OpenDevice &dev, uint32_t channel, uint32_t source) {
  SourceInfo s;
  s.channel = channel;
  s.source = source;
  const std::string where = " of source " + s.name();
  const auto prop = [&](uint32_t code, const char *what) {
    return dev.readI32(QL_SN_EPK(code, channel, source), std::string("cannot read the ") + what + where);
  };
  s.identity[0] = prop(QL_SN_PROP_IDENTITY1, "identity");
  s.identity[1] = prop(QL_SN_PROP_IDENTITY2, "identity");
  s.identity[2] = prop(QL_SN_PROP_IDENTITY3, "identity");
  s.type = prop(QL_SN_PROP_DATA_TYPE, "data type");
  s.delivery = prop(QL_SN_KEY_OUTPUT_DATA_TYPE, "delivery type");
  s.decimalExponent = prop(QL_SN_PROP_DECIMAL_EXPONENT, "decimal exponent");
  s.binaryExponent = prop(QL_SN_PROP_BINARY_EXPONENT, "binary exponent");
  s.encoding = prop(QL_SN_PROP_ENCODING, "stream encoding");
  // The unit scale as the library derives it: 2^binary * 10^decimal.
  s.scale = std::pow(2.0, s.binaryExponent) * std::pow(10.0, s.decimalExponent);
  return s;
}

std::string encodingText(int32_t encoding) {
  if (encoding == 0) return "0 full";
  if (encoding == 2) return "2 low16";
  return std::to_string(encoding);
}

}  // namespace qlsn::tool
