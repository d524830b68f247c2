#include "api/Device.h"

namespace qlsn {

void Device::handleStreamStart() {}
void Device::handleFullFrame(const uint8_t *, std::size_t) {}
void Device::handlePackedFrames(const uint8_t *, std::size_t, bool) {}
void Device::handleSegmentEnd() {}
void Device::handleStreamEnd(const uint8_t *, std::size_t, bool) {}
uint32_t Device::takeNextBuffer(Lock &) { return QL_SN_ERROR_BUFFER_OVERFLOW; }
void Device::handOverBuffer(Lock &) {}

}  // namespace qlsn
