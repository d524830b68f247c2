// Shared pieces of the C++ interface's tests: the simulator's definitions
// (to recompute every streamed value), a qlsn-devsim server for tcp://, and
// helpers that run a typed check for an element's delivery type.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <quelvorsn/quelvorsn.hpp>
#include <string>
#include <vector>

#include "StreamCheck.h"

namespace qlsn_cxx {

namespace qs = quelvorsn;
namespace sim = qlsn::devsim;
using qlsn_it::Backend;

// A device of a profile on the given backend, with faults armed: sim:// in
// the process, or a qlsn-devsim server on a free loopback port (stopped
// with the Target).
inline qlsn_it::Target target(Backend backend, const std::string &profile, const std::vector<std::string> &faults = {}) {
  qlsn_it::Target t;
  std::string err;
  EXPECT_TRUE(qlsn_it::makeTarget(backend, profile, faults, t, err)) << err;
  return t;
}

inline qs::Device open(const qlsn_it::Target &t) { return qs::Device::open(t.locator, t.options); }

// Calls f.template operator()<T>() with T the C++ type of a delivery type.
template <class F>
void with_sample_type(int32_t type, F &&f) {
  switch (type) {
    case QL_SN_DTYPE_INT8: f.template operator()<int8_t>(); break;
    case QL_SN_DTYPE_UINT8: f.template operator()<uint8_t>(); break;
    case QL_SN_DTYPE_INT16: f.template operator()<int16_t>(); break;
    case QL_SN_DTYPE_UINT16: f.template operator()<uint16_t>(); break;
    case QL_SN_DTYPE_INT32: f.template operator()<int32_t>(); break;
    case QL_SN_DTYPE_UINT32: f.template operator()<uint32_t>(); break;
    case QL_SN_DTYPE_INT48: f.template operator()<qs::Int48>(); break;
    case QL_SN_DTYPE_UINT48: f.template operator()<qs::UInt48>(); break;
    case QL_SN_DTYPE_INT64: f.template operator()<int64_t>(); break;
    case QL_SN_DTYPE_UINT64: f.template operator()<uint64_t>(); break;
    case QL_SN_DTYPE_FLOAT32: f.template operator()<float>(); break;
    case QL_SN_DTYPE_FLOAT64: f.template operator()<double>(); break;
    default: ADD_FAILURE() << "no sample type for data type " << type;
  }
}

// The bytes element `e` of a stream must hold in frame k.
inline std::vector<uint8_t> expected_bytes(const sim::Profile &profile, const qs::StreamElement &e, uint64_t k) {
  qlsn_it::StreamElement it;
  it.channel = e.source.channel;
  it.source = e.source.index;
  it.def = *profile.source(e.source.channel, e.source.index);
  it.frameType = e.type;
  std::vector<uint8_t> out(e.size);
  qlsn_it::expectedBytes(it, k, out.data());
  return out;
}

template <class T>
std::vector<uint8_t> bytes_of(const T &value) {
  std::vector<uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The library buffers of a stream that are acquired now, by asking the C
// interface about every id of the pool.
inline int acquired_buffers(uint32_t handle, uint32_t pool) {
  int n = 0;
  for (uint32_t id = 0; id < pool; ++id) {
    uint32_t reserved = 0, elements = 0, frames = 0, flags = 0;
    if (QL_SN_GetBufferInfo(handle, id, &reserved, &elements, &frames, &flags) == QL_SN_OK) ++n;
  }
  return n;
}

}  // namespace qlsn_cxx
