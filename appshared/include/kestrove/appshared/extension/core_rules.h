// The extension's decisions that read the core's records and errors: where an item goes when its parent is
// not found, what to do with content whose item is gone, whether a creation is still unsent, who owns a
// mount point whose unit is not loaded, the first version of a file's own, which push results are final,
// which core errors mean lost content, and which trashed items come back with a restored folder.
// Pure functions; safe on every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::appshared::extension {

enum class ParentFallback : std::uint8_t { Root, RetryLater };
// The core knows the parent (or is receiving it) and it is not in the trash: ask again later; otherwise
// create the item at the root.
ParentFallback parent_after_not_found(kern::records::CoreItemState state, bool parent_trashed);

enum class ContentFallback : std::uint8_t { Recreate, KeepAsCopy, RetryLater };
// Known: keep the content as a copy; landing: ask again later; unknown: create the item anew.
ContentFallback content_fallback(kern::records::CoreItemState state);

// Whether any item was created here and never committed (version 0, still pending).
bool has_unsent_create(std::span<const kern::records::CoreItem> items);

// For a unit that waits for its owner's key to be confirmed ("needs_owner_confirmation") and the server's
// answer whether the one who shared it owns it: whether this account owns it (the opposite). Otherwise none.
std::optional<bool> mount_owned_while_unloaded(const std::optional<kern::records::CoreFolderStatus>& status,
                                               std::optional<bool> sharer_owns_unit);

// The sequence number of the first version (in the core's order) that did not come along with a move.
std::optional<std::uint64_t> first_own_version(std::span<const kern::records::CoreVersion> versions);

// Every push result is final except a deferral.
bool is_final_result(const kern::records::CoreOpResult& result);
inline bool should_start_push_loop(bool running, bool open_work) { return !running && open_work; }

// Storage("spool_missing"): the spooled copy of a change is gone.
bool is_spool_missing(const kern::error::CoreError& error);
// Storage("in_source").
bool is_in_source(const kern::error::CoreError& error);
// Whether a pending operation's error message says its content is gone ("is verdwenen").
bool is_content_lost(const std::optional<std::string>& error);

struct RestoreQueries {
  // The sequence number of the change that moved an item to the trash; none when unknown.
  std::function<std::optional<std::uint64_t>(const std::string& id)> removal_of;
  // Whether the item went to the trash on its own, not with a folder.
  std::function<bool(const std::string& id)> is_loose;
  // Whether the item is hidden from the trash view.
  std::function<bool(const std::string& id)> is_hidden;
  // Whether the item has moved elsewhere meanwhile.
  std::function<bool(const std::string& id)> is_moved_away;
};

// The trashed descendants that come back with item `id`, which went to the trash with change `removal`:
// those that went with it or later (removal number at least `removal`), not on their own, not hidden and not
// moved away, walking down through the folders that come back but not into mount points. The item itself is
// not listed; with no `removal`, nothing is.
std::vector<kern::records::CoreItem> restore_set(const std::string& id, std::optional<std::uint64_t> removal,
                                                 std::span<const kern::records::CoreItem> trashed,
                                                 const RestoreQueries& queries);

}  // namespace kestrove::appshared::extension
