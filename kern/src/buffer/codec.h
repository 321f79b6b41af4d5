// One codec per element type of the core's buffers: Codec<T>::read (from a Reader; may fail with a
// BindingError) and Codec<T>::write (to a Writer), and kMinSize, the fewest bytes a T takes, with which a
// sequence's count is checked before anything is reserved.
//
// Element encodings (big-endian, nothing between fields): Bool one byte, written 1 or 0 and read as true when
// not 0; integers in their width; String and Data a signed 32-bit count and the bytes (a String's bytes are
// decoded with U+FFFD for every ill-formed subpart, never an error); optional a tag byte 0 or 1 and the value;
// sequence a signed 32-bit count and the elements; enumeration or error a signed 32-bit tag from 1 and the
// payload of that case; record its fields in order (its fields() list), nothing else.
// Stateless; every read copies what it returns, so nothing refers to the buffer afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "buffer/reader.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::buffer {

template <class T>
struct Codec;

template <class T>
using Read = std::expected<T, BindingError>;

inline BindingError failure(BindingError::Kind kind) { return BindingError::of(kind); }

template <>
struct Codec<bool> {
  static constexpr std::size_t kMinSize = 1;
  static Read<bool> read(Reader& r) {
    const auto byte = r.read_int<std::uint8_t>();
    if (!byte) return std::unexpected(byte.error());
    return *byte != 0;
  }
  static void write(Writer& w, bool value) { w.put_int<std::uint8_t>(value ? 1 : 0); }
};

template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
struct Codec<Int> {
  static constexpr std::size_t kMinSize = sizeof(Int);
  static Read<Int> read(Reader& r) { return r.read_int<Int>(); }
  static void write(Writer& w, Int value) { w.put_int(value); }
};

// Text: ill-formed UTF-8 becomes U+FFFD.
std::string decode_text(std::span<const std::uint8_t> bytes);
// The same into a wiping buffer, for secret texts.
core::SecretBuffer decode_secret_text(std::span<const std::uint8_t> bytes);

template <>
struct Codec<std::string> {
  static constexpr std::size_t kMinSize = 4;
  static Read<std::string> read(Reader& r);
  static void write(Writer& w, const std::string& value);
};

template <>
struct Codec<records::Bytes> {
  static constexpr std::size_t kMinSize = 4;
  static Read<records::Bytes> read(Reader& r);
  static void write(Writer& w, const records::Bytes& value);
};

template <>
struct Codec<records::Secret> {
  static constexpr std::size_t kMinSize = 4;
  static Read<records::Secret> read(Reader& r);
  static void write(Writer& w, const records::Secret& value);
};

template <>
struct Codec<records::SecretText> {
  static constexpr std::size_t kMinSize = 4;
  static Read<records::SecretText> read(Reader& r);
  static void write(Writer& w, const records::SecretText& value);
};

template <>
struct Codec<error::CoreError> {
  static constexpr std::size_t kMinSize = 4;
  static Read<error::CoreError> read(Reader& r);
  static void write(Writer& w, const error::CoreError& value);
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t kMinSize = 1;
  static Read<std::optional<T>> read(Reader& r) {
    const auto tag = r.read_int<std::int8_t>();
    if (!tag) return std::unexpected(tag.error());
    if (*tag == 0) return std::optional<T>{};
    if (*tag != 1) return std::unexpected(failure(BindingError::Kind::UnexpectedOptionalTag));
    auto value = Codec<T>::read(r);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
  static void write(Writer& w, const std::optional<T>& value) {
    w.put_int<std::int8_t>(value ? 1 : 0);
    if (value) Codec<T>::write(w, *value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::size_t kMinSize = 4;
  static Read<std::vector<T>> read(Reader& r) {
    const auto count = r.read_count(Codec<T>::kMinSize);
    if (!count) return std::unexpected(count.error());
    std::vector<T> out;
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
      auto element = Codec<T>::read(r);
      if (!element) return std::unexpected(element.error());
      out.push_back(std::move(*element));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& value) {
    w.put_count(value.size());
    for (const auto& element : value) Codec<T>::write(w, element);
  }
};

template <records::PlainEnum E>
struct Codec<E> {
  static constexpr std::size_t kMinSize = 4;
  static Read<E> read(Reader& r) {
    const auto tag = r.read_int<std::int32_t>();
    if (!tag) return std::unexpected(tag.error());
    if (*tag < 1 || *tag > records::kLastTag<E>) return std::unexpected(failure(BindingError::Kind::UnexpectedEnumCase));
    return static_cast<E>(*tag);
  }
  static void write(Writer& w, E value) { w.put_int(static_cast<std::int32_t>(value)); }
};

namespace detail {
template <class Tuple>
struct MinSizeOf;
template <class... Fields>
struct MinSizeOf<std::tuple<Fields...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + Codec<std::remove_cvref_t<Fields>>::kMinSize);
};
template <class T>
using FieldTuple = decltype(T::fields(std::declval<T&>()));

template <class Field>
bool read_field(Reader& r, Field& field, std::optional<BindingError>& failed) {
  auto value = Codec<Field>::read(r);
  if (!value) {
    failed = value.error();
    return false;
  }
  field = std::move(*value);
  return true;
}
}  // namespace detail

// Records, and the cases of enumerations with values: their fields in order.
template <records::HasFields T>
struct Codec<T> {
  static constexpr std::size_t kMinSize = detail::MinSizeOf<detail::FieldTuple<T>>::value;
  static Read<T> read(Reader& r) {
    T value{};
    std::optional<BindingError> failed;
    std::apply([&](auto&... field) { static_cast<void>((detail::read_field(r, field, failed) && ...)); },
               T::fields(value));
    if (failed) return std::unexpected(*failed);
    return value;
  }
  static void write(Writer& w, const T& value) {
    std::apply([&w](const auto&... field) { (Codec<std::remove_cvref_t<decltype(field)>>::write(w, field), ...); },
               T::fields(value));
  }
};

// An enumeration with values: the tag is the alternative's index + 1, then that case's fields.
template <class... Cases>
struct Codec<std::variant<Cases...>> {
  using Value = std::variant<Cases...>;
  static constexpr std::size_t kMinSize = 4;

  static Read<Value> read(Reader& r) {
    const auto tag = r.read_int<std::int32_t>();
    if (!tag) return std::unexpected(tag.error());
    if (*tag < 1 || *tag > static_cast<std::int32_t>(sizeof...(Cases))) {
      return std::unexpected(failure(BindingError::Kind::UnexpectedEnumCase));
    }
    using ReadCase = Read<Value> (*)(Reader&);
    static constexpr std::array<ReadCase, sizeof...(Cases)> kReaders = {&read_case<Cases>...};
    return kReaders[static_cast<std::size_t>(*tag - 1)](r);
  }
  static void write(Writer& w, const Value& value) {
    w.put_int(static_cast<std::int32_t>(value.index() + 1));
    std::visit([&w](const auto& c) { Codec<std::remove_cvref_t<decltype(c)>>::write(w, c); }, value);
  }

 private:
  template <class Case>
  static Read<Value> read_case(Reader& r) {
    auto c = Codec<Case>::read(r);
    if (!c) return std::unexpected(c.error());
    return Value(std::in_place_type<Case>, std::move(*c));
  }
};

// Reads a whole value from `bytes`: bytes left after it are IncompleteData.
template <class T>
Read<T> read_all(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto value = Codec<T>::read(r);
  if (!value) return value;
  if (r.remaining() != 0) return std::unexpected(failure(BindingError::Kind::IncompleteData));
  return value;
}

template <class T>
void write_value(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

}  // namespace kestrove::kern::buffer
