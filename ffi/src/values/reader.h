// Reading values from the bytes of a buffer. Every read compares the unread count with what it needs before it
// takes anything, and a failure is a text (the decode failure's description, part of the "Failed to convert arg"
// message). A Reader borrows its bytes, which must outlive it; one Reader per decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kestrove::ffi::values {

template <class T>
using Read = std::expected<T, std::string>;

// "not enough bytes remaining in buffer (<unread> < <needed>)"
std::string not_enough(std::size_t unread, std::size_t needed);
// "junk data left in buffer after lifting (count: <n>)"
std::string junk_left(std::size_t count);
// The failure of a negative length or count.
std::string negative_count(std::int32_t count);

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  std::size_t remaining() const { return rest_.size(); }
  Read<std::span<const std::uint8_t>> take(std::size_t n);
  Read<std::uint8_t> u8();
  Read<std::int32_t> i32();
  Read<std::uint32_t> u32();
  Read<std::uint64_t> u64();
  Read<std::int64_t> i64();
  // A length or count: a signed 32-bit value that must not be negative.
  Read<std::size_t> count();

 private:
  // Invariant: rest_ is the unread tail of the input.
  std::span<const std::uint8_t> rest_;
};

}  // namespace kestrove::ffi::values
