// Fast writing of a data source's signal into stream packets: the values of
// frames k0, k0 + 1, ... of one source, each as the low bytes of signalBits
// (Signals.h), written a column at a time into a packet being built.
//
// What a signal allows is worked out once, when a stream starts: a constant
// is its bits; an integer counter or ramp runs on by adding its step (64-bit
// two's complement, exactly the sums signalInteger takes); a sine, or a ramp
// of a float type, of a period up to kMaxTablePeriod is a table of the bits of
// one period, indexed by k mod period; a float counter is its own expression
// per frame; anything else is signalBits per frame. Every value therefore is
// bit for bit what signalBits gives for its frame index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Signals.h"

namespace qlsn::devsim {

class SignalColumn {
 public:
  // Periods up to this many frames are tabulated.
  static constexpr uint64_t kMaxTablePeriod = 1u << 16;

  // The values of `signal` as data type `code`. A table takes its entries
  // from `tableBudget` (entries the caller allows for all its columns
  // together); without enough left, the values are computed per frame.
  SignalColumn(const Signal &signal, int32_t code, uint64_t &tableBudget);

  // Writes the values of frames k0 .. k0 + frames - 1 as their low `size`
  // bytes (the type's size, or 2 for 16-bit packed values), the first at
  // `dst`, each next one `stride` bytes further on.
  void write(uint8_t *dst, std::size_t stride, uint64_t k0, uint64_t frames, uint32_t size) const;

 private:
  enum class Method { Constant, Step, Ramp, Table, FloatCounter, Direct };
  template <uint32_t Size>
  void writeSized(uint8_t *dst, std::size_t stride, uint64_t k0, uint64_t frames) const;

  Signal signal_;
  int32_t code_ = 0;
  Method method_ = Method::Direct;
  uint64_t period_ = 1;
  uint64_t offset_ = 0;  // integer offset (Step, Ramp) or the constant's bits
  uint64_t step_ = 0;    // integer step
  std::vector<uint64_t> table_;  // one period of bits (Table)
};

}  // namespace qlsn::devsim
