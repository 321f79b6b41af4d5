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

// The tags of an enumeration from its rows of records/record_table.h, in records::: <Type>Tags::<Case> is the
// case's tag and <Type>Tags::kCases the number of cases. A case with values counts like one without.
#define KESTROVE_FFI_TAGS_BEGIN(Type, what) \
  struct Type##Tags {                       \
    enum : std::int32_t { kBeforeFirst,
#define KESTROVE_FFI_TAGS_CASE(Type, Case, ...) Case,
#define KESTROVE_FFI_TAGS_END(Type)                              \
  kAfterLast                                                     \
  }                                                              \
  ;                                                              \
  static constexpr std::int32_t kCases = kAfterLast - 1;         \
  }                                                              \
  ;
// A row that adds nothing to an expansion.
#define KESTROVE_FFI_NO_ROW(...)

// A plain enumeration's codec (written and read) from its ENUM row; `Namespace` holds the C++ enumeration, whose
// values count from 0 in tag order (each CASE row checks it through KESTROVE_FFI_PLAIN_CHECK).
#define KESTROVE_FFI_PLAIN_CODEC(Namespace, Type)                                                                  \
  template <>                                                                                                     \
  struct Codec<Namespace::Type> {                                                                                 \
    static constexpr std::uint32_t kSig = sig(#Type, records::Type##Tags::kCases);                                \
    static constexpr std::size_t kMinSize = 4;                                                                    \
    static void write(buffer::Sink& out, Namespace::Type value) { records::put_plain(out, value); }               \
    static Read<Namespace::Type> read(Reader& in) {                                                               \
      return records::read_plain<Namespace::Type>(in, #Type, records::Type##Tags::kCases);                        \
    }                                                                                                             \
  };
#define KESTROVE_FFI_PLAIN_CHECK(Namespace, Type, Case) \
  static_assert(static_cast<std::int32_t>(Namespace::Type::Case) + 1 == records::Type##Tags::Case);
