#include "sources/Sources.h"

#include "nats/NatsSource.h"
#include "sources/DeviceSource.h"

namespace qlsn::tool {

std::unique_ptr<StreamSource> openSource(const std::string &locator, const CommonOptions &common,
                                         const SourceOptions *options) {
  // Every other kind of source is told apart here by its argument; what is
  // left is a device locator, which the library judges.
  if (nats::isNatsSource(locator)) return nats::openNatsSource(locator, common, options);
  return std::make_unique<DeviceSource>(locator, common);
}

}  // namespace qlsn::tool
