/*
 * Reads fixed-width integers and counts from the front of the unread bytes. Every read ends up in
 * take, the one place that checks and shortens rest_; the signed reads and count() build on the
 * unsigned ones.
 */
#include "values/reader.h"

namespace kestrove::ffi::values {
namespace {

// Shifts each byte in from the right: 00 00 01 02 gives 258. The sum is held in 64 bits, so T can
// be at most 8 bytes wide.
template <class T>
Read<T> big_endian(Reader& in) {
  auto bytes = in.take(sizeof(T));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint64_t value = 0;
  for (const std::uint8_t b : *bytes) value = value << 8 | b;
  return static_cast<T>(value);
}

}  // namespace

std::string not_enough(std::size_t unread, std::size_t needed) {
  return "not enough bytes remaining in buffer (" + std::to_string(unread) + " < " + std::to_string(needed) + ")";
}

std::string junk_left(std::size_t count) {
  return "junk data left in buffer after lifting (count: " + std::to_string(count) + ")";
}

std::string negative_count(std::int32_t count) {
  return "out of range integral type conversion attempted (length or count " + std::to_string(count) + ")";
}

Read<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // A short read leaves rest_ as it was. Taking 0 bytes succeeds even at the end.
  if (rest_.size() < n) return std::unexpected(not_enough(rest_.size(), n));
  const auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

Read<std::uint8_t> Reader::u8() { return big_endian<std::uint8_t>(*this); }
Read<std::int32_t> Reader::i32() {
  auto raw = big_endian<std::uint32_t>(*this);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return static_cast<std::int32_t>(*raw);
}
Read<std::uint32_t> Reader::u32() { return big_endian<std::uint32_t>(*this); }
Read<std::uint64_t> Reader::u64() { return big_endian<std::uint64_t>(*this); }
Read<std::int64_t> Reader::i64() {
  auto raw = big_endian<std::uint64_t>(*this);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return static_cast<std::int64_t>(*raw);
}

Read<std::size_t> Reader::count() {
  auto raw = i32();
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Tested before widening, since -1 as a size_t would be a huge count. The four bytes are already
  // consumed by then.
  if (*raw < 0) return std::unexpected(negative_count(*raw));
  return static_cast<std::size_t>(*raw);
}

}  // namespace kestrove::ffi::values
