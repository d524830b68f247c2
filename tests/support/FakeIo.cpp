// Scripted fake transport: QL_IO_ functions, connections with their device
// and delivery threads, and the scripted device. See FakeIo.h.
#include "FakeIo.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "protocol/DataTypes.h"
#include "protocol/EventPackets.h"
#include "protocol/Frame.h"
#include "protocol/Handshake.h"
#include "protocol/Keys.h"
#include "protocol/ObjectPackets.h"
#include "protocol/PropertyPackets.h"
#include "protocol/Status.h"
#include "protocol/StreamPackets.h"
#include "protocol/ValuePackets.h"

namespace fakeio {

namespace protocol = qlsn::protocol;

namespace {

// The library never sends more than one 64 KiB request at a time; anything
// far larger is a broken count rather than data.
constexpr uint64_t kMaxSendBytes = uint64_t{1} << 26;
// Largest chunk whose reply frame still fits the 16-bit length with a CRC.
constexpr std::size_t kMaxChunk = 65520;

void appendBytes(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// Count 1 and array false mark a single value, so answerGet() sends it through propertyReply()
// rather than the array form.
StoredProperty i32Property(int32_t v) { return StoredProperty{QL_SN_DTYPE_INT32, le(v), 1, false}; }

// The kGetValue case of decide() takes a size of 0 to mean that no zero-filled value can be made
// for the type.
std::size_t typeSize(uint8_t typeCode) { return protocol::dataTypeSize(typeCode); }

// The bytes from frame byte 4 on of the frame an encoder writes. The frame
// is built in one buffer per thread, allocated once: replies are built on
// the fake's hot path, and only the bytes written are read back.
template <typename Encode>
Packet encoded(Encode &&encode) {
  // Being static inside a template, the buffer exists once per thread for each encoder lambda
  // type. Reusing it works because the returned Packet holds its own copy of the body.
  thread_local std::vector<uint8_t> buffer(protocol::kMaxFrameSize + 8);
  protocol::FrameWriter w(buffer.data(), buffer.size());
  encode(w);
  // Checked before anything is read back; a frame that ran out of room would otherwise be returned
  // cut short.
  if (w.overflow()) throw std::length_error("fakeio: packet does not fit a frame");
  const uint8_t *f = w.data();
  // Byte 0 is the start byte and byte 3 the type. The length in bytes 1 and 2 is left out because
  // finish() writes the header anew from the Packet.
  return Packet{f[0], f[3], Bytes(f + protocol::kTypeEnd, f + protocol::kHeaderSize + w.length())};
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte helpers

Bytes cstr(std::string_view s) {
  // The terminator is part of the result, so an empty string still gives one byte and "ab" gives
  // 61 62 00.
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) appendBytes(out, p);
  return out;
}

std::string hex(const Bytes &bytes) {
  std::string out;
  // Room for a space, two hex digits and the terminator. The first byte goes without the space, so
  // {0x0A, 0xFF} becomes "0A FF".
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Frame

Frame::Frame(Bytes bytes, bool withCrc, std::size_t index)
    : bytes_(std::move(bytes)), hasCrc_(withCrc), index_(index) {
  // The checksum is computed only for a frame that should carry one and whose length is
  // acceptable; otherwise crcOk_ keeps its initial value.
  if (hasCrc_ && protocol::lengthOk(bytes_.size())) crcOk_ = protocol::crcOk(bytes_.data(), bytes_.size());
}

// Number of bytes before the CRC. The accessors below use it as their limit, so checksum bytes are
// never read as data. A frame too short to hold a CRC counts in full.
std::size_t Frame::contentSize() const {
  if (hasCrc_ && bytes_.size() >= protocol::kCrcSize) return bytes_.size() - protocol::kCrcSize;
  return bytes_.size();
}

bool Frame::lengthOk() const { return protocol::lengthOk(bytes_.size()); }

// Bytes from offset 5 up to the CRC: 8 content bytes give bytes 5, 6 and 7. With 5 or fewer the
// result is empty.
Bytes Frame::payload() const {
  std::size_t n = contentSize();
  if (n <= 5) return {};
  return Bytes(bytes_.begin() + 5, bytes_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Offsets count from the start byte of the frame. A read that would pass the content end gives 0
// instead of failing: with 12 content bytes u32(8) is read, but u32(9) would need a 13th byte and
// returns 0.
uint8_t Frame::u8(std::size_t offset) const { return offset < contentSize() ? bytes_[offset] : 0; }
uint16_t Frame::u16(std::size_t offset) const {
  return offset + 2 <= contentSize() ? protocol::getU16(bytes_.data() + offset) : 0;
}
uint32_t Frame::u32(std::size_t offset) const {
  return offset + 4 <= contentSize() ? protocol::getU32(bytes_.data() + offset) : 0;
}
uint64_t Frame::u64(std::size_t offset) const {
  return offset + 8 <= contentSize() ? protocol::getU64(bytes_.data() + offset) : 0;
}

// The start byte is tested first so that a handshake frame is not decoded as a property request.
// The result 0 stands for other frame types as well as for a property request that does not
// decode.
uint32_t Frame::key() const {
  if (start() != protocol::kStartByte) return 0;
  if (type() == protocol::kGetProperty) return protocol::decodeGetProperty(bytes_.data(), contentSize()).value_or(0);
  if (type() == protocol::kSetProperty) {
    const auto set = protocol::decodeSetProperty(bytes_.data(), contentSize());
    return set ? set->key : 0;
  }
  return 0;
}

uint8_t Frame::valueType() const {
  if (type() != protocol::kSetProperty) return 0;
  const auto set = protocol::decodeSetProperty(bytes_.data(), contentSize());
  return set ? set->dataType : 0;
}

// Gives the value bytes really present in the frame. A string ends before its first NUL; other
// types are cut to one element, so an INT32 followed by two stray bytes yields 4 bytes. A type
// without a fixed size yields none.
Bytes Frame::value() const {
  if (type() != protocol::kSetProperty) return {};
  const auto set = protocol::decodeSetProperty(bytes_.data(), contentSize());
  if (!set || set->available == 0) return {};
  std::size_t n = set->available;
  if (set->dataType == QL_SN_DTYPE_STRING) {
    const void *nul = std::memchr(set->value, 0, n);
    if (nul) n = static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - set->value);
  } else {
    n = std::min<std::size_t>(n, protocol::dataTypeSize(set->dataType));
  }
  return Bytes(set->value, set->value + n);
}

// These four read at fixed offset 10 and check neither the packet type nor the value's type code,
// so the caller must know what was sent. A frame that ends too early reads as 0.
int32_t Frame::valueI32() const { return static_cast<int32_t>(u32(10)); }
int64_t Frame::valueI64() const { return static_cast<int64_t>(u64(10)); }
float Frame::valueF32() const { return std::bit_cast<float>(u32(10)); }
double Frame::valueF64() const { return std::bit_cast<double>(u64(10)); }
std::string Frame::valueString() const {
  Bytes v = value();
  return std::string(v.begin(), v.end());
}

// A value request names its channel directly, while a property request carries it inside the key.
// Other types have key 0 and so report the channel of key 0; source() works the same way.
uint8_t Frame::channel() const {
  if (type() == protocol::kGetValue) {
    const auto get = protocol::decodeGetValue(bytes_.data(), contentSize());
    return get ? get->channel : 0;
  }
  return static_cast<uint8_t>(protocol::keyChannel(key()));
}
uint8_t Frame::source() const {
  if (type() == protocol::kGetValue) {
    const auto get = protocol::decodeGetValue(bytes_.data(), contentSize());
    return get ? get->source : 0;
  }
  return static_cast<uint8_t>(protocol::keySource(key()));
}

// Returns 0 also when the frame is not a decodable mode request, so check type() first where mode
// 0 matters.
uint8_t Frame::mode() const {
  return protocol::decodeSetStreamingMode(bytes_.data(), contentSize()).value_or(0);
}

uint32_t Frame::magic() const { return u32(4); }
bool Frame::crcRequested() const {
  const auto handshake = protocol::decodeHandshake(bytes_.data(), contentSize());
  return handshake && handshake->crcRequested;
}

// A frame that does not decode gives 0, which decide() answers with a bad value status because
// only 1 and 2 are directions.
uint8_t Frame::transferDirection() const {
  const auto start = protocol::decodeTransferStart(bytes_.data(), contentSize());
  return start ? start->direction : 0;
}
uint64_t Frame::transferSize() const {
  const auto start = protocol::decodeTransferStart(bytes_.data(), contentSize());
  return start ? start->size : 0;
}

std::string Frame::objectName() const {
  const auto start = protocol::decodeTransferStart(bytes_.data(), contentSize());
  if (!start) return {};
  // Up to the first NUL: a name holding one is cut there.
  return std::string(start->name.substr(0, start->name.find('\0')));
}

// 0 means the frame did not decode. It can never match a running transfer, because decide() hands
// out handles from 1 to 255 only.
uint8_t Frame::objectHandle() const { return protocol::decodeObjectHandle(bytes_.data(), contentSize()).value_or(0); }

Bytes Frame::chunk() const {
  if (type() != protocol::kWriteChunk) return {};
  const auto chunk = protocol::decodeWriteChunk(bytes_.data(), contentSize());
  if (!chunk) return {};
  // The size field may claim more than the frame holds, so it is limited to what follows the 8
  // bytes before the data. The subtraction is unsigned and counts on a decoded chunk having at
  // least those 8 bytes.
  const std::size_t c = std::min<std::size_t>(chunk->size, contentSize() - 8);
  return Bytes(chunk->data, chunk->data + c);
}

// ---------------------------------------------------------------------------
// Packets

Bytes finish(const Packet &packet, bool withCrc) {
  // A handshake carries a CRC whatever the connection's mode is, since that mode is only settled
  // by the handshake itself.
  if (packet.start == protocol::kHandshakeStartByte) withCrc = true;
  // Sized for header, body and some spare room for the CRC, then cut to the true length below.
  Bytes frame(protocol::kHeaderSize + 1 + packet.body.size() + 8, 0);
  protocol::FrameWriter w(frame.data(), frame.size());
  w.begin(packet.start, packet.type).bytes(packet.body.data(), packet.body.size());
  const std::size_t total = w.finish(withCrc);
  // A total of 0 is how the writer reports a frame it could not complete. Throwing here stops a
  // test from silently injecting nothing; handle() catches it when a reply is being built.
  if (total == 0) throw std::length_error("fakeio::finish: packet body too long");
  frame.resize(total);
  return frame;
}

// Nothing is checked or added: the body starts at frame byte 4, so a request id has to be in it
// already.
Packet rawPacket(uint8_t type, Bytes body, uint8_t start) { return Packet{start, type, std::move(body)}; }

Packet statusReply(uint8_t requestId, uint16_t status) {
  return encoded([&](protocol::FrameWriter &w) { protocol::encodeStatusReply(w, requestId, status); });
}

// The value bytes go out as given and are not compared with typeCode. The last two arguments mark
// a single value: no array, count 1.
Packet propertyReply(uint8_t requestId, uint8_t typeCode, uint32_t key, const Bytes &value) {
  return encoded([&](protocol::FrameWriter &w) {
    protocol::beginPropertyReply(w, requestId, typeCode, key, false, 1);
    w.bytes(value.data(), value.size());
  });
}

// The count is sent as given, independent of how many bytes values holds, so the caller has to
// keep the two in step.
Packet propertyArrayReply(uint8_t requestId, uint8_t typeCode, uint32_t key, uint16_t count, const Bytes &values) {
  return encoded([&](protocol::FrameWriter &w) {
    protocol::beginPropertyReply(w, requestId, typeCode, key, true, count);
    w.bytes(values.data(), values.size());
  });
}

Packet propertyReplyI32(uint8_t requestId, uint32_t key, int32_t value) {
  return propertyReply(requestId, QL_SN_DTYPE_INT32, key, le(value));
}
Packet propertyReplyF64(uint8_t requestId, uint32_t key, double value) {
  return propertyReply(requestId, QL_SN_DTYPE_FLOAT64, key, le(value));
}
Packet propertyReplyString(uint8_t requestId, uint32_t key, std::string_view value) {
  return propertyReply(requestId, QL_SN_DTYPE_STRING, key, cstr(value));
}
Packet propertyArrayReplyI32(uint8_t requestId, uint32_t key, const std::vector<int32_t> &values) {
  return propertyArrayReply(requestId, QL_SN_DTYPE_INT32, key, static_cast<uint16_t>(values.size()), leArray(values));
}

Packet valueReply(uint8_t requestId, uint8_t channel, uint8_t source, uint8_t typeCode, const Bytes &value) {
  return encoded([&](protocol::FrameWriter &w) {
    protocol::encodeValueReplyBytes(w, requestId, channel, source, typeCode, value.data(), value.size());
  });
}

Packet deviceEvent(uint16_t eventType, int32_t parameter) {
  return encoded([&](protocol::FrameWriter &w) { protocol::encodeDeviceEvent(w, eventType, parameter); });
}

// The payload begins directly after the type byte; unlike the replies above, no request id is put
// in front of it.
Packet streamPacket(uint8_t type, const Bytes &payload) { return Packet{protocol::kStartByte, type, payload}; }

Packet transferReply(uint8_t requestId, uint8_t objectHandle, uint64_t info) {
  return encoded([&](protocol::FrameWriter &w) { protocol::encodeTransferReply(w, requestId, objectHandle, info); });
}

// The size is narrowed to 16 bits. Chunks cut by a device set up through setChunkSize() stay
// within that, as it caps them at 65520 bytes.
Packet chunkReply(uint8_t requestId, const Bytes &data, uint8_t objectHandle) {
  return encoded([&](protocol::FrameWriter &w) {
    protocol::encodeChunkReply(w, requestId, objectHandle, data.data(), static_cast<uint16_t>(data.size()));
  });
}

Packet handshakeReply(uint16_t status) {
  // The encoder gives a complete frame with its CRC. Header and CRC are cut off again because
  // finish() adds both when the Packet is sent; keeping them would put the checksum in twice.
  const auto frame = protocol::encodeHandshakeReply(status);
  return Packet{frame[0], frame[3],
                Bytes(frame.begin() + protocol::kTypeEnd, frame.end() - static_cast<std::ptrdiff_t>(protocol::kCrcSize))};
}

// ---------------------------------------------------------------------------
// Model

Model simpleModel(std::vector<std::size_t> sourcesPerChannel) {
  // Each number is the source count of one channel. {2, 1} gives channel 0 the identities (0,0,1)
  // and (0,1,1), and channel 1 the identity (1,0,1); the remaining fields keep their defaults.
  Model model;
  for (std::size_t c = 0; c < sourcesPerChannel.size(); ++c) {
    Channel ch;
    for (std::size_t s = 0; s < sourcesPerChannel[c]; ++s) {
      Source src;
      src.identity1 = static_cast<int32_t>(c);
      src.identity2 = static_cast<int32_t>(s);
      src.identity3 = 1;
      ch.sources.push_back(src);
    }
    model.push_back(std::move(ch));
  }
  return model;
}

// ---------------------------------------------------------------------------
// Global registry

struct Registry {
  // Never held while a connection's mutex_ is taken, and connections release theirs before asking
  // for this one. Keep it so: callbacks and handlers run on connection threads and may call back
  // into the registry.
  std::mutex mutex;
  // Signalled when a connection is added or the registry is reset; waitForConnection() waits on
  // it.
  std::condition_variable cond;
  // Guarded by mutex:
  uint32_t nextHandle = 1;
  std::size_t opened = 0;
  // Closed connections stay in the list until reset(), so tests can still inspect them and plain
  // pointers handed out by connection() stay valid that long.
  std::vector<std::shared_ptr<Connection>> all;
  std::vector<std::shared_ptr<Connection>> graveyard;  // threads that could not be joined
  std::vector<Call> calls;
  std::map<std::string, uint32_t> locatorTypes;
  // An empty value means the normal result is worked out; a set one replaces it. For the locator a
  // set QL_IO_OK differs from empty, as it also admits unknown prefixes.
  std::optional<int32_t> locatorStatus, openStatus, closeStatus;
  uint32_t version[3] = {2, 0, 0};
  int32_t versionStatus = 0;
  std::string deviceList, interfaceList;
  std::optional<int32_t> deviceListStatus, interfaceListStatus;
  int32_t sendStatus = 0;
  // Keyed by send number, counting from 1. It is copied into a connection when that is opened, and
  // each connection counts its own sends.
  std::map<std::size_t, int32_t> failAt;
  std::size_t pieceSize = kWhole;
  bool recording = true;
  Handler handler;
  std::atomic<bool> anyHandler{false};  // handler is set; read without the mutex
  ScriptedDevice deviceTemplate;  // locks itself; taken after `mutex`

  Registry() { restoreDefaults(); }

  // Never destroyed: the library may still call in while other static
  // objects are torn down at exit.
  static Registry &get() {
    static Registry *registry = new Registry;
    return *registry;
  }

  void restoreDefaults() {
    nextHandle = nextHandle ? nextHandle : 1;  // handles stay unique across resets
    opened = 0;
    calls.clear();
    locatorTypes = {{"fake-usb:", QL_IO_IFACE_USB},     {"usb:", QL_IO_IFACE_USB},
                    {"fake-net:", QL_IO_IFACE_NETWORK}, {"tcp://", QL_IO_IFACE_NETWORK},
                    {"fake:", QL_IO_IFACE_SIMULATED},   {"sim://", QL_IO_IFACE_SIMULATED}};
    locatorStatus.reset();
    openStatus.reset();
    closeStatus.reset();
    version[0] = 2;
    version[1] = 0;
    version[2] = 0;
    versionStatus = 0;
    deviceList = "fake:0\n";
    interfaceList = "usb\nnetwork\nsim\n";
    deviceListStatus.reset();
    interfaceListStatus.reset();
    sendStatus = 0;
    failAt.clear();
    pieceSize = kWhole;
    recording = true;
    handler = nullptr;
    anyHandler = false;
    // Assigning keeps the template at the same address, so a reference obtained from device()
    // remains usable after a reset.
    deviceTemplate = ScriptedDevice();
  }

  // The longest matching prefix wins. With "fake:" and an added "fake:lab", the locator
  // "fake:lab1" gets the type of the latter. The comparison with >= lets an empty prefix serve as
  // a catch-all.
  std::optional<uint32_t> classify(const std::string &locator) const {
    std::size_t best = 0;
    std::optional<uint32_t> type;
    for (const auto &[prefix, t] : locatorTypes)
      if (locator.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
        best = prefix.size();
        type = t;
      }
    return type;
  }

  void record(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }

  // Closed connections are found too, and answer for themselves with a not-open status. The shared
  // pointer keeps the connection alive during the caller's work even if reset() runs meanwhile.
  std::shared_ptr<Connection> find(uint32_t handle) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &c : all)
      if (c->handle_ == handle) return c;
    return nullptr;
  }

  // Returns a copy so that the handler runs without the mutex and may itself call setHandler() or
  // other registry functions.
  Handler globalHandler() {
    std::lock_guard<std::mutex> lock(mutex);
    return handler;
  }

  static std::shared_ptr<Connection> create(uint32_t handle, std::string locator, std::string options,
                                            void *context, QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink,
                                            const ScriptedDevice &device) {
    return std::shared_ptr<Connection>(
        new Connection(handle, std::move(locator), std::move(options), context, onReceive, onLink, device));
  }

  static void start(Connection &c) { c.start(); }
  static int32_t send(Connection &c, const uint8_t *bytes, uint64_t count) { return c.send(bytes, count); }
  static int32_t close(Connection &c, uint32_t flag) { return c.close(flag); }

  // Stops a connection's threads; false when the caller is one of them (and
  // so could not join it).
  static bool shutdown(Connection &c) {
    {
      std::lock_guard<std::mutex> lock(c.mutex_);
      c.stop_ = true;
      // With closed_ set, later sends are turned away and a delivery in progress stops before its
      // next piece. Both flags are written under the lock so that the waiting loops cannot miss
      // the wake-up.
      c.closed_ = true;
      c.wakeAll();
    }
    c.stopThreads();
    return !c.ownThread();
  }

  // Has to run before start() so that the first send already meets these settings. The failure
  // table is the connection's own copy and is not shared with the registry.
  static void sendDefaults(Connection &c, int32_t sendStatus, std::map<std::size_t, int32_t> failAt,
                           std::size_t pieceSize, bool recording) {
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.recording_ = recording;
    c.sendStatus_ = sendStatus;
    c.failAt_ = std::move(failAt);
    c.pieceSize_ = pieceSize;
  }
};

namespace {

// Stops every connection's threads when the test program exits, so that no
// callback runs into a library that is being torn down.
struct ExitStopper {
  ~ExitStopper() {
    Registry &r = Registry::get();
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      // The list is copied so that the mutex is free during the joins. A connection thread may
      // need it to finish, and holding it here would then deadlock.
      all = r.all;
    }
    for (const auto &c : all) Registry::shutdown(*c);
  }
} exitStopper;

}  // namespace

// ---------------------------------------------------------------------------
// ScriptedDevice

ScriptedDevice::ScriptedDevice() {
  // One channel with one source. Model facts such as counts and identities are not put in the
  // store, so lookup() derives them and a later setModel() shows at once.
  model_ = simpleModel({1});
  store_[key(QL_SN_PROP_FRAMES_PER_PACKET)] = i32Property(10);
  store_[key(QL_SN_PROP_STREAM_START_INDEX)] = i32Property(0);
  // The frame rate is the one default held as a FLOAT64; the others here are INT32.
  store_[key(QL_SN_PROP_FRAME_RATE)] = StoredProperty{QL_SN_DTYPE_FLOAT64, le(1000.0), 1, false};
  store_[key(QL_SN_PROP_STREAMING)] = i32Property(0);
  store_[key(QL_SN_PROP_STREAMING_MODE)] = i32Property(0);
  store_[QL_SN_KEY_STREAM_ARM] = i32Property(0);
  store_[key(QL_SN_PROP_CHUNK_LIMIT)] = i32Property(4096);
}

ScriptedDevice::ScriptedDevice(const ScriptedDevice &other) { copyFrom(other); }

ScriptedDevice &ScriptedDevice::operator=(const ScriptedDevice &other) {
  // Assigning a device to itself must do nothing: copyFrom() would otherwise drop its running
  // transfers and reset the streaming mode.
  if (this != &other) copyFrom(other);
  return *this;
}

void ScriptedDevice::copyFrom(const ScriptedDevice &other) {
  // Copy under the source's lock, then install under ours; never both at once.
  Model model;
  int32_t version[4];
  HandshakePolicy policy;
  uint16_t handshakeStatus, absentStatus;
  std::map<uint32_t, StoredProperty> store;
  std::map<uint32_t, uint16_t> getStatus, setStatus;
  std::map<uint8_t, uint16_t> commandStatus;
  std::set<uint8_t> silent;
  Ms replyDelay;
  std::map<uint16_t, std::pair<uint8_t, Bytes>> values;
  std::map<std::string, Bytes> objects;
  std::size_t chunkSize;
  {
    std::lock_guard<std::mutex> lock(other.mutex_);
    model = other.model_;
    std::copy(std::begin(other.version_), std::end(other.version_), version);
    policy = other.policy_;
    handshakeStatus = other.handshakeStatus_;
    absentStatus = other.absentStatus_;
    store = other.store_;
    getStatus = other.getStatus_;
    setStatus = other.setStatus_;
    commandStatus = other.commandStatus_;
    silent = other.silent_;
    replyDelay = other.replyDelay_;
    values = other.values_;
    objects = other.objects_;
    chunkSize = other.chunkSize_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = std::move(model);
  std::copy(std::begin(version), std::end(version), version_);
  policy_ = policy;
  handshakeStatus_ = handshakeStatus;
  absentStatus_ = absentStatus;
  store_ = std::move(store);
  getStatus_ = std::move(getStatus);
  setStatus_ = std::move(setStatus);
  commandStatus_ = std::move(commandStatus);
  silent_ = std::move(silent);
  replyDelay_ = replyDelay;
  values_ = std::move(values);
  objects_ = std::move(objects);
  // Scripting is copied but session state is not: the target starts without transfers, with
  // handles from 1 and streaming mode 0. A connection therefore begins fresh whatever was done to
  // the template.
  transfers_.clear();
  nextObjectHandle_ = 1;
  chunkSize_ = chunkSize;
  streamingMode_ = 0;
}

void ScriptedDevice::setModel(Model model) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = std::move(model);
}
Model ScriptedDevice::model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}
void ScriptedDevice::setProtocolVersion(int32_t a, int32_t b, int32_t c, int32_t d) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_[0] = a;
  version_[1] = b;
  version_[2] = c;
  version_[3] = d;
}
void ScriptedDevice::setHandshake(HandshakePolicy policy, uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_ = policy;
  handshakeStatus_ = status;
}
// One status covers whatever the device cannot find: a key nobody answers, a source without a
// value, a missing object and a transfer handle that does not fit the request.
void ScriptedDevice::setAbsentStatus(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  absentStatus_ = status;
}

void ScriptedDevice::put(uint32_t key, StoredProperty value) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_[key] = std::move(value);
}
void ScriptedDevice::putI32(uint32_t key, int32_t value) { put(key, StoredProperty{QL_SN_DTYPE_INT32, le(value), 1, false}); }
void ScriptedDevice::putI64(uint32_t key, int64_t value) { put(key, StoredProperty{QL_SN_DTYPE_INT64, le(value), 1, false}); }
void ScriptedDevice::putF32(uint32_t key, float value) { put(key, StoredProperty{QL_SN_DTYPE_FLOAT32, le(value), 1, false}); }
void ScriptedDevice::putF64(uint32_t key, double value) { put(key, StoredProperty{QL_SN_DTYPE_FLOAT64, le(value), 1, false}); }
// Stored with the terminating NUL, which is how it goes out in a reply. The kSetProperty case adds
// the NUL again so that written strings have the same form.
void ScriptedDevice::putString(uint32_t key, std::string_view value) {
  put(key, StoredProperty{QL_SN_DTYPE_STRING, cstr(value), 1, false});
}
void ScriptedDevice::putI32Array(uint32_t key, const std::vector<int32_t> &values) {
  put(key, StoredProperty{QL_SN_DTYPE_INT32, leArray(values), static_cast<uint16_t>(values.size()), true});
}
// Removes only the stored entry. If the model can answer the key, its value shows again instead of
// the absent status.
void ScriptedDevice::erase(uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.erase(key);
}
// Goes through lookup(), so it also returns values derived from the model, just as a read request
// would see them.
std::optional<StoredProperty> ScriptedDevice::property(uint32_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup(key);
}

// An entry counts even when the status is 0: reads of the key then get a bare status reply without
// a value, until clearKeyStatus() removes it.
void ScriptedDevice::setGetStatus(uint32_t key, uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  getStatus_[key] = status;
}
// While an entry exists, writes to the key get this status and the stored value stays as it was,
// even for status 0.
void ScriptedDevice::setSetStatus(uint32_t key, uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  setStatus_[key] = status;
}
void ScriptedDevice::clearKeyStatus(uint32_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  getStatus_.erase(key);
  setStatus_.erase(key);
}
// Applies to streaming, value and transfer requests. Property reads and writes do not look here;
// they have statuses per key.
void ScriptedDevice::setCommandStatus(uint8_t packetType, uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  commandStatus_[packetType] = status;
}
// A silenced request is ignored completely, not merely left unanswered: decide() returns before it
// changes any state.
void ScriptedDevice::setNoReply(uint8_t packetType, bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (silent)
    silent_.insert(packetType);
  else
    silent_.erase(packetType);
}
// The delay is read when a request is handled, so lowering it can let a later reply overtake an
// earlier one. A reply delayed by 50 ms arrives after one made 10 ms later without delay.
void ScriptedDevice::setReplyDelay(Ms delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  replyDelay_ = delay;
}
void ScriptedDevice::setSourceValue(uint8_t channel, uint8_t source, uint8_t typeCode, Bytes value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Channel in the high byte, source in the low byte: channel 1, source 2 is stored under 0x0102,
  // and decide() builds the same number to find it.
  values_[static_cast<uint16_t>(channel << 8 | source)] = {typeCode, std::move(value)};
}
void ScriptedDevice::putObject(const std::string &name, Bytes data) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[name] = std::move(data);
}
std::optional<Bytes> ScriptedDevice::object(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}
void ScriptedDevice::eraseObject(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_.erase(name);
}
void ScriptedDevice::setChunkSize(std::size_t chunkSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A size of 0 would make reads return empty chunks without ever advancing; a size above the
  // maximum would not fit a reply frame.
  chunkSize_ = std::clamp<std::size_t>(chunkSize, 1, kMaxChunk);
}
uint8_t ScriptedDevice::streamingMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streamingMode_;
}

// The caller holds mutex_. The pointer leads into model_, so it must not be kept after the lock is
// released, as setModel() replaces the vector.
const Source *ScriptedDevice::source(uint32_t channel, uint32_t src) const {
  if (channel >= model_.size() || src >= model_[channel].sources.size()) return nullptr;
  return &model_[channel].sources[src];
}

// Store first (tests override anything there), then the version key, then
// the model; nullopt when nothing answers.
std::optional<StoredProperty> ScriptedDevice::lookup(uint32_t k) const {
  // The caller must hold mutex_, as property() and decide() do. Because the store comes first, a
  // value written by the client also hides what the model would say.
  auto it = store_.find(k);
  if (it != store_.end()) return it->second;
  if (k == key(QL_SN_PROP_PROTOCOL_VERSION)) {
    // Sent last part first: setProtocolVersion(1, 2, 3, 4) is read back as the array 4, 3, 2, 1.
    std::vector<int32_t> v = {version_[3], version_[2], version_[1], version_[0]};
    return StoredProperty{QL_SN_DTYPE_INT32, leArray(v), 4, true};
  }
  // A key packs the property code in the upper 16 bits, then 8 bits of channel and 8 bits of
  // source: 0x12340102 is code 0x1234, channel 1, source 2.
  uint32_t code = k >> 16, ch = (k >> 8) & 0xFFu, src = k & 0xFFu;
  if (code == QL_SN_PROP_CHANNEL_COUNT) return i32Property(static_cast<int32_t>(model_.size()));
  if (code == QL_SN_PROP_SOURCE_COUNT) {
    // The source count needs only an existing channel; the source bits of the key are not looked
    // at. The channel count above ignores both.
    if (ch >= model_.size()) return std::nullopt;
    return i32Property(static_cast<int32_t>(model_[ch].sources.size()));
  }
  // The remaining codes describe one source, so a channel or source outside the model leaves them
  // unanswered.
  const Source *s = source(ch, src);
  if (!s) return std::nullopt;
  switch (code) {
    case QL_SN_PROP_IDENTITY1:
      return i32Property(s->identity1);
    case QL_SN_PROP_IDENTITY2:
      return i32Property(s->identity2);
    case QL_SN_PROP_IDENTITY3:
      return i32Property(s->identity3);
    case QL_SN_PROP_DATA_TYPE:
      return i32Property(s->dataType);
    case QL_SN_PROP_DECIMAL_EXPONENT:
      return i32Property(s->decimalExponent);
    case QL_SN_PROP_BINARY_EXPONENT:
      return i32Property(s->binaryExponent);
    case QL_SN_PROP_SOURCE_FLAG:
      return i32Property(s->flag200A);
    case QL_SN_PROP_ENCODING:
      return i32Property(s->encoding);
    case QL_SN_PROP_STREAMED:
      // Reads as 0 until the key is written. A write lands in the store, which is searched first,
      // so the written value then takes over.
      return i32Property(0);
    default:
      return std::nullopt;
  }
}

std::optional<Packet> ScriptedDevice::answerGet(const Frame &f) {
  uint32_t k = f.key();
  // A scripted status wins over a stored value. An undecodable request has key 0 and passes
  // through the same steps, normally ending at the absent status.
  auto st = getStatus_.find(k);
  if (st != getStatus_.end()) return statusReply(f.requestId(), st->second);
  std::optional<StoredProperty> p = lookup(k);
  if (!p) return statusReply(f.requestId(), absentStatus_);
  if (p->array) return propertyArrayReply(f.requestId(), p->type, k, p->count, p->bytes);
  return propertyReply(f.requestId(), p->type, k, p->bytes);
}

void ScriptedDevice::respond(Connection &conn, const Frame &f) {
  std::optional<Packet> reply;
  std::optional<uint16_t> handshake;
  Ms delay{0};
  {
    // The answer is worked out under the lock and sent after it is released. At most one of reply
    // and handshake gets set, since decide() returns no reply for a handshake frame.
    std::lock_guard<std::mutex> lock(mutex_);
    delay = replyDelay_;
    reply = decide(f, handshake);
  }
  // Both take the connection's lock, so they run after ours is released.
  if (handshake) conn.replyHandshake(f, *handshake, delay);
  if (reply) conn.injectFrameAfter(delay, *reply);
}

ScriptedDevice::Answer ScriptedDevice::answer(const Frame &f) {
  std::lock_guard<std::mutex> lock(mutex_);
  Answer a;
  a.reply = decide(f, a.handshake);
  return a;
}

// Called with mutex_ held. Handshake results travel through the second parameter, not as a packet,
// because answering one also changes the connection's CRC mode, which only the connection can do.
std::optional<Packet> ScriptedDevice::decide(const Frame &f, std::optional<uint16_t> &handshake) {
  std::optional<Packet> reply;
  {
    if (f.start() == protocol::kHandshakeStartByte) {
      // A handshake with the wrong type, size, checksum or magic number is dropped silently, so
      // the client runs into its timeout.
      if (f.type() != protocol::kHandshake || f.size() != protocol::kHandshakeSize || !f.crcOk() || f.magic() != protocol::kHandshakeMagic)
        return std::nullopt;
      if (silent_.count(protocol::kHandshake)) return std::nullopt;
      switch (policy_) {
        case HandshakePolicy::Accept:
          // Accepts with or without CRC; replyHandshake() then turns checksums on if the client
          // asked for them.
          handshake = 0;
          break;
        case HandshakePolicy::RefuseCrc:
          // Only a request for CRC is refused. A client that repeats the handshake without it gets
          // the OK status under the same policy.
          handshake = static_cast<uint16_t>(f.crcRequested() ? QL_SN_STATUS_CRC_REFUSED : QL_SN_STATUS_OK);
          break;
        case HandshakePolicy::Status:
          handshake = handshakeStatus_;
          break;
        // Leaving handshake empty makes respond() send nothing.
        case HandshakePolicy::NoReply:
          break;
      }
      return std::nullopt;
    }
    // At least 5 bytes are needed to hold a request id, and without one a reply could not be
    // matched to its request.
    if (f.start() != protocol::kStartByte || f.size() < 5) return std::nullopt;
    // A device drops frames whose CRC does not check; the test sees them in
    // badCrcFrames() and in the recorded frame's crcOk().
    if (f.hasCrc() && !f.crcOk()) return std::nullopt;
    if (silent_.count(f.type())) return std::nullopt;
    const uint8_t id = f.requestId();
    auto command = commandStatus_.find(f.type());
    // Remembers that an entry exists, not that it is nonzero. A forced status of 0 still replaces
    // the data reply of a value, chunk or transfer start request.
    const bool forced = command != commandStatus_.end();
    switch (f.type()) {
      case protocol::kGetProperty:
        reply = answerGet(f);
        break;
      case protocol::kSetProperty: {
        auto st = setStatus_.find(f.key());
        if (st != setStatus_.end()) {
          reply = statusReply(id, st->second);
          break;
        }
        Bytes v = f.value();
        // value() cut the string before its NUL, so it is restored here: the text "ab" is stored
        // as 61 62 00.
        if (f.valueType() == QL_SN_DTYPE_STRING) v.push_back(0);
        // The written type and value replace the old entry entirely, so a key that held an array
        // becomes a single value with the type the client sent.
        store_[f.key()] = StoredProperty{f.valueType(), std::move(v), 1, false};
        reply = statusReply(id, 0);
        break;
      }
      case protocol::kSetStreamingMode: {
        uint16_t status = forced ? command->second : 0;
        // A refused mode change leaves the earlier mode visible through streamingMode().
        if (status == 0) streamingMode_ = f.mode();
        reply = statusReply(id, status);
        break;
      }
      case protocol::kResetStreaming:
        reply = statusReply(id, forced ? command->second : 0);
        break;
      case protocol::kGetValue: {
        if (forced) {
          reply = statusReply(id, command->second);
          break;
        }
        uint8_t ch = f.u8(5), src = f.u8(6);
        auto v = values_.find(static_cast<uint16_t>(ch << 8 | src));
        const Source *s = source(ch, src);
        // A scripted value comes first. Failing that, an existing source of a fixed-size type
        // answers with zeros of that size, so INT32 gives four zero bytes; otherwise the absent
        // status is sent.
        if (v != values_.end())
          reply = valueReply(id, ch, src, v->second.first, v->second.second);
        else if (s && typeSize(static_cast<uint8_t>(s->dataType)) > 0)
          reply = valueReply(id, ch, src, static_cast<uint8_t>(s->dataType),
                             Bytes(typeSize(static_cast<uint8_t>(s->dataType)), 0));
        else
          reply = statusReply(id, absentStatus_);
        break;
      }
      case protocol::kTransferStart: {
        if (forced) {
          reply = statusReply(id, command->second);
          break;
        }
        uint8_t direction = f.transferDirection();
        std::string name = f.objectName();
        // Direction 1 reads an object from the device and 2 writes one to it. Only a read needs
        // the object to exist; a write may create it.
        if (direction == 1 && !objects_.count(name)) {
          reply = statusReply(id, absentStatus_);
          break;
        }
        if (direction != 1 && direction != 2) {
          reply = statusReply(id, QL_SN_STATUS_BAD_VALUE);
          break;
        }
        uint8_t handle = 0;
        // Tries each handle from 1 to 255 once, starting after the last one given, so a handle
        // just freed is not reused at once. After 255 comes 1, because 0 marks here that none was
        // found.
        for (int tries = 0; tries < 255 && !handle; ++tries) {
          uint8_t candidate = nextObjectHandle_;
          nextObjectHandle_ = static_cast<uint8_t>(nextObjectHandle_ == 255 ? 1 : nextObjectHandle_ + 1);
          if (!transfers_.count(candidate)) handle = candidate;
        }
        if (!handle) {
          reply = statusReply(id, QL_SN_STATUS_NO_TRANSFER_SLOT);
          break;
        }
        Transfer t;
        t.name = name;
        t.write = direction == 2;
        // A read works on its own copy, so replacing or erasing the object later does not change
        // the bytes of a transfer under way.
        if (!t.write) t.data = objects_[name];
        // A read reports the object's size. A write echoes the size the client announced, which is
        // not compared with the bytes that arrive later.
        uint64_t info = t.write ? f.transferSize() : t.data.size();
        transfers_[handle] = std::move(t);
        reply = transferReply(id, handle, info);
        break;
      }
      case protocol::kTransferEnd: {
        uint16_t status = forced ? command->second : 0;
        auto t = transfers_.find(f.objectHandle());
        if (t == transfers_.end()) {
          reply = statusReply(id, forced ? status : absentStatus_);
          break;
        }
        // Written data becomes the object only here, when the transfer ends with status 0. Until
        // then object() shows the old content, and ending with a forced error discards the new
        // data.
        if (t->second.write && status == 0) objects_[t->second.name] = t->second.data;
        // The handle is freed even when an error status is reported, so a second end request for
        // it finds nothing.
        transfers_.erase(t);
        reply = statusReply(id, status);
        break;
      }
      case protocol::kReadChunk: {
        if (forced) {
          reply = statusReply(id, command->second);
          break;
        }
        auto t = transfers_.find(f.objectHandle());
        // A handle opened for writing cannot be read and is treated like an unknown one; the write
        // case applies the opposite test.
        if (t == transfers_.end() || t->second.write) {
          reply = statusReply(id, absentStatus_);
          break;
        }
        Transfer &tr = t->second;
        // position never passes the data size, so the subtraction cannot wrap. An object of 10
        // bytes with chunk size 4 is sent as 4, 4 and 2 bytes, and further reads get an empty
        // chunk.
        std::size_t n = std::min(chunkSize_, tr.data.size() - tr.position);
        Bytes piece(tr.data.begin() + static_cast<std::ptrdiff_t>(tr.position),
                    tr.data.begin() + static_cast<std::ptrdiff_t>(tr.position + n));
        tr.position += n;
        reply = chunkReply(id, piece, t->first);
        break;
      }
      case protocol::kWriteChunk: {
        if (forced) {
          reply = statusReply(id, command->second);
          break;
        }
        auto t = transfers_.find(f.objectHandle());
        if (t == transfers_.end() || !t->second.write) {
          reply = statusReply(id, absentStatus_);
          break;
        }
        // Appends in order of arrival the bytes the frame really holds, which may be fewer than
        // its size field claims.
        appendBytes(t->second.data, f.chunk());
        reply = statusReply(id, 0);
        break;
      }
      default:
        // Not a request this device knows: no reply, as a real device
        // would ignore it.
        break;
    }
  }
  return reply;
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(uint32_t handle, std::string locator, std::string options, void *context,
                       QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink, const ScriptedDevice &device)
    : handle_(handle),
      locator_(std::move(locator)),
      options_(std::move(options)),
      context_(context),
      onReceive_(onReceive),
      onLink_(onLink),
      device_(device) {}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    closed_ = true;
    wakeAll();
  }
  stopThreads();
  // Only reachable for a thread destroying its own connection; the registry
  // keeps such connections alive instead, so this is a last resort.
  if (ownThread()) {
    // Destroying a std::thread that is still joinable ends the program, so the threads are let go
    // instead.
    if (deviceThread_.joinable()) deviceThread_.detach();
    if (deliveryThread_.joinable()) deliveryThread_.detach();
  }
}

void Connection::start() {
  // The loops start by taking mutex_, so they see the ids written here.
  std::lock_guard<std::mutex> lock(mutex_);
  deviceThread_ = std::thread([this] { deviceLoop(); });
  deliveryThread_ = std::thread([this] { deliveryLoop(); });
  deviceId_ = deviceThread_.get_id();
  deliveryId_ = deliveryThread_.get_id();
}

bool Connection::ownThread() const {
  // Reads the ids without mutex_: start() writes them before the connection enters the registry,
  // and they do not change afterwards.
  const auto self = std::this_thread::get_id();
  return self == deviceId_ || self == deliveryId_;
}

void Connection::stopThreads() {
  // A connection's own thread never joins: it would join itself, or wait
  // for a thread that is waiting for it. It leaves the join to reset().
  if (ownThread()) return;
  // Lets one caller join at a time; a second one, such as reset() during a close, waits and then
  // finds nothing left to join. mutex_ must not be held here, since the loops need it in order to
  // end.
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (deviceThread_.joinable()) deviceThread_.join();
  if (deliveryThread_.joinable()) deliveryThread_.join();
}

bool Connection::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection whose link failed is no longer open, though it can still be closed properly.
  return !closed_ && !failed_;
}
bool Connection::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}
bool Connection::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}
uint32_t Connection::closeFlag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeFlag_;
}

int32_t Connection::send(const uint8_t *bytes, uint64_t count) {
  // The atomic flag spares each send a lock on the registry. It is read before mutex_ is taken, so
  // no order between the two locks arises.
  const bool globalHandler = Registry::get().anyHandler.load();
  std::vector<Frame> fresh;
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts before any check, so refused and failing calls use up a number too. The first send is
  // number 1, matching the keys of failAt_.
  ++sendCalls_;
  // Waiters wake only once the lock is released, and by then the frames cut below have been
  // recorded.
  cond_.notify_all();
  if (closed_ || failed_) return QL_IO_ERROR_NOT_OPEN;
  auto scripted = failAt_.find(sendCalls_);
  // The entry for this very call beats the general status, in both directions: with sendStatus_
  // set to an error, an entry of 0 lets that one send through.
  int32_t status = scripted != failAt_.end() ? scripted->second : sendStatus_;
  // A failing send leaves no trace besides the counter: its bytes are neither recorded nor added
  // to the receive buffer.
  if (status != 0) return status;
  if ((count && !bytes) || count > kMaxSendBytes) return QL_IO_ERROR_NOT_SUPPORTED;
  if (recording_) sentBytes_.insert(sentBytes_.end(), bytes, bytes + count);
  // Sends need not line up with frames. A frame may be spread over several calls, and one call may
  // hold several.
  rx_.insert(rx_.end(), bytes, bytes + count);
  // Cut complete frames off the front; the header's length says where each
  // ends, whatever its start byte.
  std::size_t at = 0;
  while (rx_.size() - at >= protocol::kHeaderSize) {
    // The length field counts what follows the header, CRC included. Even a length of 0 consumes
    // the header, so the loop always moves on.
    std::size_t total = protocol::kHeaderSize + protocol::frameLength(rx_.data() + at);
    // An unfinished frame stays in rx_ until a later send completes it; pendingBytes() shows how
    // much is waiting.
    if (rx_.size() - at < total) break;
    Bytes frame(rx_.begin() + static_cast<std::ptrdiff_t>(at),
                rx_.begin() + static_cast<std::ptrdiff_t>(at + total));
    // The mode in force when the frame is cut decides. Frames sent in one call together with a
    // handshake are still cut under the old mode, because the handshake is answered only after
    // this loop.
    bool withCrc = frame[0] == protocol::kHandshakeStartByte || (frame[0] == protocol::kStartByte && crcMode_);
    Frame f(std::move(frame), withCrc, frameIndex_++);
    // A frame with a wrong checksum is counted but still recorded and passed on, so a handler can
    // see it; the scripted device then drops it.
    if (f.hasCrc() && !f.crcOk()) ++badCrc_;
    if (recording_) frames_.push_back(f);
    fresh.push_back(std::move(f));
    at += total;
  }
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(at));
  if (fresh.empty()) return 0;
  // Without a handler nothing can block, so the scripted device answers
  // right here instead of on the device thread: one thread hop less per
  // request. The replies still reach the library on the delivery thread.
  if (!handler_ && !globalHandler && toHandle_.empty() && !handling_) {
    // Keeps the device thread waiting and sends other callers to the queue while this thread
    // answers.
    handling_ = true;
    // Answering queues replies through functions that take mutex_ themselves, so keeping it here
    // would deadlock.
    lock.unlock();
    for (const Frame &f : fresh) handle(f, nullptr);
    lock.lock();
    handling_ = false;
    cond_.notify_all();
    // Another thread may have queued frames while handling_ was set. The device thread could not
    // take them then and has to be woken again.
    deviceCond_.notify_one();
    return 0;
  }
  for (Frame &f : fresh) toHandle_.push_back(std::move(f));
  deviceCond_.notify_one();
  return 0;
}

int32_t Connection::close(uint32_t flag) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first close succeeds. A failed link does not count as closed, so it can still be
    // closed once.
    if (closed_) return QL_IO_ERROR_NOT_OPEN;
    closed_ = true;
    // Stopping also discards what is still queued: requests not yet handled and replies not yet
    // delivered.
    stop_ = true;
    closeFlag_ = flag;
    wakeAll();
  }
  // From inside a callback the delivery thread does not join: it ends when
  // the callback returns, and reset() joins it.
  stopThreads();
  return QL_IO_OK;
}

void Connection::enqueue(Item item, Ms delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once stopping has begun nothing will be delivered, so late replies are dropped without an
  // error.
  if (stop_) return;
  queue_.emplace(Slot{Clock::now() + delay, nextSeq_++}, std::move(item));
  // Wakes the delivery thread even if it is waiting for an item due later, because the new one may
  // be due sooner.
  deliveryCond_.notify_one();
}

// Call with mutex_ held, after setting the flags. The first condition serves tests that wait, the
// other two the device and delivery loops.
void Connection::wakeAll() {
  cond_.notify_all();
  deviceCond_.notify_all();
  deliveryCond_.notify_all();
}

// Must be called without mutex_. A handler that returns true has dealt with the frame; with false,
// or with no handler, the scripted device answers.
void Connection::handle(const Frame &frame, const Handler &handler) {
  std::string error;
  try {
    if (!(handler && handler(*this, frame))) device_.respond(*this, frame);
  } catch (const std::exception &e) {
    // An exception leaving here would end the program on the device thread or escape through the C
    // function QL_IO_Send. It is kept for the test to read through handlerErrors().
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  if (!error.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlerErrors_.push_back(error);
  }
}

void Connection::deviceLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // handling_ is also set while QL_IO_Send answers inline; frames queued
    // meanwhile wait, so replies keep the order of the requests.
    deviceCond_.wait(lock, [this] { return stop_ || (!toHandle_.empty() && !handling_); });
    // Frames still queued at this point are dropped unanswered.
    if (stop_) return;
    Frame frame = std::move(toHandle_.front());
    toHandle_.pop_front();
    handling_ = true;
    // Copied under the lock, so setHandler() can replace it while this copy is still running.
    Handler handler = handler_;
    lock.unlock();
    // The connection's own handler takes precedence. The global one is fetched for each frame, so
    // a change also reaches connections already open.
    if (!handler) handler = Registry::get().globalHandler();
    handle(frame, handler);
    lock.lock();
    handling_ = false;
    cond_.notify_all();
  }
}

void Connection::deliveryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return;
    if (queue_.empty()) {
      // A wake-up by itself means nothing: the loop starts over and checks the stop flag and the
      // queue again. The timed wait below relies on the same.
      deliveryCond_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first.due > Clock::now()) {
      deliveryCond_.wait_until(lock, first->first.due);
      continue;
    }
    Item item = std::move(first->second);
    // The item leaves the queue now, while the lock will be released during callbacks. This number
    // lets idleLocked() still count it as unfinished.
    deliveringSeq_ = first->first.seq;
    queue_.erase(first);
    if (item.kind == Item::kLink) {
      bool deliver = true;
      // State 0 is passed on as often as it is injected. Any other state marks the connection
      // failed before the callback runs, so sends made from inside it are already refused.
      if (item.state != 0) {
        // The transport reports a failure at most once per connection.
        deliver = !linkFired_;
        linkFired_ = true;
        failed_ = true;
      }
      if (deliver && onLink_) {
        // Callbacks run unlocked because the library may send or close from inside them, and both
        // need mutex_.
        lock.unlock();
        onLink_(context_, item.state);
        lock.lock();
      }
    } else {
      // Both 0 and kWhole mean a single piece. Ten bytes in pieces of 4 arrive as three callbacks
      // with 4, 4 and 2 bytes.
      const std::size_t piece = item.pieceSize == 0 || item.pieceSize == kWhole ? item.bytes.size() : item.pieceSize;
      std::size_t at = 0;
      // The body runs once even for an empty item, which therefore causes one callback with size 0
      // and a valid pointer.
      do {
        // Tested before each piece, so a close made during a callback holds back the rest. A
        // failed link does not stop the delivery.
        if (closed_) break;
        std::size_t n = std::min(piece, item.bytes.size() - at);
        static const uint8_t kNothing = 0;
        const uint8_t *p = item.bytes.empty() ? &kNothing : item.bytes.data() + at;
        ++receiveCallbacks_;
        deliveredBytes_ += n;
        if (onReceive_) {
          lock.unlock();
          onReceive_(context_, p, n);
          lock.lock();
        }
        at += n;
      } while (at < item.bytes.size());
    }
    // 0 means that no item is being delivered; waitIdle() is woken to look again.
    deliveringSeq_ = 0;
    cond_.notify_all();
  }
}

std::vector<Frame> Connection::sentFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}
std::vector<Frame> Connection::framesOfType(uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Frame> out;
  for (const Frame &f : frames_)
    if (f.type() == type) out.push_back(f);
  return out;
}
std::optional<Frame> Connection::lastFrame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  return frames_.back();
}
std::optional<Frame> Connection::lastFrameOfType(uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
    if (it->type() == type) return *it;
  return std::nullopt;
}
// Counts recorded frames only: clearSent() takes it back to 0, and it does not grow while
// recording is off.
std::size_t Connection::frameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}
std::size_t Connection::count(uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(frames_.begin(), frames_.end(), [type](const Frame &f) { return f.type() == type; }));
}
std::size_t Connection::count(uint8_t type, uint32_t k) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      frames_.begin(), frames_.end(), [type, k](const Frame &f) { return f.type() == type && f.key() == k; }));
}
Bytes Connection::sentBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sentBytes_;
}
std::size_t Connection::sendCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sendCalls_;
}
std::size_t Connection::pendingBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rx_.size();
}
// Clears the records only. The send counter, frame indexes and a partly received frame stay, so
// numbers given to failSend() keep counting from the first send.
void Connection::clearSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
  sentBytes_.clear();
}

bool Connection::waitForFrames(std::size_t n, Ms timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // n is the total since recording began or clearSent() was last called, not the number of new
  // frames. If enough are already there it returns at once.
  return cond_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}
bool Connection::waitForCount(uint8_t type, std::size_t n, Ms timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(frames_.begin(), frames_.end(),
                                                  [type](const Frame &f) { return f.type() == type; })) >= n;
  });
}
std::optional<Frame> Connection::waitFor(const std::function<bool(const Frame &)> &pred, Ms timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Frame> found;
  // Each wake-up searches from the oldest frame, so the earliest match is returned. The predicate
  // runs with mutex_ held and must not call this connection, or it would deadlock.
  cond_.wait_for(lock, timeout, [&] {
    for (const Frame &f : frames_)
      if (pred(f)) {
        found = f;
        return true;
      }
    return false;
  });
  return found;
}

void Connection::setSendStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  sendStatus_ = status;
}
// nth counts from the connection's first send, not from this call, so a number already passed has
// no effect.
void Connection::failSend(std::size_t nth, int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  failAt_[nth] = status;
}
// Also applies to frames already waiting in the queue, as the handler is looked up when a frame is
// taken. An empty function returns control to the global handler or the device.
void Connection::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}
std::size_t Connection::badCrcFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return badCrc_;
}
std::vector<std::string> Connection::handlerErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlerErrors_;
}

void Connection::inject(Bytes bytes, std::size_t pieceSize) { injectAfter(Ms{0}, std::move(bytes), pieceSize); }

void Connection::injectAfter(Ms delay, Bytes bytes, std::size_t pieceSize) {
  // 0 asks for the connection's default, fixed now and not at delivery. The lock ends with this
  // block because enqueue() takes it again.
  if (pieceSize == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    pieceSize = pieceSize_;
  }
  Item item;
  item.bytes = std::move(bytes);
  item.pieceSize = pieceSize;
  enqueue(std::move(item), delay);
}

void Connection::injectFrame(const Packet &packet, std::size_t pieceSize) {
  injectAfter(Ms{0}, frameBytes(packet), pieceSize);
}
void Connection::injectFrameAfter(Ms delay, const Packet &packet, std::size_t pieceSize) {
  injectAfter(delay, frameBytes(packet), pieceSize);
}

void Connection::replyHandshake(const Frame &handshake, uint16_t status, Ms delay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mode changes before the reply is queued, even a delayed one. The client may send its
    // next frame as soon as the reply arrives, and that frame must already be cut under the new
    // mode. A refused handshake turns checksums off.
    crcMode_ = status == 0 && handshake.crcRequested();
  }
  injectAfter(delay, finish(handshakeReply(status), true));
}

// Whether a CRC is added is decided when the packet is queued; changing the mode later does not
// alter frames already waiting.
Bytes Connection::frameBytes(const Packet &packet) const { return finish(packet, crcMode()); }

// Link reports share the queue with received bytes and take their turn by due time, so the failure
// takes effect when it is delivered, not when this returns.
void Connection::fail(int32_t state) { failAfter(Ms{0}, state); }
void Connection::failAfter(Ms delay, int32_t state) {
  Item item;
  item.kind = Item::kLink;
  item.state = state;
  enqueue(std::move(item), delay);
}
void Connection::setPieceSize(std::size_t pieceSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  pieceSize_ = pieceSize == 0 ? kWhole : pieceSize;
}
void Connection::setCrcMode(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  crcMode_ = on;
}
bool Connection::crcMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return crcMode_;
}

// The caller holds mutex_. Only items numbered up to seqLimit count: with a limit of 7, item 8 may
// still be waiting and the connection is idle all the same.
bool Connection::idleLocked(uint64_t seqLimit) const {
  if (deliveringSeq_ != 0 && deliveringSeq_ <= seqLimit) return false;
  for (const auto &entry : queue_)
    if (entry.first.seq <= seqLimit) return false;
  return true;
}

bool Connection::waitIdle(Ms timeout) const {
  // One deadline covers both waits below, so the total never becomes twice the timeout.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // Requests come first because handling them queues replies. Only after that does the limit taken
  // below include those replies.
  if (!cond_.wait_until(lock, deadline, [this] { return (stop_ || toHandle_.empty()) && !handling_; })) return false;
  // The number of the newest item queued so far: with nextSeq_ at 8 the limit is 7. Later items do
  // not prolong the wait. Called from a callback this runs into the timeout, as that callback's
  // own item is unfinished.
  const uint64_t limit = nextSeq_ - 1;
  // After a close nothing queued is delivered any more, but a callback that
  // is running still has to return.
  return cond_.wait_until(lock, deadline, [&] { return stop_ ? deliveringSeq_ == 0 : idleLocked(limit); });
}

std::size_t Connection::receiveCallbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiveCallbacks_;
}
std::size_t Connection::deliveredBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveredBytes_;
}

// ---------------------------------------------------------------------------
// Global functions

void reset() {
  Registry &r = Registry::get();
  std::vector<std::shared_ptr<Connection>> old;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Taken out under the lock but stopped outside it, since a callback still running may need the
    // registry before its thread can end.
    old.swap(r.all);
  }
  // Holds the connection whose own thread is calling reset(), for example from a callback; that
  // thread cannot join itself.
  std::vector<std::shared_ptr<Connection>> unjoined;
  for (auto &c : old)
    if (!Registry::shutdown(*c)) unjoined.push_back(c);
  // The joined connections are destroyed here unless a call in progress still holds one. Pointers
  // and references obtained earlier must not be used from now on.
  old.clear();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The calling thread will return into its connection, so that object has to stay alive. Nothing
  // empties this list.
  for (auto &c : unjoined) r.graveyard.push_back(std::move(c));
  // Done after the joins, so calls made by threads that were just ending are wiped as well and do
  // not leak into the next test.
  r.restoreDefaults();
  r.cond.notify_all();
}

std::vector<Call> calls() {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.calls;
}
std::vector<Call> calls(std::string_view function) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<Call> out;
  for (const Call &c : r.calls)
    if (c.function == function) out.push_back(c);
  return out;
}
std::optional<Call> lastCall(std::string_view function) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto it = r.calls.rbegin(); it != r.calls.rend(); ++it)
    if (it->function == function) return *it;
  return std::nullopt;
}
std::size_t callCount(std::string_view function) { return calls(function).size(); }

// The connection opened most recently, closed or not. The reference is good until reset().
Connection &lastConnection() {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.all.empty()) throw std::runtime_error("fakeio::lastConnection: no connection was opened");
  return *r.all.back();
}
// Null for an unknown handle. The temporary shared pointer goes away, but the registry's list
// keeps the object alive until reset().
Connection *connection(uint32_t handle) { return Registry::get().find(handle).get(); }
std::vector<Connection *> connections() {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<Connection *> out;
  for (const auto &c : r.all) out.push_back(c.get());
  return out;
}
std::size_t openConnectionCount() {
  std::size_t n = 0;
  // Works on a copied list, so the registry's mutex is already free when isOpen() takes the
  // connection's.
  for (Connection *c : connections())
    if (c->isOpen()) ++n;
  return n;
}
Connection *waitForConnection(std::size_t n, Ms timeout) {
  Registry &r = Registry::get();
  std::unique_lock<std::mutex> lock(r.mutex);
  // n is a position counted from 1 since the last reset, with closed connections included: 2 waits
  // for the second one opened. 0 is treated as 1.
  if (n == 0) n = 1;
  if (!r.cond.wait_for(lock, timeout, [&] { return r.all.size() >= n; })) return nullptr;
  return r.all[n - 1].get();
}
std::size_t sentCount(uint8_t type) {
  std::size_t n = 0;
  for (Connection *c : connections()) n += c->count(type);
  return n;
}
std::size_t sentCount(uint8_t type, uint32_t k) {
  std::size_t n = 0;
  for (Connection *c : connections()) n += c->count(type, k);
  return n;
}

void setLocatorType(const std::string &prefix, uint32_t type) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.locatorTypes[prefix] = type;
}
// Besides forcing the result of the type query, QL_IO_OK makes QL_IO_Open accept a locator whose
// prefix is unknown.
void setLocatorStatus(std::optional<int32_t> status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.locatorStatus = status;
}
void setOpenStatus(std::optional<int32_t> status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.openStatus = status;
}
void setCloseStatus(std::optional<int32_t> status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.closeStatus = status;
}
void setVersion(uint32_t major, uint32_t minor, uint32_t patch, int32_t status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.version[0] = major;
  r.version[1] = minor;
  r.version[2] = patch;
  r.versionStatus = status;
}
void setDeviceList(std::string text, std::optional<int32_t> status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.deviceList = std::move(text);
  r.deviceListStatus = status;
}
void setInterfaceList(std::string text, std::optional<int32_t> status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.interfaceList = std::move(text);
  r.interfaceListStatus = status;
}
// The template for later connections. QL_IO_Open copies it, so changes made here do not reach
// connections already open. No lock is needed because the device has its own.
ScriptedDevice &device() { return Registry::get().deviceTemplate; }
// Like failSend() and setPieceSize() below, this is copied at open and only affects connections
// opened afterwards.
void setSendStatus(int32_t status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.sendStatus = status;
}
void failSend(std::size_t nth, int32_t status) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.failAt[nth] = status;
}
void setPieceSize(std::size_t pieceSize) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.pieceSize = pieceSize == 0 ? kWhole : pieceSize;
}
void setHandler(Handler handler) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.handler = std::move(handler);
  // Set together with the handler under the mutex. Unlike the settings above, this reaches open
  // connections: their sends see the flag and hand frames to the device thread instead of
  // answering inline.
  r.anyHandler = static_cast<bool>(r.handler);
}
void setRecording(bool on) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Takes effect at once for the log of QL_IO_Send calls, but for the frames and bytes kept by a
  // connection only when it is opened later.
  r.recording = on;
}

namespace {

int32_t enumerate(Call call, const std::string &text, std::optional<int32_t> forced, char *buffer,
                  uint32_t *ioSize) {
  int32_t status = QL_IO_OK;
  // A forced QL_IO_OK is the same as none. A forced error returns without touching the buffer or
  // the size.
  if (forced && *forced != QL_IO_OK) {
    status = *forced;
  } else if (!ioSize) {
    status = QL_IO_ERROR_BUFFER_TOO_SMALL;
  } else {
    // Includes the terminator: "fake:0\n" has 7 characters and needs 8 bytes. With room for 7
    // nothing is copied, and the caller learns the 8 from ioSize and can call again.
    const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    if (!buffer || *ioSize < needed) {
      status = QL_IO_ERROR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(buffer, text.c_str(), needed);
    }
    *ioSize = needed;
  }
  call.status = status;
  Registry::get().record(std::move(call));
  return status;
}

}  // namespace

}  // namespace fakeio

// ---------------------------------------------------------------------------
// The transport interface

using fakeio::Call;
using fakeio::Registry;

extern "C" {

int32_t QL_IO_GetLocatorInterfaceType(uint32_t *interfaceType, const char *locator) {
  Registry &r = Registry::get();
  Call call;
  call.function = "QL_IO_GetLocatorInterfaceType";
  call.locatorNull = locator == nullptr;
  // A null locator is logged as an empty string, with locatorNull telling it apart from one that
  // really was empty.
  call.locator = locator ? locator : "";
  std::lock_guard<std::mutex> lock(r.mutex);
  std::optional<uint32_t> type = locator ? r.classify(locator) : std::nullopt;
  int32_t status;
  if (r.locatorStatus)
    status = *r.locatorStatus;
  else
    status = type ? QL_IO_OK : QL_IO_ERROR_BAD_LOCATOR;
  // When success is forced for a locator without a known prefix, the network type is reported. A
  // missing output pointer turns success into an error.
  if (status == QL_IO_OK) {
    if (interfaceType)
      *interfaceType = type.value_or(QL_IO_IFACE_NETWORK);
    else
      status = QL_IO_ERROR_NOT_SUPPORTED;
  }
  call.status = status;
  // Added directly because the mutex is already held; record() would lock it a second time.
  r.calls.push_back(std::move(call));
  return status;
}

int32_t QL_IO_Open(uint32_t *handle, const char *locator, const char *options, void *context,
                   QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink) {
  Registry &r = Registry::get();
  Call call;
  call.function = "QL_IO_Open";
  call.locatorNull = locator == nullptr;
  call.locator = locator ? locator : "";
  call.optionsNull = options == nullptr;
  call.options = options ? options : "";

  std::unique_lock<std::mutex> lock(r.mutex);
  // A set openStatus replaces the locator checks. Otherwise the prefix must be known, unless
  // locatorStatus is set to QL_IO_OK.
  int32_t status = QL_IO_OK;
  if (r.openStatus)
    status = *r.openStatus;
  else if (!locator || (!r.classify(locator) && !(r.locatorStatus && *r.locatorStatus == QL_IO_OK)))
    status = QL_IO_ERROR_BAD_LOCATOR;
  // Applies to a forced success too, since there would be nowhere to store the handle.
  if (status == QL_IO_OK && !handle) status = QL_IO_ERROR_BAD_LOCATOR;
  if (status != QL_IO_OK) {
    call.status = status;
    r.calls.push_back(std::move(call));
    return status;
  }
  uint32_t h = r.nextHandle++;
  // Skips 0 when the counter wraps, so 0 is never a live handle.
  if (r.nextHandle == 0) r.nextHandle = 1;
  // Copied with the registry's mutex held; the device's lock always comes second. From here on the
  // connection has its own device state.
  fakeio::ScriptedDevice device(r.deviceTemplate);
  int32_t sendStatus = r.sendStatus;
  auto failAt = r.failAt;
  std::size_t pieceSize = r.pieceSize;
  bool recording = r.recording;
  // Setting up the connection takes its mutex_ and starts threads, which must not happen under the
  // registry's lock.
  lock.unlock();

  auto conn = Registry::create(h, call.locator, call.options, context, onReceive, onLink, device);
  // Before start(), so the threads never run with settings half applied.
  Registry::sendDefaults(*conn, sendStatus, std::move(failAt), pieceSize, recording);
  Registry::start(*conn);

  lock.lock();
  // Entered only once its threads run, so find() and waitForConnection() never give out a
  // connection that is not yet started.
  r.all.push_back(conn);
  ++r.opened;
  call.handle = h;
  call.status = QL_IO_OK;
  r.calls.push_back(std::move(call));
  r.cond.notify_all();
  lock.unlock();
  *handle = h;
  return QL_IO_OK;
}

int32_t QL_IO_Send(uint32_t handle, const void *bytes, uint64_t count) {
  Registry &r = Registry::get();
  auto conn = r.find(handle);
  // Runs without the registry's mutex, as the scripted device may answer inside this call. An
  // unknown handle gets the same status as a closed one.
  int32_t status = conn ? Registry::send(*conn, static_cast<const uint8_t *>(bytes), count) : QL_IO_ERROR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(r.mutex);
  // Logged after the send, once the status is known, so the log follows completion order when
  // threads send at the same time. Failed sends are included.
  if (r.recording) {
    Call call;
    call.function = "QL_IO_Send";
    call.handle = handle;
    call.byteCount = count;
    call.status = status;
    r.calls.push_back(std::move(call));
  }
  return status;
}

int32_t QL_IO_Close(uint32_t handle, uint32_t closeFlag) {
  Registry &r = Registry::get();
  auto conn = r.find(handle);
  // Joins the connection's threads, so the registry's mutex must be free: a callback that is still
  // running may need it to return.
  int32_t status = conn ? Registry::close(*conn, closeFlag) : QL_IO_ERROR_NOT_OPEN;
  Call call;
  call.function = "QL_IO_Close";
  call.handle = handle;
  call.closeFlag = closeFlag;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replaces a success only, and after the fact: the connection is closed even when the library
    // is told otherwise. A second close keeps its not-open status.
    if (status == QL_IO_OK && r.closeStatus) status = *r.closeStatus;
    call.status = status;
    r.calls.push_back(std::move(call));
  }
  return status;
}

int32_t QL_IO_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  Registry &r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  Call call;
  call.function = "QL_IO_GetVersion";
  call.status = r.versionStatus;
  // With an error status the outputs stay untouched; on success null outputs are skipped.
  if (r.versionStatus == QL_IO_OK) {
    if (major) *major = r.version[0];
    if (minor) *minor = r.version[1];
    if (patch) *patch = r.version[2];
  }
  r.calls.push_back(std::move(call));
  return r.versionStatus;
}

int32_t QL_IO_EnumerateDevices(uint32_t selector, const char *options, char *buffer, uint32_t *ioSize) {
  Registry &r = Registry::get();
  Call call;
  call.function = "QL_IO_EnumerateDevices";
  call.selector = selector;
  call.optionsNull = options == nullptr;
  call.options = options ? options : "";
  call.ioSizeNull = ioSize == nullptr;
  // Read now because enumerate() overwrites the size with the number of bytes needed.
  call.ioSizeIn = ioSize ? *ioSize : 0;
  std::string text;
  std::optional<int32_t> forced;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Copied so that the lock is released before enumerate(), whose record() call takes it again.
    text = r.deviceList;
    forced = r.deviceListStatus;
  }
  return fakeio::enumerate(std::move(call), text, forced, buffer, ioSize);
}

int32_t QL_IO_EnumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize) {
  Registry &r = Registry::get();
  Call call;
  call.function = "QL_IO_EnumerateInterfaces";
  call.optionsNull = options == nullptr;
  call.options = options ? options : "";
  call.ioSizeNull = ioSize == nullptr;
  call.ioSizeIn = ioSize ? *ioSize : 0;
  std::string text;
  std::optional<int32_t> forced;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // The same copy-then-release pattern as for the device list; only the text and its forced
    // status differ.
    text = r.interfaceList;
    forced = r.interfaceListStatus;
  }
  return fakeio::enumerate(std::move(call), text, forced, buffer, ioSize);
}

}  // extern "C"
