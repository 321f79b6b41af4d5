/*
 * Writes and reads a byte format of big-endian integers, raw 16-byte ids and byte strings that
 * carry a u32 length in front. An Encoder writes its label first and then appends fields to one
 * buffer; a Reader takes the same fields from the front of `rest_`, in the same order. The byte
 * views it hands out point into the input, which must outlive them. A caller ends with `finish`,
 * which refuses leftover bytes.
 */
#include "kestrove/core/encoding.h"

#include <algorithm>
#include <limits>

#include "kestrove/core/fatal.h"

namespace kestrove::core {

// Fills from the last byte back, taking the lowest eight bits each time: 0x01020304 becomes 01 02
// 03 04 on any host byte order.
void store_u32_be(std::uint8_t* out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

void store_u64_be(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint32_t load_u32_be(const std::uint8_t* in) {
  std::uint32_t value = 0;
  // The shift binds tighter than the `|`, so each byte enters below the earlier ones: 00 00 01 02
  // gives 258.
  for (int i = 0; i < 4; ++i) value = value << 8 | in[i];
  return value;
}

std::uint64_t load_u64_be(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

Encoder::Encoder(std::string_view label, std::size_t capacity) {
  // Room for at least the label and its length prefix; `capacity` is a hint, and the buffer still
  // grows past it.
  buffer_.reserve(std::max(capacity, label.size() + 4));
  put_bytes(as_bytes(label));
}

Encoder& Encoder::put_id(const Id16& id) { return put_raw(id.bytes); }

Encoder& Encoder::put_bytes(ByteView bytes) {
  // A longer string would have its length cut off by the cast below, and a reader would then split
  // the fields in the wrong places.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) fatal("Encoder: bytereeks langer dan u32::MAX");
  put_u32(static_cast<std::uint32_t>(bytes.size()));
  return put_raw(bytes);
}

Encoder& Encoder::put_u8(std::uint8_t value) {
  buffer_.push_back(value);
  return *this;
}

Encoder& Encoder::put_u32(std::uint32_t value) {
  std::uint8_t raw[4];
  store_u32_be(raw, value);
  return put_raw(raw);
}

Encoder& Encoder::put_u64(std::uint64_t value) {
  std::uint8_t raw[8];
  store_u64_be(raw, value);
  return put_raw(raw);
}

Encoder& Encoder::put_raw(ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return *this;
}

CryptoResult<void> Reader::expect_label(std::string_view label) {
  auto text = take_bytes_exact(label.size());
  if (!text) return std::unexpected(text.error());
  if (!std::ranges::equal(*text, as_bytes(label))) return std::unexpected(CryptoError::malformed());
  return {};
}

CryptoResult<ByteView> Reader::take(std::size_t n) {
  // Checked before `first` and `subspan`, whose behaviour is undefined past the end. On failure
  // `rest_` has not moved.
  if (n > rest_.size()) return std::unexpected(CryptoError::malformed());
  auto taken = rest_.first(n);
  rest_ = rest_.subspan(n);
  return taken;
}

CryptoResult<Id16> Reader::take_id() {
  auto raw = take(16);
  if (!raw) return std::unexpected(raw.error());
  return Id16::from(raw->first<16>());
}

CryptoResult<std::uint8_t> Reader::take_u8() {
  auto raw = take(1);
  if (!raw) return std::unexpected(raw.error());
  return (*raw)[0];
}

CryptoResult<std::uint32_t> Reader::take_u32() {
  auto raw = take(4);
  if (!raw) return std::unexpected(raw.error());
  return load_u32_be(raw->data());
}

CryptoResult<std::uint64_t> Reader::take_u64() {
  auto raw = take(8);
  if (!raw) return std::unexpected(raw.error());
  return load_u64_be(raw->data());
}

CryptoResult<ByteView> Reader::take_bytes() {
  if (rest_.size() < 4) return std::unexpected(CryptoError::malformed());
  const std::uint32_t count = load_u32_be(rest_.data());
  // Subtracting on the left cannot wrap, as at least 4 bytes are known to be there, while adding 4
  // to `count` could on a 32-bit size. With 10 bytes left and a count of 7, 6 < 7 refuses.
  if (rest_.size() - 4 < count) return std::unexpected(CryptoError::malformed());
  auto bytes = rest_.subspan(4, count);
  rest_ = rest_.subspan(4 + static_cast<std::size_t>(count));
  return bytes;
}

CryptoResult<ByteView> Reader::take_bytes_exact(std::size_t size) {
  if (rest_.size() < 4) return std::unexpected(CryptoError::malformed());
  // Only peeks at the length, so a wrong size fails before anything is consumed.
  if (load_u32_be(rest_.data()) != size) return std::unexpected(CryptoError::malformed());
  return take_bytes();
}

CryptoResult<bool> Reader::take_presence() {
  auto marker = take_u8();
  if (!marker) return std::unexpected(marker.error());
  // Only 0 and 1 pass, so that each answer has one encoding.
  if (*marker > 1) return std::unexpected(CryptoError::malformed());
  return *marker == 1;
}

CryptoResult<void> Reader::finish() const {
  if (!rest_.empty()) return std::unexpected(CryptoError::malformed());
  return {};
}

}  // namespace kestrove::core
