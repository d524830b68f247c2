// qlsn's CSV writer against the value-by-value formatting it replaced: for
// every delivery type (alone, and all of them mixed in one frame), both
// buffer layouts, with and without the index column, formatted on the
// caller's thread and on workers, the file holds exactly the bytes of the
// reference. And a reader that goes away ends the writer with OutputClosed,
// without a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QuelvorSN.h"
#include "base/Failure.h"
#include "base/OutputFile.h"
#include "base/Text.h"
#include "device/DataTypes.h"
#include "sinks/Sinks.h"

namespace qlsn::tool {
namespace {

const int32_t kAllTypes[] = {QL_SN_DTYPE_INT8,   QL_SN_DTYPE_UINT8,  QL_SN_DTYPE_INT16,  QL_SN_DTYPE_UINT16,
                             QL_SN_DTYPE_INT32,  QL_SN_DTYPE_UINT32, QL_SN_DTYPE_INT48,  QL_SN_DTYPE_UINT48,
                             QL_SN_DTYPE_INT64,  QL_SN_DTYPE_UINT64, QL_SN_DTYPE_FLOAT32, QL_SN_DTYPE_FLOAT64};

StreamDescription recordingOf(const std::vector<int32_t> &types) {
  StreamDescription r;
  r.locator = "sim://test";
  r.mode = "continuous";
  uint32_t offset = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    Element e;
    e.info.channel = static_cast<uint32_t>(i);
    e.info.delivery = types[i];
    e.size = typeSize(types[i]);
    e.offset = offset;
    offset += e.size;
    r.elements.push_back(e);
  }
  r.frameSize = offset;
  return r;
}

// Bytes of one value: the edges of the ranges, the places where the digit
// count changes, and random bits (for floats also infinities, NaN and
// subnormals, all of which random bit patterns reach).
void fillValue(uint8_t *p, uint32_t size, int32_t type, std::mt19937_64 &rng) {
  uint64_t bits = rng();
  switch (rng() % 8) {
    case 0: bits = 0; break;
    case 1: bits = ~uint64_t{0}; break;  // -1, or the largest unsigned value
    case 2: bits = uint64_t{1} << (8 * size - 1); break;  // the smallest signed value
    case 3: bits = (uint64_t{1} << (8 * size - 1)) - 1; break;
    case 4: {
      // 10^k and 10^k - 1, within the type's size.
      uint64_t v = 1;
      for (int k = static_cast<int>(rng() % 20); k > 0; --k) v *= 10;
      bits = v - rng() % 2;
      if (rng() % 2) bits = 0 - bits;
      break;
    }
    default: break;
  }
  if (type == QL_SN_DTYPE_FLOAT32 && rng() % 4 == 0) {
    const float v = static_cast<float>(std::ldexp(static_cast<double>(rng() % 2000000) - 1e6, static_cast<int>(rng() % 80) - 40));
    std::memcpy(&bits, &v, 4);
  }
  if (type == QL_SN_DTYPE_FLOAT64 && rng() % 4 == 0) {
    const double v = std::ldexp(static_cast<double>(rng() % 2000000) - 1e6, static_cast<int>(rng() % 200) - 100);
    std::memcpy(&bits, &v, 8);
  }
  std::memcpy(p, &bits, size);
}

// One buffer of the library: interleaved frames or one array per element.
struct FakeBuffer {
  std::vector<std::vector<uint8_t>> arrays;
  std::vector<uint8_t *> pointers;
  Block buffer{};

  FakeBuffer(const StreamDescription &r, uint32_t frames, bool interleaved, std::mt19937_64 &rng) {
    const size_t n = r.elements.size();
    arrays.resize(interleaved ? 1 : n);
    if (interleaved) arrays[0].resize(size_t{frames} * r.frameSize + 1);
    else
      for (size_t i = 0; i < n; ++i) arrays[i].resize(size_t{frames} * r.elements[i].size + 1);
    for (uint32_t f = 0; f < frames; ++f)
      for (size_t i = 0; i < n; ++i) {
        const Element &e = r.elements[i];
        uint8_t *p = interleaved ? arrays[0].data() + size_t{f} * r.frameSize + e.offset
                                 : arrays[i].data() + size_t{f} * e.size;
        fillValue(p, e.size, e.info.delivery, rng);
      }
    for (auto &a : arrays) pointers.push_back(a.data());
    buffer.data = pointers.data();
    buffer.elements = static_cast<uint32_t>(n);
    buffer.frames = frames;
    buffer.flags = interleaved ? QL_SN_BUFFER_INTERLEAVED : 0;
  }
};

// The rows as the writer made them value by value before.
std::string referenceRows(const StreamDescription &r, const Block &b, const BufferRow &row, bool index) {
  std::string text;
  for (size_t f = 0; f < row.frames; ++f) {
    if (index) {
      appendUInt64(text, row.firstFrame + f);
      text += ',';
    }
    for (size_t i = 0; i < r.elements.size(); ++i) {
      if (i) text += ',';
      appendValue(text, valueAt(b, r, f, i), r.elements[i].info.delivery);
    }
    text += '\n';
  }
  return text;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CsvWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qlsn-csv-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove((dir_ + "/out.csv").c_str());
    ::rmdir(dir_.c_str());
  }

  // Writes buffers of the given frame counts through a CSV sink and checks
  // the file against the reference byte for byte.
  void check(const StreamDescription &r, const std::vector<uint32_t> &frameCounts, unsigned workers) {
    for (const bool interleaved : {true, false})
      for (const bool index : {false, true}) {
        SCOPED_TRACE(std::string(interleaved ? "interleaved" : "per element") + (index ? ", index" : "") + ", " +
                     std::to_string(workers) + " workers");
        std::mt19937_64 rng(frameCounts.size() * 7919 + workers * 31 + interleaved * 2 + index);
        const std::string path = dir_ + "/out.csv";
        std::string want;
        {
          OutputFile out(path);
          auto sink = makeCsvSink(out, r, index, false, workers);
          sink->begin();
          // The header line, as begin() writes it without "#" lines.
          want = index ? "frame" : "";
          for (size_t i = 0; i < r.elements.size(); ++i) want += (i || index ? "," : "") + r.elements[i].info.name();
          want += '\n';
          uint64_t first = 0;
          for (size_t k = 0; k < frameCounts.size(); ++k) {
            FakeBuffer b(r, frameCounts[k] + 3, interleaved, rng);
            // A buffer may hold more frames than are written (the frame limit).
            const BufferRow row{first, frameCounts[k], b.buffer.flags, 0};
            want += referenceRows(r, b.buffer, row, index);
            sink->write(b.buffer, row);
            first += frameCounts[k];
            // The stream loop asks for a flush now and then.
            if (k % 5 == 4) sink->flush();
            // The buffer is given back (and overwritten) once write returns.
            for (auto &a : b.arrays) std::fill(a.begin(), a.end(), 0xA5);
          }
          sink->close(Ending{});
        }
        const std::string got = readFile(path);
        ASSERT_EQ(want.size(), got.size());
        if (want != got) {
          size_t at = 0;
          while (want[at] == got[at]) ++at;
          const size_t from = want.rfind('\n', at) + 1;
          FAIL() << "first difference at byte " << at << ": want \"" << want.substr(from, 120) << "\", got \""
                 << got.substr(from, 120) << "\"";
        }
      }
  }

  std::string dir_;
};

// Buffers of a few frames, an empty one, and runs of equal ones.
const std::vector<uint32_t> kFrames = {1, 0, 517, 64, 3000, 2, 9, 1000, 1000, 1000, 1000, 1000, 1000, 1};

TEST_F(CsvWriter, EveryDeliveryTypeAloneMatchesTheValueByValueText) {
  for (const int32_t type : kAllTypes) {
    SCOPED_TRACE(typeText(type));
    const StreamDescription r = recordingOf({type, type, type});
    for (const unsigned workers : {0u, 3u}) check(r, kFrames, workers);
  }
}

TEST_F(CsvWriter, MixedTypesInOneFrameMatchTheValueByValueText) {
  const StreamDescription r = recordingOf(std::vector<int32_t>(std::begin(kAllTypes), std::end(kAllTypes)));
  // With a buffer too large to copy for the workers (20000 frames of 54
  // bytes), written on the caller's thread between the others.
  std::vector<uint32_t> frames = kFrames;
  frames.insert(frames.begin() + 5, 20000);
  for (const unsigned workers : {0u, 1u, 4u}) check(r, frames, workers);
}

TEST_F(CsvWriter, ExtremeIntegersAndFloatsAreWrittenExactly) {
  // Spot checks of the reference itself, so that both cannot drift together.
  const StreamDescription r = recordingOf({QL_SN_DTYPE_INT64, QL_SN_DTYPE_UINT64, QL_SN_DTYPE_INT48, QL_SN_DTYPE_FLOAT32});
  std::vector<uint8_t> frame(r.frameSize);
  const int64_t i64 = std::numeric_limits<int64_t>::min();
  const uint64_t u64 = std::numeric_limits<uint64_t>::max();
  const uint64_t i48 = uint64_t{1} << 47;  // -2^47
  const float f32 = 0.1f;
  std::memcpy(frame.data(), &i64, 8);
  std::memcpy(frame.data() + 8, &u64, 8);
  std::memcpy(frame.data() + 16, &i48, 6);
  std::memcpy(frame.data() + 22, &f32, 4);
  const uint8_t *data = frame.data();
  Block b{};
  b.data = &data;
  b.elements = 4;
  b.frames = 1;
  b.flags = QL_SN_BUFFER_INTERLEAVED;
  for (const unsigned workers : {0u, 2u}) {
    const std::string path = dir_ + "/out.csv";
    {
      OutputFile out(path);
      auto sink = makeCsvSink(out, r, true, false, workers);
      sink->write(b, BufferRow{18446744073709551615u, 1, b.flags, 0});
      sink->close(Ending{});
    }
    EXPECT_EQ("18446744073709551615,-9223372036854775808,18446744073709551615,-140737488355328,0.1\n",
              readFile(path));
  }
}

// Raw files hold the written frames interleaved, in buffer order, whether
// the sink writes on the caller's thread or on its writer thread, and also
// when buffers too large for the writer thread's slots come between others.
TEST_F(CsvWriter, RawFramesAreWrittenInterleavedInBufferOrder) {
  const StreamDescription r = recordingOf({QL_SN_DTYPE_INT16, QL_SN_DTYPE_FLOAT64, QL_SN_DTYPE_UINT8, QL_SN_DTYPE_INT48});
  std::vector<uint32_t> frames = kFrames;
  frames.insert(frames.begin() + 3, 70000);  // 1.2 MB: written on the caller's thread
  for (const bool writerThread : {false, true})
    for (const bool interleaved : {true, false}) {
      SCOPED_TRACE(std::string(interleaved ? "interleaved" : "per element") + (writerThread ? ", writer thread" : ""));
      std::mt19937_64 rng(interleaved * 2 + writerThread);
      const std::string path = dir_ + "/out.csv";
      std::string want;
      {
        OutputFile out(path);
        auto sink = makeRawSink(out, r, writerThread);
        sink->begin();
        for (size_t k = 0; k < frames.size(); ++k) {
          FakeBuffer b(r, frames[k] + 3, interleaved, rng);
          for (uint32_t f = 0; f < frames[k]; ++f)
            for (size_t i = 0; i < r.elements.size(); ++i)
              want.append(reinterpret_cast<const char *>(valueAt(b.buffer, r, f, i)), r.elements[i].size);
          sink->write(b.buffer, BufferRow{0, frames[k], b.buffer.flags, 0});
          if (k % 5 == 4) sink->flush();
          // The buffer is given back (and overwritten) once write returns.
          for (auto &a : b.arrays) std::fill(a.begin(), a.end(), 0xA5);
        }
        sink->close(Ending{});
      }
      const std::string got = readFile(path);
      ASSERT_EQ(want.size(), got.size());
      EXPECT_TRUE(want == got);
    }
}

// A file of many megabytes is written out to storage piece by piece while
// it is written: every byte still lands in order, whatever the write sizes.
TEST_F(CsvWriter, ALargeFileHoldsEveryByteInOrder) {
  const std::string path = dir_ + "/out.csv";
  std::mt19937_64 rng(5);
  std::string want;
  {
    OutputFile out(path);
    std::vector<char> block;
    // Small pieces into the write buffer, large ones straight to the file,
    // some of them in calls of their own, past several write-out steps.
    const size_t sizes[] = {1, 4093, 32768, 700001, 3 << 20, 65536, 9 << 20};
    for (int round = 0; want.size() < (size_t{26} << 20); ++round)
      for (const size_t size : sizes) {
        block.resize(size + 8);
        for (size_t i = 0; i < size; i += 8) {
          const uint64_t v = rng();
          std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), size, round % 2 == 1 && size > 4096);
        want.append(block.data(), size);
        if (size == 65536) out.flush();
      }
    out.close();
  }
  const std::string got = readFile(path);
  ASSERT_EQ(want.size(), got.size());
  EXPECT_TRUE(want == got);
}

TEST_F(CsvWriter, AReaderThatGoesAwayEndsTheWriterWithOutputClosed) {
  ::signal(SIGPIPE, SIG_IGN);
  const StreamDescription r = recordingOf({QL_SN_DTYPE_INT32, QL_SN_DTYPE_INT32});
  // CSV on the caller's thread and with workers, raw on the writer thread.
  for (const int workers : {0, 2, -1}) {
    SCOPED_TRACE(workers < 0 ? std::string("raw") : std::to_string(workers) + " workers");
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ::close(fds[0]);
    OutputFile out("/proc/self/fd/" + std::to_string(fds[1]));
    ::close(fds[1]);
    auto sink = workers < 0 ? makeRawSink(out, r, true) : makeCsvSink(out, r, false, false, unsigned(workers));
    std::mt19937_64 rng(1);
    FakeBuffer b(r, 1000, true, rng);
    bool closed = false;
    // The failure shows at a later call when the writing is on a thread of
    // its own, at the latest at close.
    for (int k = 0; k < 2000 && !closed; ++k) {
      try {
        sink->write(b.buffer, BufferRow{uint64_t(k) * 1000, 1000, b.buffer.flags, 0});
        if (k % 10 == 9) sink->flush();
      } catch (const OutputClosed &) {
        closed = true;
      }
    }
    if (!closed) {
      try {
        sink->close(Ending{});
      } catch (const OutputClosed &) {
        closed = true;
      }
    }
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace qlsn::tool
