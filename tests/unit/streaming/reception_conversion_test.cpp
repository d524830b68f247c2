// Stored frame values against the value conversions: for every pair of wire
// type and frame type, in both layouts, what the receive path stores must be
// exactly what convertValue writes for the same value (and nothing where it
// has no rule), for full frames, packed frames and 16-bit packed values.
// The stream decoder picks specialised code per pair; this keeps it honest.
// Some of that code is compiled once more for wider vector units and taken
// when the CPU runs it; every case runs with each set this CPU runs, so
// that each variant is checked, not only the one the library would pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "stream_test_support.h"
#include "streaming/FrameDecoding.h"

namespace {

using namespace qlsn::streamtest;
using qlsn::DataBufferStruct;
using qlsn::RawValue;

const int32_t kNumericTypes[] = {
    QL_SN_DTYPE_INT8,   QL_SN_DTYPE_UINT8,  QL_SN_DTYPE_INT16,  QL_SN_DTYPE_UINT16,
    QL_SN_DTYPE_INT32,  QL_SN_DTYPE_UINT32, QL_SN_DTYPE_INT48,  QL_SN_DTYPE_UINT48,
    QL_SN_DTYPE_INT64,  QL_SN_DTYPE_UINT64, QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_FLOAT64,
};

constexpr uint8_t kUntouched = 0xA5;
constexpr uint32_t kFrames = 6;

// Wire values of a type: edge patterns and a few random ones.
std::vector<Bytes> wireValues(int32_t type, std::mt19937_64 &rng) {
  const std::size_t size = qlsn::dataTypeSize(type);
  std::vector<Bytes> out;
  out.push_back(Bytes(size, 0x00));
  out.push_back(Bytes(size, 0xFF));
  Bytes top(size, 0x00);
  top.back() = 0x80;
  out.push_back(top);
  Bytes below(size, 0xFF);
  below.back() = 0x7F;
  out.push_back(below);
  if (type == QL_SN_DTYPE_FLOAT32) out.push_back(values<float>({-1234.5f}));
  if (type == QL_SN_DTYPE_FLOAT64) out.push_back(values<double>({98765.4321}));
  while (out.size() < kFrames) {
    Bytes b(size);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    out.push_back(b);
  }
  out.resize(kFrames);
  return out;
}

// What convertValue makes of a value: the destination bytes after it, from
// a destination filled with kUntouched.
Bytes converted(int32_t frameType, RawValue v, int32_t wireType, float f32, double f64) {
  Bytes out(qlsn::dataTypeSize(frameType), kUntouched);
  qlsn::convertValue(out.data(), frameType, v, wireType, f32, f64);
  return out;
}

Bytes storedBytes(StreamRig &d, const DataBufferStruct &b, uint32_t frame) {
  // A one-element layout: its one block in either layout.
  const qlsn::StreamElement e = layoutOf(d).elements[0];
  const uint8_t *p = b.storage.at(0).data() + e.offset + frame * e.stride;
  return Bytes(p, p + e.frameTypeSize);
}

// The widest set of decoders the library must take on this machine, found
// without its own detection: the build has decoders above the baseline only
// where tests/CMakeLists.txt says so, and the kernel lists the features the
// CPU has and the system keeps the register state of in /proc/cpuinfo. So a
// fault in the library's detection fails the tests instead of shrinking the
// list of sets they run.
qlsn::DecoderIsa expectedWidestDecoderIsa() {
#if QLSN_TEST_WIDE_DECODERS
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; flags.empty() && std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0 || line.find(':') == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
  }
  EXPECT_FALSE(flags.empty()) << "no flags in /proc/cpuinfo";
  const auto all = [&](std::initializer_list<const char *> names) {
    return std::all_of(names.begin(), names.end(), [&](const char *n) { return flags.count(n) != 0; });
  };
  // x86-64-v2 and -v3: "pni" is SSE3, "abm" LZCNT; AVX state saved by the
  // system shows as "xsave" and "avx".
  if (!all({"cx16", "lahf_lm", "popcnt", "pni", "ssse3", "sse4_1", "sse4_2", "xsave", "avx", "avx2", "bmi1", "bmi2",
            "f16c", "fma", "abm", "movbe"}))
    return qlsn::DecoderIsa::Baseline;
  if (!all({"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"})) return qlsn::DecoderIsa::X86_64_V3;
  return qlsn::DecoderIsa::X86_64_V4;
#else
  return qlsn::DecoderIsa::Baseline;
#endif
}

// The instruction sets this CPU runs decoders of, narrowest first.
std::vector<qlsn::DecoderIsa> decoderIsas() {
  std::vector<qlsn::DecoderIsa> out;
  for (auto isa = qlsn::DecoderIsa::Baseline; isa <= expectedWidestDecoderIsa();
       isa = qlsn::DecoderIsa(int(isa) + 1))
    out.push_back(isa);
  return out;
}

// Plans built while it lives use the decoders of `isa`.
class UsingDecoders {
 public:
  explicit UsingDecoders(qlsn::DecoderIsa isa) { EXPECT_TRUE(qlsn::useDecoderIsa(isa)); }
  ~UsingDecoders() { qlsn::useDecoderIsa(previous_); }
  UsingDecoders(const UsingDecoders &) = delete;
  UsingDecoders &operator=(const UsingDecoders &) = delete;

 private:
  qlsn::DecoderIsa previous_ = qlsn::decoderIsa();
};

// Parameters: interleaved layout, decoders' instruction set.
class ReceptionConversion : public ::testing::TestWithParam<std::tuple<bool, qlsn::DecoderIsa>> {
 protected:
  bool interleaved() const { return std::get<0>(GetParam()); }

 private:
  UsingDecoders decoders_{std::get<1>(GetParam())};
};

TEST_P(ReceptionConversion, StoredValuesAreThoseOfConvertValueForEveryPair) {
  std::mt19937_64 rng(20261218);
  const float f32 = 0.375f;
  const double f64 = -2.5e-3;
  for (int32_t wireType : kNumericTypes) {
    for (int32_t frameType : kNumericTypes) {
      for (uint32_t encoding : {0u, 2u}) {
        SCOPED_TRACE(::testing::Message() << "wire " << wireType << " as " << frameType << ", encoding "
                                          << encoding);
        auto d = makeRig();
        StreamSetup setup;
        // A one-byte element in front, so the element under test is not aligned.
        setup.elements = {{0, 0, QL_SN_DTYPE_UINT8, QL_SN_DTYPE_UINT8}, {0, 1, wireType, frameType, encoding, f32, f64}};
        setup.interleaved = interleaved();
        setup.framesPerPacket = kFrames;
        setup.framesPerBuffer = 2 + 2 * kFrames;  // room to spare: no hand-over
        setUpStream(*d, setup);
        // Poisons the blocks of the buffer the stream will fill first.
        for (auto &block : const_cast<DataBufferStruct &>(bufferOf(*d, 0)).storage)
          std::fill(block.begin(), block.end(), kUntouched);
        start(*d);

        const std::vector<Bytes> wire = wireValues(wireType, rng);
        // Frame 0: a full frame; frames 1..6: packed with full values (or low
        // halves for encoding 2); frames 7..12: low halves again, so that the
        // extension runs from one packet into the next.
        send(*d, StreamPacket::FullFrame, join({Bytes{1}, wire[0]}));
        std::vector<Bytes> expected{converted(frameType, qlsn::readRaw(wire[0].data(), wireType), wireType, f32, f64)};
        RawValue last = qlsn::readRaw(wire[0].data(), wireType);
        for (int packet = 0; packet < 2; ++packet) {
          Bytes frames;
          for (uint32_t f = 0; f < kFrames; ++f) {
            const Bytes &w = wire[(f + packet) % kFrames];
            RawValue v;
            if (encoding == 0) {
              frames = join({frames, Bytes{2}, w});
              v = qlsn::readRaw(w.data(), wireType);
            } else {
              const uint16_t low = static_cast<uint16_t>(rng());
              frames = join({frames, Bytes{2}, values<uint16_t>({low})});
              v = last = qlsn::extendCounter16(low, last, wireType);
            }
            expected.push_back(converted(frameType, v, wireType, f32, f64));
          }
          send(*d, StreamPacket::PackedFrames, frames);
        }
        ASSERT_TRUE(eventList(*d).empty());

        const DataBufferStruct &b = bufferOf(*d, 0);
        ASSERT_EQ(b.numFrames, expected.size());
        const qlsn::StreamElement e = layoutOf(*d).elements[1];
        const std::size_t block = setup.interleaved ? 0 : 1;
        for (uint32_t f = 0; f < b.numFrames; ++f) {
          const uint8_t *p = b.storage[block].data() + e.offset + f * e.stride;
          EXPECT_EQ(Bytes(p, p + e.frameTypeSize), expected[f]) << "frame " << f;
          EXPECT_EQ(storedAt<uint8_t>(b, 0, setup.interleaved ? f * e.stride : f), f == 0 ? 1 : 2);
        }
      }
    }
  }
}

// Neighbouring elements of one kind are decoded together (one run, its
// elements side by side, 16-bit extensions in step): each must still get its
// own values, scale factors and extension base, also for runs longer than the
// decoder's chunk of elements, and whatever lies before and after the run.
TEST_P(ReceptionConversion, EveryElementOfARunGetsItsOwnValues) {
  // Frames per packet: two square tiles of 8 and three frames more (four
  // tiles of 4 and three more for 32-bit values).
  constexpr uint32_t kRunFrames = 19;
  struct Kind {
    int32_t wireType;
    int32_t frameType;
    uint32_t encoding;
  };
  const Kind kinds[] = {
      {QL_SN_DTYPE_INT16, QL_SN_DTYPE_FLOAT32, 0}, {QL_SN_DTYPE_UINT8, QL_SN_DTYPE_FLOAT64, 0},
      {QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_FLOAT64, 0}, {QL_SN_DTYPE_UINT16, QL_SN_DTYPE_INT64, 0},
      {QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32, 0},
      {QL_SN_DTYPE_UINT32, QL_SN_DTYPE_FLOAT32, 0}, {QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT64, 2},
      {QL_SN_DTYPE_INT16, QL_SN_DTYPE_UINT32, 2},  {QL_SN_DTYPE_UINT64, QL_SN_DTYPE_UINT64, 2},
      {QL_SN_DTYPE_INT8, QL_SN_DTYPE_INT8, 0},
      {QL_SN_DTYPE_UINT16, QL_SN_DTYPE_FLOAT32, 0}, {QL_SN_DTYPE_INT32, QL_SN_DTYPE_FLOAT64, 0},
      {QL_SN_DTYPE_UINT32, QL_SN_DTYPE_FLOAT32, 2}, {QL_SN_DTYPE_INT16, QL_SN_DTYPE_FLOAT64, 2},
      {QL_SN_DTYPE_UINT16, QL_SN_DTYPE_UINT16, 2},  {QL_SN_DTYPE_INT8, QL_SN_DTYPE_INT32, 2},
  };
  std::mt19937_64 rng(77);
  for (const Kind &kind : kinds) {
    for (uint32_t runLength : {3u, 70u}) {
      SCOPED_TRACE(::testing::Message() << "wire " << kind.wireType << " as " << kind.frameType << ", encoding "
                                        << kind.encoding << ", " << runLength << " elements");
      auto d = makeRig();
      StreamSetup setup;
      // A one-byte element in front and a 64-bit one behind the run.
      setup.elements.push_back({0, 0, QL_SN_DTYPE_UINT8, QL_SN_DTYPE_UINT8});
      for (uint32_t i = 0; i < runLength; ++i)
        setup.elements.push_back({0, 1 + i, kind.wireType, kind.frameType, kind.encoding, 0.25f * float(i + 1),
                                  -0.5 * double(i + 1)});
      setup.elements.push_back({1, 0, QL_SN_DTYPE_INT64, QL_SN_DTYPE_INT64});
      setup.interleaved = interleaved();
      setup.framesPerPacket = kRunFrames;
      setup.framesPerBuffer = 2 + 2 * kRunFrames;
      setUpStream(*d, setup);
      start(*d);

      const std::size_t wireSize = qlsn::dataTypeSize(kind.wireType);
      const auto randomWire = [&] {
        Bytes b(wireSize);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        return b;
      };
      // expected[f][i]: the stored bytes of run element i in frame f.
      std::vector<std::vector<Bytes>> expected;
      std::vector<RawValue> last(runLength);
      Bytes full{1};
      expected.emplace_back();
      for (uint32_t i = 0; i < runLength; ++i) {
        const Bytes w = randomWire();
        full = join({full, w});
        last[i] = qlsn::readRaw(w.data(), kind.wireType);
        expected[0].push_back(converted(kind.frameType, last[i], kind.wireType, 0.25f * float(i + 1), -0.5 * double(i + 1)));
      }
      send(*d, StreamPacket::FullFrame, join({full, values<int64_t>({-9})}));
      for (int packet = 0; packet < 2; ++packet) {
        Bytes frames;
        for (uint32_t f = 0; f < kRunFrames; ++f) {
          frames = join({frames, Bytes{2}});
          expected.emplace_back();
          for (uint32_t i = 0; i < runLength; ++i) {
            RawValue v;
            if (kind.encoding == 0) {
              const Bytes w = randomWire();
              frames = join({frames, w});
              v = qlsn::readRaw(w.data(), kind.wireType);
            } else {
              // Steps of either sign, small and up to the extension's limit.
              const uint16_t low = static_cast<uint16_t>(last[i] + (rng() % 2 ? rng() % 40000 : rng() % 9));
              frames = join({frames, values<uint16_t>({low})});
              v = last[i] = qlsn::extendCounter16(low, last[i], kind.wireType);
            }
            expected.back().push_back(converted(kind.frameType, v, kind.wireType, 0.25f * float(i + 1), -0.5 * double(i + 1)));
          }
          frames = join({frames, values<int64_t>({int64_t(f)})});
        }
        send(*d, StreamPacket::PackedFrames, frames);
      }
      ASSERT_TRUE(eventList(*d).empty());

      const DataBufferStruct &b = bufferOf(*d, 0);
      ASSERT_EQ(b.numFrames, expected.size());
      const auto layout = layoutOf(*d);
      for (uint32_t f = 0; f < b.numFrames; ++f) {
        for (uint32_t i = 0; i < runLength; ++i) {
          const qlsn::StreamElement &e = layout.elements[1 + i];
          const uint8_t *p = b.storage[setup.interleaved ? 0 : 1 + i].data() + e.offset + f * e.stride;
          ASSERT_EQ(Bytes(p, p + e.frameTypeSize), expected[f][i]) << "frame " << f << ", element " << i;
        }
        EXPECT_EQ(stored<uint8_t>(*d, b, 0, f), f == 0 ? 1 : 2);
        EXPECT_EQ(stored<int64_t>(*d, b, 1 + runLength, f), f == 0 ? -9 : int64_t((f - 1) % kRunFrames));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothLayoutsEveryDecoderSet, ReceptionConversion,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(decoderIsas())),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) ? "Interleaved_" : "PerElement_") +
                                  qlsn::decoderIsaName(std::get<1>(info.param));
                         });

// The library takes the widest set the CPU runs: an AVX2 CPU gets the
// x86-64-v3 decoders, one with AVX-512 the x86-64-v4 ones.
TEST(DecoderIsa, TheWidestSetTheCpuRunsIsTaken) {
  EXPECT_STREQ(qlsn::decoderIsaName(qlsn::widestDecoderIsa()), qlsn::decoderIsaName(expectedWidestDecoderIsa()));
  EXPECT_STREQ(qlsn::decoderIsaName(qlsn::decoderIsa()), qlsn::decoderIsaName(expectedWidestDecoderIsa()));
}

// The plans built after a set was chosen run that set's decoders, so a test
// that forces a set checks that set's code: the per-element run of 16-bit
// values given in full and the interleaved run of 16-bit packed values are
// the ones compiled for the chosen set, and the baseline takes neither.
TEST(DecoderIsa, PlansRunTheDecodersOfTheChosenSet) {
  struct Layout {
    const char *what;
    bool interleaved;
    uint32_t encoding;
  };
  const Layout layouts[] = {{"per element, full values", false, 0}, {"interleaved, 16-bit packed", true, 2}};
  for (const qlsn::DecoderIsa isa : decoderIsas()) {
    UsingDecoders using_(isa);
    for (const Layout &l : layouts) {
      SCOPED_TRACE(::testing::Message() << qlsn::decoderIsaName(isa) << ", " << l.what);
      auto d = makeRig();
      StreamSetup setup;
      setup.elements = {{0, 0, QL_SN_DTYPE_INT16, QL_SN_DTYPE_INT16, l.encoding},
                        {0, 1, QL_SN_DTYPE_INT16, QL_SN_DTYPE_INT16, l.encoding}};
      setup.interleaved = l.interleaved;
      setUpStream(*d, setup);
      qlsn::DecodePlan plan;
      under(*d, [&] {
        const qlsn::StreamLayout &layout = d->config.layout();
        std::vector<qlsn::StreamElement> elements = layout.elements;
        qlsn::buildDecodePlan(plan, elements, l.interleaved, layout.fullFrameSize, layout.packedFrameSize,
                              layout.frameSize, layout.framesPerBuffer,
                              const_cast<DataBufferStruct &>(*d->pool.buffer(0)));
      });
      ASSERT_TRUE(plan.valid);
      ASSERT_EQ(plan.runs.size(), 1u);
      const qlsn::RunDecoder taken = l.encoding == 0 ? plan.runs[0].full : plan.runs[0].packed;
      ASSERT_NE(taken, nullptr);
#if QLSN_TEST_WIDE_DECODERS
      const auto wide = [&](qlsn::DecoderIsa set) {
        if (set == qlsn::DecoderIsa::X86_64_V3)
          return l.encoding == 0 ? qlsn::decode_x86_64_v3::fullBlocks(QL_SN_DTYPE_INT16, QL_SN_DTYPE_INT16)
                                 : qlsn::decode_x86_64_v3::packedRun(QL_SN_DTYPE_INT16, QL_SN_DTYPE_INT16);
        return l.encoding == 0 ? qlsn::decode_x86_64_v4::fullBlocks(QL_SN_DTYPE_INT16, QL_SN_DTYPE_INT16)
                               : qlsn::decode_x86_64_v4::packedRun(QL_SN_DTYPE_INT16, QL_SN_DTYPE_INT16);
      };
      for (const qlsn::DecoderIsa set : {qlsn::DecoderIsa::X86_64_V3, qlsn::DecoderIsa::X86_64_V4}) {
        ASSERT_NE(wide(set), nullptr);
        EXPECT_EQ(taken == wide(set), set == isa) << "the decoder of " << qlsn::decoderIsaName(set);
      }
#endif
    }
  }
}

// Only a set this build has decoders for and this CPU runs can be chosen; a
// refused choice leaves the one in use.
TEST(DecoderIsa, OnlySetsTheCpuRunsCanBeChosen) {
  const qlsn::DecoderIsa widest = expectedWidestDecoderIsa();
  const qlsn::DecoderIsa before = qlsn::decoderIsa();
  for (qlsn::DecoderIsa isa : {qlsn::DecoderIsa::Baseline, qlsn::DecoderIsa::X86_64_V3, qlsn::DecoderIsa::X86_64_V4}) {
    SCOPED_TRACE(qlsn::decoderIsaName(isa));
    EXPECT_EQ(qlsn::useDecoderIsa(isa), isa <= widest);
    EXPECT_EQ(qlsn::decoderIsa(), isa <= widest ? isa : qlsn::DecoderIsa::Baseline);
    qlsn::useDecoderIsa(qlsn::DecoderIsa::Baseline);
  }
  qlsn::useDecoderIsa(before);
}

// The pairs that delivery-type selection allows beyond convertValue's plain
// rules arrive converted, not as stale bytes.
TEST(ReceptionConversion, PairsAllowedForDeliveryAreAllStored) {
  struct Case {
    int32_t wireType;
    int32_t frameType;
    Bytes wire;
    Bytes expected;
  };
  const Case cases[] = {
      {QL_SN_DTYPE_INT32, QL_SN_DTYPE_FLOAT32, values<int32_t>({-6}), values<float>({-6.0f * 0.5f})},
      {QL_SN_DTYPE_UINT32, QL_SN_DTYPE_FLOAT32, values<uint32_t>({4000000000u}), values<float>({2000000000.0f})},
      {QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_INT64, values<float>({-7.9f}), values<int64_t>({-7})},
      {QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_UINT64, values<float>({7.9f}), values<uint64_t>({7})},
      {QL_SN_DTYPE_INT48, QL_SN_DTYPE_INT48, Bytes{1, 2, 3, 4, 5, 0x86}, Bytes{1, 2, 3, 4, 5, 0x86}},
      {QL_SN_DTYPE_UINT48, QL_SN_DTYPE_UINT48, Bytes{6, 5, 4, 3, 2, 1}, Bytes{6, 5, 4, 3, 2, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "wire " << c.wireType << " as " << c.frameType);
    ASSERT_TRUE(qlsn::isConvertible(c.wireType, c.frameType));
    auto d = makeRig();
    StreamSetup setup;
    setup.elements = {{0, 0, c.wireType, c.frameType, 0, 0.5f, 0.25}};
    setup.framesPerPacket = 1;
    setup.framesPerBuffer = 4;
    setUpStream(*d, setup);
    start(*d);
    send(*d, StreamPacket::FullFrame, c.wire);
    EXPECT_EQ(storedBytes(*d, *fillBuffer(*d), 0), c.expected);
  }
}

}  // namespace
