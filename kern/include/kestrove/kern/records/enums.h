// Generated from the records table (ffi/src/records/record_table.h) by ffi/src/table/render_records.cpp: do
// not edit. Change the table and run build/ffi/kestrove_ffi_render; the ffi test Table.KernFilesAreRendered
// keeps this file equal to the table.
//
// The core's enumerations as the application side holds them. The value of each case of a plain enumeration is
// its wire tag (counted from 1, fixed by the core; never renumber). An enumeration whose cases carry values is a
// struct around a std::variant of one struct per case, in tag order: the tag is the alternative's index + 1.
// Its cases are named inside it (CoreOpResult::Done); those with values are defined before it, at namespace
// scope, so they are complete types where the variant needs them.
// All are plain values, equatable and hashable, safe to copy to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "kestrove/kern/records/fields.h"

namespace kestrove::kern::records {

// Keep-local policy of an item.
enum class Policy : std::int32_t { OnlineOnly = 1, AlwaysLocal = 2 };
// Kind of a change in a change batch.
enum class CoreChangeKind : std::int32_t { Updated = 1, Deleted = 2 };
// What the core knows of an id.
enum class CoreItemState : std::int32_t { Known = 1, Landing = 2, Unknown = 3 };
// State of a move between units.
enum class CoreMoveOutcome : std::int32_t { Pending = 1, Done = 2, Duplicate = 3, Cancelled = 4 };
// Kind of tampering detected.
enum class CoreTamper : std::int32_t { Rollback = 1, Fork = 2, ChainWithheld = 3, BlockMismatch = 4, Other = 5 };
// Why a folder is paused.
enum class CorePauseReason : std::int32_t {
  Offline = 1,
  ReadOnly = 2,
  QuotaFull = 3,
  RotationRequired = 4,
  Unavailable = 5,
  Busy = 6,
};
// Where a queued operation stands.
enum class CoreOpState : std::int32_t {
  Queued = 1,
  Uploading = 2,
  Committing = 3,
  Done = 4,
  Conflict = 5,
  Failed = 6,
  Cancelled = 7,
};
// A member's right in a shared folder.
enum class Role : std::int32_t { View = 1, Edit = 2 };
// Second factor: one-time code or passkey.
enum class Factor : std::int32_t { Totp = 1, WebAuthn = 2 };
// What a share link points to.
enum class CoreLinkKind : std::int32_t { Folder = 1, File = 2 };

// The highest tag of each plain enumeration; a tag from 1 to this names a case.
template <>
inline constexpr std::int32_t kLastTag<Policy> = 2;
template <>
inline constexpr std::int32_t kLastTag<CoreChangeKind> = 2;
template <>
inline constexpr std::int32_t kLastTag<CoreItemState> = 3;
template <>
inline constexpr std::int32_t kLastTag<CoreMoveOutcome> = 4;
template <>
inline constexpr std::int32_t kLastTag<CoreTamper> = 5;
template <>
inline constexpr std::int32_t kLastTag<CorePauseReason> = 6;
template <>
inline constexpr std::int32_t kLastTag<CoreOpState> = 7;
template <>
inline constexpr std::int32_t kLastTag<Role> = 2;
template <>
inline constexpr std::int32_t kLastTag<Factor> = 2;
template <>
inline constexpr std::int32_t kLastTag<CoreLinkKind> = 2;

struct CoreFolderStatusPaused {
  CorePauseReason reason = CorePauseReason::Offline;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.reason);
  }
  friend bool operator==(const CoreFolderStatusPaused&, const CoreFolderStatusPaused&) = default;
};
struct CoreFolderStatusBlocked {
  std::string reason;
  std::optional<std::string> fingerprint;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.reason, s.fingerprint);
  }
  friend bool operator==(const CoreFolderStatusBlocked&, const CoreFolderStatusBlocked&) = default;
};

// The sync status of a folder.
struct CoreFolderStatus {
  using Ok = NoValue<struct OkTag>;
  using Paused = CoreFolderStatusPaused;
  using Blocked = CoreFolderStatusBlocked;
  using DeviceRevoked = NoValue<struct DeviceRevokedTag>;
  using Value = std::variant<Ok, Paused, Blocked, DeviceRevoked>;

  Value value;

  std::int32_t tag() const { return static_cast<std::int32_t>(value.index()) + 1; }
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const CoreFolderStatus&, const CoreFolderStatus&) = default;
};

struct CoreOpKindCreateMount {
  std::string unit;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.unit);
  }
  friend bool operator==(const CoreOpKindCreateMount&, const CoreOpKindCreateMount&) = default;
};

// What a queued operation does.
struct CoreOpKind {
  using CreateFile = NoValue<struct CreateFileTag>;
  using CreateFolder = NoValue<struct CreateFolderTag>;
  using Modify = NoValue<struct ModifyTag>;
  using Rename = NoValue<struct RenameTag>;
  using Delete = NoValue<struct DeleteTag>;
  using Restore = NoValue<struct RestoreTag>;
  using CreateMount = CoreOpKindCreateMount;
  using Value = std::variant<CreateFile, CreateFolder, Modify, Rename, Delete, Restore, CreateMount>;

  Value value;

  std::int32_t tag() const { return static_cast<std::int32_t>(value.index()) + 1; }
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const CoreOpKind&, const CoreOpKind&) = default;
};

struct CoreOpResultDone {
  std::string item;
  std::uint64_t version = 0;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.item, s.version);
  }
  friend bool operator==(const CoreOpResultDone&, const CoreOpResultDone&) = default;
};
struct CoreOpResultConflictCopy {
  std::string original;
  std::string copy;
  std::string copy_name;
  std::uint64_t version = 0;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.original, s.copy, s.copy_name, s.version);
  }
  friend bool operator==(const CoreOpResultConflictCopy&, const CoreOpResultConflictCopy&) = default;
};
struct CoreOpResultRemoteWins {
  std::string item;
  std::string reason;
  std::string old_name;
  std::string new_name;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.item, s.reason, s.old_name, s.new_name);
  }
  friend bool operator==(const CoreOpResultRemoteWins&, const CoreOpResultRemoteWins&) = default;
};
struct CoreOpResultMergedInto {
  std::string item;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.item);
  }
  friend bool operator==(const CoreOpResultMergedInto&, const CoreOpResultMergedInto&) = default;
};
struct CoreOpResultDeferred {
  CorePauseReason reason = CorePauseReason::Offline;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.reason);
  }
  friend bool operator==(const CoreOpResultDeferred&, const CoreOpResultDeferred&) = default;
};
struct CoreOpResultFailed {
  std::string message;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.message);
  }
  friend bool operator==(const CoreOpResultFailed&, const CoreOpResultFailed&) = default;
};

// How a push settled one operation.
struct CoreOpResult {
  using Done = CoreOpResultDone;
  using ConflictCopy = CoreOpResultConflictCopy;
  using RemoteWins = CoreOpResultRemoteWins;
  using MergedInto = CoreOpResultMergedInto;
  using Deferred = CoreOpResultDeferred;
  using Failed = CoreOpResultFailed;
  using Value = std::variant<Done, ConflictCopy, RemoteWins, MergedInto, Deferred, Failed>;

  Value value;

  std::int32_t tag() const { return static_cast<std::int32_t>(value.index()) + 1; }
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const CoreOpResult&, const CoreOpResult&) = default;
};

struct CoreSplitStateMoving {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.done, s.total);
  }
  friend bool operator==(const CoreSplitStateMoving&, const CoreSplitStateMoving&) = default;
};
struct CoreSplitStateFailed {
  std::string reason;
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.reason);
  }
  friend bool operator==(const CoreSplitStateFailed&, const CoreSplitStateFailed&) = default;
};

// Progress of turning a folder into a unit of its own.
struct CoreSplitState {
  using Creating = NoValue<struct CreatingTag>;
  using Moving = CoreSplitStateMoving;
  using Finishing = NoValue<struct FinishingTag>;
  using Done = NoValue<struct SplitDoneTag>;
  using Failed = CoreSplitStateFailed;
  using Value = std::variant<Creating, Moving, Finishing, Done, Failed>;

  Value value;

  std::int32_t tag() const { return static_cast<std::int32_t>(value.index()) + 1; }
  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const CoreSplitState&, const CoreSplitState&) = default;
};

}  // namespace kestrove::kern::records

KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreFolderStatus);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreOpKind);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreOpResult);
KESTROVE_KERN_HASHABLE(kestrove::kern::records::CoreSplitState);
