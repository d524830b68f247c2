// Lists the devices that can be opened, then describes one: its channels and
// data sources with their scales and present values, and a few properties
// by name. Failures are handled without exceptions here, through the
// overloads that take std::nothrow.
//
//   example_cpp_device_info [LOCATOR]     (default: the first device found)
#include <cstdio>
#include <new>
#include <quelvorsn/quelvorsn.hpp>
#include <string>

static int fail(const char *what, std::error_code error) {
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  return 1;
}

int main(int argc, char **argv) {
  std::string locator = argc > 1 ? argv[1] : "";
  if (locator.empty()) {
    auto found = quelvorsn::list_devices(std::nothrow, "no-network-devices");
    if (!found) return fail("list_devices", found.error());
    for (const quelvorsn::DeviceInfo &d : *found)
      std::printf("found %s (%s): %s\n", d.locator.c_str(), d.interface.c_str(), d.description.c_str());
    if (found->empty()) return fail("list_devices", make_error_code(QL_SN_ERROR_OPEN_FAILED));
    locator = found->front().locator;
  }

  auto opened = quelvorsn::Device::open(std::nothrow, locator);
  if (!opened) return fail(locator.c_str(), opened.error());
  quelvorsn::Device dev = std::move(opened).value();

  auto rate = dev.get(std::nothrow, quelvorsn::prop<QL_SN_PROP_FRAME_RATE>);
  auto version = dev.get_array(std::nothrow, quelvorsn::prop<QL_SN_PROP_PROTOCOL_VERSION>.at());
  if (!rate || !version) return fail("properties", rate ? version.error() : rate.error());
  std::printf("%s: protocol %d.%d.%d.%d, %g frames/s\n", locator.c_str(), (*version)[3], (*version)[2],
              (*version)[1], (*version)[0], *rate);

  auto channels = dev.channels(std::nothrow);
  if (!channels) return fail("channels", channels.error());
  for (const quelvorsn::Channel &channel : *channels)
    for (const quelvorsn::DataSource &s : channel.sources) {
      // The present value scaled to its unit, or where the library reads it
      // only unscaled (64-bit integers), the raw value.
      char value[64];
      if (auto scaled = dev.read_value(std::nothrow, s.channel, s.index))
        std::snprintf(value, sizeof value, "%g", *scaled);
      else if (auto raw = dev.read_raw(std::nothrow, s.channel, s.index))
        std::snprintf(value, sizeof value, "%lld (raw)", static_cast<long long>(*raw));
      else
        std::snprintf(value, sizeof value, "%s", quelvorsn::result_name(raw.error().value()).c_str());
      std::printf("  %s %-12s %-8s scale %-6g identity %d,%d,%d  value %s\n", s.id().c_str(), s.name.c_str(),
                  quelvorsn::data_type_name(s.data_type).data(), s.scale(), s.identity[0], s.identity[1],
                  s.identity[2], value);
    }

  // By name, in any case, with or without the prefix; the table knows the type.
  auto buffers = dev.get<int32_t>(std::nothrow, "buffer_count");
  if (buffers) std::printf("buffer count %d\n", *buffers);
  auto missing = dev.read_object(std::nothrow, "no-such-object");
  if (missing.error() == QL_SN_STATUS_NO_OBJECT) std::printf("no-such-object: %s\n", missing.error().message().c_str());
  return 0;
}
