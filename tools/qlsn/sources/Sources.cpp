#include "sources/Sources.h"

#include "sources/DeviceSource.h"

namespace qlsn::tool {

std::unique_ptr<StreamSource> openSource(const std::string &locator, const CommonOptions &common) {
  // Every other kind of source is told apart here by its argument; what is
  // left is a device locator, which the library judges.
  return std::make_unique<DeviceSource>(locator, common);
}

}  // namespace qlsn::tool
