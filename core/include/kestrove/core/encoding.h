// The canonical record form. Everything that is signed, hashed, sealed or bound as associated data is
// written by an Encoder and read back through a Reader, so the same values always give the same bytes.
//
// Layout of a record: label field | fields in the record's own order. Nothing else: no overall length, no
// terminator. Field kinds:
//   label / byte string / key / hash / signature / envelope   u32 count (big-endian) | bytes
//   Id16                                                      16 raw bytes
//   u8 tag                                                    1 byte
//   u32, u64                                                  big-endian
//   optional value                                            0x00, or 0x01 then the value
//
// Decoders read through a Reader: no read runs past the end, fixed sizes are exact, tags are range-checked by
// the caller, and a record with bytes left over is refused. Every layout fault is CryptoError::Malformed.
// Encoders and Readers are plain values; one per record, not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/id16.h"

namespace kestrove::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The record writer.
class Encoder {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  // Writes the label field; the buffer holds at least max(capacity, label + 4) bytes before it grows.
  Encoder(std::string_view label, std::size_t capacity);
  explicit Encoder(std::string_view label) : Encoder(label, kDefaultCapacity) {}

  Encoder& put_id(const Id16& id);
  // A byte string: u32 count, then the bytes. A string over u32::MAX bytes is a programming error.
  Encoder& put_bytes(ByteView bytes);
  Encoder& put_u8(std::uint8_t value);
  Encoder& put_u32(std::uint32_t value);
  Encoder& put_u64(std::uint64_t value);
  // Raw bytes with no count (fixed prefixes already in canonical form).
  Encoder& put_raw(ByteView bytes);

  std::size_t size() const { return buffer_.size(); }
  ByteView view() const { return buffer_; }
  // Hands over the record's bytes; the encoder is empty afterwards.
  Bytes finish() && { return std::move(buffer_); }

 private:
  Bytes buffer_;
};

// The decoding side. Borrows its input, which must outlive it.
class Reader {
 public:
  explicit Reader(ByteView input) : rest_(input) {}

  // Checks the label field: its count equals label.size() and the text equals label exactly.
  [[nodiscard]] CryptoResult<void> expect_label(std::string_view label);
  // Takes exactly n bytes. On failure nothing is consumed.
  [[nodiscard]] CryptoResult<ByteView> take(std::size_t n);
  [[nodiscard]] CryptoResult<Id16> take_id();
  [[nodiscard]] CryptoResult<std::uint8_t> take_u8();
  [[nodiscard]] CryptoResult<std::uint32_t> take_u32();
  [[nodiscard]] CryptoResult<std::uint64_t> take_u64();
  // A byte string of any length the input holds.
  [[nodiscard]] CryptoResult<ByteView> take_bytes();
  // A byte string whose count must be exactly `size` (keys, hashes, signatures, salts).
  [[nodiscard]] CryptoResult<ByteView> take_bytes_exact(std::size_t size);
  // Copies an exact-size byte string into a fixed array.
  template <std::size_t N>
  [[nodiscard]] CryptoResult<std::array<std::uint8_t, N>> take_array() {
    auto raw = take_bytes_exact(N);
    if (!raw) return std::unexpected(raw.error());
    std::array<std::uint8_t, N> out;
    std::copy(raw->begin(), raw->end(), out.begin());
    return out;
  }
  // The 0/1 marker of an optional value: true when present. Any other byte is Malformed.
  [[nodiscard]] CryptoResult<bool> take_presence();

  std::size_t remaining() const { return rest_.size(); }
  // Succeeds only when every byte has been read.
  [[nodiscard]] CryptoResult<void> finish() const;

 private:
  // Invariant: rest_ is a subspan of the input; take() compares n with rest_.size() and never forms an end pointer.
  ByteView rest_;
};

// Big-endian helpers for fixed layouts outside the record form (envelope headers and the like).
void store_u32_be(std::uint8_t* out, std::uint32_t value);
void store_u64_be(std::uint8_t* out, std::uint64_t value);
std::uint32_t load_u32_be(const std::uint8_t* in);
std::uint64_t load_u64_be(const std::uint8_t* in);

}  // namespace kestrove::core
