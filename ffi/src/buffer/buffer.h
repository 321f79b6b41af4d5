// The core's side of CoreBuffer: allocating, checking and releasing the buffers that cross the C surface, and
// the growable byte sink whose storage becomes a result buffer without a copy.
//
// Every buffer's whole capacity is overwritten before its memory is released, whoever held it last: a buffer may
// carry a key, a password or a link with its key, and wiping them all costs little and is never wrong.
//
// The core keeps a record of every buffer it has handed out and not yet taken back (its data pointer and its
// capacity), away from the buffer's own memory. A buffer given back is checked against that record before
// anything of it is read or freed: one the core never handed out (a foreign or a made-up pointer) or one already
// given back is refused and left alone; one whose capacity was changed, or whose len exceeds its capacity, is
// refused and released with the capacity on record. So a second free, even of memory that since became another
// buffer's, never reaches the allocator, and a wipe never runs past the allocation.
// A buffer belongs to one side, and one thread, at a time; the record itself may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrove_ffi.h"

namespace kestrove::ffi::buffer {

// Whether a buffer may be read: len <= capacity, null data only with both 0, and (when it owns memory) one the
// core handed out with this capacity and has not taken back.
bool is_valid(const CoreBuffer& buffer);

// A new buffer holding a copy of `bytes`; the all-zero empty buffer, without allocating, for no bytes.
CoreBuffer copy_of(std::span<const std::uint8_t> bytes);

enum class Released {
  Done,       // overwritten and freed (or an empty buffer, which owns nothing)
  Foreign,    // not a live buffer of the core's: nothing was touched
  Malformed,  // a live buffer with a changed capacity or len above it: freed with the capacity on record
};

// Takes the buffer back: overwrites the whole capacity on record and releases the allocation, after the checks
// above.
Released release(const CoreBuffer& buffer);

// An argument buffer the core has taken over: released (overwritten first) when this goes. One that is not
// valid() is refused; it is still released when it is a live buffer of the core's (a len above its capacity),
// and left alone when it is not (the memory is not ours to guess about).
class Owned {
 public:
  explicit Owned(CoreBuffer buffer) : buffer_(buffer), valid_(is_valid(buffer)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { (void)release(buffer_); }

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
