/*
 * Holds the decisions an extension makes from the core's records: what to do when an item or its
 * parent is not found, how to read statuses, versions and errors, and which trashed items return
 * with a folder. The functions keep no state and perform no action themselves; they return a
 * choice or a set for the caller to act on. Only restore_set() asks for more facts, through the
 * queries it is given.
 */
#include "kestrove/appshared/extension/core_rules.h"

#include <algorithm>
#include <set>

namespace kestrove::appshared::extension {

using kern::records::CoreFolderStatus;
using kern::records::CoreItemState;

ParentFallback parent_after_not_found(CoreItemState state, bool parent_trashed) {
  // Retrying makes sense only while the parent exists or is arriving; a trashed or unknown parent
  // would fail again, so the item goes to the root.
  const bool known = state == CoreItemState::Known || state == CoreItemState::Landing;
  return known && !parent_trashed ? ParentFallback::RetryLater : ParentFallback::Root;
}

ContentFallback content_fallback(CoreItemState state) {
  switch (state) {
    case CoreItemState::Known: return ContentFallback::KeepAsCopy;
    case CoreItemState::Landing: return ContentFallback::RetryLater;
    case CoreItemState::Unknown: return ContentFallback::Recreate;
  }
  return ContentFallback::RetryLater;
}

bool has_unsent_create(std::span<const kern::records::CoreItem> items) {
  // Version 0 alone is not enough: the item must also be pending.
  return std::ranges::any_of(items, [](const auto& item) { return item.version == 0 && item.pending; });
}

std::optional<bool> mount_owned_while_unloaded(const std::optional<CoreFolderStatus>& status,
                                               std::optional<bool> sharer_owns_unit) {
  // An empty result means "cannot tell", which callers must keep apart from false. Only a folder
  // blocked for owner confirmation gets an answer, and it is the reverse of sharer_owns_unit.
  if (!status || !sharer_owns_unit) return std::nullopt;
  const auto* blocked = std::get_if<CoreFolderStatus::Blocked>(&status->value);
  if (blocked == nullptr || blocked->reason != "needs_owner_confirmation") return std::nullopt;
  return !*sharer_owns_unit;
}

std::optional<std::uint64_t> first_own_version(std::span<const kern::records::CoreVersion> versions) {
  // Takes the first match in the order given and does not look for the lowest seq, so the order of
  // the input decides.
  const auto found = std::ranges::find_if(versions, [](const auto& v) { return !v.moved_from; });
  if (found == versions.end()) return std::nullopt;
  return found->seq;
}

bool is_final_result(const kern::records::CoreOpResult& result) {
  return !std::holds_alternative<kern::records::CoreOpResult::Deferred>(result.value);
}

namespace {
bool is_storage(const kern::error::CoreError& error, std::string_view kind) {
  const auto* storage = error.get_if<kern::error::CoreError::Storage>();
  return error.kind() == kern::error::CoreError::Kind::Storage && storage != nullptr && storage->kind == kind;
}
}  // namespace

bool is_spool_missing(const kern::error::CoreError& error) { return is_storage(error, "spool_missing"); }
bool is_in_source(const kern::error::CoreError& error) { return is_storage(error, "in_source"); }

bool is_content_lost(const std::optional<std::string>& error) {
  // Matches on message text, so rewording that message where it is produced would silently turn
  // this test off.
  return error.has_value() && error->find("is verdwenen") != std::string::npos;
}

std::vector<kern::records::CoreItem> restore_set(const std::string& id, std::optional<std::uint64_t> removal,
                                                 std::span<const kern::records::CoreItem> trashed,
                                                 const RestoreQueries& queries) {
  std::vector<kern::records::CoreItem> result;
  if (!removal) return result;
  // Seeds the walk with the restored folder, whose own record is not added by this. An item found
  // below enters the result before its folder is walked, so parents precede their contents.
  std::vector<std::string> folders = {id};
  // Each id is walked once: a cycle in damaged parent links must not keep the walk going.
  std::set<std::string, std::less<>> walked;
  while (!folders.empty()) {
    const auto folder = std::move(folders.back());
    folders.pop_back();
    if (!walked.insert(folder).second) continue;
    for (const auto& item : trashed) {
      if (item.parent != folder) continue;
      const auto removed = queries.removal_of(item.id);
      // With a removal of 7, an item removed at 5 stays in the trash and one removed at 7 or 9
      // comes along. Skipping a folder also skips what lies beneath it, since it is never queued.
      if (!removed || *removed < *removal) continue;  // it went to the trash earlier, on its own
      if (queries.is_loose(item.id) || queries.is_hidden(item.id) || queries.is_moved_away(item.id)) continue;
      result.push_back(item);
      // A mount is restored as an item, but its contents are not walked.
      if (item.is_folder && !item.mount) folders.push_back(item.id);
    }
  }
  return result;
}

}  // namespace kestrove::appshared::extension
