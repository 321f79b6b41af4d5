// SyncCore's local operations: read the id texts, check the paths (after the ids), call the engine, convert.
// The calls that queue or cancel an operation map the engine's failure with `failed` (a refused session marks
// the core revoked); the others, and the reads around a queued operation, convert one to one.
#include <filesystem>
#include <utility>

#include "kestrove/sync/feed.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/items.h"

#include "account/helpers.h"
#include "engine/convert.h"
#include "engine/core_state.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

namespace eng = sync::engine;

// Takes the whole failed result, whatever its value type, and returns an error that fits the
// result type of the calling method. Call it only once the result has tested as failed, since it
// reads the error without checking. Unlike `failed`, it leaves the core's revoked mark alone.
template <class T>
std::unexpected<CoreError> plain(const sync::Result<T>& result) {
  return std::unexpected(CoreError::from(result.error()));
}

}  // namespace

// With both a bad parent id and a bad path, the id's error is the one answered. The name is passed
// on as given, without a check here.
CoreResult<std::string> SyncCore::create_file(std::string_view parent_id, std::string_view name,
                                              const std::string& content_path) {
  auto parent = ids::parse_item_id(parent_id);
  if (!parent) return std::unexpected(parent.error());
  auto path = account::checked_path(content_path);
  if (!path) return std::unexpected(path.error());
  auto op = eng::create_file(state_->engine(), *parent, name, *path);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return ids::op_id_text(*op);
}

// Answers the queued operation together with its item, where `create_file` answers the operation
// id alone.
CoreResult<CoreCreated> SyncCore::create_file_item(std::string_view parent_id, std::string_view name,
                                                   const std::string& content_path, bool dedupe) {
  auto parent = ids::parse_item_id(parent_id);
  if (!parent) return std::unexpected(parent.error());
  auto path = account::checked_path(content_path);
  if (!path) return std::unexpected(path.error());
  // When the engine finds an open create for the same parent, name and path, that operation is
  // answered and no second one is queued. A call repeated with `dedupe` set can therefore get the
  // first call's operation back.
  if (dedupe) {
    auto open = eng::find_open_create_file(state_->engine(), *parent, name, *path);
    if (!open) return std::unexpected(state_->failed(open.error()));
    if (open->has_value()) return state_->created(**open);
  }
  auto op = eng::create_file(state_->engine(), *parent, name, *path);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return state_->created(*op);
}

// Position i of the answer belongs to `names[i]`. A bad parent id, lists of unequal length or a
// failure of the whole engine call fails the method; trouble with a single file just leaves its
// entry empty.
CoreResult<std::vector<CoreCreated>> SyncCore::create_file_items(std::string_view parent_id,
                                                                 const std::vector<std::string>& names,
                                                                 const std::vector<std::string>& content_paths,
                                                                 ContentFile contents) {
  auto parent = ids::parse_item_id(parent_id);
  if (!parent) return std::unexpected(parent.error());
  if (names.size() != content_paths.size()) return std::unexpected(CoreError::internal("lists"));
  // Sized up front with empty entries, so a file that is skipped needs no further handling.
  std::vector<CoreCreated> out(names.size());
  std::vector<eng::NewFile> files;
  std::vector<std::size_t> at;  // where each of `files` answers in `out`
  files.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto path = account::checked_path(content_paths[i]);
    if (!path) continue;  // answered empty: asked alone, it says why
    // `files` and `at` grow together, which keeps `at[k]` the original position of `files[k]`.
    // With three names of which the second has a refused path, `files` holds the first and third,
    // and `at` is {0, 2}.
    files.push_back({names[i], *path});
    at.push_back(i);
  }
  // Whatever is not Given is passed to the engine as Shared.
  const auto kept = contents == ContentFile::Given ? eng::ContentFile::Given : eng::ContentFile::Shared;
  auto ops = eng::create_files(state_->engine(), *parent, files, kept);
  if (!ops) return std::unexpected(state_->failed(ops.error()));
  // Relies on the engine answering one entry for each of `files`, in the same order. In the
  // example above, the answer at k = 1 goes to `out[2]`.
  for (std::size_t k = 0; k < ops->size(); ++k) {
    if (!(*ops)[k]) continue;
    // If this read fails, the entry stays empty although its operation is queued, so an empty
    // entry does not prove that nothing was queued.
    auto created = state_->created(*(*ops)[k]);
    if (created) out[at[k]] = std::move(*created);
  }
  return out;
}

CoreResult<std::string> SyncCore::create_folder(std::string_view parent_id, std::string_view name) {
  auto parent = ids::parse_item_id(parent_id);
  if (!parent) return std::unexpected(parent.error());
  auto op = eng::create_folder(state_->engine(), *parent, name);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return ids::op_id_text(*op);
}

// A failure of `created` comes after the folder's operation has been queued and does not take it
// back.
CoreResult<CoreCreated> SyncCore::create_folder_item(std::string_view parent_id, std::string_view name) {
  auto parent = ids::parse_item_id(parent_id);
  if (!parent) return std::unexpected(parent.error());
  auto op = eng::create_folder(state_->engine(), *parent, name);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return state_->created(*op);
}

// `base_version` goes to the engine as given; nothing is compared with it here.
CoreResult<std::string> SyncCore::modify_file(std::string_view id, std::uint64_t base_version,
                                              const std::string& content_path) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  auto path = account::checked_path(content_path);
  if (!path) return std::unexpected(path.error());
  auto op = eng::modify_file(state_->engine(), *item, base_version, *path);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return ids::op_id_text(*op);
}

// Queues the change first and then builds the answer from two reads. An error from either read
// leaves the operation queued, so a caller that tries again after such an error may queue a second
// one.
CoreResult<CoreCreated> SyncCore::modify_file_item(std::string_view id, std::uint64_t base_version,
                                                   const std::string& content_path) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  auto path = account::checked_path(content_path);
  if (!path) return std::unexpected(path.error());
  auto op = eng::modify_file(state_->engine(), *item, base_version, *path);
  if (!op) return std::unexpected(state_->failed(op.error()));
  auto changed = eng::item_by_op(state_->engine(), *op);
  if (!changed) return plain(changed);
  // The operation exists but the engine has no item for it at this moment, hence Busy with 0, as
  // `created` answers in the same case.
  if (!changed->has_value()) return std::unexpected(CoreError::busy(0));
  CoreItem shown = item_of(std::move(**changed));
  // The item row still shows the old content until the push; the answer shows what was just queued.
  auto content = eng::op_content(state_->engine(), *op);
  if (!content) return plain(content);
  // When the operation has no content recorded, the values of the item row stand.
  if (content->has_value()) {
    shown.content_hash = ids::hex((*content)->content_hash);
    // Kept equal to the hash, as `item_of` does for files; setting the hash alone would leave the
    // version of the old content beside it.
    shown.content_version = shown.content_hash;
    shown.size = (*content)->size;
    shown.modified_ms = (*content)->modified_ms;
  }
  // Set in either case, because an operation for this item was queued just above.
  shown.pending = true;
  return CoreCreated{ids::op_id_text(*op), std::move(shown)};
}

// An absent parent or name means "keep the current one". The engine call needs both, so the
// missing one is filled in from the item; when both are given, the item is not read at all.
CoreResult<std::string> SyncCore::rename(std::string_view id, std::uint64_t base_version,
                                         const std::optional<std::string>& new_parent_id,
                                         const std::optional<std::string>& new_name) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  // With neither given there is nothing to change, and this is answered before the engine is
  // reached.
  if (!new_parent_id && !new_name) return std::unexpected(CoreError::of(CoreError::Kind::InvalidName));
  std::optional<eng::Item> current;
  // From here on `current` holds a value whenever one of the two is missing, which the later uses
  // of its parent and name depend on.
  if (!new_parent_id || !new_name) {
    auto got = eng::item_with_pending(state_->engine(), *item);
    if (!got) return plain(got);
    if (!got->has_value()) {
      // Tells apart two reasons for a missing item: one that is still landing answers Busy, so the
      // caller can try again, and any other state answers NotFound.
      auto state = eng::item_state(state_->engine(), *item);
      if (!state) return plain(state);
      if (*state == eng::ItemState::Landing) return std::unexpected(CoreError::busy(0));
      return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    }
    current = std::move(**got);
  }
  sync::model::ItemId parent;
  if (new_parent_id) {
    auto parsed = ids::parse_item_id(*new_parent_id);
    if (!parsed) return std::unexpected(parsed.error());
    parent = *parsed;
  } else if (current->parent) {
    // Reached only without a new parent, so `current` was read above. Renaming "a.txt" to "b.txt"
    // with no parent given takes this branch and stays in the same folder.
    parent = *current->parent;
  } else {
    return std::unexpected(CoreError::of(CoreError::Kind::InvalidName));  // the root has no parent to keep
  }
  const std::string& name = new_name ? *new_name : current->name;
  auto op = eng::rename(state_->engine(), *item, base_version, parent, name);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return ids::op_id_text(*op);
}

CoreResult<std::string> SyncCore::delete_item(std::string_view id, std::uint64_t base_version) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  auto op = eng::delete_item(state_->engine(), *item, base_version);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return ids::op_id_text(*op);
}

// One call can queue several operations; their ids are answered one for each, in the engine's
// order.
CoreResult<std::vector<std::string>> SyncCore::delete_tree(std::string_view id, std::uint64_t base_version) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  auto ops = eng::delete_tree(state_->engine(), *item, base_version);
  if (!ops) return std::unexpected(state_->failed(ops.error()));
  std::vector<std::string> out;
  out.reserve(ops->size());
  for (const std::int64_t op : *ops) out.push_back(ids::op_id_text(op));
  return out;
}

CoreResult<std::string> SyncCore::restore(std::string_view id) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  auto op = eng::restore(state_->engine(), *item);
  if (!op) return std::unexpected(state_->failed(op.error()));
  return ids::op_id_text(*op);
}

// All ids are parsed before the engine is called once with the whole list. The number answered is
// the engine's own count, which need not be taken as the length of the list.
CoreResult<std::uint32_t> SyncCore::restore_tree(const std::vector<std::string>& ids_text) {
  std::vector<sync::model::ItemId> items;
  items.reserve(ids_text.size());
  for (const auto& text : ids_text) {
    auto item = ids::parse_item_id(text);
    if (!item) return std::unexpected(item.error());  // nothing is queued, not even the ids before it
    items.push_back(*item);
  }
  auto queued = eng::restore_tree(state_->engine(), items);
  if (!queued) return std::unexpected(state_->failed(queued.error()));
  return *queued;
}

// Takes an operation id, not an item id. A failure goes through `plain`, so it does not mark the
// core revoked.
CoreResult<void> SyncCore::cancel_op(std::string_view op_id) {
  auto op = ids::parse_op_id(op_id);
  if (!op) return std::unexpected(op.error());
  if (auto done = eng::cancel(state_->engine(), *op); !done) return plain(done);
  return {};
}

// False is a successful answer, not an error, so a caller must test the result itself before
// looking at the value in it.
CoreResult<bool> SyncCore::cancel_open_delete(std::string_view id) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  auto cancelled = eng::cancel_open_delete(state_->engine(), *item);
  if (!cancelled) return std::unexpected(state_->failed(cancelled.error()));
  return *cancelled;
}

// `dest_path` passes the same path check as the content paths, after the operation id.
CoreResult<std::uint64_t> SyncCore::copy_op_content(std::string_view op_id, const std::string& dest_path) {
  auto op = ids::parse_op_id(op_id);
  if (!op) return std::unexpected(op.error());
  auto path = account::checked_path(dest_path);
  if (!path) return std::unexpected(path.error());
  auto copied = eng::copy_op_content(state_->engine(), *op, *path);
  if (!copied) return plain(copied);
  return *copied;
}

// Of what the engine measures, only the hash is answered, in the same hex form as an item's
// `content_hash`, so the two texts can be compared directly.
CoreResult<std::string> SyncCore::content_hash_of_file(const std::string& content_path) {
  auto path = account::checked_path(content_path);
  if (!path) return std::unexpected(path.error());
  auto measured = eng::content_hash_of_file(state_->engine(), *path);
  if (!measured) return plain(measured);
  return ids::hex(measured->content_hash);
}

CoreResult<void> SyncCore::mark_materialized(std::string_view id, bool present) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  if (auto done = eng::mark_materialized(state_->engine(), *item, present); !done) return plain(done);
  return {};
}

// An absent policy reaches the engine as absent, which is a request of its own and not the same as
// OnlineOnly.
CoreResult<void> SyncCore::set_policy(std::string_view id, std::optional<Policy> policy) {
  auto item = ids::parse_item_id(id);
  if (!item) return std::unexpected(item.error());
  if (auto done = eng::set_policy(state_->engine(), *item, content_policy_of(policy)); !done) return plain(done);
  return {};
}

// Takes a unit id, which has its own parser; the text of an item id is not what is expected here.
CoreResult<void> SyncCore::release_unit(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  if (auto done = eng::release_unit(state_->engine(), *unit); !done) return plain(done);
  return {};
}

CoreResult<void> SyncCore::unrelease_unit(std::string_view folder_id) {
  auto unit = ids::parse_unit_id(folder_id);
  if (!unit) return std::unexpected(unit.error());
  if (auto done = eng::unrelease_unit(state_->engine(), *unit); !done) return plain(done);
  return {};
}

// There is no text to parse, so the stamp goes straight to the engine, and the bool is the
// engine's answer.
CoreResult<bool> SyncCore::scan_completed(std::uint64_t stamp) {
  auto done = eng::scan_completed(state_->engine(), stamp);
  if (!done) return plain(done);
  return *done;
}

}  // namespace kestrove::coreapi::engine
