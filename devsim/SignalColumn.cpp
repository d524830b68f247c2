/*
 * Turns one source's signal into a column of packet bytes. The constructor does the work that is
 * the same for each frame: it picks a method from the signal's kind and data type and stores an
 * offset and step or a table. After that write() only reads this state; it selects a writeSized()
 * instantiation by byte count, whose loop hands the bits of successive frames to put(). No
 * position is kept between calls, so a caller may start at any frame index.
 */
#include "SignalColumn.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace qlsn::devsim {
namespace {

// The low `Size` bytes of `bits`, little-endian, stored in one go.
template <uint32_t Size>
void put(uint8_t *p, uint64_t bits) {
  // Size 6 has no matching word type, so it takes the putLow branch; the other sizes become a
  // single fixed-length copy.
  if constexpr (Size == 1 || Size == 2 || Size == 4 || Size == 8) {
    using Word = std::conditional_t<Size == 1, uint8_t,
                                    std::conditional_t<Size == 2, uint16_t, std::conditional_t<Size == 4, uint32_t, uint64_t>>>;
    const auto w = static_cast<Word>(bits);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &w, Size);
    } else {
      protocol::putLow(p, bits, Size);
    }
  } else {
    protocol::putLow(p, bits, Size);
  }
}

// Any code but FLOAT32 is taken as FLOAT64, so call this for float types only. 1.0 gives
// 0x3F800000 as FLOAT32, with the upper 32 bits zero.
uint64_t floatBits(int32_t code, double value) {
  if (code == QL_SN_DTYPE_FLOAT32) {
    const float f = static_cast<float>(value);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

SignalColumn::SignalColumn(const Signal &signal, int32_t code, uint64_t &tableBudget)
    : signal_(signal), code_(code), period_(signal.period == 0 ? 1 : signal.period) {
  const bool isFloat = code == QL_SN_DTYPE_FLOAT32 || code == QL_SN_DTYPE_FLOAT64;
  // A code of size 0 is neither integer nor float and ends up with Direct, unless the signal is
  // constant.
  const bool integer = dataTypeSize(code) != 0 && !isFloat;
  switch (signal.kind) {
    case SignalKind::Constant:
      method_ = Method::Constant;
      offset_ = signalBits(signal, code, 0);
      return;
    case SignalKind::Counter:
      if (integer) {
        method_ = Method::Step;
        offset_ = static_cast<uint64_t>(std::llround(signal.offset));
        // A negative step becomes its two's complement, so adding it wraps to the right sum. The
        // sums stay uncut here, because put() keeps just the low bytes.
        step_ = static_cast<uint64_t>(std::llround(signal.step));
      } else {
        method_ = isFloat ? Method::FloatCounter : Method::Direct;
      }
      return;
    case SignalKind::Ramp:
      if (integer) {
        method_ = Method::Ramp;
        offset_ = static_cast<uint64_t>(std::llround(signal.offset));
        step_ = static_cast<uint64_t>(std::llround(signal.step));
        return;
      }
      break;
    case SignalKind::Sine:
      break;
  }
  method_ = Method::Direct;
  // The budget shrinks only when a table is built: with 65536 entries left, a period of 1000
  // leaves 64536 for later columns.
  if (period_ <= kMaxTablePeriod && period_ <= tableBudget && dataTypeSize(code) != 0) {
    method_ = Method::Table;
    tableBudget -= period_;
    table_.resize(period_);
    for (uint64_t k = 0; k < period_; ++k) table_[k] = signalBits(signal, code, k);
  }
}

template <uint32_t Size>
void SignalColumn::writeSized(uint8_t *dst, std::size_t stride, uint64_t k0, uint64_t frames) const {
  switch (method_) {
    case Method::Constant:
      for (uint64_t f = 0; f < frames; ++f) put<Size>(dst + f * stride, offset_);
      return;
    case Method::Step: {
      // offset + step * k, in 64-bit two's complement, one step a frame.
      uint64_t v = offset_ + step_ * k0;
      for (uint64_t f = 0; f < frames; ++f, v += step_) put<Size>(dst + f * stride, v);
      return;
    }
    case Method::Ramp: {
      // With offset 0, step 2, period 4 and k0 = 6, phase starts at 2 and the values are 4, 6, 0,
      // 2.
      uint64_t phase = k0 % period_;
      uint64_t v = offset_ + step_ * phase;
      for (uint64_t f = 0; f < frames; ++f) {
        put<Size>(dst + f * stride, v);
        if (++phase == period_) {
          phase = 0;
          v = offset_;
        } else {
          v += step_;
        }
      }
      return;
    }
    case Method::Table: {
      uint64_t phase = k0 % period_;
      const uint64_t *table = table_.data();
      for (uint64_t f = 0; f < frames; ++f) {
        put<Size>(dst + f * stride, table[phase]);
        if (++phase == period_) phase = 0;
      }
      return;
    }
    // Each frame multiplies afresh; adding the step repeatedly would pile up rounding errors and
    // drift from signalBits.
    case Method::FloatCounter:
      // The expression of signalReal, so the rounding is the same.
      for (uint64_t f = 0; f < frames; ++f)
        put<Size>(dst + f * stride, floatBits(code_, signal_.offset + signal_.step * static_cast<double>(k0 + f)));
      return;
    case Method::Direct:
      for (uint64_t f = 0; f < frames; ++f) put<Size>(dst + f * stride, signalBits(signal_, code_, k0 + f));
      return;
  }
}

// Choosing the size once per column lets the loops run with a compile-time width. A size below the
// type's own keeps the low bytes.
void SignalColumn::write(uint8_t *dst, std::size_t stride, uint64_t k0, uint64_t frames, uint32_t size) const {
  switch (size) {
    case 1: return writeSized<1>(dst, stride, k0, frames);
    case 2: return writeSized<2>(dst, stride, k0, frames);
    case 4: return writeSized<4>(dst, stride, k0, frames);
    case 6: return writeSized<6>(dst, stride, k0, frames);
    case 8: return writeSized<8>(dst, stride, k0, frames);
    default:
      for (uint64_t f = 0; f < frames; ++f) protocol::putLow(dst + f * stride, signalBits(signal_, code_, k0 + f), size);
      return;
  }
}

}  // namespace qlsn::devsim
