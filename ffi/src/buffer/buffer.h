// The core's side of CoreBuffer: allocating, checking and releasing the buffers that cross the C surface, and
// the growable byte sink whose storage becomes a result buffer without a copy.
//
// Every buffer's whole capacity is overwritten before its memory is released, whoever held it last: a buffer may
// carry a key, a password or a link with its key, and wiping them all costs little and is never wrong.
// Not shared between threads: a buffer belongs to one side, and one thread, at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrove_ffi.h"

namespace kestrove::ffi::buffer {

// The invariants of a buffer that crosses the surface: len <= capacity, and null data only with both 0.
bool is_valid(const CoreBuffer& buffer);

// A new buffer holding a copy of `bytes`; the all-zero empty buffer, without allocating, for no bytes.
CoreBuffer copy_of(std::span<const std::uint8_t> bytes);

// Overwrites the whole capacity and releases the allocation. Requires: is_valid(buffer).
void release(const CoreBuffer& buffer);

// An argument buffer the core has taken over: released (overwritten first) when this goes, unless it broke the
// invariants, in which case nothing is ever released (the caller's contract is broken; the memory is not ours
// to guess about).
class Owned {
 public:
  explicit Owned(CoreBuffer buffer) : buffer_(buffer), valid_(is_valid(buffer)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (valid_) release(buffer_);
  }

  bool valid() const { return valid_; }
  // Requires: valid().
  std::span<const std::uint8_t> bytes() const {
    return {buffer_.data, static_cast<std::size_t>(buffer_.len)};
  }

 private:
  CoreBuffer buffer_;
  bool valid_;
};

// Bytes written one value after another into storage that is handed over as a CoreBuffer. Growing copies into a
// new block and overwrites the old one, so no stale copy of a secret stays on the heap.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  Sink(Sink&& other) noexcept;
  Sink& operator=(Sink&&) = delete;
  ~Sink();

  void reserve(std::size_t capacity);
  void push(std::uint8_t byte);
  void append(std::span<const std::uint8_t> bytes);
  std::size_t size() const { return len_; }
  std::span<const std::uint8_t> view() const { return {data_, len_}; }

  // The written bytes as a buffer; the sink is empty afterwards. No bytes give the all-zero empty buffer.
  [[nodiscard]] CoreBuffer take();

 private:
  void grow(std::size_t at_least);

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t len_ = 0;
};

}  // namespace kestrove::ffi::buffer
