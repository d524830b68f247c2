// Typed views of a stream block's values, over the library's own frame
// buffer: ElementView<T> (the values of one element, back to back: the
// per-element layout) and StridedView<T> (one element of every frame, at a
// fixed distance: the interleaved layout, or either layout). Included
// through <quelvorsn/quelvorsn.hpp>.
//
// A view is valid while its block is acquired: until the stream's next block
// is taken, the block is released, or it goes out of scope. With
// QUELVORSN_CHECK_VIEWS (debug builds) every access through a view or its
// iterators checks that, and ends the program with a message naming the block
// when the block has been released; without it, a view is as cheap as a
// pointer and a size.
#ifndef QUELVORSN_VIEWS_HPP
#define QUELVORSN_VIEWS_HPP

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ranges>
#include <span>

#include "config.hpp"

QUELVORSN_BEGIN_NAMESPACE

namespace impl {

#if QUELVORSN_CHECK_VIEWS
[[noreturn]] inline void view_outlived(uint64_t block) {
  std::fprintf(stderr,
               "quelvorsn: a view of stream block %llu was used after the block was released "
               "(taking the next block, Block::release() and the block's end release it; copy the values "
               "to keep them)\n",
               static_cast<unsigned long long>(block));
  std::abort();
}

[[noreturn]] inline void view_out_of_range(std::size_t index, std::size_t size) {
  std::fprintf(stderr, "quelvorsn: view index %zu out of range (the view holds %zu values)\n", index, size);
  std::abort();
}

// What a view remembers of its block: the stream's record of the generation
// acquired now (0: none) and the block's own generation. The record is
// shared, so that the check stays sound after the stream itself is gone.
struct Lease {
  std::shared_ptr<const std::atomic<uint64_t>> acquired;
  uint64_t generation = 0;
  uint64_t block = 0;

  void check() const {
    if (acquired && acquired->load(std::memory_order_acquire) != generation) view_outlived(block);
  }
  void check_index(std::size_t index, std::size_t size) const {
    check();
    if (index >= size) view_out_of_range(index, size);
  }
};
#else
struct Lease {
  void check() const noexcept {}
  void check_index(std::size_t, std::size_t) const noexcept {}
};
#endif

}  // namespace impl

// The values of one frame element, contiguous and aligned for T: a
// contiguous range that converts to std::span<const T>.
//
//   std::span<const int32_t> ramp = block.values<int32_t>(0);
//
// A std::span taken from the view is a plain span: only the view and its
// iterators are checked.
template <class T>
class ElementView : public std::ranges::view_base {
 public:
#if QUELVORSN_CHECK_VIEWS
  class iterator {
   public:
    using iterator_concept = std::contiguous_iterator_tag;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T *;
    using reference = const T &;

    iterator() = default;
    iterator(const T *p, const impl::Lease &lease) : p_(p), lease_(lease) {}

    reference operator*() const {
      lease_.check();
      return *p_;
    }
    pointer operator->() const {
      lease_.check();
      return p_;
    }
    reference operator[](difference_type n) const {
      lease_.check();
      return p_[n];
    }
    iterator &operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++p_;
      return old;
    }
    iterator &operator--() {
      --p_;
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      --p_;
      return old;
    }
    iterator &operator+=(difference_type n) {
      p_ += n;
      return *this;
    }
    iterator &operator-=(difference_type n) {
      p_ -= n;
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator &a, const iterator &b) { return a.p_ - b.p_; }
    friend bool operator==(const iterator &a, const iterator &b) { return a.p_ == b.p_; }
    friend std::strong_ordering operator<=>(const iterator &a, const iterator &b) { return a.p_ <=> b.p_; }

   private:
    const T *p_ = nullptr;
    impl::Lease lease_;
  };
#else
  using iterator = const T *;
#endif
  using element_type = const T;
  using value_type = T;
  using size_type = std::size_t;

  ElementView() = default;
  ElementView(const T *data, std::size_t size, impl::Lease lease) : data_(data), size_(size), lease_(lease) {}

#if QUELVORSN_CHECK_VIEWS
  iterator begin() const {
    lease_.check();
    return {data_, lease_};
  }
  iterator end() const { return {data_ + size_, lease_}; }
#else
  iterator begin() const noexcept { return data_; }
  iterator end() const noexcept { return data_ + size_; }
#endif
  const T *data() const {
    lease_.check();
    return data_;
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T &operator[](std::size_t i) const {
    lease_.check_index(i, size_);
    return data_[i];
  }
  const T &front() const { return (*this)[0]; }
  const T &back() const { return (*this)[size_ - 1]; }
  std::span<const T> span() const {
    lease_.check();
    return {data_, size_};
  }

 private:
  const T *data_ = nullptr;
  std::size_t size_ = 0;
  [[no_unique_address]] impl::Lease lease_;
};

// One element of every frame, `stride` bytes apart and not necessarily
// aligned for T: values are read by copy, so the iterators yield T by value.
template <class T>
class StridedView : public std::ranges::view_base {
 public:
  class iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = T;

    iterator() = default;
    iterator(const std::byte *p, std::ptrdiff_t stride, const impl::Lease &lease)
        : p_(p), stride_(stride), lease_(lease) {}

    T operator*() const {
      lease_.check();
      return load(p_);
    }
    T operator[](difference_type n) const {
      lease_.check();
      return load(p_ + n * stride_);
    }
    iterator &operator++() {
      p_ += stride_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      p_ += stride_;
      return old;
    }
    iterator &operator--() {
      p_ -= stride_;
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      p_ -= stride_;
      return old;
    }
    iterator &operator+=(difference_type n) {
      p_ += n * stride_;
      return *this;
    }
    iterator &operator-=(difference_type n) {
      p_ -= n * stride_;
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator &a, const iterator &b) {
      return a.stride_ == 0 ? 0 : (a.p_ - b.p_) / a.stride_;
    }
    friend bool operator==(const iterator &a, const iterator &b) { return a.p_ == b.p_; }
    friend std::strong_ordering operator<=>(const iterator &a, const iterator &b) { return a.p_ <=> b.p_; }

   private:
    const std::byte *p_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    [[no_unique_address]] impl::Lease lease_;
  };
  using value_type = T;
  using size_type = std::size_t;

  StridedView() = default;
  StridedView(const std::byte *base, std::size_t size, std::size_t stride, impl::Lease lease)
      : base_(base), size_(size), stride_(stride), lease_(lease) {}

  iterator begin() const {
    lease_.check();
    return {base_, static_cast<std::ptrdiff_t>(stride_), lease_};
  }
  iterator end() const {
    return {base_ + size_ * stride_, static_cast<std::ptrdiff_t>(stride_), lease_};
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Bytes from one value to the next: the frame size (interleaved) or sizeof(T).
  std::size_t stride() const noexcept { return stride_; }
  T operator[](std::size_t i) const {
    lease_.check_index(i, size_);
    return load(base_ + i * stride_);
  }
  T front() const { return (*this)[0]; }
  T back() const { return (*this)[size_ - 1]; }

 private:
  static T load(const std::byte *p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
  }

  const std::byte *base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t stride_ = sizeof(T);
  [[no_unique_address]] impl::Lease lease_;
};

QUELVORSN_END_NAMESPACE

// The iterators point into the frame buffer, not into the view.
template <class T>
inline constexpr bool std::ranges::enable_borrowed_range<quelvorsn::ElementView<T>> = true;
template <class T>
inline constexpr bool std::ranges::enable_borrowed_range<quelvorsn::StridedView<T>> = true;

#endif  // QUELVORSN_VIEWS_HPP
