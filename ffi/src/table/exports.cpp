// The exports of the declaration table. The C header comes first, so the compiler checks every definition here
// against its declaration there.
#include "kestrove_ffi.h"

#include <cstdint>
#include <string_view>

#include "frame/call.h"
#include "ops/ops.h"
#include "table/expand.h"
#include "table/operations.h"

#define KESTROVE_FFI_SYNC_BODY(site, R, fallible, op, first_held, args)                                        \
  return ::kestrove::ffi::frame::run<KESTROVE_FFI_NAMES::R>(status, site, [&] {                                \
    return ::kestrove::ffi::frame::invoke(site, KESTROVE_FFI_NAMES::Fallible::fallible, op first_held          \
                                              KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_HELD, args));                 \
  });

#define KESTROVE_FFI_DEFINE_FUNC(name, shape, R, fallible, pin, args)                                          \
  namespace {                                                                                                  \
  constexpr std::uint32_t kFingerprint_func_##name =                                                          \
      KESTROVE_FFI_ROW_FINGERPRINT("func", "", #name, , shape, R, fallible, args);                            \
  static_assert(KESTROVE_FFI_ROW_PIN_HOLDS(pin, kFingerprint_func_##name),                                     \
                "the signature of " #name " changed: revisit its pinned checksum");                            \
  }                                                                                                            \
  extern "C" std::uint16_t kestrove_ffi_checksum_func_##name(void) noexcept {                                  \
    return KESTROVE_FFI_ROW_CHECKSUM(pin, kFingerprint_func_##name);                                           \
  }                                                                                                            \
  extern "C" KESTROVE_FFI_B(R)::CType kestrove_ffi_fn_func_##name(                                             \
      KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_PARAM, args) CoreCallStatus* status) noexcept {                       \
    static constexpr std::string_view site = "kestrove_ffi_fn_func_" #name;                                    \
    KESTROVE_FFI_SYNC_BODY(site, R, fallible, ::kestrove::ffi::ops::name, , args)                              \
  }

#define KESTROVE_FFI_DEFINE_CONSTRUCTOR(object, Type, name, shape, R, fallible, pin, args)                     \
  namespace {                                                                                                  \
  constexpr std::uint32_t kFingerprint_constructor_##object##_##name =                                        \
      KESTROVE_FFI_ROW_FINGERPRINT("constructor", #object, #name, , shape, R, fallible, args);                \
  static_assert(KESTROVE_FFI_ROW_PIN_HOLDS(pin, kFingerprint_constructor_##object##_##name),                   \
                "the signature of " #object "." #name " changed: revisit its pinned checksum");                \
  }                                                                                                            \
  extern "C" std::uint16_t kestrove_ffi_checksum_constructor_##object##_##name(void) noexcept {                \
    return KESTROVE_FFI_ROW_CHECKSUM(pin, kFingerprint_constructor_##object##_##name);                         \
  }                                                                                                            \
  extern "C" KESTROVE_FFI_B(R)::CType kestrove_ffi_fn_constructor_##object##_##name(                           \
      KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_PARAM, args) CoreCallStatus* status) noexcept {                       \
    static constexpr std::string_view site = "kestrove_ffi_fn_constructor_" #object "_" #name;                 \
    KESTROVE_FFI_SYNC_BODY(site, R, fallible, ::kestrove::ffi::ops::object##_##name, , args)                   \
  }

#define KESTROVE_FFI_DEFINE_METHOD(object, Type, name, shape, R, fallible, pin, args)                          \
  namespace {                                                                                                  \
  constexpr std::uint32_t kFingerprint_method_##object##_##name = KESTROVE_FFI_ROW_FINGERPRINT(                \
      "method", #object, #name, KESTROVE_FFI_SELF_SIG(Type), shape, R, fallible, args);                        \
  static_assert(KESTROVE_FFI_ROW_PIN_HOLDS(pin, kFingerprint_method_##object##_##name),                        \
                "the signature of " #object "." #name " changed: revisit its pinned checksum");                \
  }                                                                                                            \
  extern "C" std::uint16_t kestrove_ffi_checksum_method_##object##_##name(void) noexcept {                     \
    return KESTROVE_FFI_ROW_CHECKSUM(pin, kFingerprint_method_##object##_##name);                              \
  }                                                                                                            \
  extern "C" KESTROVE_FFI_B(R)::CType kestrove_ffi_fn_method_##object##_##name(                                \
      std::uint64_t self, KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_PARAM, args) CoreCallStatus* status) noexcept {   \
    static constexpr std::string_view site = "kestrove_ffi_fn_method_" #object "_" #name;                      \
    KESTROVE_FFI_SYNC_BODY(site, R, fallible, ::kestrove::ffi::ops::object##_##name,                           \
                           KESTROVE_FFI_HELD(Receiver<::kestrove::ffi::Type>, self), args)                       \
  }

#define KESTROVE_FFI_DEFINE_OBJECT(object, Type)                                                               \
  extern "C" std::uint64_t kestrove_ffi_fn_clone_##object(std::uint64_t handle, CoreCallStatus* status) noexcept { \
    static constexpr std::string_view site = "kestrove_ffi_fn_clone_" #object;                                 \
    if (status == nullptr) ::kestrove::ffi::frame::contract_violation(site, "no status pointer");              \
    return ::kestrove::ffi::handles::Ref<::kestrove::ffi::Type>::clone_handle(handle, site);                   \
  }                                                                                                            \
  extern "C" void kestrove_ffi_fn_free_##object(std::uint64_t handle, CoreCallStatus* status) noexcept {       \
    static constexpr std::string_view site = "kestrove_ffi_fn_free_" #object;                                  \
    if (status == nullptr) ::kestrove::ffi::frame::contract_violation(site, "no status pointer");              \
    ::kestrove::ffi::handles::Ref<::kestrove::ffi::Type>::adopt(handle, site).reset();                         \
  }

// Inside the table's namespace so that the rows' type names resolve; a C-linkage definition in a namespace is the
// same function as the header's global declaration.
namespace kestrove::ffi::table::names {
KESTROVE_FFI_OPERATIONS(KESTROVE_FFI_DEFINE_FUNC, KESTROVE_FFI_DEFINE_CONSTRUCTOR, KESTROVE_FFI_DEFINE_METHOD)
KESTROVE_FFI_OBJECTS(KESTROVE_FFI_DEFINE_OBJECT)
}  // namespace kestrove::ffi::table::names
