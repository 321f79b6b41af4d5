// The codecs of the engine object's records and enumerations (kestrove/coreapi/engine/records.h), from their rows
// of records/record_table.h: each writes its fields in surface order; Policy is also read (the argument of
// set_policy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrove/coreapi/engine/records.h"
#include "records/compose.h"
#include "records/record_table.h"

namespace kestrove::ffi::records {

KESTROVE_FFI_ENGINE_ENUMS(KESTROVE_FFI_TAGS_BEGIN, KESTROVE_FFI_TAGS_CASE, KESTROVE_FFI_TAGS_END)
KESTROVE_FFI_VALUE_ENUMS(KESTROVE_FFI_TAGS_BEGIN, KESTROVE_FFI_TAGS_CASE, KESTROVE_FFI_TAGS_CASE, KESTROVE_FFI_NO_ROW,
                         KESTROVE_FFI_NO_ROW, KESTROVE_FFI_TAGS_END)

}  // namespace kestrove::ffi::records

namespace kestrove::ffi::values {

// Plain enumerations: written as their tag; Policy is read too.
#define KESTROVE_FFI_ENGINE_ENUM(Type, what) KESTROVE_FFI_PLAIN_CODEC(coreapi::engine, Type)
#define KESTROVE_FFI_ENGINE_CASE(Type, Case) KESTROVE_FFI_PLAIN_CHECK(coreapi::engine, Type, Case)
KESTROVE_FFI_ENGINE_ENUMS(KESTROVE_FFI_ENGINE_ENUM, KESTROVE_FFI_ENGINE_CASE, KESTROVE_FFI_NO_ROW)
#undef KESTROVE_FFI_ENGINE_ENUM
#undef KESTROVE_FFI_ENGINE_CASE

}  // namespace kestrove::ffi::values

namespace kestrove::ffi::records {

namespace engine = coreapi::engine;

// The payload of each case of the enumerations with values: none for a case without, the fields of the table's
// VALUE rows for the others. Each row checks that the case is the variant's alternative of its tag.
template <class Case>
  requires std::is_empty_v<Case>
void put_case(buffer::Sink&, const Case&) {}

#define KESTROVE_FFI_CASE_CHECK(Type, Case, ...)                                                                \
  static_assert(std::is_same_v<std::variant_alternative_t<Type##Tags::Case - 1, decltype(engine::Type::value)>, \
                               engine::Type::Case>);
#define KESTROVE_FFI_CASE_BEGIN(Type, Case) \
  KESTROVE_FFI_CASE_CHECK(Type, Case)       \
  inline void put_case(buffer::Sink& out, const engine::Type::Case& v) {
#define KESTROVE_FFI_CASE_END(Type, Case) }
#define KESTROVE_FFI_CASES_END(Type) \
  static_assert(std::variant_size_v<decltype(engine::Type::value)> == Type##Tags::kCases);
KESTROVE_FFI_VALUE_ENUMS(KESTROVE_FFI_NO_ROW, KESTROVE_FFI_CASE_CHECK, KESTROVE_FFI_CASE_BEGIN, KESTROVE_FFI_RECORD_FIELD,
                         KESTROVE_FFI_CASE_END, KESTROVE_FFI_CASES_END)
#undef KESTROVE_FFI_CASE_CHECK
#undef KESTROVE_FFI_CASE_BEGIN
#undef KESTROVE_FFI_CASE_END
#undef KESTROVE_FFI_CASES_END

template <class... Cases>
void put_variant(buffer::Sink& out, const std::variant<Cases...>& value) {
  put_tag(out, value.index());
  std::visit([&](const auto& c) { put_case(out, c); }, value);
}

}  // namespace kestrove::ffi::records

namespace kestrove::ffi::values {

// Enumerations with values: written only.
#define KESTROVE_FFI_VALUE_ENUM(Type, what)                                                    \
  template <>                                                                                 \
  struct Codec<coreapi::engine::Type> {                                                       \
    static constexpr std::uint32_t kSig = sig(#Type);                                         \
    static constexpr std::size_t kMinSize = 4;                                                \
    static void write(buffer::Sink& out, const coreapi::engine::Type& value) {                \
      records::put_variant(out, value.value);                                                 \
    }                                                                                         \
  };
KESTROVE_FFI_VALUE_ENUMS(KESTROVE_FFI_VALUE_ENUM, KESTROVE_FFI_NO_ROW, KESTROVE_FFI_NO_ROW, KESTROVE_FFI_NO_ROW,
                         KESTROVE_FFI_NO_ROW, KESTROVE_FFI_NO_ROW)
#undef KESTROVE_FFI_VALUE_ENUM

// Records: written only, each field in the order the table gives (records/record_table.h).
#define KESTROVE_FFI_RECORD_BEGIN(Type, what) KESTROVE_FFI_RECORD_CODEC(coreapi::engine, Type)
KESTROVE_FFI_ENGINE_RECORDS(KESTROVE_FFI_RECORD_BEGIN, KESTROVE_FFI_RECORD_FIELD, KESTROVE_FFI_RECORD_END)
#undef KESTROVE_FFI_RECORD_BEGIN

}  // namespace kestrove::ffi::values
