// The exports of the declaration table. The C header comes first, so the compiler checks every definition here
// against its declaration there.
#include "kestrove_ffi.h"

#include <cstdint>
#include <string_view>

#include "frame/call.h"
#include "future/start.h"
#include "ops/account_funcs.h"
#include "ops/enrollment.h"
#include "ops/login.h"
#include "ops/recovery.h"
#include "ops/ops.h"
#include "ops/synccore.h"
#include "table/expand.h"
#include "table/operations.h"

// The Held arguments are built inside the lambda, so taking them over already happens under
// frame::run, which has the status and the site. The lambda captures the export's parameters by
// reference and must therefore be called before the export returns. first_held is empty or brings
// its own leading comma, so an operation without arguments becomes `invoke(site, Fallible::Yes,
// op)`. C++ leaves open the order in which the Held arguments are built, so taking over one must
// not depend on another.
#define KESTROVE_FFI_SYNC_BODY(site, R, fallible, op, first_held, args)                                        \
  return ::kestrove::ffi::frame::run<KESTROVE_FFI_NAMES::R>(status, site, [&] {                                \
    return ::kestrove::ffi::frame::invoke(site, KESTROVE_FFI_NAMES::Fallible::fallible, op first_held          \
                                              KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_HELD, args));                 \
  });

// An asynchronous export decodes its arguments at once and hands back the future; the body runs on the pool.
#define KESTROVE_FFI_ASYNC_BODY(site, R, fallible, op, first_held, args)                                       \
  return ::kestrove::ffi::future::start<KESTROVE_FFI_NAMES::R>(site, KESTROVE_FFI_NAMES::Fallible::fallible,   \
                                                               op first_held                                   \
                                                                   KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_HELD, args));

// The export itself, by shape. A synchronous one returns its result and takes the status last; an asynchronous
// one returns a future handle and takes no status.
#define KESTROVE_FFI_EXPORT_FREE_Sync(prefix, qualified, R, fallible, op, args)                               \
  extern "C" KESTROVE_FFI_B(R)::CType kestrove_ffi_fn_##qualified(                                            \
      KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_PARAM, args) CoreCallStatus* status) noexcept {                       \
    static constexpr std::string_view site = "kestrove_ffi_fn_" prefix;                                        \
    KESTROVE_FFI_SYNC_BODY(site, R, fallible, op, , args)                                                      \
  }
// R does not show in the C signature: it only tells future::start what the future will yield,
// while the caller gets a 64-bit handle. The name comes in twice, as the string `prefix` for the
// site and as the token `qualified` for the function, because a string cannot be turned back into
// an identifier. The site views a string literal, so it stays valid for a body that runs after the
// export has returned.
#define KESTROVE_FFI_EXPORT_FREE_Async(prefix, qualified, R, fallible, op, args)                              \
  extern "C" std::uint64_t kestrove_ffi_fn_##qualified(KESTROVE_FFI_EACH_ARG_SEP(KESTROVE_FFI_PARAM_BARE, args)) \
      noexcept {                                                                                               \
    static constexpr std::string_view site = "kestrove_ffi_fn_" prefix;                                        \
    KESTROVE_FFI_ASYNC_BODY(site, R, fallible, op, , args)                                                     \
  }
#define KESTROVE_FFI_EXPORT_METHOD_Sync(prefix, qualified, Type, R, fallible, op, args)                       \
  extern "C" KESTROVE_FFI_B(R)::CType kestrove_ffi_fn_##qualified(                                            \
      std::uint64_t self, KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_PARAM, args) CoreCallStatus* status) noexcept {   \
    static constexpr std::string_view site = "kestrove_ffi_fn_" prefix;                                        \
    KESTROVE_FFI_SYNC_BODY(site, R, fallible, op, KESTROVE_FFI_HELD(Receiver<::kestrove::ffi::Type>, self), args) \
  }
// The parameters use the leading-comma form since no status closes the list: sync_all takes just
// `self`, pull_now takes `self, folder_id`. The receiver's Held is an argument of future::start,
// so it is built from the handle on the calling thread, before the future exists.
#define KESTROVE_FFI_EXPORT_METHOD_Async(prefix, qualified, Type, R, fallible, op, args)                      \
  extern "C" std::uint64_t kestrove_ffi_fn_##qualified(                                                        \
      std::uint64_t self KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_PARAM_AFTER, args)) noexcept {                     \
    static constexpr std::string_view site = "kestrove_ffi_fn_" prefix;                                        \
    KESTROVE_FFI_ASYNC_BODY(site, R, fallible, op, KESTROVE_FFI_HELD(Receiver<::kestrove::ffi::Type>, self), args) \
  }

// Produces a checksum export and the operation's export from one FUNC row. core_version gives
// kestrove_ffi_checksum_func_core_version and kestrove_ffi_fn_func_core_version, the latter
// calling ops::core_version. The fingerprint is a constant in an unnamed namespace, so it adds no
// symbol to the C surface, and the static_assert checks it against the pin at build time. shape is
// pasted into a macro name and must be exactly Sync or Async. The name is used unpasted after
// ops::, so here it cannot be a C++ keyword.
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
  KESTROVE_FFI_EXPORT_FREE_##shape("func_" #name, func_##name, R, fallible, ::kestrove::ffi::ops::name, args)

// A constructor has no receiver, so it goes through the FREE exports with an empty self_sig; the
// new object's type reaches the export through R, for example Object<CancelToken>. Object and name
// are pasted together, which is what allows a keyword as a name: canceltoken and new call
// ops::canceltoken_new and export kestrove_ffi_fn_constructor_canceltoken_new.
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
  KESTROVE_FFI_EXPORT_FREE_##shape("constructor_" #object "_" #name, constructor_##object##_##name, R, fallible, \
                                   ::kestrove::ffi::ops::object##_##name, args)

// The receiver enters twice, and both uses must name the same Type: in the fingerprint through
// KESTROVE_FFI_SELF_SIG, and in the export as the operation's first argument. Hence synccore and
// delete call ops::synccore_delete with the held SyncCoreObject receiver ahead of id and
// base_version. The object's name is part of the fingerprint as well, so equal signatures on two
// objects, such as the `factors` methods, are still fingerprinted from different input.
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
  KESTROVE_FFI_EXPORT_METHOD_##shape("method_" #object "_" #name, method_##object##_##name, Type, R, fallible,   \
                                     ::kestrove::ffi::ops::object##_##name, args)

// Clone and free work on the handle directly, without frame::run. The status pointer is checked
// before the handle is touched, but nothing is written to it here, so callers learn nothing from
// it about the handle. Free adopts the handle into a Ref and resets it at once, which gives up
// what that handle held; the caller must not use the handle afterwards. A Ref of the wrong Type
// would misread the handle, so Type must be the one the object's handles were made with.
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
// Both lists expand to very long single lines, so a compile error in a row is reported here and
// not at the row; that is why the static_assert messages spell out the object and name. The three
// macros are passed by name and expand only where the table calls them. Two rows of the same kind,
// object and name would define the same constant and functions twice and fail to compile.
KESTROVE_FFI_OPERATIONS(KESTROVE_FFI_DEFINE_FUNC, KESTROVE_FFI_DEFINE_CONSTRUCTOR, KESTROVE_FFI_DEFINE_METHOD)
KESTROVE_FFI_OBJECTS(KESTROVE_FFI_DEFINE_OBJECT)
}  // namespace kestrove::ffi::table::names
