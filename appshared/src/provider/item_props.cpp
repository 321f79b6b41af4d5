/*
 * Builds the properties the provider shows for an item, from the core's record plus facts the
 * record does not hold, such as the device role, the display parent and the root's id. The
 * capabilities are worked out first as a bit mask and then stored with the other properties. The
 * result is a plain value: the later helpers only read it or return a changed copy.
 */
#include "kestrove/appshared/provider/item_props.h"

#include <algorithm>

namespace kestrove::appshared::provider {
namespace {

using kern::records::CoreItem;
using kern::records::Policy;
using C = ItemCapabilities;

// The nanosecond clock holds about ±292 years: a modification time beyond that (a damaged record) is held at
// the edge instead of overflowing.
constexpr std::int64_t kMaxMilliseconds = 9'000'000'000'000;  // about 285 years

// The clamp runs on milliseconds, before the conversion to the finer clock. The edge of 9e12 ms is
// 9e18 ns, just under the signed 64-bit limit of about 9.22e18.
ItemProps::Moment from_milliseconds(std::int64_t ms) {
  return ItemProps::Moment{} + std::chrono::milliseconds(std::clamp(ms, -kMaxMilliseconds, kMaxMilliseconds));
}

std::vector<std::uint8_t> utf8_bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// The order of the branches decides: the root is settled before the role, the phone before
// read-only, and read-only before the trash. Moving a branch changes the rights of items that
// match more than one.
ItemCapabilities item_capabilities(const CoreItem& core, const ItemFacts& facts) {
  const bool root = core.id == facts.root_id;
  const bool busy = core.pending || facts.blocked;
  std::uint32_t raw = core.is_folder ? C::kAllowsContentEnumerating : C::kAllowsReading;
  // Pending or blocked takes away eviction only; the branches below do not look at it.
  if (!busy) raw |= C::kAllowsEvicting;
  constexpr std::uint32_t kMoveAndRemove = C::kAllowsRenaming | C::kAllowsReparenting | C::kAllowsTrashing | C::kAllowsDeleting;
  if (root) {
    raw |= C::kAllowsAddingSubItems;
  } else if (facts.role == DeviceRole::Phone) {
    // A phone gets no rename, move, trash or delete on any item; a writable folder outside the
    // trash only accepts new children.
    if (core.is_folder && !core.trashed && !facts.read_only) raw |= C::kAllowsAddingSubItems;
  } else if (facts.read_only) {
    // Another's unit mounted in a read-only one may still be renamed, moved, trashed or dropped: that changes
    // this account's tree, not the unit.
    if (core.mount) raw |= core.trashed ? (C::kAllowsReparenting | C::kAllowsDeleting) : kMoveAndRemove;
  } else if (core.trashed) {
    // Reparenting is what allows an item to be moved back out of the trash. Writing, renaming and
    // trashing again are withheld.
    raw |= C::kAllowsReparenting | C::kAllowsDeleting;
  } else {
    raw |= (core.is_folder ? C::kAllowsAddingSubItems : C::kAllowsWriting) | kMoveAndRemove;
  }
  return ItemCapabilities{raw};
}

ItemProps ItemProps::from_core(const CoreItem& core, const ItemFacts& facts) {
  const bool root = core.id == facts.root_id;
  ItemProps props;
  props.identifier = root ? ItemRef::root_container() : ItemRef::item(core.id);
  // The trash is tested first, so a display parent is ignored for a trashed item.
  if (core.trashed) {
    props.parent_identifier = facts.trashed_parent ? ItemRef::item(*facts.trashed_parent) : ItemRef::trash_container();
  } else if (root || !facts.display_parent || *facts.display_parent == facts.root_id) {
    // A display parent equal to the root's id must become the root container, because the root
    // itself is published under that identifier and not under its id. An item without a display
    // parent lands here too.
    props.parent_identifier = ItemRef::root_container();
  } else {
    props.parent_identifier = ItemRef::item(*facts.display_parent);
  }
  props.filename = core.name;
  props.is_folder = core.is_folder;
  // A folder leaves the size unset, which differs from a file of size 0.
  if (!core.is_folder) props.document_size = core.size;
  props.content_modification_date = from_milliseconds(core.modified_ms);
  props.content_version = utf8_bytes(core.content_version);
  props.metadata_version = utf8_bytes(core.metadata_version);
  props.is_uploaded = !core.pending;
  props.is_downloaded = core.materialized;
  props.capabilities = item_capabilities(core, facts);
  if (core.mount) {
    props.is_shared = !core.trashed;
    props.is_shared_by_current_user = !core.trashed && facts.owns_mount;
    props.decorations.insert(ItemDecoration::Shared);  // also in the trash, so the user sees what it was
  }
  if (facts.read_only) props.decorations.insert(ItemDecoration::ReadOnly);
  if (facts.blocked || core.corrupt || facts.failed) props.decorations.insert(ItemDecoration::Attention);
  if (facts.moving && !core.trashed) props.decorations.insert(ItemDecoration::Moving);
  if (root) {
    // The root takes a fixed policy whatever the record says: its parent is the root container
    // itself, so it has nothing above it to inherit from.
    props.content_policy = ItemContentPolicy::DownloadLazily;
  } else if (!core.policy) {
    props.content_policy = ItemContentPolicy::Inherited;
  } else {
    props.content_policy = *core.policy == Policy::AlwaysLocal ? ItemContentPolicy::DownloadEagerlyAndKeepDownloaded
                                                               : ItemContentPolicy::DownloadLazily;
  }
  return props;
}

std::map<std::string, bool> ItemProps::user_info() const {
  return {{"gedeeld", is_shared}, {"eigen", is_shared_by_current_user}};
}

// The order comes from this list and not from the set; a decoration missing from the list would
// never be returned.
std::vector<ItemDecoration> ItemProps::ordered_decorations() const {
  std::vector<ItemDecoration> ordered;
  for (const auto d : {ItemDecoration::Attention, ItemDecoration::Moving, ItemDecoration::Shared, ItemDecoration::ReadOnly}) {
    if (decorations.contains(d)) ordered.push_back(d);
  }
  return ordered;
}

ItemProps ItemProps::with_local_content() const {
  auto copy = *this;
  copy.is_downloaded = true;
  return copy;
}

}  // namespace kestrove::appshared::provider
