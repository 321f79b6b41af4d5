// Removal: the host's deletion carried out as the shared delete plan says (nothing, hide in the trash, the
// server trash with the share of an owned shared folder stopped first, or a refusal), the server trash that
// a move to the trash shares, and the restore from the trash with what went there with the item.

#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/appshared/extension/decisions.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "writer/writer_impl.h"

namespace kestrove::fileprovider::writer::detail {

namespace ext = appshared::extension;
using appshared::requests::ExtensionNotice;

// Succeeds if the unit may be written to. A unit the core does not know as a folder (NotFound)
// counts as writable; other lookup errors are passed on, so that an unanswered question is not
// taken for permission.
WriterResult<void> Run::refuse_if_read_only(const std::string& unit) {
  auto read_only = core.folder_read_only(unit);
  if (!read_only) {
    if (is_core(read_only.error(), CoreError::Kind::NotFound)) return {};
    return std::unexpected(WriterError(read_only.error()));
  }
  if (*read_only) return std::unexpected(WriterError(ReadOnlyRefusal{unit}));
  return {};
}

// Lists the item and what lies below it, with the item itself first. A mount is listed but not
// entered: folder A holding file f and mount M gives A, f and M, and nothing from inside M. The
// walk uses its own stack, so deep folders do not deepen the call stack.
WriterResult<std::vector<records::CoreItem>> Run::tree(const records::CoreItem& item) {
  std::vector<records::CoreItem> listed{item};
  std::vector<std::string> stack;
  if (item.is_folder && !item.mount) stack.push_back(item.id);
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    auto children = lift(core.children(id));
    if (!children) return std::unexpected(children.error());
    for (auto& child : *children) {
      if (child.is_folder && !child.mount) stack.push_back(child.id);
      listed.push_back(std::move(child));
    }
  }
  return listed;
}

// Tells whether the user owns the mounted unit, also while the core cannot say so directly. Only
// for a Busy answer on a unit blocked with "needs_owner_confirmation" is the question put to
// sharer_owns_unit. In the other cases the first error is returned, not that of a follow-up call.
// An unknown unit is not owned.
WriterResult<bool> Run::owns_mount(const std::string& unit) {
  auto owned = core.folder_owned(unit);
  if (owned) return *owned;
  if (is_core(owned.error(), CoreError::Kind::NotFound)) return false;
  const auto* waiting = owned.error().get_if<CoreError::Busy>();
  if (!waiting) return std::unexpected(WriterError(owned.error()));
  auto status = core.folder_status(unit);
  if (!status) return std::unexpected(WriterError(owned.error()));
  const auto* blocked = std::get_if<records::CoreFolderStatus::Blocked>(&status->value);
  if (!blocked || blocked->reason != "needs_owner_confirmation") return std::unexpected(WriterError(owned.error()));
  auto sharer_owns = core.sharer_owns_unit(unit);
  if (!sharer_owns) return std::unexpected(WriterError(owned.error()));
  return *sharer_owns;
}

// Deletes the item on the server at version base. A mount ends or leaves a share, and anything
// else is deleted as a tree. It is used by both place_trash and delete_item, which turn
// OwnerRefusal and StopSharingFailed into notices themselves.
WriterResult<void> Run::to_server_trash(const records::CoreItem& item, std::uint64_t base) {
  if (item.mount) {
    const std::string& mounted = *item.mount;
    auto owned = core.folder_owned(mounted);
    if (owned && *owned) {
      // Sharing has to stop before the delete. If it does not, the function returns here and the
      // mount stays in place.
      if (auto stopped = core.stop_sharing(mounted); !stopped) {
        log.error("delen stoppen mislukt: " + errors::kind(stopped.error()));
        return std::unexpected(WriterError(StopSharingFailed{}));
      }
      if (auto deleted = lift(core.delete_tree(item.id, base)); !deleted) return std::unexpected(deleted.error());
      env.bridge.notify_app(ExtensionNotice::OwnerStoppedSharing);
      return {};
    }
    // folder_owned gave no plain yes, so the wider check runs. If that one does find ownership,
    // the delete is refused instead of stopping a share whose ownership is not confirmed.
    // Otherwise the user is a member, and deleting the mount row means leaving the share.
    auto owns = owns_mount(mounted);
    if (!owns) return std::unexpected(owns.error());
    if (*owns) return std::unexpected(WriterError(OwnerRefusal{}));
    if (auto deleted = lift(core.delete_tree(item.id, base)); !deleted) return std::unexpected(deleted.error());
    env.bridge.notify_app(ExtensionNotice::MemberLeftShare);
    return {};
  }
  if (auto refused = refuse_if_read_only(unit_of(item.id)); !refused) return refused;
  auto listed = tree(item);
  if (!listed) return std::unexpected(listed.error());
  // The mounts inside the tree are checked before the delete starts, so one owned share refuses
  // the whole folder with nothing removed. Mounts of other owners are allowed, and after a
  // successful delete a single notice tells that shares were left.
  bool met_mount = false;
  for (const auto& below : *listed) {
    if (!below.mount) continue;
    met_mount = true;
    auto owns = owns_mount(*below.mount);
    if (!owns) return std::unexpected(owns.error());
    if (*owns) return std::unexpected(WriterError(OwnerRefusal{}));
  }
  auto deleted = core.delete_tree(item.id, base);
  if (!deleted) {
    if (deleted.error().get_if<CoreError::Busy>()) {
      env.bridge.kick_push();
      return std::unexpected(busy());
    }
    return std::unexpected(WriterError(deleted.error()));
  }
  if (met_mount) env.bridge.notify_app(ExtensionNotice::MemberLeftShare);
  return {};
}

// Restores the item and, for an ordinary folder, the items that restore_set says went to the trash
// with it. A file or a mount is restored alone.
WriterResult<void> Run::restore_tree(const records::CoreItem& item) {
  TrashCore& trash = core.trash();
  std::vector<std::string> ids{item.id};
  if (item.is_folder && !item.mount) {
    ext::RememberedIds hidden;
    // Without a container the set stays empty and nothing counts as hidden. Entries past the
    // lifetime are pruned from this copy only; it is not written back here.
    if (env.container) hidden = ext::RememberedIds::load(*env.container / ext::kHiddenTrashFile);
    hidden.prune(env.clock.wall_now() - bridge::kHiddenTrashLifetime);
    auto removal = lift(trash.trash_removal(item.id));
    if (!removal) return std::unexpected(removal.error());
    auto trashed = lift(trash.trash_all());
    if (!trashed) return std::unexpected(trashed.error());
    // The queries cannot report errors, so each has a fixed answer for a failed read: no removal
    // number, loose, and not moved away.
    ext::RestoreQueries queries{
        .removal_of =
            [&trash](const std::string& id) -> std::optional<std::uint64_t> {
              auto r = trash.trash_removal(id);
              return r ? *r : std::nullopt;
            },
        .is_loose =
            [&trash](const std::string& id) {
              auto loose = trash.deleted_loose(id);
              return !loose || *loose;
            },
        .is_hidden = [&hidden](const std::string& id) { return hidden.contains(id); },
        .is_moved_away =
            [&trash](const std::string& id) {
              auto moved = trash.moved_to(id);
              return moved && moved->has_value();
            },
    };
    for (const auto& back : ext::restore_set(item.id, *removal, *trashed, queries)) ids.push_back(back.id);
  }
  // The ids go to the core in one call, with the requested item first.
  if (auto restored = lift(trash.restore_tree(ids)); !restored) return std::unexpected(restored.error());
  return {};
}

// Collects facts about the item, lets delete_plan decide, and carries out that plan. A failed
// lookup while collecting ends the request, so the plan does not rest on a guessed fact.
WriterResult<void> Run::delete_item(const std::string& id, std::optional<std::uint64_t> requested, bool recursive) {
  const auto base = settle_base(id, requested);
  auto found = lift(core.item(id));
  if (!found) return std::unexpected(found.error());
  const std::optional<records::CoreItem>& item = *found;

  ext::DeleteFacts facts{.base_readable = base.has_value(), .recursive = recursive};
  // A present row is either Trashed or Live. Without one, the item state separates an id the core
  // does not know from an item that is still landing.
  if (item) {
    facts.row = item->trashed ? ext::DeleteFacts::Row::Trashed : ext::DeleteFacts::Row::Live;
  } else {
    auto state = lift(core.item_state(id));
    if (!state) return std::unexpected(state.error());
    facts.row = *state == records::CoreItemState::Unknown ? ext::DeleteFacts::Row::Unknown
                                                           : ext::DeleteFacts::Row::Landing;
  }
  if (item && item->mount) {
    auto owns = owns_mount(*item->mount);
    if (!owns) return std::unexpected(owns.error());
    facts.mount_owned = *owns;
  }
  if (item) {
    auto read_only = lift(core.folder_read_only(unit_of(id)));
    if (!read_only) return std::unexpected(read_only.error());
    facts.read_only = *read_only;
  }
  // A mount is left out, as its contents belong to another unit. has_children is what the plan can
  // weigh against the recursive flag.
  if (item && item->is_folder && !item->mount) {
    auto children = lift(core.children(id));
    if (!children) return std::unexpected(children.error());
    facts.has_children = !children->empty();
  }
  if (item && !item->trashed) {
    // The whole tree is searched, because a child that was never sent matters as much as the
    // folder itself.
    auto listed = tree(*item);
    if (!listed) return std::unexpected(listed.error());
    facts.unsent_create = ext::has_unsent_create(*listed);
  }

  const auto plan = ext::delete_plan(facts);
  using Plan = ext::DeletePlan::Kind;
  switch (plan.kind) {
    case Plan::Done:
      return {};
    case Plan::HideOnly:
      env.bridge.hide_trash_tree(id);
      return {};
    case Plan::ToServerTrash:
    case Plan::StopSharingThenTrash: {
      // Both are dereferenced below, so a plan that arrives without a row or a base is answered
      // busy.
      if (!item || !base) return std::unexpected(busy());
      auto listed = tree(*item);
      if (!listed) return std::unexpected(listed.error());
      // The ids are gathered before the delete, so that exactly this set can be hidden once it has
      // succeeded. On failure nothing is hidden.
      std::vector<std::string> ids;
      for (const auto& each : *listed) ids.push_back(each.id);
      auto trashed = to_server_trash(*item, *base);
      if (trashed) {
        env.bridge.hide_trash(ids);
        env.bridge.kick_push();
        return {};
      }
      const auto& error = trashed.error();
      if (std::holds_alternative<StopSharingFailed>(error)) {
        env.bridge.notify_app(ExtensionNotice::StopSharingFailed);
        return std::unexpected(host_code(kDeletionRejected));
      }
      if (std::holds_alternative<OwnerRefusal>(error)) {
        env.bridge.notify_app(ExtensionNotice::OwnerMustUseSharing);
        return std::unexpected(host_code(kDeletionRejected));
      }
      // NotFound after the plan was made: an item still landing is asked again later, and
      // otherwise it is already gone, which is what the host wanted.
      const auto* failed = std::get_if<CoreError>(&error);
      if (failed && is_core(*failed, CoreError::Kind::NotFound)) {
        auto state = lift(core.item_state(id));
        if (!state) return std::unexpected(state.error());
        if (*state == records::CoreItemState::Landing) return std::unexpected(busy());
        return {};
      }
      return std::unexpected(error);
    }
    case Plan::NotEmpty:
      return std::unexpected(host_code(kDirectoryNotEmpty));
    case Plan::RetryLater:
      env.bridge.kick_push();
      return std::unexpected(busy());
    case Plan::Rejected:
      if (plan.notice) env.bridge.notify_app(*plan.notice);
      return std::unexpected(host_code(kDeletionRejected));
  }
  return std::unexpected(busy());
}

// An id without a row, or one that is not in the trash, is a success, so repeating the request
// does no harm. As in place_restore, a mount skips the read-only check.
WriterResult<void> Run::restore_from_trash(const std::string& id) {
  auto found = lift(core.item(id));
  if (!found) return std::unexpected(found.error());
  if (!found->has_value() || !(*found)->trashed) return {};
  const auto& item = **found;
  if (!item.mount) {
    if (auto refused = refuse_if_read_only(unit_of(id)); !refused) return refused;
  }
  // The id is unhidden only after the restore was accepted. Then the push is started and the
  // working set signalled, so the host fetches the change.
  if (auto restored = restore_tree(item); !restored) return restored;
  env.bridge.unhide_trash({id});
  env.bridge.kick_push();
  env.bridge.signal_container(working_set_id());
  return {};
}

}  // namespace kestrove::fileprovider::writer::detail
