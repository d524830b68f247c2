// The usb: backend through the QL_IO_ functions, against devices emulated
// by qlsn-usbemu: the callback guarantees every backend gives, the bytes of
// several transfers in flight in order, stalls, a device that takes nothing
// or never answers, and unplugging.
#include "Endpoints.h"
#include "UsbEmuControl.h"

namespace qlio_test {
namespace {

using namespace std::chrono_literals;

// A freshly plugged emulated device of the given spec.
qlsn_usbemu::Plugged plug(const std::string &spec = "fast") {
  qlsn_usbemu::Plugged d;
  std::string err;
  EXPECT_TRUE(qlsn_usbemu::add(spec, d, err)) << err;
  return d;
}

// The protocol endpoint over an emulated device; cut unplugs it.
class UsbEndpoint final : public ProtocolEndpoint {
 public:
  explicit UsbEndpoint(const qlsn_usbemu::Plugged &d) : ProtocolEndpoint(d.bySerial(), ""), device_(d) {}
  UsbEndpoint() : UsbEndpoint(plug()) {}
  void cut(uint32_t) override { EXPECT_TRUE(qlsn_usbemu::unplug(device_.id)); }

 private:
  qlsn_usbemu::Plugged device_;
};

INSTANTIATE_TEST_SUITE_P(Usb, CallbackGate,
                         testing::Values(EndpointKind{"usb", [] { return std::unique_ptr<Endpoint>(new UsbEndpoint); }}),
                         endpointName);

}  // namespace
}  // namespace qlio_test
