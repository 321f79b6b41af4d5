// Creation and content: a new file or folder, new content for a file with its two fallbacks (a new file when
// the edited item has vanished, a separate copy when the edit has no usable base), and the access check.

#include <sys/stat.h>

#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/appshared/extension/decisions.h"
#include "writer/writer_impl.h"

namespace kestrove::fileprovider::writer::detail {

namespace ext = appshared::extension;

WriterResult<UnitAccess> Run::access(const std::string& unit) {
  auto read_only = core.folder_read_only(unit);
  if (!read_only) {
    if (is_core(read_only.error(), CoreError::Kind::NotFound)) return UnitAccess::Unknown;
    return std::unexpected(WriterError(read_only.error()));
  }
  return *read_only ? UnitAccess::ReadOnly : UnitAccess::Writable;
}

WriterResult<void> Run::parent_fallback(const std::string& parent_id) {
  auto parent = lift(core.item(parent_id));
  if (!parent) return std::unexpected(parent.error());
  auto state = lift(core.item_state(parent_id));
  if (!state) return std::unexpected(state.error());
  bool trashed = parent->has_value() && (*parent)->trashed;
  // A parent the core holds as an item but whose state reads unknown is gone as well.
  if (ext::parent_after_not_found(*state, trashed) == ext::ParentFallback::Root) return {};
  return std::unexpected(busy());
}

WriterResult<records::CoreItem> Run::create_file_with_fallback(const std::string& parent_id, const std::string& name,
                                                               const Clone& clone, bool dedupe) {
  auto created = core.create_file_item(parent_id, name, clone.file().string(), dedupe);
  if (!created && is_core(created.error(), CoreError::Kind::NotFound)) {
    if (auto fallback = parent_fallback(parent_id); !fallback) return std::unexpected(fallback.error());
    created = core.create_file_item(root.id, name, clone.file().string(), dedupe);
  }
  if (!created) return std::unexpected(WriterError(created.error()));
  return std::move(created->item);
}

namespace {

// The clone holds the existing file's content: same size on disk, same content hash. A size that cannot be
// read counts as different content.
WriterResult<bool> same_content(WriterCore& core, const Clone& clone, const records::CoreItem& existing) {
  struct stat st {};
  if (::stat(clone.file().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != existing.size) return false;
  auto hash = lift(core.content_hash_of_file(clone.file().string()));
  if (!hash) return std::unexpected(hash.error());
  return *hash == existing.content_hash;
}

}  // namespace

WriterResult<Answer> Run::create(const CreateRequest& request, const std::filesystem::path& temp_dir) {
  // 3. The parent.
  auto target = ext::create_target(request.parent, root.id, request.deletion_conflicted);
  if (target.kind == ext::CreateTarget::Kind::NotSynced) return std::unexpected(host_code(errors::provider_code::kExcludedFromSync));
  if (target.kind == ext::CreateTarget::Kind::RetryLater) return std::unexpected(retry_later());
  const std::string parent_id = target.parent_id;

  // 4-5. The unit and its access.
  auto parent = lift(core.item(parent_id));
  if (!parent) return std::unexpected(parent.error());
  const std::string unit = parent->has_value() && (*parent)->mount ? *(*parent)->mount : unit_of(parent_id);
  auto unit_access = access(unit);
  if (!unit_access) return std::unexpected(unit_access.error());

  // 6. An item that is already there.
  bool may_exist = false;
  bool dedupe = false;
  std::optional<records::CoreItem> existing;
  if (*unit_access == UnitAccess::ReadOnly) {
    if (!request.deletion_conflicted) return std::unexpected(WriterError(ReadOnlyRefusal{unit}));
    may_exist = request.may_already_exist;
  } else if (request.may_already_exist && request.deletion_conflicted) {
    may_exist = true;
  } else if (ext::should_dedupe(request.may_already_exist, request.deletion_conflicted)) {
    may_exist = true;
    dedupe = true;
    auto children = lift(core.children(parent_id));
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      if (child.name == request.name) {
        existing = child;
        break;
      }
    }
  }

  // A file re-created because its deletion conflicted, beside a file of its name with the same bytes: that file
  // is the one re-created (a move into another unit that landed while the host still held the move, say), and
  // a second one would list the name twice. Different bytes are kept as a new file.
  std::optional<records::CoreItem> twin;
  if (request.deletion_conflicted && !request.is_folder && request.url && *unit_access != UnitAccess::ReadOnly) {
    auto children = lift(core.children(parent_id));
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      if (child.name == request.name && !child.is_folder && !child.pending && !child.trashed) {
        twin = child;
        break;
      }
    }
  }

  // 7. A folder.
  if (request.is_folder) {
    if (existing && existing->is_folder) return settled(*existing);
    auto created = core.create_folder_item(parent_id, request.name);
    if (!created && is_core(created.error(), CoreError::Kind::NotFound)) {
      if (auto fallback = parent_fallback(parent_id); !fallback) return std::unexpected(fallback.error());
      created = core.create_folder_item(root.id, request.name);
    }
    if (!created) return std::unexpected(WriterError(created.error()));
    env.bridge.kick_push();
    return settled(created->item);
  }

  // 8. A file without content. The host takes an answer without error as done, so a create that queued
  // nothing is asked again later instead of being answered with no item: the file would never sync.
  if (!request.url) {
    if (!may_exist) return std::unexpected(retry_later());
    if (existing && !existing->is_folder) return settled(*existing);
    return std::unexpected(retry_later());
  }

  // 9. A file with content, through a private clone (removed on every path from here on).
  auto clone = Clone::make(*request.url, temp_dir, Clone::Mode::LinkOrCopy);
  if (!clone) return std::unexpected(WriterError(clone.error()));
  if (existing && !existing->is_folder && !existing->pending) {
    auto same = same_content(core, *clone, *existing);
    if (!same) return std::unexpected(same.error());
    if (*same) return settled_downloaded(*existing);
  }
  if (twin) {
    auto same = same_content(core, *clone, *twin);
    if (!same) return std::unexpected(same.error());
    if (*same) {
      log.info("createItem na verwijderconflict: hetzelfde bestand staat er al");
      return settled_downloaded(*twin);
    }
  }
  auto created = create_file_with_fallback(parent_id, request.name, *clone, dedupe);
  if (!created) return std::unexpected(created.error());
  log.info(std::string("createItem vast: mayAlreadyExist=") + (request.may_already_exist ? "true" : "false") +
           " deletionConflicted=" + (request.deletion_conflicted ? "true" : "false"));
  env.bridge.kick_push();
  return settled_downloaded(*created);
}

void Run::create_together(const std::vector<CreateRequest>& requests, const std::filesystem::path& temp_dir,
                          std::vector<std::optional<WriterResult<Answer>>>& answers) {
  // A plain new file with content in a writable folder, asked for the first time; its parent's id. The
  // copies of the group share one clone directory, made with the first of them.
  struct Member {
    std::size_t index;
    std::filesystem::path copy;
  };
  std::optional<Clone> clones;
  std::map<std::string, std::vector<Member>> by_parent;
  std::map<std::string, bool> writable;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    if (request.is_folder || request.is_symlink || !request.url || request.may_already_exist ||
        request.deletion_conflicted || ext::is_excluded_from_sync(request.name)) {
      continue;
    }
    auto target = ext::create_target(request.parent, root.id, request.deletion_conflicted);
    if (target.kind != ext::CreateTarget::Kind::Parent) continue;
    const auto& parent_id = target.parent_id;
    auto known = writable.find(parent_id);
    if (known == writable.end()) {
      bool ok = false;
      if (auto parent = core.item(parent_id); parent && parent->has_value()) {
        const std::string unit = (*parent)->mount ? *(*parent)->mount : unit_of(parent_id);
        auto unit_access = access(unit);
        ok = unit_access && *unit_access == UnitAccess::Writable;
      }
      known = writable.emplace(parent_id, ok).first;
    }
    if (!known->second) continue;
    if (!clones) {
      auto made = Clone::folder(temp_dir);
      if (!made) return;  // every file goes alone, and says why there
      clones.emplace(std::move(*made));
    }
    auto copy = clones->add(*request.url, std::to_string(i), Clone::Mode::LinkOrCopy);
    if (!copy) continue;
    by_parent[parent_id].push_back({i, std::move(*copy)});
  }
  // The items' unit flags are read once for the group, and the display parent once per folder: it follows
  // from the item's parent alone.
  UnitFlags unit_flags(core);
  std::size_t taken = 0;
  for (auto& [parent_id, members] : by_parent) {
    std::vector<std::string> names;
    std::vector<std::string> paths;
    for (const auto& m : members) {
      names.push_back(requests[m.index].name);
      paths.push_back(m.copy.string());
    }
    auto created = core.create_file_items(parent_id, names, paths);
    if (!created) continue;
    std::map<std::optional<std::string>, std::optional<std::string>> shown_under;
    for (std::size_t k = 0; k < members.size() && k < created->size(); ++k) {
      auto& one = (*created)[k];
      if (one.op_id.empty()) continue;
      ++taken;
      auto shown = shown_under.find(one.item.parent);
      if (shown == shown_under.end()) {
        auto read = lift(core.display_parent(one.item.id));
        if (!read) {
          answers[members[k].index] = std::unexpected(read.error());
          continue;
        }
        shown = shown_under.emplace(one.item.parent, std::move(*read)).first;
      }
      answers[members[k].index] = settled_downloaded(one.item, shown->second, unit_flags);
    }
  }
  if (taken == 0) return;
  log.info("createItem vast: " + std::to_string(taken) + " samen");
  env.bridge.kick_push();
}

WriterResult<Answer> Run::recreate(const ModifyRequest& request, const Clone& clone) {
  std::string parent_id = request.parent.kind() == ItemRef::Kind::Item ? request.parent.id() : root.id;
  auto parent = lift(core.item(parent_id));
  if (!parent) return std::unexpected(parent.error());
  const std::string unit = parent->has_value() && (*parent)->mount ? *(*parent)->mount : unit_of(parent_id);
  auto unit_access = access(unit);
  if (!unit_access) return std::unexpected(unit_access.error());
  if (*unit_access != UnitAccess::Writable) parent_id = root.id;
  auto created = create_file_with_fallback(parent_id, request.name, clone, false);
  if (!created) return std::unexpected(created.error());
  log.info("wijziging op een verdwenen knoop: nieuw bestand");
  return settled_downloaded(*created);
}

WriterResult<ContentResult> Run::keep_as_copy(const ModifyRequest& request, const Clone& clone) {
  auto edited = lift(core.item(request.id));
  if (!edited) return std::unexpected(edited.error());
  if (!edited->has_value()) return std::unexpected(busy());
  const auto& item = **edited;
  auto created = create_file_with_fallback(item.parent.value_or(root.id), item.name, clone, false);
  if (!created) return std::unexpected(created.error());
  log.info("bewerking zonder bruikbare basis: conflictkopie");
  auto answer = settled(item);
  if (!answer) return std::unexpected(answer.error());
  answer->fetch_content = true;
  return ContentResult{.answered = std::move(*answer)};
}

WriterResult<ContentResult> Run::write_contents(const ModifyRequest& request, const std::filesystem::path& url,
                                                const std::filesystem::path& temp_dir) {
  const std::string unit = unit_of(request.id);
  auto unit_access = access(unit);
  if (!unit_access) return std::unexpected(unit_access.error());
  if (*unit_access == UnitAccess::ReadOnly) return std::unexpected(WriterError(ReadOnlyRefusal{unit}));
  auto clone = Clone::make(url, temp_dir, Clone::Mode::LinkOrCopy);
  if (!clone) return std::unexpected(WriterError(clone.error()));

  auto recreated = [&]() -> WriterResult<ContentResult> {
    auto answer = recreate(request, *clone);
    if (!answer) return std::unexpected(answer.error());
    return ContentResult{.answered = std::move(*answer)};
  };
  if (*unit_access == UnitAccess::Unknown) return recreated();
  if (!request.base) return keep_as_copy(request, *clone);
  auto modified = core.modify_file_item(request.id, *request.base, clone->file().string());
  if (modified) return ContentResult{.written = std::move(modified->item)};
  if (!is_core(modified.error(), CoreError::Kind::NotFound)) return std::unexpected(WriterError(modified.error()));
  auto state = lift(core.item_state(request.id));
  if (!state) return std::unexpected(state.error());
  switch (ext::content_fallback(*state)) {
    case ext::ContentFallback::KeepAsCopy:
      return keep_as_copy(request, *clone);
    case ext::ContentFallback::Recreate:
      return recreated();
    case ext::ContentFallback::RetryLater:
      break;
  }
  return std::unexpected(busy());
}

}  // namespace kestrove::fileprovider::writer::detail
