// Writes the seed corpus of the fuzz targets: well-formed inputs from which
// the fuzzer starts mutating, so it reaches deep handler code at once.
//
//   qlsn_fuzz_seeds <directory>   writes <directory>/<target>/<seed files>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/Frame.h"
#include "protocol/Handshake.h"
#include "protocol/PacketTypes.h"

namespace {

namespace protocol = qlsn::protocol;
using Bytes = std::vector<uint8_t>;

void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// A complete frame: header, type, body, padding, CRC when asked.
Bytes frame(uint8_t type, const Bytes &body, bool withCrc, uint8_t start = protocol::kStartByte) {
  if (start == protocol::kHandshakeStartByte) withCrc = true;
  Bytes f(protocol::kHeaderSize + 1 + body.size() + 8, 0);
  f[0] = start;
  protocol::putU16(f.data() + 1, static_cast<uint16_t>(1 + body.size()));
  f[3] = type;
  std::copy(body.begin(), body.end(), f.begin() + 4);
  f.resize(qlsn::protocol::finishFrame(f.data(), withCrc));
  return f;
}

Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes u32(uint32_t v) {
  Bytes b(4);
  protocol::putU32(b.data(), v);
  return b;
}

// One frame of every kind the receive path knows, in the given CRC mode and
// numbering class (stream packets are given their class's codes).
Bytes everyKind(bool withCrc, bool newClass) {
  using P = protocol::StreamPacket;
  auto stream = [&](P p) { return protocol::streamPacketType(p, newClass); };
  Bytes s;
  for (uint8_t id = 0; id < 8; ++id) append(s, frame(protocol::kStatusReply, {id, 0, 0}, withCrc));
  Bytes i32 = {1, 6};
  append(i32, u32(0x00420000u));
  append(i32, u32(77));
  append(s, frame(protocol::kPropertyReply, i32, withCrc));
  Bytes str = {2, 18};
  append(str, u32(0x00430000u));
  append(str, {'a', 'b', 'c', 0});
  append(s, frame(protocol::kPropertyReply, str, withCrc));
  Bytes arr = {3, 6};
  append(arr, u32(0x00440000u));
  append(arr, u16(3));
  for (uint32_t v : {1u, 2u, 3u}) append(arr, u32(v));
  append(s, frame(protocol::kPropertyArrayReply, arr, withCrc));
  append(s, frame(protocol::kValueReply, {4, 0, 1, 6, 9, 0, 0, 0}, withCrc));
  Bytes ev = u16(7);
  append(ev, u32(0xFFFFFFFFu));
  append(s, frame(protocol::kDeviceEvent, ev, withCrc));
  Bytes transfer = {5, 1};
  append(transfer, Bytes(8, 0));
  append(s, frame(protocol::kTransferReply, transfer, withCrc));
  Bytes chunk = {6, 1};
  append(chunk, u16(5));
  append(chunk, {'h', 'e', 'l', 'l', 'o'});
  append(s, frame(protocol::kChunkReply, chunk, withCrc));

  if (newClass) append(s, frame(stream(P::Start), {}, withCrc));
  // Full frames of several sizes: one of them fits the target's layout.
  for (std::size_t size : {1u, 2u, 4u, 6u, 8u, 12u, 16u, 24u, 32u})
    append(s, frame(stream(P::FullFrame), Bytes(size, 0x11), withCrc));
  append(s, frame(stream(P::PackedFrames), Bytes(48, 0x22), withCrc));
  Bytes counted = u32(3);
  append(counted, Bytes(48, 0x33));
  append(s, frame(stream(P::PackedFramesWithCount), counted, withCrc));
  if (newClass) {
    append(s, frame(stream(P::SegmentEnd), {}, withCrc));
    append(s, frame(stream(P::FullFrame), Bytes(8, 0x44), withCrc));
    append(s, frame(stream(P::EndWithStatus), u16(5), withCrc));
  } else {
    append(s, frame(stream(P::End), {}, withCrc));
  }
  Bytes hs = u32(protocol::kHandshakeMagic);
  append(hs, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  append(s, frame(protocol::kHandshakeReply, hs, true, protocol::kHandshakeStartByte));
  // A frame of a foreign start byte and one of an unknown type.
  append(s, frame(0x86, {1, 0, 0, 0}, withCrc, 0x55));
  append(s, frame(0x7E, {1, 2, 3, 4}, withCrc));
  return s;
}

bool write(const std::filesystem::path &file, const Bytes &bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// fuzz_receive: four configuration bytes, then the byte stream.
bool receiveSeeds(const std::filesystem::path &dir) {
  int n = 0;
  for (uint8_t flags = 0; flags < 64; ++flags) {
    const bool withCrc = flags & 1u, newClass = flags & 2u;
    for (uint8_t cut : {0, 1, 13}) {
      if ((flags & 0x30u) && cut != 0) continue;  // fewer seeds for the rarer flags
      Bytes input = {flags, static_cast<uint8_t>(flags * 37u), cut, static_cast<uint8_t>(0x49 + flags)};
      append(input, everyKind(withCrc, newClass));
      if (!write(dir / ("seed_" + std::to_string(n++)), input)) return false;
    }
  }
  return true;
}

// fuzz_replies: a flags byte, a 16-bit capacity, then (kind, length, bytes)
// records; kind bit 7 sends the record through the dispatcher.
bool replySeeds(const std::filesystem::path &dir) {
  const Bytes bodies[3] = {{0, 0, 1, 6, 9, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 4, 0, 'd', 'a', 't', 'a'}};
  int n = 0;
  for (uint8_t flags : {0, 2, 4, 8}) {
    Bytes input = {flags, 64, 0};
    for (uint8_t kind = 0; kind < 3; ++kind) {
      const Bytes &b = bodies[kind];
      // Direct: the full frame bytes; through the dispatcher: the body.
      Bytes direct = {protocol::kStartByte, static_cast<uint8_t>(b.size() + 1), 0, 0};
      append(direct, b);
      input.push_back(kind);
      append(input, u16(static_cast<uint16_t>(direct.size())));
      append(input, direct);
      input.push_back(static_cast<uint8_t>(kind | 0x80u));
      append(input, u16(static_cast<uint16_t>(b.size())));
      append(input, b);
    }
    if (!write(dir / ("seed_" + std::to_string(n++)), input)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  struct Target {
    const char *name;
    bool (*make)(const std::filesystem::path &);
  } targets[] = {{"fuzz_receive", receiveSeeds}, {"fuzz_replies", replySeeds}};
  for (const Target &t : targets) {
    std::error_code ec;
    std::filesystem::create_directories(root / t.name, ec);
    if (ec || !t.make(root / t.name)) {
      std::fprintf(stderr, "%s: cannot write seeds for %s\n", argv[0], t.name);
      return 1;
    }
  }
  return 0;
}
