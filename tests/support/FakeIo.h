// Scripted fake transport for the unit tests.
//
// The unit tests link the device library's objects against this file's
// implementation of the QL_IO_ functions instead of the real transport. It
// records every call, reassembles and records every frame the library sends,
// answers them with a small scripted device, and delivers bytes that a test
// injects to the library's receive callback, on a thread of its own, in order.
//
// Pieces
// ------
// * Global script (functions in namespace fakeio): results of
//   QL_IO_GetLocatorInterfaceType / Open / GetVersion / Enumerate*, a record
//   of every call (`calls()`), defaults copied into each new connection
//   (`device()`, `failSend()`, `setSendStatus()`, `setPieceSize()`) and a
//   frame handler shared by all connections (`setHandler()`).
// * Connection: one per successful QL_IO_Open. Sent frames are reassembled
//   and recorded synchronously inside QL_IO_Send, so `sentFrames()` and
//   `count()` are exact as soon as a library call has returned. Each
//   connection runs two threads: the device thread hands every sent frame to
//   the handler (connection's own, else the global one) or else to the
//   scripted device; the delivery thread calls the library's callbacks with
//   injected bytes, replies and link failures, one callback at a time, in
//   queue order (delayed items when they are due). While no handler is set,
//   the scripted device answers inside QL_IO_Send instead of on the device
//   thread (same replies, same order, one thread switch less); the replies
//   still reach the library only through the delivery thread.
// * ScriptedDevice: the default responder, a script of replies rather than
//   a device: every answer is what a test put there, so a test can make a
//   device answer what no well-behaved device would (any status for any
//   key or command, silence, late replies, chunks of a size nobody asked
//   for). Answers the handshake (policy), the version property, the model
//   properties from a `Model`, any other property from a store keyed by the
//   full 32-bit key, streaming mode and reset, single values, and data
//   objects from an in-memory object store. It never streams by itself:
//   stream packets are injected. Tests of how a device behaves run against
//   the simulator's session instead (tests/devsim, tests/integration).
//   `fakeio::device()` is the template each new connection copies at open;
//   `conn.device()` is the live one.
// * Frames: the fake has no codec of its own. It reads sent frames and
//   builds replies with the protocol component's decoders and encoders
//   (src/protocol), the same ones the library and the simulator use.
// * Packet builders (`statusReply`, `propertyReply`, `deviceEvent`, ...)
//   give the bytes from frame byte 4 on; `conn.injectFrame()` adds header,
//   padding and, when the connection's CRC mode is on, the CRC.
//
// CRC mode of a connection follows the handshake: when a handshake reply with
// status 0 is sent back (by the scripted device or `conn.replyHandshake()`),
// CRC mode becomes what that handshake asked for; any other status turns it
// off. 0xA4 frames always carry a CRC. `setCrcMode()` overrides it.
//
// Locators: "fake-usb:" and "usb:" are type 1, "fake-net:" and "tcp://" type
// 2, "fake:" and "sim://" type 3; any other locator is refused with status 2
// (locator not understood) by QL_IO_GetLocatorInterfaceType and QL_IO_Open.
//
// Thread safety: every function may be called from any thread. Waits are
// bounded (default 2 s). `reset()` closes every leftover connection (joining
// its threads) and restores all defaults; use the fixture `FakeIoTest` or a
// `fakeio::Guard`. Connection references stay valid until the next reset(),
// and so must every callback context: keep it alive until the connection is
// closed or reset() has run.
//
// Closing: when QL_IO_Close returns, no callback of that connection runs any
// more. Called from inside a callback (as the library's link callback does),
// it returns at once and the delivery thread ends after that callback;
// reset() joins it. Bytes queued behind a close or behind a delivered link
// failure are never delivered.
//
// Example:
//
//   class OpenTest : public fakeio::FakeIoTest {};
//
//   TEST_F(OpenTest, ReadsAPropertyAndAnEvent) {
//     // Two channels: channel 0 with 3 sources, channel 1 with 1 source.
//     fakeio::device().setModel(fakeio::simpleModel({3, 1}));
//     fakeio::device().putI32(fakeio::key(0x0042), 77);  // key 0x0042FFFF
//     uint32_t h = 0;
//     ASSERT_EQ(QL_SN_Open(&h, "fake:x", nullptr), 0u);
//     fakeio::Connection &conn = fakeio::lastConnection();
//
//     int32_t v = 0;
//     EXPECT_EQ(QL_SN_GetProperty_i32(h, 0x0042FFFFu, &v, nullptr), 0u);
//     EXPECT_EQ(v, 77);
//     EXPECT_EQ(conn.count(0x01, 0x0042FFFFu), 1u);
//
//     conn.injectFrame(fakeio::deviceEvent(7, -3));
//     QL_SN_Event ev{};
//     EXPECT_EQ(QL_SN_WaitForEvent(h, &ev, 2000), 0u);
//     EXPECT_EQ(ev.type, 7u);
//
//     conn.setHandler([](fakeio::Connection &c, const fakeio::Frame &f) {
//       if (f.type() != 0x01) return false;          // scripted device answers
//       c.replyAfter(std::chrono::milliseconds(50), fakeio::statusReply(f.requestId(), 5));
//       return true;
//     });
//     EXPECT_EQ(QL_SN_GetProperty_i32(h, 0x0042FFFFu, &v, nullptr), 5u);
//     QL_SN_Close(h);
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "QuelvorIO.h"
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"

namespace fakeio {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

inline constexpr Ms kDefaultTimeout{2000};
// Piece size meaning "one callback for the whole block".
inline constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// ---------------------------------------------------------------------------
// Byte helpers

// Little-endian bytes of an arithmetic value (integers, float, double).
template <class T>
Bytes le(T value) {
  static_assert(std::is_arithmetic_v<T>, "le() takes integers and floating-point values");
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));  // the test hosts are little-endian
  return out;
}
// Little-endian bytes of several values, back to back.
template <class T>
Bytes leArray(const std::vector<T> &values) {
  Bytes out;
  for (const T &v : values) {
    Bytes b = le(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}
// The characters of `s` followed by one NUL byte.
Bytes cstr(std::string_view s);
// Concatenation.
Bytes cat(std::initializer_list<Bytes> parts);
// "B4 0D 00 01 ..." for diagnostics.
std::string hex(const Bytes &bytes);

// Composes a property key like QL_SN_EPK.
constexpr uint32_t key(uint32_t code, uint32_t index = 0xFF, uint32_t subIndex = 0xFF) {
  return ((code & 0xFFFFu) << 16) | ((index & 0xFFu) << 8) | (subIndex & 0xFFu);
}

// ---------------------------------------------------------------------------
// Frames sent by the library

class Frame {
 public:
  Frame() = default;
  // `withCrc`: the frame's last 4 bytes are a CRC (always for 0xA4 frames,
  // for 0xB4 frames when the connection's CRC mode was on).
  Frame(Bytes bytes, bool withCrc, std::size_t index);

  const Bytes &bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }  // whole frame, CRC included
  std::size_t contentSize() const;                    // without the CRC
  std::size_t index() const { return index_; }        // 0-based, per connection
  bool hasCrc() const { return hasCrc_; }
  bool crcOk() const { return crcOk_; }  // false when there is no CRC
  bool lengthOk() const;                 // at least 4 bytes, a multiple of 4

  uint8_t start() const { return u8(0); }
  uint16_t length() const { return u16(1); }  // the header's L
  uint8_t type() const { return u8(3); }
  uint8_t requestId() const { return u8(4); }
  bool isHandshake() const { return start() == 0xA4 && type() == 0x00; }

  // Bytes from offset 5 to the end of the content (padding kept, CRC dropped).
  Bytes payload() const;
  // Little-endian fields at an offset of the content; 0 past its end.
  uint8_t u8(std::size_t offset) const;
  uint16_t u16(std::size_t offset) const;
  uint32_t u32(std::size_t offset) const;
  uint64_t u64(std::size_t offset) const;

  // Get (0x01, key at 5) and set (0x02, key at 6) property; 0 otherwise.
  uint32_t key() const;
  // Set property: the value's data type code (byte 5) and value bytes from
  // byte 10 (the type's size; for strings the characters without the NUL).
  uint8_t valueType() const;
  Bytes value() const;
  int32_t valueI32() const;
  int64_t valueI64() const;
  float valueF32() const;
  double valueF64() const;
  std::string valueString() const;
  // Channel and source: bytes 5 and 6 of a get-value request (0x23), the
  // index bytes of the key for get/set property.
  uint8_t channel() const;
  uint8_t source() const;
  // Set streaming mode (0x21): the mode byte.
  uint8_t mode() const;

  // Handshake (0xA4 type 0x00).
  uint32_t magic() const;
  bool crcRequested() const;

  // Data-object requests: direction of a transfer start (1 read, 2 write),
  // its total size and object name; the object handle of 0x31/0x32/0x33;
  // the data bytes of a write chunk (0x33).
  uint8_t transferDirection() const;
  uint64_t transferSize() const;
  std::string objectName() const;
  uint8_t objectHandle() const;
  Bytes chunk() const;

  std::string hex() const { return fakeio::hex(bytes_); }

 private:
  Bytes bytes_;
  bool hasCrc_ = false;
  bool crcOk_ = false;
  std::size_t index_ = 0;
};

// ---------------------------------------------------------------------------
// Packets injected into the library

// A frame before completion: start byte, packet type and the bytes from frame
// byte 4 on. finish() adds the length, padding and CRC.
struct Packet {
  uint8_t start = 0xB4;
  uint8_t type = 0;
  Bytes body;
};

// Complete frame bytes: header, body, zero padding to a multiple of 4, and
// the CRC when `withCrc` (always for start byte 0xA4). Throws
// std::length_error for a body that does not fit the 16-bit length.
Bytes finish(const Packet &packet, bool withCrc);

Packet rawPacket(uint8_t type, Bytes body, uint8_t start = 0xB4);
Packet statusReply(uint8_t requestId, uint16_t status);
Packet propertyReply(uint8_t requestId, uint8_t typeCode, uint32_t key, const Bytes &value);
Packet propertyArrayReply(uint8_t requestId, uint8_t typeCode, uint32_t key, uint16_t count, const Bytes &values);
Packet propertyReplyI32(uint8_t requestId, uint32_t key, int32_t value);
Packet propertyReplyF64(uint8_t requestId, uint32_t key, double value);
Packet propertyReplyString(uint8_t requestId, uint32_t key, std::string_view value);
Packet propertyArrayReplyI32(uint8_t requestId, uint32_t key, const std::vector<int32_t> &values);
Packet valueReply(uint8_t requestId, uint8_t channel, uint8_t source, uint8_t typeCode, const Bytes &value);
Packet deviceEvent(uint16_t eventType, int32_t parameter);
// Stream packets (0x90..0x95): `payload` starts at frame byte 4.
Packet streamPacket(uint8_t type, const Bytes &payload);
// 0xA0; bytes 6..13 carry `info` (the scripted device puts the object size there).
Packet transferReply(uint8_t requestId, uint8_t objectHandle, uint64_t info = 0);
// 0xA2; an empty `data` marks the end of the object.
Packet chunkReply(uint8_t requestId, const Bytes &data, uint8_t objectHandle = 0);
// 0xA4/0x80 with the handshake magic; always carries a CRC.
Packet handshakeReply(uint16_t status);

// ---------------------------------------------------------------------------
// The scripted device

struct Source {
  int32_t identity1 = 0;        // 0x200B
  int32_t identity2 = 0;        // 0x200C
  int32_t identity3 = 0;        // 0x2001
  int32_t dataType = QL_SN_DTYPE_INT32;  // 0x2002
  int32_t decimalExponent = 0;  // 0x2007
  int32_t binaryExponent = 0;   // 0x2008
  int32_t flag200A = 0;         // 0x200A
  int32_t encoding = 0;         // 0x2004
};
struct Channel {
  std::vector<Source> sources;  // 0x1001 is their number
};
using Model = std::vector<Channel>;  // 0x0011 is their number

// One channel per entry, the entry giving that channel's number of sources:
// simpleModel({3, 1}) is channel 0 with 3 sources and channel 1 with 1.
// Source (c, s) gets identity1 = c, identity2 = s, identity3 = 1, INT32 data
// and zero exponents.
Model simpleModel(std::vector<std::size_t> sourcesPerChannel);

// A value of the property store: answered as 0x82 when `array` is false,
// else as 0x83 with `count`. For strings the bytes hold every string with its
// NUL.
struct StoredProperty {
  uint8_t type = QL_SN_DTYPE_INT32;
  Bytes bytes;
  uint16_t count = 1;
  bool array = false;
};

enum class HandshakePolicy {
  Accept,     // status 0, whatever was asked
  RefuseCrc,  // 0x7FFD when CRC is asked for, else 0
  Status,     // always the status given to setHandshake()
  NoReply,    // no reply at all
};

class Connection;

class ScriptedDevice {
 public:
  ScriptedDevice();
  ScriptedDevice(const ScriptedDevice &other);
  ScriptedDevice &operator=(const ScriptedDevice &other);

  // Defaults: one channel with one INT32 source, version 1.2.0.0, policy
  // Accept, absent status 0x12, chunk size 4096, and in the store 0x0023FFFF
  // = 10 (frames per packet), 0x0024FFFF = 0, 0x0025FFFF = 1000.0 (FLOAT64),
  // 0x0040FFFF = 0, 0x0041FFFF = 0, 0x00300001 = 0, 0x0008FFFF = 4096 (write
  // chunk limit). 0x2005 of any source of the model reads 0 until written.
  void setModel(Model model);
  Model model() const;
  // Most significant first: 1.2.0.0 goes out as the INT32 array [0, 0, 2, 1].
  void setProtocolVersion(int32_t a, int32_t b, int32_t c, int32_t d);
  void setHandshake(HandshakePolicy policy, uint16_t status = 0);
  // Status for a get of a key that nothing answers.
  void setAbsentStatus(uint16_t status);

  // Property store (checked before the model, so it overrides model keys and
  // the version key too).
  void put(uint32_t key, StoredProperty value);
  void putI32(uint32_t key, int32_t value);
  void putI64(uint32_t key, int64_t value);
  void putF32(uint32_t key, float value);
  void putF64(uint32_t key, double value);
  void putString(uint32_t key, std::string_view value);
  void putI32Array(uint32_t key, const std::vector<int32_t> &values);
  void erase(uint32_t key);
  std::optional<StoredProperty> property(uint32_t key) const;

  // Per-key answers overriding the store: a get or a set of `key` is
  // answered with this status (a refused set stores nothing).
  void setGetStatus(uint32_t key, uint16_t status);
  void setSetStatus(uint32_t key, uint16_t status);
  void clearKeyStatus(uint32_t key);
  // Requests of this packet type are answered with a status reply of this
  // status: by default 0x21/0x22/0x31/0x33 get 0; set it for 0x30/0x32/0x23
  // to refuse transfers, chunks or values.
  void setCommandStatus(uint8_t packetType, uint16_t status);
  // Requests of this packet type get no reply at all (0x00 for the handshake).
  void setNoReply(uint8_t packetType, bool silent = true);
  // Every reply of the scripted device goes out this much later.
  void setReplyDelay(Ms delay);

  // Single values (0x23). Unset sources of the model answer zeros of their
  // data type; sources outside the model the absent status.
  void setSourceValue(uint8_t channel, uint8_t source, uint8_t typeCode, Bytes value);

  // Data objects. Reads send chunks of at most `chunkSize` bytes (clamped to
  // 1..65520), then an empty chunk; a write is stored when its transfer ends.
  void putObject(const std::string &name, Bytes data);
  std::optional<Bytes> object(const std::string &name) const;
  void eraseObject(const std::string &name);
  void setChunkSize(std::size_t chunkSize);

  // The last streaming mode accepted through 0x21 (0 initially).
  uint8_t streamingMode() const;

  // Answers one frame as the scripted device does (used when no handler
  // takes the frame; handlers may call it to fall back after inspecting).
  void respond(Connection &conn, const Frame &frame);

  // What respond() sends for one frame, for a transport that answers on the
  // sender's thread (tests/unit/SyncTransport.h): the status of a handshake
  // reply (its packet is handshakeReply(status)), and the reply. The reply
  // delay does not apply.
  struct Answer {
    std::optional<uint16_t> handshake;
    std::optional<Packet> reply;
  };
  Answer answer(const Frame &frame);

 private:
  struct Transfer {
    std::string name;
    bool write = false;
    Bytes data;
    std::size_t position = 0;
  };
  void copyFrom(const ScriptedDevice &other);
  std::optional<Packet> answerGet(const Frame &f);
  std::optional<Packet> decide(const Frame &f, std::optional<uint16_t> &handshake);
  std::optional<StoredProperty> lookup(uint32_t key) const;
  const Source *source(uint32_t channel, uint32_t source) const;

  mutable std::mutex mutex_;
  Model model_;
  int32_t version_[4] = {1, 2, 0, 0};
  HandshakePolicy policy_ = HandshakePolicy::Accept;
  uint16_t handshakeStatus_ = 0;
  uint16_t absentStatus_ = QL_SN_STATUS_UNKNOWN_PROPERTY;
  std::map<uint32_t, StoredProperty> store_;
  std::map<uint32_t, uint16_t> getStatus_;
  std::map<uint32_t, uint16_t> setStatus_;
  std::map<uint8_t, uint16_t> commandStatus_;
  std::set<uint8_t> silent_;
  Ms replyDelay_{0};
  std::map<uint16_t, std::pair<uint8_t, Bytes>> values_;  // (channel << 8 | source)
  std::map<std::string, Bytes> objects_;
  std::map<uint8_t, Transfer> transfers_;
  uint8_t nextObjectHandle_ = 1;
  std::size_t chunkSize_ = 4096;
  uint8_t streamingMode_ = 0;
};

// ---------------------------------------------------------------------------
// Connections

// Called on the device thread for every frame the library sends; returning
// true means handled (the scripted device is skipped). A handler replies with
// conn.reply()/replyAfter()/inject...(), which only queue bytes; it must not
// call QL_SN_ functions or wait for the library (the device thread would then
// answer nothing until that wait ends), and a QL_IO_Close from a handler does
// not wait for a running receive callback. Exceptions it throws are caught
// and listed in conn.handlerErrors().
using Handler = std::function<bool(Connection &, const Frame &)>;

class Connection {
 public:
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  uint32_t handle() const { return handle_; }
  const std::string &locator() const { return locator_; }
  const std::string &options() const { return options_; }
  void *context() const { return context_; }
  bool isOpen() const;   // not closed and not failed
  bool closed() const;   // QL_IO_Close was called for it
  bool failed() const;   // a non-zero link state was delivered
  uint32_t closeFlag() const;

  // --- what the library sent
  std::vector<Frame> sentFrames() const;
  std::vector<Frame> framesOfType(uint8_t type) const;
  std::optional<Frame> lastFrame() const;
  std::optional<Frame> lastFrameOfType(uint8_t type) const;
  std::size_t frameCount() const;
  std::size_t count(uint8_t type) const;
  std::size_t count(uint8_t type, uint32_t key) const;  // get/set of that key
  Bytes sentBytes() const;           // every byte accepted by QL_IO_Send
  std::size_t sendCalls() const;     // QL_IO_Send calls, failed ones included
  std::size_t pendingBytes() const;  // bytes of an incomplete frame
  void clearSent();                  // forget recorded frames and bytes
  bool waitForFrames(std::size_t n, Ms timeout = kDefaultTimeout) const;
  bool waitForCount(uint8_t type, std::size_t n, Ms timeout = kDefaultTimeout) const;
  std::optional<Frame> waitFor(const std::function<bool(const Frame &)> &pred, Ms timeout = kDefaultTimeout) const;

  // --- sending
  // All later sends return `status` (0 to send normally).
  void setSendStatus(int32_t status);
  // The nth send of this connection (1-based, counted since open, failed
  // ones included) returns `status` and its bytes are dropped.
  void failSend(std::size_t nth, int32_t status = QL_IO_ERROR_NOT_OPEN);

  // --- responding
  void setHandler(Handler handler);  // takes precedence over the global one
  ScriptedDevice &device() { return device_; }
  // Frames the device thread dropped because their CRC was wrong, and
  // exceptions thrown by handlers (message texts).
  std::size_t badCrcFrames() const;
  std::vector<std::string> handlerErrors() const;

  // --- delivering to the library (all asynchronous, in order)
  // pieceSize: bytes per receive callback; 0 = the connection's default
  // (setPieceSize, initially kWhole). An empty block gives one callback of
  // zero bytes.
  void inject(Bytes bytes, std::size_t pieceSize = 0);
  void injectAfter(Ms delay, Bytes bytes, std::size_t pieceSize = 0);
  void injectFrame(const Packet &packet, std::size_t pieceSize = 0);
  void injectFrameAfter(Ms delay, const Packet &packet, std::size_t pieceSize = 0);
  void reply(const Packet &packet) { injectFrame(packet); }
  void replyAfter(Ms delay, const Packet &packet) { injectFrameAfter(delay, packet); }
  // Answers a handshake with `status` and updates CRC mode as described at
  // the top: status 0 sets it to what `handshake` asked for.
  void replyHandshake(const Frame &handshake, uint16_t status, Ms delay = Ms{0});
  // The frame bytes injectFrame would send, for tests that corrupt them.
  Bytes frameBytes(const Packet &packet) const;
  // Link callback with `state`. A non-zero state marks the connection
  // failed when it is delivered (later sends return 5) and is delivered at
  // most once per connection.
  void fail(int32_t state = 1);
  void failAfter(Ms delay, int32_t state = 1);
  void setPieceSize(std::size_t pieceSize);
  void setCrcMode(bool on);
  bool crcMode() const;

  // Waits until every frame sent so far has been handled and everything
  // queued for delivery so far (delayed items included) has been delivered.
  bool waitIdle(Ms timeout = kDefaultTimeout) const;
  std::size_t receiveCallbacks() const;  // receive callbacks made so far
  std::size_t deliveredBytes() const;

 private:
  friend struct Registry;

  struct Item {
    enum Kind { kBytes, kLink } kind = kBytes;
    Bytes bytes;
    std::size_t pieceSize = kWhole;
    int32_t state = 0;
  };
  struct Slot {
    Clock::time_point due;
    uint64_t seq;
    bool operator<(const Slot &o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };

  Connection(uint32_t handle, std::string locator, std::string options, void *context, QL_IO_ReceiveCallback onReceive,
             QL_IO_LinkCallback onLink, const ScriptedDevice &device);
  void start();
  int32_t send(const uint8_t *bytes, uint64_t count);
  int32_t close(uint32_t flag);
  void stopThreads();
  bool ownThread() const;
  void enqueue(Item item, Ms delay);
  void wakeAll();  // with mutex_ held
  void handle(const Frame &frame, const Handler &handler);
  void deviceLoop();
  void deliveryLoop();
  bool idleLocked(uint64_t seqLimit) const;

  const uint32_t handle_;
  const std::string locator_;
  const std::string options_;
  void *const context_;
  const QL_IO_ReceiveCallback onReceive_;
  const QL_IO_LinkCallback onLink_;
  ScriptedDevice device_;  // locks itself

  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;  // waiters of the test side
  std::condition_variable deviceCond_;     // the device thread: toHandle_, handling_, stop_
  std::condition_variable deliveryCond_;   // the delivery thread: queue_, stop_
  // Guarded by mutex_:
  bool closed_ = false;
  bool failed_ = false;
  bool linkFired_ = false;
  bool stop_ = false;
  uint32_t closeFlag_ = 0;
  bool crcMode_ = false;
  std::size_t pieceSize_ = kWhole;
  bool recording_ = true;
  int32_t sendStatus_ = 0;
  std::map<std::size_t, int32_t> failAt_;
  std::size_t sendCalls_ = 0;
  Bytes rx_;  // bytes of the frame being reassembled
  Bytes sentBytes_;
  std::vector<Frame> frames_;
  std::size_t frameIndex_ = 0;
  std::deque<Frame> toHandle_;
  bool handling_ = false;
  Handler handler_;
  std::size_t badCrc_ = 0;
  std::vector<std::string> handlerErrors_;
  std::map<Slot, Item> queue_;
  uint64_t nextSeq_ = 1;
  uint64_t deliveringSeq_ = 0;  // 0 when no item is being delivered
  std::size_t receiveCallbacks_ = 0;
  std::size_t deliveredBytes_ = 0;

  std::mutex joinMutex_;  // serialises joins by threads other than these two
  std::thread deviceThread_;
  std::thread deliveryThread_;
  std::thread::id deviceId_, deliveryId_;  // written once in start()
};

// ---------------------------------------------------------------------------
// Global script and records

// One record per QL_IO_ call, in call order.
struct Call {
  std::string function;    // "QL_IO_Open", "QL_IO_Send", ...
  int32_t status = 0;      // what the fake returned
  uint32_t handle = 0;     // Open (the new handle), Send, Close
  std::string locator;     // GetLocatorInterfaceType, Open
  bool locatorNull = false;
  std::string options;     // Open option text; Enumerate* search text
  bool optionsNull = false;
  uint32_t closeFlag = 0;  // Close
  uint32_t selector = 0;   // EnumerateDevices
  uint64_t byteCount = 0;  // Send
  uint32_t ioSizeIn = 0;   // Enumerate*: size on entry
  bool ioSizeNull = false;
};

// Closes every connection (no callback runs afterwards), forgets all records
// and restores every default.
void reset();

struct Guard {
  Guard() { reset(); }
  ~Guard() { reset(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

class FakeIoTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

std::vector<Call> calls();
std::vector<Call> calls(std::string_view function);
std::optional<Call> lastCall(std::string_view function);
std::size_t callCount(std::string_view function);

// Connections since the last reset(), closed ones included.
Connection &lastConnection();  // throws std::runtime_error when there is none
Connection *connection(uint32_t handle);
std::vector<Connection *> connections();
std::size_t openConnectionCount();
// Waits until `n` connections have been opened since reset; returns the nth.
Connection *waitForConnection(std::size_t n = 1, Ms timeout = kDefaultTimeout);
// Frames of this type (and key) sent on all connections since reset.
std::size_t sentCount(uint8_t type);
std::size_t sentCount(uint8_t type, uint32_t key);

// QL_IO_GetLocatorInterfaceType / QL_IO_Open: the interface type of locators
// starting with `prefix` (the longest matching prefix wins), and a status
// that overrides every classification (nullopt: normal behaviour).
void setLocatorType(const std::string &prefix, uint32_t type);
void setLocatorStatus(std::optional<int32_t> status);
// QL_IO_Open returns this status and opens nothing (nullopt: normal).
void setOpenStatus(std::optional<int32_t> status);
// QL_IO_Close still closes, but returns this status.
void setCloseStatus(std::optional<int32_t> status);
// QL_IO_GetVersion (default 2.0.0, status 0).
void setVersion(uint32_t major, uint32_t minor, uint32_t patch, int32_t status = 0);
// Enumeration texts (written with their NUL; status 12 and the size needed
// when the caller's buffer is too small) and forced statuses (nullopt:
// normal). Defaults: "fake:0\n" and "usb\nnetwork\nsim\n".
void setDeviceList(std::string text, std::optional<int32_t> status = std::nullopt);
void setInterfaceList(std::string text, std::optional<int32_t> status = std::nullopt);

// Defaults copied into each connection at QL_IO_Open.
ScriptedDevice &device();
void setSendStatus(int32_t status);
void failSend(std::size_t nth, int32_t status = QL_IO_ERROR_NOT_OPEN);
void setPieceSize(std::size_t pieceSize);
// Handler for every connection without one of its own (also open ones).
void setHandler(Handler handler);
// Recording of sent frames, sent bytes and QL_IO_Send calls (on by default).
// Off, for benchmarks that send without end: connections opened afterwards
// keep no frames (sentFrames(), count() and waitForFrames() see none) and
// calls() lists no sends; frames are still answered.
void setRecording(bool on);

}  // namespace fakeio
