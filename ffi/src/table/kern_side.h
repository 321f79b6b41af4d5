// How each boundary type of the declaration table is spelled on the application side's bindings (kern/), for
// the renderer of their generated files (render_kern.cpp): the C++ parameter, the expression that lowers it into
// the export's argument, and the result with the family of calls that lifts it.
//
// Encoded values are spelled through KernValue: the core's records keep their names in kern::records, sequences
// and optionals compose, a key or password (core::SecretBuffer) is a records::SecretText. A boundary type or
// value with no spelling here renders as UNSPELLED and the renderer test fails on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "table/expand.h"

namespace kestrove::ffi::table::names {

// A value in the buffer encoding as kern spells it; kByValue when it is passed by value rather than by reference.
template <class T>
struct KernValue {
  static std::string spelling() { return "UNSPELLED"; }
  static constexpr bool kByValue = false;
};
#define KESTROVE_FFI_KERN_VALUE_AS(Type, type_spelling, by_value) \
  template <>                                                      \
  struct KernValue<Type> {                                         \
    static std::string spelling() { return type_spelling; }        \
    static constexpr bool kByValue = by_value;                     \
  };
KESTROVE_FFI_KERN_VALUE_AS(std::string, "std::string", false)
KESTROVE_FFI_KERN_VALUE_AS(std::uint64_t, "std::uint64_t", true)
KESTROVE_FFI_KERN_VALUE_AS(std::int64_t, "std::int64_t", true)
KESTROVE_FFI_KERN_VALUE_AS(core::SecretBuffer, "records::SecretText", false)
template <class T>
struct KernValue<std::vector<T>> {
  static std::string spelling() { return "std::vector<" + KernValue<T>::spelling() + ">"; }
  static constexpr bool kByValue = false;
};
// An optional number is passed by value; any other optional by reference.
template <class T>
struct KernValue<std::optional<T>> {
  static std::string spelling() { return "std::optional<" + KernValue<T>::spelling() + ">"; }
  static constexpr bool kByValue = std::is_arithmetic_v<T>;
};

// The core's records and enumerations, each under its own name in kern::records; enumerations pass by value.
#define KESTROVE_FFI_KERN_VALUE(Type, by_value) KESTROVE_FFI_KERN_VALUE_AS(Type, "records::" #Type, by_value)
KESTROVE_FFI_KERN_VALUE(CoreChangeBatch, false)
KESTROVE_FFI_KERN_VALUE(CoreChangedKey, false)
KESTROVE_FFI_KERN_VALUE(CoreContactKey, false)
KESTROVE_FFI_KERN_VALUE(CoreCreated, false)
KESTROVE_FFI_KERN_VALUE(CoreDevice, false)
KESTROVE_FFI_KERN_VALUE(CoreFolder, false)
KESTROVE_FFI_KERN_VALUE(CoreFolderStatus, false)
KESTROVE_FFI_KERN_VALUE(CoreItem, false)
KESTROVE_FFI_KERN_VALUE(CoreItemState, true)
KESTROVE_FFI_KERN_VALUE(CoreLink, false)
KESTROVE_FFI_KERN_VALUE(CoreLinkInfo, false)
KESTROVE_FFI_KERN_VALUE(CoreMember, false)
KESTROVE_FFI_KERN_VALUE(CorePendingOp, false)
KESTROVE_FFI_KERN_VALUE(CoreProgress, false)
KESTROVE_FFI_KERN_VALUE(CorePullReport, false)
KESTROVE_FFI_KERN_VALUE(CorePushReport, false)
KESTROVE_FFI_KERN_VALUE(CoreRepairReport, false)
KESTROVE_FFI_KERN_VALUE(CoreRevokeReport, false)
KESTROVE_FFI_KERN_VALUE(CoreScanFlag, false)
KESTROVE_FFI_KERN_VALUE(CoreSplitState, false)
KESTROVE_FFI_KERN_VALUE(CoreSyncReport, false)
KESTROVE_FFI_KERN_VALUE(CoreVersion, false)
KESTROVE_FFI_KERN_VALUE(Policy, true)
KESTROVE_FFI_KERN_VALUE(ReauthChallenge, false)
KESTROVE_FFI_KERN_VALUE(Role, true)
#undef KESTROVE_FFI_KERN_VALUE
#undef KESTROVE_FFI_KERN_VALUE_AS

// The family of kern's call helpers (kern/src/synccore/calls.h) that makes a result of this boundary type.
enum class KernFamily { Void, Bool, Plain, Text, Lifted, WatchHandle, Unknown };

// A boundary type on kern's side: `param` the parameter's type, `lower` the lowering with "$" for the name;
// `value` the result's type, `family` how it is lifted. A specialisation spells what its type does (an argument,
// a result or both) and inherits UNSPELLED for the rest.
struct Unspelled {
  static std::string param() { return "UNSPELLED"; }
  static std::string lower() { return "UNSPELLED"; }
  static std::string value() { return "UNSPELLED"; }
  static constexpr KernFamily kFamily = KernFamily::Unknown;
};
template <class B>
struct Kern : Unspelled {};

// As an argument only.
#define KESTROVE_FFI_KERN_ARGUMENT(B, param_spelling, lower_spelling) \
  template <>                                                         \
  struct Kern<B> : Unspelled {                                        \
    static std::string param() { return param_spelling; }             \
    static std::string lower() { return lower_spelling; }             \
  };
KESTROVE_FFI_KERN_ARGUMENT(OptionalName, "const std::optional<std::string>&", "call::lower($)")
KESTROVE_FFI_KERN_ARGUMENT(SecretString, "const records::SecretText&", "call::lower_secret_text($)")
KESTROVE_FFI_KERN_ARGUMENT(Object<CancelToken>, "const cancel::CancelToken&", "$.clone_handle()")
KESTROVE_FFI_KERN_ARGUMENT(Callback<ChangeListener>, "const std::shared_ptr<callback::ChangeListener>&",
                           "callback::lower_change_listener($)")
KESTROVE_FFI_KERN_ARGUMENT(OptionalCallback<FetchProgress>, "const std::shared_ptr<callback::FetchProgress>&",
                           "calls::lower_optional_fetch_progress($)")
#undef KESTROVE_FFI_KERN_ARGUMENT

// As an argument and as a result.
#define KESTROVE_FFI_KERN_BOTH(B, param_spelling, lower_spelling, value_spelling, family) \
  template <>                                                                            \
  struct Kern<B> {                                                                       \
    static std::string param() { return param_spelling; }                                \
    static std::string lower() { return lower_spelling; }                                \
    static std::string value() { return value_spelling; }                                \
    static constexpr KernFamily kFamily = KernFamily::family;                            \
  };
KESTROVE_FFI_KERN_BOTH(Bool, "bool", "static_cast<std::int8_t>($ ? 1 : 0)", "bool", Bool)
KESTROVE_FFI_KERN_BOTH(U32, "std::uint32_t", "$", "std::uint32_t", Plain)
KESTROVE_FFI_KERN_BOTH(U64, "std::uint64_t", "$", "std::uint64_t", Plain)
KESTROVE_FFI_KERN_BOTH(String, "const std::string&", "call::lower_text($)", "std::string", Text)
KESTROVE_FFI_KERN_BOTH(Name, "const std::string&", "call::lower_text($)", "std::string", Text)
#undef KESTROVE_FFI_KERN_BOTH

// As a result only.
template <>
struct Kern<Void> : Unspelled {
  static std::string value() { return "void"; }
  static constexpr KernFamily kFamily = KernFamily::Void;
};
template <>
struct Kern<Object<WatchHandleObject>> : Unspelled {
  static std::string value() { return "std::shared_ptr<synccore::WatchHandleProtocol>"; }
  static constexpr KernFamily kFamily = KernFamily::WatchHandle;
};

template <class T>
struct Kern<Encoded<T>> {
  static std::string param() {
    return KernValue<T>::kByValue ? KernValue<T>::spelling() : "const " + KernValue<T>::spelling() + "&";
  }
  static std::string lower() { return "call::lower($)"; }
  static std::string value() { return KernValue<T>::spelling(); }
  static constexpr KernFamily kFamily = KernFamily::Lifted;
};

}  // namespace kestrove::ffi::table::names
