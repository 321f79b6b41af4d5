/*
 * Answers read requests from the core: a single item, the children of a container, or the whole
 * working set. A request makes its own UnitFlags, finds the root item, reads core rows and passes
 * them through props_for(), so that listing, scan and lookup describe an item alike. A failed read
 * ends the request with a ReadError and no partial list is returned. Along the way the bridge is
 * told of the mounts that turn up and asked to start pulls, or a first sync when the core has no
 * root.
 */
#include "reader/reader.h"

#include <algorithm>

#include "kestrove/appshared/provider/lookup.h"
#include "kestrove/appshared/status/sync_status.h"

namespace kestrove::fileprovider::reader {

namespace records = kern::records;
using appshared::provider::ItemFacts;
using appshared::provider::ItemProps;
using appshared::provider::ItemRef;

namespace {

ReadError retry_later() { return ProviderFailure::RetryLater; }

// What an item the core could not give amounts to: unknown to the core is gone, anything else passes.
ReadError missing(const Engine& core, const std::string& id) {
  // Only a successful state read that says Unknown makes the item gone. When the state query
  // itself fails the answer is retry later, so a passing error does not make the host drop the
  // item.
  auto state = core.item_state(id);
  if (state && *state == records::CoreItemState::Unknown) return ProviderFailure::NoSuchItem;
  return retry_later();
}

bool is_core(const ReadError& error, CoreError::Kind kind) {
  const auto* core = std::get_if<CoreError>(&error);
  return core != nullptr && core->kind() == kind;
}

}  // namespace

std::shared_ptr<const errors::HostError> host_error_of(const ReadError& error) {
  if (const auto* core = std::get_if<CoreError>(&error)) return errors::host_error(*core);
  // ReadError has two alternatives, so past the CoreError test std::get finds the other one.
  return errors::host_error(std::get<ProviderFailure>(error));
}

std::string kind_of(const ReadError& error) {
  if (const auto* core = std::get_if<CoreError>(&error)) return errors::kind(*core);
  // The reader's own failures take their kind from the host error they become, which keeps the two
  // in step.
  return errors::kind(*host_error_of(error));
}

ReadResult<std::shared_ptr<const Engine>> engine_of(bridge::CoreBridge& bridge) {
  auto core = bridge.core();
  if (!core) return std::unexpected(ReadError(core.error()));
  auto engine = (*core)->engine();
  // A null engine becomes an error here, so a successful result can be dereferenced.
  if (!engine) return std::unexpected(ReadError(CoreError::internal("engine")));
  return engine;
}

std::string unit_of(const records::CoreItem& item) {
  // A mount point belongs to the unit mounted at it, not to the one its own id lies in: id "u1/f7"
  // with mount "u2" gives "u2", without a mount "u1".
  if (item.mount) return *item.mount;
  return bridge::unit_of(item.id);
}

// -- Unit flags.

// -- The root and the one procedure.

ReadResult<records::CoreItem> root_item(bridge::CoreBridge& bridge, const Engine& core) {
  auto root = read(core.root_item());
  if (!root) return std::unexpected(root.error());
  // There are two layers: the outer result says whether the read worked, the inner optional
  // whether a root exists. Only a missing root starts a sync; a failed read does not.
  if (*root) return std::move(**root);
  bridge.kick_initial_sync();
  return std::unexpected(ReadError(CoreError::busy(0)));
}

// Gathers into ItemFacts what the core row does not say itself and lets ItemProps::from_core()
// combine the two. UnitFlags never fails, so errors come only from the display parent and from
// reading a trashed item's parent.
ReadResult<ItemProps> props_for(const Engine& core, const records::CoreItem& c, const std::string& root_id,
                                UnitFlags& flags, const ListedParent& listed_parent) {
  ItemFacts facts;
  const auto unit = unit_of(c);
  const auto unit_flags = flags.flags(unit);
  facts.read_only = unit_flags.read_only;
  facts.blocked = unit_flags.blocked;
  // A known parent saves one core call for each child of a listing.
  if (listed_parent) {
    facts.display_parent = *listed_parent;
  } else {
    auto shown = read(core.display_parent(c.id));
    if (!shown) return std::unexpected(shown.error());
    facts.display_parent = std::move(*shown);
  }
  if (c.trashed) {
    if (c.parent) {
      auto parent = read(core.item(*c.parent));
      if (!parent) return std::unexpected(parent.error());
      // Set only when the parent is in the trash too: a file inside a trashed folder gets that
      // folder's id, the trashed folder itself gets none.
      if (*parent && (*parent)->trashed) facts.trashed_parent = c.parent;
    }
  } else {
    // An open queued deletion marks an item that is not yet trashed as moving.
    facts.moving = flags.deleting().contains(c.id);
  }
  facts.failed = flags.failed().contains(c.id);
  if (c.mount) {
    auto owned = core.folder_owned(*c.mount);
    // A failed ownership query counts as not owned and does not fail the item.
    facts.owns_mount = owned && *owned;
  }
  facts.root_id = root_id;
  facts.role = appshared::provider::DeviceRole::Computer;
  return ItemProps::from_core(c, facts);
}

ReadResult<items::ProviderItem> provider_item(const Engine& core, const records::CoreItem& c, const std::string& root_id,
                                              UnitFlags& flags, const ListedParent& listed_parent) {
  auto props = props_for(core, c, root_id, flags, listed_parent);
  if (!props) return std::unexpected(props.error());
  return items::ProviderItem(std::move(*props));
}

// -- Trash and children.

ReadResult<std::vector<records::CoreItem>> visible_trash(bridge::CoreBridge& bridge, const Engine& core) {
  const auto hidden = bridge.memory().hidden_trash();
  auto all = read(core.trash_all());
  if (!all) return std::unexpected(all.error());
  std::vector<records::CoreItem> shown;
  for (auto& item : *all) {
    if (!item.parent || hidden.contains(item.id)) continue;
    // Asked last, because it costs a core call per item; those already dropped above do not pay
    // for it.
    auto moved = read(core.moved_to(item.id));
    if (!moved) return std::unexpected(moved.error());
    if (*moved) continue;
    shown.push_back(std::move(item));
  }
  return shown;
}

namespace {

// Keeps the order of the rows. One item that fails discards the whole list, so the host does not
// take a shortened list for the full one.
ReadResult<std::vector<ItemProps>> listed(const Engine& core, const std::vector<records::CoreItem>& kids,
                                          const std::string& root_id, UnitFlags& flags, const ListedParent& parent) {
  std::vector<ItemProps> out;
  out.reserve(kids.size());
  for (const auto& kid : kids) {
    auto props = props_for(core, kid, root_id, flags, parent);
    if (!props) return std::unexpected(props.error());
    out.push_back(std::move(*props));
  }
  return out;
}

}  // namespace

ReadResult<std::vector<ItemProps>> children(bridge::CoreBridge& bridge, const Engine& core, const ItemRef& container) {
  // Shared by the whole listing: 200 files of one unit cost one read-only query and one status
  // query.
  UnitFlags flags(core);
  // The working set is read through tree(), not listed here; this answers before anything is asked
  // of the core.
  if (container.kind() == ItemRef::Kind::WorkingSet) return std::unexpected(ReadError(CoreError::busy(0)));
  auto root = root_item(bridge, core);
  if (!root) return std::unexpected(root.error());

  if (container.kind() == ItemRef::Kind::RootContainer) {
    bridge.start_pull_if_due(bridge::unit_of(root->id));
    auto kids = read(core.children(root->id));
    if (!kids) return std::unexpected(kids.error());
    bridge.note_mounts(*kids);
    return listed(core, *kids, root->id, flags, root->id);
  }

  if (container.kind() == ItemRef::Kind::TrashContainer) {
    auto trashed = visible_trash(bridge, core);
    if (!trashed) return std::unexpected(trashed.error());
    // Trashed items come from different folders, so no common parent can be given and the core is
    // asked for each.
    auto all = listed(core, *trashed, root->id, flags, std::nullopt);
    if (!all) return std::unexpected(all.error());
    // Leaves the top level of the trash. An item whose parent is another trashed folder is listed
    // when that folder is opened.
    std::erase_if(*all, [](const ItemProps& p) { return p.parent_identifier != ItemRef::trash_container(); });
    return all;
  }

  const auto& id = container.id();
  bridge.start_pull_if_due(bridge::unit_of(id));
  auto first = read(core.item(id));
  if (!first) return std::unexpected(first.error());
  // A mount point touches two units: the pull above was for the unit its id lies in, this one is
  // for the unit mounted there.
  if (*first && (*first)->mount) {
    bridge.note_mounts({**first});
    bridge.start_pull_if_due(*(*first)->mount);
  }
  // The row is read anew after the mount is noted and the pulls are requested; this second reading
  // decides between the trash and the ordinary listing.
  auto again = read(core.item(id));
  if (!again) return std::unexpected(again.error());
  if (*again && (*again)->trashed) {
    auto trashed = visible_trash(bridge, core);
    if (!trashed) return std::unexpected(trashed.error());
    // Keeps direct children only, taken from the visible trash, so items hidden or moved away stay
    // out of a trashed folder as well.
    std::erase_if(*trashed, [&](const records::CoreItem& c) { return c.parent != id; });
    return listed(core, *trashed, root->id, flags, std::nullopt);
  }
  auto kids = read(core.children(id));
  if (!kids) {
    // NotFound alone does not prove the folder is gone, so missing() asks for its state before the
    // host is told so.
    if (is_core(kids.error(), CoreError::Kind::NotFound)) return std::unexpected(missing(core, id));
    return std::unexpected(kids.error());
  }
  bridge.note_mounts(*kids);
  return listed(core, *kids, root->id, flags, id);
}

// -- The working-set scan.

namespace {

// What the scan does with a mount whose contents are unavailable.
appshared::provider::MountContents judge_mount(const Engine& core, const std::string& mount, bool may_touch_copies) {
  using appshared::provider::UnitKnowledge;
  // Separates a mount the core has no row for from one whose row could not be read.
  auto failed = [](const kern::Error& e) {
    return UnitKnowledge{e.is(CoreError::Kind::NotFound) ? UnitKnowledge::Kind::NoRow : UnitKnowledge::Kind::ReadFailed,
                         std::nullopt};
  };
  UnitKnowledge knowledge;
  // The questions run in order and stop at the first that fails or answers yes: an unlisted mount
  // is never asked whether it was released. Only a mount that is neither is judged by its status.
  auto status = core.folder_status(mount);
  if (!status) {
    knowledge = failed(status.error());
  } else if (auto unlisted = core.folder_unlisted(mount); !unlisted) {
    knowledge = failed(unlisted.error());
  } else if (*unlisted) {
    knowledge = {UnitKnowledge::Kind::Unlisted, std::nullopt};
  } else if (auto released = core.folder_released(mount); !released) {
    knowledge = failed(released.error());
  } else if (*released) {
    knowledge = {UnitKnowledge::Kind::Released, std::nullopt};
  } else {
    knowledge = UnitKnowledge::of(*status);
  }
  return appshared::provider::mount_contents_when_unavailable(knowledge, may_touch_copies);
}

}  // namespace

ReadResult<Scan> tree(bridge::CoreBridge& bridge, const Engine& core) {
  UnitFlags flags(core);
  auto root = root_item(bridge, core);
  if (!root) return std::unexpected(root.error());
  // Read once before the walk, so one answer governs all mounts of this scan and the stamp dates
  // from before the first folder is read.
  auto flag = read(core.scan_may_touch_copies());
  if (!flag) return std::unexpected(flag.error());

  Scan scan;
  scan.stamp = flag->stamp;
  auto top = read(core.children(root->id));
  if (!top) return std::unexpected(top.error());
  // Holds folders whose children are read but not yet visited. The last one pushed is visited
  // first: with folders A and B in the root, the items come as A, B, B's contents, then A's. An
  // explicit stack keeps deep trees off the call stack.
  std::vector<std::pair<std::string, std::vector<records::CoreItem>>> stack;
  stack.emplace_back(root->id, std::move(*top));
  // Starting with the root's id stops a row that leads back to the root from being walked again.
  std::set<std::string> seen{root->id};
  while (!stack.empty()) {
    // Moved out before the pop destroys the entry; pushes in the loop below may also reallocate
    // the stack.
    auto [parent_id, kids] = std::move(stack.back());
    stack.pop_back();
    bridge.note_mounts(kids);
    for (const auto& kid : kids) {
      // An id met twice keeps the parent under which it was first found.
      if (!seen.insert(kid.id).second) continue;
      auto props = props_for(core, kid, root->id, flags, parent_id);
      if (!props) return std::unexpected(props.error());
      scan.items.push_back(std::move(*props));
      if (!kid.is_folder) continue;
      auto below = core.children(kid.id);
      if (below) {
        stack.emplace_back(kid.id, std::move(*below));
        continue;
      }
      // Only an unavailable mount may be passed over. Another error, or an unavailable plain
      // folder, ends the scan, since its missing contents could look like deletions.
      if (!below.error().is(CoreError::Kind::Unavailable) || !kid.mount) {
        return std::unexpected(ReadError(bridge::core_error_of(below.error())));
      }
      // RetryLater gives up the whole scan, with the items gathered so far, and asks for a pull of
      // the mount. With another judgement the mount stays in the result without contents and the
      // walk goes on.
      if (judge_mount(core, *kid.mount, flag->may_touch_copies) == appshared::provider::MountContents::RetryLater) {
        bridge.start_pull_if_due(*kid.mount);
        return std::unexpected(ReadError(CoreError::busy(0)));
      }
    }
  }
  // Trashed items are added at every depth, unlike the trash listing in children(), which keeps
  // the top level.
  auto trashed = visible_trash(bridge, core);
  if (!trashed) return std::unexpected(trashed.error());
  for (const auto& item : *trashed) {
    auto props = props_for(core, item, root->id, flags, std::nullopt);
    if (!props) return std::unexpected(props.error());
    scan.items.push_back(std::move(*props));
  }
  return scan;
}

// -- Item lookup.

ReadResult<LookedUp> lookup(bridge::CoreBridge& bridge, const Engine& core, const ItemRef& ref) {
  switch (ref.kind()) {
    case ItemRef::Kind::TrashContainer: return LookedUp(items::FixedItem::trash());
    case ItemRef::Kind::WorkingSet: return std::unexpected(retry_later());
    case ItemRef::Kind::RootContainer: {
      auto root = read(core.root_item());
      if (!root) return std::unexpected(root.error());
      // Unlike root_item(), a missing root is no error here: the sync is started and the host gets
      // the placeholder to show meanwhile.
      if (!*root) {
        bridge.kick_initial_sync();
        return LookedUp(items::FixedItem::root_placeholder());
      }
      UnitFlags flags(core);
      // The root serves as its own root id.
      auto item = provider_item(core, **root, (*root)->id, flags, std::nullopt);
      if (!item) return std::unexpected(item.error());
      return LookedUp(std::move(*item));
    }
    case ItemRef::Kind::Item: break;
  }
  auto root = root_item(bridge, core);
  if (!root) return std::unexpected(root.error());
  auto c = read(core.item(ref.id()));
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(missing(core, ref.id()));
  // A row without a parent cannot be placed in the tree; the host is told to ask again, not that
  // the item is gone.
  if (!(*c)->parent) return std::unexpected(retry_later());
  UnitFlags flags(core);
  auto item = provider_item(core, **c, root->id, flags, std::nullopt);
  if (!item) return std::unexpected(item.error());
  // Reached only when an ordinary item was found and converted; the trash and root answers return
  // earlier and note nothing.
  bridge.note_success(std::string(bridge::kItemKey));
  return LookedUp(std::move(*item));
}

}  // namespace kestrove::fileprovider::reader
