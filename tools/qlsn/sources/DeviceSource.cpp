/*
 * Drives one device through the library and turns its event queue into stream items. configure()
 * writes the properties, then reads back the resulting frame layout, and keeps the mode for
 * start(). next() and nextQueued() both take from that queue, but sort the result codes
 * differently; successful events go to fromEvent(), which acquires buffers and numbers their
 * frames with framesDelivered_. A block handed out points into a library buffer until release()
 * returns it by id.
 */
#include "sources/DeviceSource.h"

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "device/DataTypes.h"

namespace qlsn::tool {

namespace {
// Fills both index places of a property key that is not set for one channel or source.
constexpr uint32_t kNoIndex = 0xFF;
}  // namespace

// handle_ is read from dev_, so dev_ must stay declared before it: members are initialised in
// declaration order.
DeviceSource::DeviceSource(const std::string &locator, const CommonOptions &common)
    : dev_(locator, common), handle_(dev_.handle()) {}

SourceModel DeviceSource::model() {
  SourceModel m;
  const uint32_t channels = dev_.channelCount();
  m.sourceCounts.resize(channels);
  for (uint32_t ch = 0; ch < channels; ++ch) m.sourceCounts[ch] = dev_.sourceCount(ch);
  return m;
}

StreamDescription DeviceSource::configure(const StreamSetup &setup) {
  const uint32_t h = handle_;
  // Kept for start(), which would otherwise switch streaming on with the default of 1.
  mode_ = setup.mode;
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, kNoIndex, kNoIndex),
                              static_cast<int32_t>(setup.buffers)),
        "cannot set the buffer count to " + std::to_string(setup.buffers));
  check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_INTERLEAVED, kNoIndex, kNoIndex), setup.interleaved ? 1 : 0),
        "cannot set the buffer layout");
  if (setup.framesPerBuffer)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_FRAMES_PER_BUFFER, kNoIndex, kNoIndex),
                                static_cast<int32_t>(*setup.framesPerBuffer)),
          "cannot set the frames per buffer to " + std::to_string(*setup.framesPerBuffer));
  for (const DeliveryType &t : setup.types)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_OUTPUT_DATA_TYPE, t.channel, t.source), t.type),
          "cannot deliver source " + t.sourceText + " as " + typeText(t.type));
  for (const auto &[ch, src] : setup.selection)
    check(QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_STREAMED, ch, src), 1),
          "cannot select source " + std::to_string(ch) + ":" + std::to_string(src) + " for streaming");

  // The frame layout as the library fixed it: elements in frame order.
  StreamDescription d;
  d.locator = dev_.locator();
  d.library = QL_SN_GetFullVersionString();
  d.protocol = dev_.protocolVersion();
  d.mode = setup.modeName;
  d.frameRate = dev_.frameRate();
  d.framesPerPacket = dev_.framesPerPacket();
  d.deviceName = dev_.deviceName();
  d.serial = dev_.serial();
  d.interleaved = setup.interleaved;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < setup.selection.size(); ++i) {
    uint32_t ch = 0, src = 0;
    check(QL_SN_GetFrameElementDataSource(h, i, &ch, &src), "cannot map frame element " + std::to_string(i));
    Element e;
    e.info = describeSource(dev_, ch, src);
    e.size = typeSize(e.info.delivery);
    // A size of 0 would leave offset where it is, and the next element would overlap this one.
    if (e.size == 0)
      throw Failure("source " + e.info.name() + " is delivered as " + typeText(e.info.delivery) + ", which has no size");
    // Offsets are the running sum of the sizes, without padding: sizes 4, 2 and 8 give offsets 0,
    // 4 and 6 and a frame size of 14.
    e.offset = offset;
    offset += e.size;
    d.elements.push_back(e);
  }
  d.frameSize = offset;

  // Without frames per buffer of its own, the library fills a buffer with
  // the frames of one of the device's packets.
  int32_t framesPerBuffer = setup.framesPerBuffer ? static_cast<int32_t>(*setup.framesPerBuffer) : 0;
  // An explicit 0 is treated like no setting. A failed read does not stop the setup: the value
  // stays 0, which the description takes as not known.
  if (framesPerBuffer == 0) {
    int32_t perPacket = 0;
    uint32_t count = 1;
    if (QL_SN_GetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_FRAMES_PER_PACKET, kNoIndex, kNoIndex), &perPacket, &count) ==
            QL_SN_OK &&
        count == 1)
      framesPerBuffer = perPacket;
  }
  d.framesPerBuffer = framesPerBuffer > 0 ? static_cast<uint32_t>(framesPerBuffer) : 0;
  return d;
}

void DeviceSource::start() {
  check(QL_SN_SetStreamingMode(handle_, mode_), "cannot start streaming on " + printable(dev_.locator()));
}

SourceItem DeviceSource::fromEvent(const QL_SN_Event &event, const HostTime &taken) {
  SourceItem item;
  item.taken = taken;
  switch (event.type) {
    case QL_SN_EVENT_BUFFER_READY: {
      const auto id = static_cast<uint32_t>(event.parameter);
      QL_SN_DataBuffer *b = nullptr;
      const uint32_t rc = QL_SN_AcquireBuffer(handle_, id, &b);
      if (rc != QL_SN_OK || b == nullptr) {
        item.kind = SourceItem::Kind::CallFailed;
        item.code = rc;
        return item;
      }
      item.kind = SourceItem::Kind::Block;
      Block &block = item.block;
      block.id = id;
      block.data = b->data;
      block.elements = b->numElements;
      block.frames = b->numFrames;
      block.flags = b->flags;
      // Counts delivered frames and leaves out lost ones: after two blocks of 100 frames the third
      // starts at 200, even when it is flagged as following a loss.
      block.firstFrame = framesDelivered_;
      block.lostBefore = (b->flags & QL_SN_BUFFER_DATA_LOST) != 0;
      block.taken = taken;
      framesDelivered_ += b->numFrames;
      return item;
    }
    case QL_SN_EVENT_STREAMING_STOPPED:
      item.kind = SourceItem::Kind::End;
      item.status = event.parameter;
      return item;
    default:
      item.kind = SourceItem::Kind::DeviceEvent;
      item.code = event.type;
      item.parameter = event.parameter;
      // Device event 1 is the device's own end of streaming.
      item.endsStream = event.type == 1;
      return item;
  }
}

SourceItem DeviceSource::next(uint32_t waitMs) {
  QL_SN_Event event{};
  const uint32_t rc = QL_SN_WaitForEvent(handle_, &event, waitMs);
  // Read straight after the wait, because this becomes the block's taken time and work done before
  // it would make the buffer look late.
  const HostTime taken = HostTime::now();
  SourceItem item;
  item.taken = taken;
  if (rc == QL_SN_ERROR_TIMEOUT) return item;
  // Has to come before the QL_SN_ERROR_CANCELED test below: a wait that cancelled_ says to retry
  // is reported as Idle, so that the caller waits again instead of taking the device for lost.
  if (cancelled_.retry(rc)) return item;
  if (rc == QL_SN_ERROR_NOT_OPEN || rc == QL_SN_ERROR_CANCELED) {
    item.kind = SourceItem::Kind::Lost;
    item.code = rc;
    return item;
  }
  if (rc != QL_SN_OK) {
    // An error event of the device's queue; QL_SN_ERROR_COMMUNICATION is
    // also the end of the connection.
    item.kind = rc == QL_SN_ERROR_COMMUNICATION ? SourceItem::Kind::Lost : SourceItem::Kind::Error;
    item.code = rc;
    item.countsAsError = true;
    return item;
  }
  return fromEvent(event, taken);
}

// Polls with a wait of 0. A closed or cancelled queue gives Idle here, not Lost as in next(),
// since the stream is already over and nothing more can be taken.
SourceItem DeviceSource::nextQueued() {
  QL_SN_Event event{};
  const uint32_t rc = QL_SN_WaitForEvent(handle_, &event, 0);
  const HostTime taken = HostTime::now();
  SourceItem item;
  item.taken = taken;
  if (rc == QL_SN_ERROR_TIMEOUT || rc == QL_SN_ERROR_NOT_OPEN || rc == QL_SN_ERROR_CANCELED) return item;
  if (rc != QL_SN_OK) {
    item.kind = SourceItem::Kind::Error;
    item.code = rc;
    return item;
  }
  return fromEvent(event, taken);
}

uint32_t DeviceSource::release(const Block &block) { return QL_SN_ReleaseBuffer(handle_, block.id); }

// Runs on another thread while next() may be waiting, so it uses handle_ alone and leaves
// framesDelivered_ to the stream core's thread.
uint32_t DeviceSource::stop() { return QL_SN_SetStreamingMode(handle_, 0); }

void DeviceSource::close() { dev_.close(); }

uint32_t DeviceSource::get(uint32_t key, ValueType type, std::vector<std::string> &values) {
  return readProperty(handle_, key, type, values);
}

uint32_t DeviceSource::set(uint32_t key, const PropertyValue &value) { return writeProperty(handle_, key, value); }

}  // namespace qlsn::tool
