// How a row of the declaration table expands: its fingerprint and checksum, its C parameters, and its arguments
// as the frame takes them over. Used by exports.cpp (definitions) and render.cpp (the header's declarations).
#pragma once

#include "frame/boundary.h"
#include "frame/call.h"
#include "callback/callback.h"
#include "ops/objects.h"
#include "records/account.h"
#include "records/config.h"
#include "records/engine.h"
#include "table/macros.h"
#include "table/table.h"

namespace kestrove::ffi::table::names {
using frame::Bool;
using frame::Boundary;
using frame::Encoded;
using frame::Name;
using frame::OptionalName;
using frame::Callback;
using frame::OptionalCallback;
using frame::Object;
using frame::Receiver;
using frame::SecretString;
using frame::String;
using frame::U32;
using frame::U64;
using frame::Void;
using Fallible = frame::Fallible;
using coreapi::engine::CoreChangeBatch;
using coreapi::engine::CoreCreated;
using coreapi::engine::CoreFolder;
using coreapi::engine::CoreFolderStatus;
using coreapi::engine::CoreItem;
using coreapi::engine::CoreItemState;
using coreapi::engine::CorePendingOp;
using coreapi::engine::CoreProgress;
using coreapi::engine::CorePullReport;
using coreapi::engine::CorePushReport;
using coreapi::engine::CoreScanFlag;
using coreapi::engine::CoreSplitState;
using coreapi::engine::CoreSyncReport;
using coreapi::engine::CoreVersion;
using coreapi::engine::Policy;
using records::ConfigArg;
using FetchProgress = ::kestrove::ffi::FetchProgress;
using records::CoreChangedKey;
using records::CoreContactKey;
using records::CoreLink;
using records::CoreLinkInfo;
using records::CoreMember;
using records::Role;
using records::Factor;
using records::Invitation;
using records::NewRecoveryCode;
using records::Session;
using records::CoreDevice;
using records::CoreRepairReport;
using records::CoreRevokeReport;
using records::ReauthChallenge;
}  // namespace kestrove::ffi::table::names

// The leading :: makes the path absolute, so the macros expand correctly inside any namespace. It
// qualifies only the outer name of a boundary type: in Encoded<CoreItem>, CoreItem is still looked
// up where the row expands, which is why rows must be expanded inside this namespace.
#define KESTROVE_FFI_NAMES ::kestrove::ffi::table::names
// B must hold no comma outside parentheses, since the preprocessor would split a type such as a
// two-parameter template into two macro arguments.
#define KESTROVE_FFI_B(B) KESTROVE_FFI_NAMES::Boundary<KESTROVE_FFI_NAMES::B>

// The trailing comma lets entries follow one another in the braced list of the fingerprint. The
// argument's name goes in with its type, so both are input to the fingerprint.
#define KESTROVE_FFI_ARG_SIG(B, arg) ::kestrove::ffi::table::ArgSig{#arg, KESTROVE_FFI_B(B)::kSig},
// kCType is a value that describes the C type, for lists of arguments as data; CType, used below,
// is the type itself.
#define KESTROVE_FFI_ARG_C(B, arg) ::kestrove::ffi::table::Arg{KESTROVE_FFI_B(B)::kCType, #arg},
// Ends in a comma because the status pointer follows in synchronous exports; with no arguments
// nothing is left before it.
#define KESTROVE_FFI_PARAM(B, arg) KESTROVE_FFI_B(B)::CType arg,
// Has no comma of its own: KESTROVE_FFI_EACH_ARG_SEP puts them between entries, for a list with
// nothing before or after it.
#define KESTROVE_FFI_PARAM_BARE(B, arg) KESTROVE_FFI_B(B)::CType arg
// Starts with a comma because `self` comes before it, so an empty list leaves `self` alone.
#define KESTROVE_FFI_PARAM_AFTER(B, arg) , KESTROVE_FFI_B(B)::CType arg
// Wraps a raw C argument for the operation call: (String, id) becomes `, Held<String>(id, "id")`.
// The comma leads because the operation itself always precedes it.
#define KESTROVE_FFI_HELD(B, arg) , ::kestrove::ffi::frame::Held<KESTROVE_FFI_NAMES::B>(arg, #arg)
// The receiver's entry in a method's fingerprint, ending in a comma so that the row's own
// arguments can follow. Type is looked up in ::kestrove::ffi, not among the names above.
#define KESTROVE_FFI_SELF_SIG(Type) \
  ::kestrove::ffi::table::ArgSig{"self", KESTROVE_FFI_NAMES::Boundary<KESTROVE_FFI_NAMES::Receiver<::kestrove::ffi::Type>>::kSig},

// Turns the row's Yes or No into a constant bool: No gives `Fallible::No == Fallible::Yes`, which
// is false. A word that is not an enumerator of Fallible does not compile.
#define KESTROVE_FFI_IS_FALLIBLE(fallible) (KESTROVE_FFI_NAMES::Fallible::fallible == KESTROVE_FFI_NAMES::Fallible::Yes)

// The fingerprint of a row; `self_sig` is KESTROVE_FFI_SELF_SIG(Type) for a method, empty otherwise.
#define KESTROVE_FFI_ROW_FINGERPRINT(kind, object, name, self_sig, shape, R, fallible, args)                  \
  ::kestrove::ffi::table::fingerprint(kind, object, name,                                                     \
                                      {self_sig KESTROVE_FFI_EACH_ARG(KESTROVE_FFI_ARG_SIG, args)},           \
                                      KESTROVE_FFI_B(R)::kSig, #shape, KESTROVE_FFI_IS_FALLIBLE(fallible))
// The pin arrives with its parentheses, and UNPAREN strips them: (21535, 0x9D963D53u) becomes
// Pin{21535, 0x9D963D53u}, and () becomes a default Pin{}.
#define KESTROVE_FFI_ROW_CHECKSUM(pin, fp) \
  ::kestrove::ffi::table::checksum(::kestrove::ffi::table::Pin{KESTROVE_FFI_UNPAREN pin}, fp)
// Evaluated in a static_assert for each row, so pin_holds must stay usable in constant expressions
// and must accept the empty Pin{} of unpinned rows.
#define KESTROVE_FFI_ROW_PIN_HOLDS(pin, fp) \
  ::kestrove::ffi::table::pin_holds(::kestrove::ffi::table::Pin{KESTROVE_FFI_UNPAREN pin}, fp)
