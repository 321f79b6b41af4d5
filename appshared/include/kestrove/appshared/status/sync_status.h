// What the menu-bar app shows of a sync round: one SyncStatus (with the folder that blocks, when one does), the
// upload progress of queued local changes, the items whose changes failed to send, whether a round brought news,
// and which items it changed. Pure functions over the core's records; nothing here keeps state or fails.
//
// An operation is active while it is queued, uploading or committing. A failed content operation is a failed
// create, modify, rename or restore; a failed delete or mount is reported elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"

namespace kestrove::appshared::status {

// One unit (the root folder or a shared folder) as the caller read it from the core.
struct UnitSnapshot {
  std::string folder_id;
  std::string name;  // as the core gives it: may be empty or white space
  kern::records::CoreFolderStatus status;
  std::optional<std::string> sharer;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.folder_id, s.name, s.status, s.sharer);
  }
  friend bool operator==(const UnitSnapshot&, const UnitSnapshot&) = default;
};

// The core's block reason of this exact text. The invitation's reason, which the panel shows as an invitation
// while the unit carries a fingerprint.
inline constexpr std::string_view kNeedsOwnerConfirmation = "needs_owner_confirmation";

// One blocked unit, for its card.
struct BlockInfo {
  enum class Reason : std::uint8_t { NeedsOwnerConfirmation, Tamper, KeyChanged, OwnKeyChanged, Other };

  std::string folder_id;
  std::string name;  // untrimmed
  Reason reason = Reason::Other;
  std::optional<std::string> fingerprint;  // as the core attached it

  // Maps the core's reason text exactly (case-sensitive): "needs_owner_confirmation", "tamper", "key_changed",
  // "own_key_changed"; any other text (such as "rotation_required") is Other.
  static Reason reason_of(std::string_view code);
  static BlockInfo from_code(std::string folder_id, std::string name, std::string_view code,
                             std::optional<std::string> fingerprint);

  std::string title() const;
  std::string_view detail() const;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.folder_id, s.name, s.reason, s.fingerprint);
  }
  friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};

struct SyncStatus {
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Syncing {
    std::int64_t remaining = 0;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.remaining);
    }
    friend bool operator==(const Syncing&, const Syncing&) = default;
  };
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  struct Blocked {
    BlockInfo block;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.block);
    }
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  struct QuotaFull {
    friend bool operator==(const QuotaFull&, const QuotaFull&) = default;
  };
  // A finished Dutch sentence for the user.
  struct Problem {
    std::string text;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.text);
    }
    friend bool operator==(const Problem&, const Problem&) = default;
  };
  using Value = std::variant<UpToDate, Syncing, Offline, Blocked, QuotaFull, Problem>;

  Value value;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

struct UploadProgress {
  std::int64_t remaining = 0;  // active operations
  double fraction = 0.0;       // content blocks uploaded over all active operations, 0.0 to 1.0
  // The item id of the operation shown as the current one; the app looks its name up in the core.
  std::optional<std::string> current;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.remaining, s.fraction, s.current);
  }
  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// A failed operation whose local copy is gone: its error says "is verdwenen". The status and the attention
// list both ask this, so they never disagree on it.
bool lost_its_copy(const kern::records::CorePendingOp& op);
inline constexpr std::string_view kLostCopy =
    "Kestrove kon een wijziging niet versturen omdat de kopie ervan verdwenen is. Bewaar het bestand nog eens.";

// The one status, first match wins: a block (an own-key change before the others); a revoked device; a full
// quota; failed content operations; the last sync call's error (Busy and Cancelled pass); a unit paused
// offline; active operations; else up to date. `last_error` is absent when the last sync call succeeded.
SyncStatus status_uit_toestand(const std::vector<UnitSnapshot>& units,
                               const std::vector<kern::records::CorePendingOp>& ops,
                               const std::optional<kern::error::CoreError>& last_error);
UploadProgress upload_progress(const std::vector<kern::records::CorePendingOp>& ops);
std::set<std::string> failed_item_ids(const std::vector<kern::records::CorePendingOp>& ops);
// Whether the round changed anything the extension should enumerate again.
bool report_has_news(const kern::records::CoreSyncReport& report);
// The items a round changed, each once, in the order first met: updated pulls, then done pushes and
// conflict copies.
std::vector<std::string> changed_item_ids(const kern::records::CoreSyncReport& report);

struct Texts {
  // The status sentence for `count` failed content operations.
  static std::string failed(std::int64_t count);
};

struct LoginItemPolicy {
  // Register as a login item at start only when that was never decided and this is not a test build.
  static bool register_at_start(bool decided_before, bool test_build) { return !decided_before && !test_build; }
};

}  // namespace kestrove::appshared::status

KESTROVE_KERN_HASHABLE(kestrove::appshared::status::UnitSnapshot);
KESTROVE_KERN_HASHABLE(kestrove::appshared::status::BlockInfo);
KESTROVE_KERN_HASHABLE(kestrove::appshared::status::SyncStatus);
KESTROVE_KERN_HASHABLE(kestrove::appshared::status::UploadProgress);
