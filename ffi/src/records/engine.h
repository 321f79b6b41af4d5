// The codecs of the engine object's records and enumerations (kestrove/coreapi/engine/records.h): each writes
// its fields in surface order; Policy is also read (the argument of set_policy).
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

namespace kestrove::ffi::values {

// Plain enumerations: written as their tag; Policy is read too.
#define KESTROVE_FFI_PLAIN_ENUM(Type, cases)                                                    \
  template <>                                                                                 \
  struct Codec<coreapi::engine::Type> {                                                       \
    static constexpr std::uint32_t kSig = sig(#Type, cases);                                  \
    static constexpr std::size_t kMinSize = 4;                                                \
    static void write(buffer::Sink& out, coreapi::engine::Type value) { records::put_plain(out, value); } \
    static Read<coreapi::engine::Type> read(Reader& in) {                                     \
      return records::read_plain<coreapi::engine::Type>(in, #Type, cases);                    \
    }                                                                                         \
  };
KESTROVE_FFI_PLAIN_ENUM(CorePauseReason, 6)
KESTROVE_FFI_PLAIN_ENUM(CoreTamper, 5)
KESTROVE_FFI_PLAIN_ENUM(CoreChangeKind, 2)
KESTROVE_FFI_PLAIN_ENUM(CoreOpState, 7)
KESTROVE_FFI_PLAIN_ENUM(CoreMoveOutcome, 4)
KESTROVE_FFI_PLAIN_ENUM(Policy, 2)
KESTROVE_FFI_PLAIN_ENUM(CoreItemState, 3)
#undef KESTROVE_FFI_PLAIN_ENUM

}  // namespace kestrove::ffi::values

namespace kestrove::ffi::records {

namespace engine = coreapi::engine;

// The payload of each case of the enumerations with values (none for a case without).
template <class Case>
  requires std::is_empty_v<Case>
void put_case(buffer::Sink&, const Case&) {}
inline void put_case(buffer::Sink& out, const engine::CoreOpKind::CreateMount& c) { put(out, c.unit); }
inline void put_case(buffer::Sink& out, const engine::CoreFolderStatus::Paused& c) { put(out, c.reason); }
inline void put_case(buffer::Sink& out, const engine::CoreFolderStatus::Blocked& c) {
  put_all(out, c.reason, c.fingerprint);
}
inline void put_case(buffer::Sink& out, const engine::CoreOpResult::Done& c) { put_all(out, c.item, c.version); }
inline void put_case(buffer::Sink& out, const engine::CoreOpResult::ConflictCopy& c) {
  put_all(out, c.original, c.copy, c.copy_name, c.version);
}
inline void put_case(buffer::Sink& out, const engine::CoreOpResult::RemoteWins& c) {
  put_all(out, c.item, c.reason, c.old_name, c.new_name);
}
inline void put_case(buffer::Sink& out, const engine::CoreOpResult::MergedInto& c) { put(out, c.item); }
inline void put_case(buffer::Sink& out, const engine::CoreOpResult::Deferred& c) { put(out, c.reason); }
inline void put_case(buffer::Sink& out, const engine::CoreOpResult::Failed& c) { put(out, c.message); }
inline void put_case(buffer::Sink& out, const engine::CoreSplitState::Moving& c) { put_all(out, c.done, c.total); }
inline void put_case(buffer::Sink& out, const engine::CoreSplitState::Failed& c) { put(out, c.reason); }

template <class... Cases>
void put_variant(buffer::Sink& out, const std::variant<Cases...>& value) {
  put_tag(out, value.index());
  std::visit([&](const auto& c) { put_case(out, c); }, value);
}

}  // namespace kestrove::ffi::records

namespace kestrove::ffi::values {

// Enumerations with values: written only.
#define KESTROVE_FFI_VALUE_ENUM(Type)                                                           \
  template <>                                                                                 \
  struct Codec<coreapi::engine::Type> {                                                       \
    static constexpr std::uint32_t kSig = sig(#Type);                                         \
    static constexpr std::size_t kMinSize = 4;                                                \
    static void write(buffer::Sink& out, const coreapi::engine::Type& value) {                \
      records::put_variant(out, value.value);                                                 \
    }                                                                                         \
  };
KESTROVE_FFI_VALUE_ENUM(CoreOpKind)
KESTROVE_FFI_VALUE_ENUM(CoreFolderStatus)
KESTROVE_FFI_VALUE_ENUM(CoreOpResult)
KESTROVE_FFI_VALUE_ENUM(CoreSplitState)
#undef KESTROVE_FFI_VALUE_ENUM

// Records: written only, each field in the order the table gives (records/record_table.h).
#define KESTROVE_FFI_RECORD_BEGIN(Type, what) KESTROVE_FFI_RECORD_CODEC(coreapi::engine, Type)
KESTROVE_FFI_ENGINE_RECORDS(KESTROVE_FFI_RECORD_BEGIN, KESTROVE_FFI_RECORD_FIELD, KESTROVE_FFI_RECORD_END)
#undef KESTROVE_FFI_RECORD_BEGIN

}  // namespace kestrove::ffi::values
