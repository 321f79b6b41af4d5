// The buffer encoding of each kind of value: Codec<T>::write appends T's encoding to a Sink, Codec<T>::read
// consumes one T from a Reader or fails with a text. Records and enumerations compose these field by field.
//
// Multi-byte integers are big-endian; strings, byte arrays and sequences carry a signed 32-bit length or count;
// an optional value a marker byte (0 absent, 1 present); an enumeration a 1-based signed 32-bit tag. A reader
// never reserves more elements or bytes than the rest of its input could hold, so a garbled count costs nothing.
// Writing a length above 2^31 - 1 throws std::length_error, which the call frame reports as an unexpected failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "buffer/buffer.h"
#include "kestrove/core/secret.h"
#include "values/reader.h"
#include "values/signature.h"

namespace kestrove::ffi::values {

template <class T>
struct Codec;

// Writes a length or count. Throws std::length_error above 2^31 - 1.
void write_count(buffer::Sink& out, std::size_t count);
void write_u32(buffer::Sink& out, std::uint32_t value);
void write_u64(buffer::Sink& out, std::uint64_t value);
inline void write_i32(buffer::Sink& out, std::int32_t value) { write_u32(out, static_cast<std::uint32_t>(value)); }

// The description of bytes that are not UTF-8, naming the offset of the first bad byte; nullopt when they are.
std::optional<std::string> utf8_failure(std::span<const std::uint8_t> bytes);

template <>
struct Codec<bool> {
  static constexpr std::uint32_t kSig = sig("bool");
  static constexpr std::size_t kMinSize = 1;
  static void write(buffer::Sink& out, bool value) { out.push(value ? 1 : 0); }
  static Read<bool> read(Reader& in);
};

template <>
struct Codec<std::uint32_t> {
  static constexpr std::uint32_t kSig = sig("u32");
  static constexpr std::size_t kMinSize = 4;
  static void write(buffer::Sink& out, std::uint32_t value) { write_u32(out, value); }
  static Read<std::uint32_t> read(Reader& in) { return in.u32(); }
};

template <>
struct Codec<std::uint64_t> {
  static constexpr std::uint32_t kSig = sig("u64");
  static constexpr std::size_t kMinSize = 8;
  static void write(buffer::Sink& out, std::uint64_t value) { write_u64(out, value); }
  static Read<std::uint64_t> read(Reader& in) { return in.u64(); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::uint32_t kSig = sig("i64");
  static constexpr std::size_t kMinSize = 8;
  static void write(buffer::Sink& out, std::int64_t value) { write_u64(out, static_cast<std::uint64_t>(value)); }
  static Read<std::int64_t> read(Reader& in) { return in.i64(); }
};

template <>
struct Codec<std::string> {
  static constexpr std::uint32_t kSig = sig("string");
  static constexpr std::size_t kMinSize = 4;
  static void write(buffer::Sink& out, const std::string& value);
  static Read<std::string> read(Reader& in);
};

// A byte array.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static constexpr std::uint32_t kSig = sig("bytes");
  static constexpr std::size_t kMinSize = 4;
  static void write(buffer::Sink& out, const std::vector<std::uint8_t>& value);
  static Read<std::vector<std::uint8_t>> read(Reader& in);
};

// A byte array that holds a secret (a key, a password, a code): read straight into wiping storage.
template <>
struct Codec<core::SecretBuffer> {
  static constexpr std::uint32_t kSig = sig("secret bytes");
  static constexpr std::size_t kMinSize = 4;
  static void write(buffer::Sink& out, const core::SecretBuffer& value);
  static Read<core::SecretBuffer> read(Reader& in);
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::uint32_t kSig = sig("optional", Codec<T>::kSig);
  static constexpr std::size_t kMinSize = 1;
  static void write(buffer::Sink& out, const std::optional<T>& value) {
    if (!value) {
      out.push(0);
      return;
    }
    out.push(1);
    Codec<T>::write(out, *value);
  }
  static Read<std::optional<T>> read(Reader& in) {
    auto marker = in.u8();
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (*marker == 0) return std::optional<T>{};
    if (*marker != 1) return std::unexpected(std::string("unexpected tag byte for Option"));
    auto value = Codec<T>::read(in);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>{std::move(*value)};
  }
};

// A sequence of any element but bytes (a byte array is its own kind, above).
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::uint32_t kSig = sig("sequence", Codec<T>::kSig);
  static constexpr std::size_t kMinSize = 4;
  static void write(buffer::Sink& out, const std::vector<T>& value) {
    write_count(out, value.size());
    for (const auto& element : value) Codec<T>::write(out, element);
  }
  static Read<std::vector<T>> read(Reader& in) {
    auto count = in.count();
    if (!count) return std::unexpected(std::move(count.error()));
    std::vector<T> out;
    // Never more than the rest of the input could hold: a forged count must not allocate gigabytes.
    out.reserve(std::min(*count, in.remaining() / Codec<T>::kMinSize));
    for (std::size_t i = 0; i < *count; ++i) {
      auto element = Codec<T>::read(in);
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

}  // namespace kestrove::ffi::values
