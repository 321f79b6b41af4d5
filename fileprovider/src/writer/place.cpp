// Modification: new content goes to the content step, a new name or parent to place(), which turns it into
// one core operation chosen by the move kind (a rename within the unit, a move into another unit, a move to
// the unit's root folder, the trash, a restore from the trash); and the items the writer answers with.

#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/appshared/status/sync_status.h"
#include "writer/writer_impl.h"

namespace kestrove::fileprovider::writer::detail {

namespace ext = appshared::extension;
using appshared::provider::MoveKind;
using appshared::requests::ExtensionNotice;

namespace {

// Returns the fixed word that place() writes to its log line for a move. The switch has no
// default, so a value outside the listed kinds falls through to "?".
std::string_view kind_name(MoveKind kind) {
  switch (kind) {
    case MoveKind::Rename:
      return "rename";
    case MoveKind::MoveAcross:
      return "moveAcross";
    case MoveKind::RenameToUnitRoot:
      return "renameToUnitRoot";
    case MoveKind::Trash:
      return "trash";
    case MoveKind::Restore:
      return "restore";
  }
  return "?";
}

// Tests which alternative of the WriterError variant is held. place_trash uses it to tell a
// refusal it answers with the unchanged item from an error it passes on.
template <class T>
bool holds(const WriterError& error) {
  return std::holds_alternative<T>(error);
}

}  // namespace

// -- Unit flags.

// -- Items.

WriterResult<ItemProps> Run::props(const records::CoreItem& item, std::optional<std::string> display_parent) {
  // Builds a UnitFlags for this one item. A caller that already has one uses the overload below,
  // which takes it by reference.
  UnitFlags unit_flags(core);
  return props(item, std::move(display_parent), unit_flags);
}

// Gathers what the core row alone does not say (unit flags, shown parent, open deletes, failures,
// mount ownership) into ItemFacts and lets from_core combine them. A display_parent given by the
// caller is taken as it stands. Without one the core is asked, and an error from that question
// fails the whole answer.
WriterResult<ItemProps> Run::props(const records::CoreItem& item, std::optional<std::string> display_parent,
                                   UnitFlags& unit_flags) {
  auto [read_only, blocked] = unit_flags.flags(unit_of(item));
  if (!display_parent) {
    auto shown = lift(core.display_parent(item.id));
    if (!shown) return std::unexpected(shown.error());
    display_parent = std::move(*shown);
  }
  appshared::provider::ItemFacts facts{.display_parent = display_parent, .root_id = root.id,
                                       .read_only = read_only, .blocked = blocked};
  // For a trashed item the parent is passed on only when that parent is itself in the trash. If
  // the parent is live or has no row, trashed_parent stays empty. For a live item the open deletes
  // count instead: an id among them is marked as moving.
  if (item.trashed) {
    if (item.parent) {
      auto parent = lift(core.item(*item.parent));
      if (!parent) return std::unexpected(parent.error());
      if (parent->has_value() && (*parent)->trashed) facts.trashed_parent = item.parent;
    }
  } else {
    facts.moving = unit_flags.deleting().contains(item.id);
  }
  facts.failed = unit_flags.failed().contains(item.id);
  if (item.mount) {
    // Ownership is only a detail of the answer here, so a failed lookup counts as not owned
    // instead of failing the item. Run::owns_mount treats the same question more strictly, because
    // a deletion depends on it.
    auto owned = core.folder_owned(*item.mount);
    facts.owns_mount = owned && *owned;
  }
  return ItemProps::from_core(item, facts);
}

// Answers with the item as the given row describes it, with its parent looked up in the core. The
// row may be a local copy with fields changed by the caller, as place_trash and place_restore do
// with the trashed flag.
WriterResult<Answer> Run::settled(const records::CoreItem& item) {
  auto made = props(item, std::nullopt);
  if (!made) return std::unexpected(made.error());
  return Answer{.item = std::move(*made)};
}

WriterResult<Answer> Run::settled_downloaded(const records::CoreItem& item) {
  UnitFlags unit_flags(core);
  return settled_downloaded(item, std::nullopt, unit_flags);
}

// Same answer as settled(), but marked as having its content on disk. modify() uses this form
// after write_contents, when the host's own file is the content that was stored.
WriterResult<Answer> Run::settled_downloaded(const records::CoreItem& item, std::optional<std::string> display_parent,
                                             UnitFlags& unit_flags) {
  auto made = props(item, std::move(display_parent), unit_flags);
  if (!made) return std::unexpected(made.error());
  return Answer{.item = made->with_local_content()};
}

// Replaces a base of 0 by the item's first own version, when the core knows one. Any other base,
// and a missing one, comes back unchanged: 5 stays 5, while 0 becomes 3 if first_own_version finds
// 3. If the versions cannot be read the 0 is kept, so this step never fails a request.
std::optional<std::uint64_t> Run::settle_base(const std::string& id, std::optional<std::uint64_t> base) {
  if (!base || *base != 0) return base;
  auto versions = core.versions(id);
  if (!versions) return base;
  if (auto first = ext::first_own_version(*versions)) return first;
  return base;
}

// -- Place.

WriterResult<std::optional<records::CoreItem>> Run::moved_here(const ModifyRequest& request) {
  // Recognises a repeated move whose old id is gone. It gives an item only if the request names a
  // real parent item, the core recorded a move of this id, the new item is present and not
  // trashed, and it is shown under that very parent. If one of these does not hold the result is
  // empty, which is not an error.
  if (!(request.fields & kParentField) || request.parent.kind() != ItemRef::Kind::Item) return std::nullopt;
  auto moved = lift(core.trash().moved_to(request.id));
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return std::nullopt;
  auto item = lift(core.item(**moved));
  if (!item) return std::unexpected(item.error());
  if (!item->has_value() || (*item)->trashed) return std::nullopt;
  auto shown = lift(core.display_parent(**moved));
  if (!shown) return std::unexpected(shown.error());
  if (*shown != request.parent.id()) return std::nullopt;
  return std::move(*item);
}

// Reads the current row, decides the kind of move and hands over to one place_ method. The
// argument written is the row after new content was stored in the same request. When present it is
// the base for the answer, while decisions about the move are made on the freshly read row.
WriterResult<Answer> Run::place(const ModifyRequest& request, const std::optional<records::CoreItem>& written,
                                const core::CancelFlag& cancel) {
  auto found = lift(core.item(request.id));
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) {
    // A move into another unit asked again after that move landed (the host never heard the first answer):
    // the answer is the item the move made, so the host takes it in place of the old one and keeps one row.
    if (auto landed = moved_here(request); !landed) {
      return std::unexpected(landed.error());
    } else if (*landed) {
      log.info("plek: al verplaatst naar " + (*landed)->id);
      return settled(**landed);
    }
    // No row and no landed move. If the core does not know the id at all, a pending delete is
    // recorded and the working set signalled, so that the host can drop its entry. The request
    // itself is answered busy in either case.
    auto state = lift(core.item_state(request.id));
    if (!state) return std::unexpected(state.error());
    if (*state == records::CoreItemState::Unknown) {
      if (env.add_pending_delete) env.add_pending_delete(request.id);
      env.bridge.signal_container(working_set_id());
    }
    return std::unexpected(busy());
  }
  const records::CoreItem current = **found;
  const records::CoreItem& base_item = written ? *written : current;

  MoveKind move;
  if (request.fields & kParentField) {
    // A trashed item counts as coming from the trash container, whatever parent its row still has,
    // so that move_kind can tell a restore from an ordinary move.
    ItemRef source = current.trashed ? ItemRef::trash_container() : ItemRef::item(current.id);
    std::optional<std::string> to_mount;
    bool to_trashed = false;
    if (request.parent.kind() == ItemRef::Kind::Item) {
      // A destination that cannot be read or has no row does not stop the request here. to_mount
      // stays empty and to_trashed false, and the move kind is decided on the ids alone.
      if (auto destination = core.item(request.parent.id()); destination && destination->has_value()) {
        to_mount = (*destination)->mount;
        to_trashed = (*destination)->trashed;
      }
    }
    move = appshared::provider::move_kind(source, request.parent, to_mount, root.id, to_trashed);
  } else {
    // Only the name was sent. A trashed item then goes to place_trash, which answers it unchanged,
    // so no rename in the core is started for something in the trash.
    move = current.trashed ? MoveKind::Trash : MoveKind::Rename;
  }
  std::optional<std::string> new_name;
  // A name equal to the current one is dropped. For the methods below an empty new_name therefore
  // means that no rename is needed, even if the host sent the name field.
  if ((request.fields & kFilenameField) && request.name != current.name) new_name = request.name;

  log.info(std::string("plek: ") + std::string(kind_name(move)) +
           " basis=" + (request.base ? std::to_string(*request.base) : "geen") +
           " rij=" + std::to_string(current.version) + " nieuwe naam=" + (new_name ? "true" : "false"));

  // A move into another unit keeps the item's open delete: on an item that is not trashed that delete is the
  // leaving half of a move already under way (the same request asked again after a restart, say), and
  // withdrawing it would make that move a copy and this one a second copy. The core answers the new move Busy
  // while the first one settles.
  if (!current.trashed && move != MoveKind::Trash && move != MoveKind::MoveAcross) {
    if (auto withdrawn = lift(core.cancel_open_delete(current.id)); !withdrawn) {
      return std::unexpected(withdrawn.error());
    }
  }
  // Each case returns. The busy answer after the switch covers a kind outside the list.
  switch (move) {
    case MoveKind::Rename:
      return place_rename(request, current, base_item, new_name);
    case MoveKind::MoveAcross:
      return place_move_across(request, current, base_item, new_name, cancel);
    case MoveKind::RenameToUnitRoot:
      return place_to_unit_root(request, current, base_item, new_name);
    case MoveKind::Trash:
      return place_trash(request, current, base_item);
    case MoveKind::Restore:
      return place_restore(request, current, base_item, new_name);
  }
  return std::unexpected(busy());
}

// Renames, moves within the unit, or both in one core call. new_parent stays empty when the host
// did not send a parent, which leaves the parent out of the core call.
WriterResult<Answer> Run::place_rename(const ModifyRequest& request, const records::CoreItem& current,
                                       const records::CoreItem& base_item, const std::optional<std::string>& new_name) {
  std::optional<std::string> new_parent;
  if (request.fields & kParentField) new_parent = request.parent.core_id(root.id);
  auto shown = lift(core.display_parent(current.id));
  if (!shown) return std::unexpected(shown.error());
  // The parent counts as unchanged if it matches either the shown parent or the parent in the core
  // row, since the two can differ. With no new name either, the item is answered without a core
  // operation or a read-only check.
  if (!new_name && (!new_parent || new_parent == *shown || new_parent == current.parent)) return settled(base_item);
  if (!request.base) return settled(base_item);
  if (auto refused = refuse_if_read_only(unit_of(current.id)); !refused) return std::unexpected(refused.error());
  auto renamed = core.rename(current.id, *request.base, new_parent, new_name);
  if (!renamed) {
    // NotFound can mean that the item is still landing, in which case the host has to ask again.
    // In other states the rename is given up and the item is answered under its old name and
    // place.
    if (!is_core(renamed.error(), CoreError::Kind::NotFound)) return std::unexpected(WriterError(renamed.error()));
    auto state = lift(core.item_state(current.id));
    if (!state) return std::unexpected(state.error());
    if (*state == records::CoreItemState::Landing) return std::unexpected(busy());
    return settled(base_item);
  }
  // The answer is put together from the base row, the new name and the requested parent, not read
  // again from the core. For a pure rename new_parent is empty, and props() looks up the shown
  // parent.
  records::CoreItem moved = base_item;
  if (new_name) moved.name = *new_name;
  auto made = props(moved, new_parent);
  if (!made) return std::unexpected(made.error());
  return Answer{.item = std::move(*made)};
}

WriterResult<Answer> Run::place_move_across(const ModifyRequest& request, const records::CoreItem& current,
                                            const records::CoreItem& base_item,
                                            const std::optional<std::string>& new_name,
                                            const core::CancelFlag& cancel) {
  // This check has to come before core_id is dereferenced below: the trash and the working set are
  // not folders an item can be moved into.
  if (request.parent.kind() == ItemRef::Kind::TrashContainer || request.parent.kind() == ItemRef::Kind::WorkingSet) {
    return std::unexpected(busy());
  }
  const std::string new_parent = *request.parent.core_id(root.id);
  if (auto refused = refuse_if_read_only(unit_of(current.id)); !refused) return std::unexpected(refused.error());
  auto parent = lift(core.item(new_parent));
  if (!parent) return std::unexpected(parent.error());
  // If the new parent is a mount, the item lands in the mounted unit and not in the unit that
  // holds the mount row. For example, a parent in unit A that mounts unit B gives B as target.
  // Both the unit left behind and the target must be writable.
  const std::string target = parent->has_value() && (*parent)->mount ? *(*parent)->mount : unit_of(new_parent);
  if (auto refused = refuse_if_read_only(target); !refused) return std::unexpected(refused.error());
  auto moved = core.move_across(current.id, new_parent, new_name, cancel);
  if (moved) {
    log.info("moveAcross in de outbox");
    // The core has only queued the move, so the answer is still the item at its old place, under
    // its old id. Once the move has landed, moved_here() finds the new item.
    return settled(base_item);
  }
  // The core is waiting on something in this item's unit. A pull is started if one is due, and the
  // pending value of the core goes along in the error.
  if (const auto* waiting = moved.error().get_if<CoreError::Busy>()) {
    (void)env.bridge.start_pull_if_due(unit_of(current.id));
    return std::unexpected(WriterError(CoreError::busy(waiting->pending)));
  }
  // The move cannot be done in this form. The tree is listed only to choose the message: a mount
  // somewhere in it gives MoveRefused, otherwise MoveNotPossible. The host gets the item back at
  // its old place instead of an error.
  if (is_core(moved.error(), CoreError::Kind::InvalidName)) {
    auto listed = tree(current);
    if (!listed) return std::unexpected(listed.error());
    bool holds_mount = std::ranges::any_of(*listed, [](const records::CoreItem& i) { return i.mount.has_value(); });
    env.bridge.notify_app(holds_mount ? ExtensionNotice::MoveRefused : ExtensionNotice::MoveNotPossible);
    return settled(base_item);
  }
  return std::unexpected(WriterError(moved.error()));
}

WriterResult<Answer> Run::place_to_unit_root(const ModifyRequest& request, const records::CoreItem& current,
                                             const records::CoreItem& base_item,
                                             const std::optional<std::string>& new_name) {
  if (!request.base) return settled(base_item);
  if (auto refused = refuse_if_read_only(unit_of(current.id)); !refused) return std::unexpected(refused.error());
  if (!current.parent) return std::unexpected(busy());
  // Climbs from the item's parent to the top of its unit, stopping at a row without a parent or an
  // id without a row. With an item in c, c in b, and b without a parent, looked_up goes from c to
  // b and stays there. That id is the parent given to the core.
  std::string looked_up = *current.parent;
  for (;;) {
    auto step = lift(core.item(looked_up));
    if (!step) return std::unexpected(step.error());
    if (!step->has_value() || !(*step)->parent) break;
    looked_up = *(*step)->parent;
  }
  if (auto renamed = lift(core.rename(current.id, *request.base, looked_up, new_name)); !renamed) {
    return std::unexpected(renamed.error());
  }
  records::CoreItem moved = base_item;
  if (new_name) moved.name = *new_name;
  // The host is shown the parent it asked for, while the core was given the unit's own top folder
  // found above. Passing looked_up here would show the item in a place the host did not request.
  auto made = props(moved, request.parent.core_id(root.id));
  if (!made) return std::unexpected(made.error());
  return Answer{.item = std::move(*made)};
}

WriterResult<Answer> Run::place_trash(const ModifyRequest& request, const records::CoreItem& current,
                                      const records::CoreItem& base_item) {
  if (current.trashed || !request.base) return settled(base_item);
  // An item whose creation has not been sent yet cannot go to the server's trash. The push is
  // started first and the host asks again later. Only the item itself is checked here, not what
  // lies under it.
  if (ext::has_unsent_create(std::span(&current, 1))) {
    env.bridge.kick_push();
    return std::unexpected(busy());
  }
  auto trashed = to_server_trash(current, *request.base);
  // Two failures concern sharing and need the user, so the app is notified and the host gets the
  // item back untrashed. Other errors go back to the host as they are.
  if (!trashed) {
    if (holds<OwnerRefusal>(trashed.error())) {
      env.bridge.notify_app(ExtensionNotice::OwnerMustUseSharing);
      return settled(base_item);
    }
    if (holds<StopSharingFailed>(trashed.error())) {
      env.bridge.notify_app(ExtensionNotice::StopSharingFailed);
      return settled(base_item);
    }
    return std::unexpected(trashed.error());
  }
  // base_item was read before the delete, so the flag is set on a copy to make the answer show the
  // item in the trash.
  records::CoreItem gone = base_item;
  gone.trashed = true;
  return settled(gone);
}

WriterResult<Answer> Run::place_restore(const ModifyRequest& request, const records::CoreItem& current,
                                        const records::CoreItem& base_item,
                                        const std::optional<std::string>& new_name) {
  // A mount row is exempt from the read-only check, so a share that is itself read-only can still
  // be taken back out of the trash.
  if (!current.mount) {
    if (auto refused = refuse_if_read_only(unit_of(current.id)); !refused) return std::unexpected(refused.error());
  }
  auto ops = lift(core.pending_ops(unit_of(current.id)));
  if (!ops) return std::unexpected(ops.error());
  std::vector<std::string> failed;
  // Looks for an earlier restore of this item that ended in Conflict or Failed. If there is one,
  // its operations are cancelled and the item is answered as still trashed. No new restore is
  // queued in this pass; that takes another request.
  for (const auto& op : *ops) {
    if (op.item == current.id && std::holds_alternative<records::CoreOpKind::Restore>(op.kind.value) &&
        (op.state == records::CoreOpState::Conflict || op.state == records::CoreOpState::Failed)) {
      failed.push_back(op.op_id);
    }
  }
  if (!failed.empty()) {
    for (const auto& op : failed) (void)core.cancel_op(op);
    log.info("terughalen eerder niet gelukt: terug in de prullenbak");
    return settled(base_item);
  }
  if (auto restored = restore_tree(current); !restored) return std::unexpected(restored.error());
  env.bridge.unhide_trash({current.id});
  records::CoreItem back = base_item;
  back.trashed = false;
  // Without a real folder as destination, the restore alone was the request. This test also guards
  // the dereference of core_id below.
  if (!(request.fields & kParentField) || request.parent.kind() == ItemRef::Kind::TrashContainer ||
      request.parent.kind() == ItemRef::Kind::WorkingSet) {
    return settled(back);
  }
  const std::string wanted = *request.parent.core_id(root.id);
  auto shown = lift(core.display_parent(current.id));
  if (!shown) return std::unexpected(shown.error());
  // The restore brought the item to the wanted folder, by shown parent or by core parent, and no
  // name change is left. Nothing more has to be done, and the answer carries the parent the host
  // named.
  if ((*shown == wanted || current.parent == wanted) && !new_name) {
    auto made = props(back, wanted);
    if (!made) return std::unexpected(made.error());
    return Answer{.item = std::move(*made)};
  }
  // A different folder or a new name still has to follow the restore. The restore is pushed and
  // the host told to ask again; once the row is no longer trashed, place() handles the repeated
  // request as an ordinary move or rename.
  env.bridge.kick_push();
  return std::unexpected(busy());
}

}  // namespace kestrove::fileprovider::writer::detail

namespace kestrove::fileprovider::writer {

using detail::ContentResult;

// Runs content first, then name and parent, each on the same run. The base is settled once, so
// both steps work from the same version. Once content has been stored, a failure in the second
// step no longer fails the request.
WriterResult<Answer> Writer::modify(const ModifyRequest& original, const std::filesystem::path& temp_dir,
                                    const core::CancelFlag& cancel) const {
  auto run = detail::open_run(*this);
  if (!run) return std::unexpected(run.error());
  ModifyRequest request = original;
  request.base = run->settle_base(request.id, request.base);

  std::optional<kern::records::CoreItem> written;
  if (request.fields & kContentsField) {
    if (!request.url) return std::unexpected(detail::retry_later());
    auto content = run->write_contents(request, *request.url, temp_dir);
    if (!content) return std::unexpected(content.error());
    // The content step may already have a complete answer. Name and parent are then not handled in
    // this call.
    if (content->answered) {
      env_.bridge.kick_push();
      return std::move(*content->answered);
    }
    written = std::move(content->written);
  }
  // Answers with the row that write_contents stored. pending holds the field bits that were not
  // carried out, so the host knows what is still open; 0 means nothing is left to ask again.
  auto written_answer = [&](std::uint32_t pending) -> WriterResult<Answer> {
    auto answer = run->settled_downloaded(*written);
    if (!answer) return std::unexpected(answer.error());
    answer->pending_fields = pending;
    return answer;
  };
  if (request.fields & (kFilenameField | kParentField)) {
    auto placed = run->place(request, written, cancel);
    if (placed) {
      env_.bridge.kick_push();
      if (written && placed->item) placed->item = placed->item->with_local_content();
      return placed;
    }
    // Without new content the placement error is the result. With it, the content must still be
    // pushed and reported as stored, otherwise the host would offer the same content again. A
    // temporary error leaves the name and parent bits pending.
    if (!written) return std::unexpected(placed.error());
    env_.bridge.kick_push();
    if (is_temporary(placed.error())) return written_answer(request.fields & (kFilenameField | kParentField));
    (void)failure(placed.error());
    run->log.info("naam of plek na inhoud: " + kind(placed.error()));
    return written_answer(0);
  }
  env_.bridge.kick_push();
  return written_answer(0);
}

}  // namespace kestrove::fileprovider::writer
