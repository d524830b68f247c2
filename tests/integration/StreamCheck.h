// Runs a stream through the public API and recomputes every stored value
// from the simulator's signal definitions.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Harness.h"

namespace qlsn_it {

struct StreamElement {
  uint32_t channel = 0, source = 0;
  sim::SourceDef def;
  int32_t frameType = 0;  // data type stored in the frame buffers
};

struct StreamResult {
  uint64_t frames = 0;
  uint64_t buffers = 0;
  uint64_t mismatches = 0;
  std::string firstMismatch;
  // Frames checked: those before the first buffer flagged DataLost (after a
  // reported loss a frame's place in the stream is no longer known).
  uint64_t checkedFrames = 0;
  std::vector<uint32_t> errors;         // error events, in order
  std::vector<uint32_t> bufferFlags;    // flags of every buffer, in order
  std::vector<uint32_t> bufferFrames;   // frames of every buffer, in order
  bool stopped = false;                 // a streaming-stopped event arrived
  int32_t stopParameter = -1;
  uint32_t endResult = 0;  // the result that ended the wait loop, when not a stop
};

// The type a source's values are stored in unless library key 0xF000 says
// otherwise: 48-bit integers widen to 64 bits.
inline int32_t defaultFrameType(int32_t wireType) {
  if (wireType == QL_SN_DTYPE_INT48) return QL_SN_DTYPE_INT64;
  if (wireType == QL_SN_DTYPE_UINT48) return QL_SN_DTYPE_UINT64;
  return wireType;
}

// The raw bytes (frame type width) a buffer should hold for frame index k.
inline void expectedBytes(const StreamElement &e, uint64_t k, uint8_t *out) {
  uint64_t bits = 0;
  if (e.frameType == e.def.type) bits = sim::signalBits(e.def.signal, e.def.type, k);
  else bits = static_cast<uint64_t>(sim::signalInteger(e.def.signal, e.def.type, k));  // 48 -> 64 bits
  for (uint32_t i = 0; i < sim::dataTypeSize(e.frameType); ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Selects the given (channel, source) pairs of a profile for streaming.
inline std::vector<StreamElement> selectSources(uint32_t h, const sim::Profile &p,
                                                const std::vector<std::pair<uint32_t, uint32_t>> &pairs) {
  std::vector<StreamElement> out;
  for (const auto &[c, s] : pairs) {
    EXPECT_EQ(0u, QL_SN_SetProperty_i32(h, QL_SN_EPK(0x2005, c, s), 1)) << c << "/" << s;
    StreamElement e;
    e.channel = c;
    e.source = s;
    e.def = *p.source(c, s);
    e.frameType = defaultFrameType(e.def.type);
    out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
    return a.channel != b.channel ? a.channel < b.channel : a.source < b.source;
  });
  return out;
}

inline std::vector<std::pair<uint32_t, uint32_t>> allSources(const sim::Profile &p) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (uint32_t c = 0; c < p.channels.size(); ++c)
    for (uint32_t s = 0; s < p.channels[c].sources.size(); ++s) v.emplace_back(c, s);
  return v;
}

// Waits for buffers until a streaming-stopped event, an error event listed in
// `fatal`, or `maxFrames` frames; checks every value of every buffer
// (interleaved layout). Frame k of the stream is signal index k, up to the
// first buffer flagged DataLost (a consumer slowed down by a sanitizer may
// not keep up with an unpaced stream): its frames and those after it are
// counted, not checked. `afterBuffer`, when given, sees the result so far
// after each buffer (a test acts on the stream from there).
inline StreamResult drainStream(uint32_t h, const std::vector<StreamElement> &elements, uint64_t maxFrames,
                                uint32_t waitMs = 10000, bool stopAtFatal = true,
                                const std::function<void(const StreamResult &)> &afterBuffer = {}) {
  StreamResult r;
  uint32_t frameSize = 0;
  std::vector<uint32_t> offsets;
  for (const auto &e : elements) {
    offsets.push_back(frameSize);
    frameSize += sim::dataTypeSize(e.frameType);
  }
  std::vector<uint8_t> expect(8);
  while (r.frames < maxFrames) {
    QL_SN_Event ev{};
    const uint32_t rc = QL_SN_WaitForEvent(h, &ev, waitMs);
    if (rc != QL_SN_OK) {
      r.errors.push_back(rc);
      // A lost link cancels a running wait; what is queued is still to come.
      if (rc == QL_SN_ERROR_TIMEOUT || rc == QL_SN_ERROR_NOT_OPEN || r.errors.size() > 1000 ||
          (stopAtFatal && rc == QL_SN_ERROR_COMMUNICATION)) {
        r.endResult = rc;
        break;
      }
      continue;
    }
    if (ev.type == QL_SN_EVENT_STREAMING_STOPPED) {
      r.stopped = true;
      r.stopParameter = ev.parameter;
      break;
    }
    if (ev.type != QL_SN_EVENT_BUFFER_READY) continue;
    QL_SN_DataBuffer *b = nullptr;
    const uint32_t arc = QL_SN_AcquireBuffer(h, static_cast<uint32_t>(ev.parameter), &b);
    if (arc != QL_SN_OK) {
      r.errors.push_back(arc);
      continue;
    }
    r.buffers++;
    r.bufferFlags.push_back(b->flags);
    r.bufferFrames.push_back(b->numFrames);
    const bool checked = r.checkedFrames == r.frames && (b->flags & QL_SN_BUFFER_DATA_LOST) == 0;
    if (checked) r.checkedFrames += b->numFrames;
    for (uint32_t f = 0; checked && f < b->numFrames; ++f, ++r.frames) {
      for (size_t i = 0; i < elements.size(); ++i) {
        const uint32_t size = sim::dataTypeSize(elements[i].frameType);
        expectedBytes(elements[i], r.frames, expect.data());
        const uint8_t *at = b->data[0] + static_cast<size_t>(f) * frameSize + offsets[i];
        if (std::memcmp(at, expect.data(), size) != 0) {
          if (r.mismatches++ == 0)
            r.firstMismatch = "frame " + std::to_string(r.frames) + " element " + std::to_string(i) + " (" +
                              elements[i].def.name + "), buffer flags " + std::to_string(b->flags) + ", frame " +
                              std::to_string(f) + " of " + std::to_string(b->numFrames);
        }
      }
    }
    if (!checked) r.frames += b->numFrames;
    QL_SN_ReleaseBuffer(h, b->bufferId);
    if (afterBuffer) afterBuffer(r);
  }
  return r;
}

}  // namespace qlsn_it
