// The streaming configuration: the selection of sources, the state flags
// and the mapping between frame element indexes and data sources.
#include "streaming/StreamConfig.h"

#include "QuelvorSN.h"

namespace qlsn {

void StreamConfig::reset() {
  advanceEpoch();
  settings_ = StreamSettings{};
  layout_ = StreamLayout{};
  streamingEnabled_ = false;
  streamActive_ = false;
  streamingStopped_ = false;
  streamingMode_ = 0;
}

void StreamConfig::selectSource(uint32_t channel, uint32_t source, bool on) {
  // The list is kept sorted by (channel, source): the scan stops at the pair
  // itself or at the first element that sorts after it.
  std::vector<StreamElement> &elements = layout_.elements;
  std::size_t i = 0;
  bool found = false;
  for (; i < elements.size(); ++i) {
    const StreamElement &e = elements[i];
    if (e.channelIndex == channel && e.sourceIndex == source) {
      found = true;
      break;
    }
    if (e.channelIndex > channel || (e.channelIndex == channel && e.sourceIndex > source)) break;
  }
  const auto at = static_cast<std::ptrdiff_t>(i);
  if (on && !found) {
    StreamElement e;
    e.channelIndex = channel;
    e.sourceIndex = source;
    elements.insert(elements.begin() + at, e);
    layout_.frameElements.insert(layout_.frameElements.begin() + at,
                                 {static_cast<uint8_t>(channel), static_cast<uint8_t>(source)});
  } else if (!on && found) {
    elements.erase(elements.begin() + at);
    layout_.frameElements.erase(layout_.frameElements.begin() + at);
  }
}

void StreamConfig::stoppedByDevice() {
  streamingEnabled_ = false;
  streamActive_ = false;
}

void StreamConfig::endedByDevice(bool withStatus) {
  streamActive_ = false;
  if (withStatus) streamingEnabled_ = false;
}

void StreamConfig::modeAccepted(uint32_t mode) {
  streamingEnabled_ = mode != 0;
  streamingMode_ = mode;
  // Mode 0 leaves streamActive set: the device reports the end of the stream.
  if (mode != 0) streamActive_ = true;
}

void StreamConfig::clearSelection() {
  layout_.elements.clear();
  layout_.frameElements.clear();
}

uint32_t StreamConfig::getFrameElementIndex(uint32_t channelIndex, uint32_t sourceIndex,
                                            uint32_t *elementIndex) const {
  if (elementIndex == nullptr) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  // The pairs are bytes: an argument of 256 or more matches nothing.
  for (std::size_t i = 0; i < layout_.frameElements.size(); ++i) {
    if (layout_.frameElements[i].first == channelIndex && layout_.frameElements[i].second == sourceIndex) {
      *elementIndex = static_cast<uint32_t>(i);
      return QL_SN_OK;
    }
  }
  return QL_SN_ERROR_INVALID_VALUE;
}

uint32_t StreamConfig::getFrameElementDataSource(uint32_t elementIndex, uint32_t *channelIndex,
                                                 uint32_t *sourceIndex) const {
  if (!channelIndex || !sourceIndex) return QL_SN_ERROR_BUFFER_TOO_SMALL;
  if (elementIndex >= layout_.frameElements.size()) return QL_SN_ERROR_INVALID_VALUE;
  *channelIndex = layout_.frameElements[elementIndex].first;
  *sourceIndex = layout_.frameElements[elementIndex].second;
  return QL_SN_OK;
}

}  // namespace qlsn
