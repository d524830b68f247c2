// The text of CSV rows: a writer per element chosen once from its delivery
// type, written straight into a character buffer.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "QuelvorSN.h"
#include "sinks/TextFormat.h"
#include "stream/Stream.h"

namespace qlsn::tool {

// How the rows of a CSV file are written: a writer per element chosen once
// from its delivery type, and whole rows with the value text inline when all
// elements share one type (the common case), so that no call or switch is
// made per value.
class RowFormat {
 public:
  // Where one element's values are: value f at base + f * stride.
  struct Column {
    const uint8_t *base = nullptr;
    size_t stride = 0;
  };
  // The times of rows with a time column: row f at first + f * step
  // (seconds since 1970, UTC).
  struct Times {
    double first = 0;
    double step = 0;
  };

  RowFormat(const StreamDescription &r, bool index, bool time = false) : index_(index), time_(time) {
    rowMax_ = index ? 21 : 0;  // 20 digits and a comma
    if (time) rowMax_ += kMaxTimeText + 1;
    for (const Element &e : r.elements) {
      writers_.push_back(pick(e.info.delivery).first);
      rowMax_ += text::kMaxValueText + 1;
    }
    rowMax_ += 1;  // the end of a row with no element
    if (!r.elements.empty()) {
      const int32_t code = r.elements.front().info.delivery;
      bool same = true;
      for (const Element &e : r.elements) same = same && e.info.delivery == code;
      if (same) uniform_ = pick(code).second;
    }
  }

  // Bytes one row may take at most.
  size_t rowMax() const { return rowMax_; }

  // Rows [f, f + n) at p; `frame` is the index of row f in the file and is
  // advanced past the rows. Returns the end of the text.
  char *rows(char *p, const Column *columns, size_t f, size_t n, uint64_t &frame, const Times *times = nullptr) const {
    uint64_t *index = index_ ? &frame : nullptr;
    const Times *t = time_ ? times : nullptr;
    if (uniform_) return uniform_(p, columns, writers_.size(), f, n, index, t);
    for (size_t end = f + n; f < end; ++f) {
      if (index) {
        p = text::writeUInt64(p, (*index)++);
        *p++ = ',';
      }
      if (t) p = writeTime(p, *t, f);
      for (size_t i = 0; i < writers_.size(); ++i) {
        p = writers_[i](p, columns[i].base + f * columns[i].stride);
        *p++ = ',';
      }
      // The last comma becomes the end of the row; a frame with no element
      // at all is still a row, after its index if there is one.
      if (writers_.empty()) *p++ = '\n';
      else p[-1] = '\n';
    }
    return p;
  }

  // The rows of frames [0, frames) appended to `text` (used bytes of it
  // `used`, grown as needed; `room` is called first whenever the next rows
  // might not fit and may empty the text).
  template <typename Room>
  void append(std::vector<char> &text, size_t &used, const Column *columns, size_t frames, uint64_t frame,
              Room &&room, const Times *times = nullptr) const {
    size_t f = 0;
    while (f < frames) {
      size_t fit = (text.size() - used) / rowMax_;
      if (fit == 0) {
        room();
        if (text.size() - used < rowMax_) text.resize(std::max(2 * text.size(), used + 64 * rowMax_));
        fit = (text.size() - used) / rowMax_;
      }
      const size_t n = std::min(fit, frames - f);
      char *end = rows(text.data() + used, columns, f, n, frame, times);
      used = static_cast<size_t>(end - text.data());
      f += n;
    }
  }

 private:
  using ValueWriter = char *(*)(char *, const uint8_t *);
  using RowsWriter = char *(*)(char *, const Column *, size_t, size_t, size_t, uint64_t *, const Times *);

  // "1767225600.123456,": the longest time text a row holds, comma apart.
  static constexpr size_t kMaxTimeText = 24;

  static char *writeTime(char *p, const Times &t, size_t f) {
    const double v = t.first + static_cast<double>(f) * t.step;
    p = std::to_chars(p, p + kMaxTimeText, v, std::chars_format::fixed, 6).ptr;
    *p++ = ',';
    return p;
  }

  template <int32_t Code>
  static char *uniformRows(char *p, const Column *columns, size_t count, size_t f, size_t n, uint64_t *index,
                           const Times *times) {
    for (size_t end = f + n; f < end; ++f) {
      if (index) {
        p = text::writeUInt64(p, (*index)++);
        *p++ = ',';
      }
      if (times) p = writeTime(p, *times, f);
      for (size_t i = 0; i < count; ++i) {
        p = text::writeValue<Code>(p, columns[i].base + f * columns[i].stride);
        *p++ = ',';
      }
      p[-1] = '\n';
    }
    return p;
  }

  static char *writeNothing(char *p, const uint8_t *) { return p; }

  // The writers of a delivery type: one value, and whole rows of it.
  static std::pair<ValueWriter, RowsWriter> pick(int32_t code) {
    switch (code) {
#define QLSN_CSV_TYPE(c) \
  case c: return {&text::writeValue<c>, &uniformRows<c>};
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT8)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT8)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT16)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT16)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT32)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT32)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT48)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT48)
      QLSN_CSV_TYPE(QL_SN_DTYPE_INT64)
      QLSN_CSV_TYPE(QL_SN_DTYPE_UINT64)
      QLSN_CSV_TYPE(QL_SN_DTYPE_FLOAT32)
      QLSN_CSV_TYPE(QL_SN_DTYPE_FLOAT64)
#undef QLSN_CSV_TYPE
      // A type of no size is refused before streaming starts; its cell
      // would stay empty.
      default: return {&writeNothing, nullptr};
    }
  }

  bool index_;
  bool time_;
  size_t rowMax_ = 1;
  std::vector<ValueWriter> writers_;
  RowsWriter uniform_ = nullptr;
};

}  // namespace qlsn::tool
