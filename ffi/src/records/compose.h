// Building blocks of the record and enumeration codecs: a record is its fields one after another, a plain
// enumeration a 1-based tag, an enumeration with values a 1-based tag followed by the case's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "values/codec.h"

namespace kestrove::ffi::records {

using values::Codec;
using values::Read;

template <class T>
void put(buffer::Sink& out, const T& field) {
  Codec<T>::write(out, field);
}

// Every field in order.
template <class... T>
void put_all(buffer::Sink& out, const T&... fields) {
  (put(out, fields), ...);
}

inline void put_tag(buffer::Sink& out, std::size_t index) { values::write_i32(out, static_cast<std::int32_t>(index + 1)); }

// A plain enumeration whose C++ values count from 0 in surface order: tag = value + 1.
template <class E>
void put_plain(buffer::Sink& out, E value) {
  put_tag(out, static_cast<std::size_t>(value));
}

// Reads a plain enumeration of `cases` cases; any other tag fails with "Invalid <name> enum value: <tag>".
template <class E>
Read<E> read_plain(values::Reader& in, std::string_view name, std::int32_t cases) {
  auto tag = in.i32();
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag < 1 || *tag > cases) {
    return std::unexpected("Invalid " + std::string(name) + " enum value: " + std::to_string(*tag));
  }
  return static_cast<E>(*tag - 1);
}

}  // namespace kestrove::ffi::records

// A record's codec (written only) from its rows of records/record_table.h: RECORD opens it through
// KESTROVE_FFI_RECORD_CODEC with the record's namespace, each FIELD writes one field, END closes it.
#define KESTROVE_FFI_RECORD_CODEC(Namespace, Type)                    \
  template <>                                                         \
  struct Codec<Namespace::Type> {                                     \
    static constexpr std::uint32_t kSig = sig(#Type);                 \
    static constexpr std::size_t kMinSize = 1;                        \
    static void write(buffer::Sink& out, const Namespace::Type& v) {
#define KESTROVE_FFI_RECORD_FIELD(field, kern_type, initialiser, what) records::put(out, v.field);
#define KESTROVE_FFI_RECORD_END(Type) \
  }                                   \
  }                                   \
  ;
