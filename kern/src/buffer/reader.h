// Reader and Writer of the element encoding inside a core buffer: big-endian integers, counted byte runs, nothing
// between fields. A Reader views borrowed bytes in place (the buffer must outlive it) and never reads past their
// end: every take compares the count with what is left. A Writer appends to bytes it owns, kept in a wiping
// allocation because a lowered value may carry a secret. One per conversion; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/kern/error/binding_error.h"

namespace kestrove::kern::buffer {

using error::BindingError;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  // Exactly `n` bytes, or BufferOverflow with nothing consumed.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, BindingError> take(std::size_t n) {
    if (n > rest_.size()) return std::unexpected(BindingError::of(BindingError::Kind::BufferOverflow));
    const auto taken = rest_.first(n);
    rest_ = rest_.subspan(n);
    return taken;
  }

  template <class Int>
    requires std::is_integral_v<Int>
  [[nodiscard]] std::expected<Int, BindingError> read_int() {
    const auto bytes = take(sizeof(Int));
    if (!bytes) return std::unexpected(bytes.error());
    std::make_unsigned_t<Int> value = 0;
    for (const std::uint8_t b : *bytes) value = static_cast<std::make_unsigned_t<Int>>((value << 8) | b);
    return static_cast<Int>(value);
  }

  // A signed 32-bit count of what follows, each element at least `min_size` bytes. A negative count, or one the
  // rest of the bytes cannot hold, is BufferOverflow, so nothing is reserved for elements that cannot be there.
  [[nodiscard]] std::expected<std::size_t, BindingError> read_count(std::size_t min_size) {
    const auto count = read_int<std::int32_t>();
    if (!count) return std::unexpected(count.error());
    if (*count < 0 || static_cast<std::uint64_t>(*count) * min_size > rest_.size()) {
      return std::unexpected(BindingError::of(BindingError::Kind::BufferOverflow));
    }
    return static_cast<std::size_t>(*count);
  }

  std::size_t remaining() const { return rest_.size(); }

 private:
  // Invariant: rest_ is the unread tail of the input.
  std::span<const std::uint8_t> rest_;
};

class Writer {
 public:
  using Storage = std::vector<std::uint8_t, core::WipingAllocator<std::uint8_t>>;

  template <class Int>
    requires std::is_integral_v<Int>
  void put_int(Int value) {
    const auto bits = static_cast<std::make_unsigned_t<Int>>(value);
    for (std::size_t shift = sizeof(Int); shift-- > 0;) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * shift)));
  }
  void put_bytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  // A signed 32-bit count. Requires: count <= INT32_MAX (the caller checks the limit of one lowered value).
  void put_count(std::size_t count) { put_int(static_cast<std::int32_t>(count)); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Storage bytes_;
};

}  // namespace kestrove::kern::buffer
