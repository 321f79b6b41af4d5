/*
 * Turns booleans, strings, byte arrays and secrets into the buffer encoding and back. The
 * variable-length writers send their size through write_count before the bytes; the matching
 * readers take the count first, then that many bytes, and pass a failure's text up unchanged.
 * utf8_failure works on bare bytes, so it also serves top-level strings, which have no length
 * prefix.
 */
#include "values/codec.h"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "kestrove/core/utf8.h"

namespace kestrove::ffi::values {
namespace {

// The reader takes counts as signed 32-bit values, so a larger one would come back negative and be
// refused.
constexpr std::size_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// Takes the bytes of a byte array whose count has been read. Too few bytes fail where reading them one by one
// would: at the first byte that is not there.
Read<std::span<const std::uint8_t>> take_array(Reader& in, std::size_t count) {
  // With a count of 10 and 3 bytes left this reports (0 < 1), whereas the string reader calls take
  // directly and reports (3 < 10).
  if (in.remaining() < count) return std::unexpected(not_enough(0, 1));
  return in.take(count);
}

}  // namespace

void write_count(buffer::Sink& out, std::size_t count) {
  // Must come before the cast, which would wrap: a size of 2^32 + 5 would be written as 5. Nothing
  // has been pushed when it throws.
  if (count > kMaxCount) throw std::length_error("a length or count above 2147483647 cannot be encoded");
  write_u32(out, static_cast<std::uint32_t>(count));
}

void write_u32(buffer::Sink& out, std::uint32_t value) {
  // Highest byte first: 0x01020304 goes out as 01 02 03 04, the cast keeping the low 8 bits of
  // each shift.
  for (int shift = 24; shift >= 0; shift -= 8) out.push(static_cast<std::uint8_t>(value >> shift));
}

void write_u64(buffer::Sink& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push(static_cast<std::uint8_t>(value >> shift));
}

// Steps over whole sequences, so the offset is where the bad sequence starts: the bytes 61 62 FF
// give offset 2. Empty input passes.
std::optional<std::string> utf8_failure(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto sequence = core::utf8::next(text.substr(offset));
    if (!sequence.well_formed) return "invalid utf-8 sequence at byte offset " + std::to_string(offset);
    offset += sequence.length;
  }
  return std::nullopt;
}

Read<bool> Codec<bool>::read(Reader& in) {
  auto byte = in.u8();
  if (!byte) return std::unexpected(std::move(byte.error()));
  if (*byte > 1) return std::unexpected(std::string("unexpected byte for Boolean"));
  return *byte == 1;
}

void Codec<std::string>::write(buffer::Sink& out, const std::string& value) {
  write_count(out, value.size());
  out.append(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Read<std::string> Codec<std::string>::read(Reader& in) {
  auto count = in.count();
  if (!count) return std::unexpected(std::move(count.error()));
  auto bytes = in.take(*count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto bad = utf8_failure(*bytes)) return std::unexpected(std::move(*bad));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void Codec<std::vector<std::uint8_t>>::write(buffer::Sink& out, const std::vector<std::uint8_t>& value) {
  write_count(out, value.size());
  out.append(value);
}

Read<std::vector<std::uint8_t>> Codec<std::vector<std::uint8_t>>::read(Reader& in) {
  auto count = in.count();
  if (!count) return std::unexpected(std::move(count.error()));
  auto bytes = take_array(in, *count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The span only borrows the reader's input, so the result is copied out to outlive the buffer.
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

void Codec<core::SecretBuffer>::write(buffer::Sink& out, const core::SecretBuffer& value) {
  write_count(out, value.view().size());
  out.append(value.view());
}

Read<core::SecretBuffer> Codec<core::SecretBuffer>::read(Reader& in) {
  auto count = in.count();
  if (!count) return std::unexpected(std::move(count.error()));
  auto bytes = take_array(in, *count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Built directly from the input span; a vector in between would free its copy of the secret
  // without overwriting it.
  return core::SecretBuffer(*bytes);
}

}  // namespace kestrove::ffi::values
