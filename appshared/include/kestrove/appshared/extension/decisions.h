// The extension's decisions on create, modify and delete requests that need nothing of the core but the
// facts the caller gathered: which names are never synced, where a new item goes, what to answer while the
// core is busy, and how a deletion is carried out. Pure functions; safe on every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/appshared/requests/requests.h"

namespace kestrove::appshared::extension {

// Names that are never synced: the desktop's and office programs' own transient files (file-manager metadata,
// office owner and temporary files, the desktop's atomic-save temporaries, office lock files, editor swap
// files). Shared folders would otherwise carry them to every member.
bool is_excluded_from_sync(std::string_view filename);

// A file creation is checked against an earlier open creation of the same file, unless it comes from a
// deletion conflict.
inline bool should_dedupe(bool may_already_exist, bool deletion_conflicted) {
  return may_already_exist && !deletion_conflicted;
}

struct CreateTarget {
  enum class Kind : std::uint8_t { Parent, NotSynced, RetryLater };
  Kind kind = Kind::RetryLater;
  std::string parent_id;  // for Parent: the core id of the parent

  friend bool operator==(const CreateTarget&, const CreateTarget&) = default;
};
// The root container and an item give themselves as the parent; the trash gives the root when the request
// comes from a deletion conflict, else the item is accepted without being synced; the working set is asked
// again later.
CreateTarget create_target(const provider::ItemRef& parent, std::string_view root_id, bool deletion_conflicted);

// Whether a modification needs the engine: its content, name or parent changed (a new date alone does not).
bool fields_need_engine(std::uint32_t changed_fields);

struct BusyAnswer {
  enum class Kind : std::uint8_t { StillPending, RetryLater };
  Kind kind = Kind::RetryLater;
  std::uint32_t fields = 0;  // for StillPending: the changed-field bits still to be carried out

  friend bool operator==(const BusyAnswer&, const BusyAnswer&) = default;
};
// With the content applied, the name and parent changes are still pending; otherwise ask again later.
BusyAnswer busy_answer(std::uint32_t changed_fields, bool contents_applied);

struct DeleteFacts {
  enum class Row : std::uint8_t { Live, Trashed, Landing, Unknown };
  std::optional<Row> row;           // how the core holds the item; none when the caller got no answer
  bool base_readable = false;       // the version the request is based on is known
  bool read_only = false;           // the item's unit is read-only for this account
  std::optional<bool> mount_owned;  // for a mount point: whether this account owns the mounted unit
  bool has_children = false;
  bool recursive = false;           // the request deletes a folder with its contents
  bool unsent_create = false;       // a creation of the item or below it is not on the server yet
  bool device_refuses = false;      // the device role refuses this write

  friend bool operator==(const DeleteFacts&, const DeleteFacts&) = default;
};

struct DeletePlan {
  enum class Kind : std::uint8_t {
    Done,                  // nothing to do: report success
    HideOnly,              // already in the trash: only hide it from the trash view
    ToServerTrash,         // move it to the server's trash
    StopSharingThenTrash,  // stop sharing the unit mounted here, then trash it
    Rejected,              // refuse, with `notice` when there is one
    NotEmpty,              // refuse: the folder is not empty
    RetryLater,
  };
  Kind kind = Kind::RetryLater;
  std::optional<requests::ExtensionNotice> notice;

  friend bool operator==(const DeletePlan&, const DeletePlan&) = default;
};
// First matching rule: no answer or still landing: retry later; unknown to the core: done; refused by the
// device: rejected; in the trash: hide only; an unsent creation: retry later; base version unknown:
// rejected; our own mount point: stop sharing, then trash; read-only (no mount point): rejected with
// ReadOnlyRefused; a non-empty folder without `recursive` (no mount point): not empty; otherwise to the
// server's trash. A mount point of someone else's unit therefore always goes to the server's trash.
DeletePlan delete_plan(const DeleteFacts& facts);

}  // namespace kestrove::appshared::extension
