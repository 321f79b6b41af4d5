/*
 * Turns sync engine values into core API records, built bottom up: ids and hashes become text,
 * enums go through switches, variants through visitors, and reports are assembled from the smaller
 * conversions. A sync report leads to pull and push reports, and these to outcomes, changes and
 * folder statuses. Functions that take their argument by value move its strings out, so a caller
 * hands over a value it no longer reads. One conversion runs the other way, from an API policy to
 * the engine's. No state is shared, and the calls need no order among themselves.
 */
#include "engine/convert.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

namespace model = sync::model;
using ids::hex;
using ids::item_id_text;
using ids::op_id_text;
using ids::unit_id_text;

// The result's element type is whatever `convert` returns for an rvalue. Each element is handed
// over as an rvalue, so a converter that takes its argument by value gets the strings without
// copying them, and `from` is left holding moved-from elements. An empty list gives an empty list.
template <class From, class Convert>
auto map_all(std::vector<From>&& from, Convert convert) {
  std::vector<std::invoke_result_t<Convert, From&&>> out;
  out.reserve(from.size());
  for (auto& value : from) out.push_back(convert(std::move(value)));
  return out;
}

// Only reads the ids, so the report they sit in stays usable; the text at position i belongs to
// the id at position i, duplicates included.
std::vector<std::string> item_texts(const std::vector<model::ItemId>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item_id_text(item));
  return out;
}

// The element type is the general Id16, so nothing but the caller ensures that these ids are
// units.
std::vector<std::string> unit_texts(const std::vector<core::Id16>& units) {
  std::vector<std::string> out;
  out.reserve(units.size());
  for (const auto& unit : units) out.push_back(unit_id_text(unit));
  return out;
}

}  // namespace

// The switch has no default label, so a compiler that checks switches over enums can point out a
// reason that was added to the engine but not here. The other enum switches below follow the same
// pattern.
CorePauseReason pause_reason_of(model::PauseReason reason) {
  switch (reason) {
    case model::PauseReason::Offline: return CorePauseReason::Offline;
    case model::PauseReason::ReadOnly: return CorePauseReason::ReadOnly;
    case model::PauseReason::QuotaFull: return CorePauseReason::QuotaFull;
    case model::PauseReason::RotationRequired: return CorePauseReason::RotationRequired;
    case model::PauseReason::Unavailable: return CorePauseReason::Unavailable;
    case model::PauseReason::Busy: return CorePauseReason::Busy;
  }
  return CorePauseReason::Offline;  // unreachable: the switch covers every reason
}

// Keeps just the kind of the report; whatever details an alternative carries do not reach the API.
// A kind with no matching overload in the visitor does not compile.
CoreTamper tamper_of(const model::Tamper& tamper) {
  struct Visitor {
    CoreTamper operator()(const model::Tamper::Rollback&) const { return CoreTamper::Rollback; }
    CoreTamper operator()(const model::Tamper::Fork&) const { return CoreTamper::Fork; }
    CoreTamper operator()(const model::Tamper::ChainWithheld&) const { return CoreTamper::ChainWithheld; }
    CoreTamper operator()(const model::Tamper::BlockMismatch&) const { return CoreTamper::BlockMismatch; }
    CoreTamper operator()(const model::Tamper::Other&) const { return CoreTamper::Other; }
  };
  return std::visit(Visitor{}, tamper.report());
}

// A two-way test, not a switch: whatever is not AlwaysLocal becomes OnlineOnly, so a third policy
// would pass here without a compiler warning.
Policy policy_of(sync::engine::ContentPolicy policy) {
  return policy == sync::engine::ContentPolicy::AlwaysLocal ? Policy::AlwaysLocal : Policy::OnlineOnly;
}

// The way back, from the API to the engine. An absent policy stays absent and is not replaced by
// one of the two values, so the engine can tell "none given" from OnlineOnly.
std::optional<sync::engine::ContentPolicy> content_policy_of(const std::optional<Policy>& policy) {
  if (!policy) return std::nullopt;
  return *policy == Policy::AlwaysLocal ? sync::engine::ContentPolicy::AlwaysLocal
                                        : sync::engine::ContentPolicy::OnlineOnly;
}

CoreItemState item_state_of(sync::engine::ItemState state) {
  switch (state) {
    case sync::engine::ItemState::Known: return CoreItemState::Known;
    case sync::engine::ItemState::Landing: return CoreItemState::Landing;
    case sync::engine::ItemState::Unknown: return CoreItemState::Unknown;
  }
  return CoreItemState::Unknown;  // unreachable
}

CoreOpState op_state_of(sync::outbox::OpState state) {
  using sync::outbox::OpState;
  switch (state) {
    case OpState::Queued: return CoreOpState::Queued;
    case OpState::Uploading: return CoreOpState::Uploading;
    case OpState::Committing: return CoreOpState::Committing;
    case OpState::Done: return CoreOpState::Done;
    case OpState::Conflict: return CoreOpState::Conflict;
    case OpState::Failed: return CoreOpState::Failed;
    case OpState::Cancelled: return CoreOpState::Cancelled;
  }
  return CoreOpState::Failed;  // unreachable
}

CoreMoveOutcome move_outcome_of(model::MoveOutcome outcome) {
  switch (outcome) {
    case model::MoveOutcome::Pending: return CoreMoveOutcome::Pending;
    case model::MoveOutcome::Done: return CoreMoveOutcome::Done;
    case model::MoveOutcome::Duplicate: return CoreMoveOutcome::Duplicate;
    case model::MoveOutcome::Cancelled: return CoreMoveOutcome::Cancelled;
  }
  return CoreMoveOutcome::Pending;  // unreachable
}

// `mount_unit` matters for CreateMount alone and is ignored for the other kinds. A CreateMount
// without a unit still converts, with an empty text as its unit.
CoreOpKind op_kind_of(sync::outbox::OpKind kind, const std::optional<core::Id16>& mount_unit) {
  using sync::outbox::OpKind;
  switch (kind) {
    case OpKind::CreateFile: return {CoreOpKind::CreateFile{}};
    case OpKind::CreateFolder: return {CoreOpKind::CreateFolder{}};
    case OpKind::Modify: return {CoreOpKind::Modify{}};
    case OpKind::Rename: return {CoreOpKind::Rename{}};
    case OpKind::Delete: return {CoreOpKind::Delete{}};
    case OpKind::Restore: return {CoreOpKind::Restore{}};
    case OpKind::CreateMount: return {CoreOpKind::CreateMount{mount_unit ? unit_id_text(*mount_unit) : std::string{}}};
  }
  return {CoreOpKind::CreateFile{}};  // unreachable
}

// The state is taken by value and visited as a non-const variant, which the visitor's non-const
// references need; this lets Failed move its reason out. Moving carries its counts over unchanged,
// so 3 done of 10 stays 3 of 10.
CoreSplitState split_state_of(model::SplitState state) {
  struct Visitor {
    CoreSplitState operator()(model::SplitState::Creating&) const { return {CoreSplitState::Creating{}}; }
    CoreSplitState operator()(model::SplitState::Moving& s) const { return {CoreSplitState::Moving{s.done, s.total}}; }
    CoreSplitState operator()(model::SplitState::Finishing&) const { return {CoreSplitState::Finishing{}}; }
    CoreSplitState operator()(model::SplitState::Done&) const { return {CoreSplitState::Done{}}; }
    CoreSplitState operator()(model::SplitState::Failed& s) const {
      return {CoreSplitState::Failed{std::move(s.reason)}};
    }
  };
  return std::visit(Visitor{}, state.value);
}

// Optional parts are copied only when present: an item without a parent, mount or policy leaves
// those fields of the record at their defaults.
CoreItem item_of(sync::engine::Item item) {
  CoreItem out;
  out.id = item_id_text(item.id);
  if (item.parent) out.parent = item_id_text(*item.parent);
  out.name = std::move(item.name);
  out.name_bytes = std::move(item.name_bytes);
  out.is_folder = item.is_folder;
  out.size = item.size;
  out.modified_ms = item.modified_ms;
  out.version = item.version;
  out.meta_version = item.meta_version;
  out.content_hash = hex(item.content_hash);
  // For a file the content version is the hash text itself, so equal content gives equal versions.
  // A folder keeps the field's default, although its `content_hash` is filled in.
  if (!item.is_folder) out.content_version = out.content_hash;
  // Joins both counters, so a change in either gives a new text: version 7 with meta version 3
  // gives "7:3". The colon keeps pairs apart that would otherwise run together, such as 1 and 23
  // ("1:23") and 12 and 3 ("12:3").
  out.metadata_version = std::to_string(item.version) + ":" + std::to_string(item.meta_version);
  if (item.mount) out.mount = unit_id_text(*item.mount);
  out.trashed = item.trashed;
  out.corrupt = item.corrupt;
  out.orphaned = item.orphaned;
  if (item.policy) out.policy = policy_of(*item.policy);
  out.materialized = item.materialized;
  out.appended = item.appended;
  out.pending = item.pending;
  return out;
}

// The output is sized first and then filled by index, so entry i of the record answers entry i of
// the batch.
CoreChangeBatch change_batch_of(sync::engine::FeedBatch batch) {
  CoreChangeBatch out;
  out.items.resize(batch.items.size());
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    const auto& change = batch.items[i];
    CoreChange& to = out.items[i];
    to.id = item_id_text(change.id);
    to.kind = change.deleted ? CoreChangeKind::Deleted : CoreChangeKind::Updated;
    to.version = change.version;
    // Each change carries its own cursor as its anchor, apart from the anchor of the whole batch
    // set after the loop.
    to.anchor = change.cursor;
  }
  out.anchor = std::move(batch.anchor);
  out.more = batch.more;
  return out;
}

// The single-change counterpart of the loop above. Here deletion is read from a kind, there from a
// flag; anything but Deleted counts as Updated.
CoreChange change_of(const sync::engine::ItemChange& change) {
  return {item_id_text(change.id),
          change.kind == sync::engine::ItemChange::Kind::Deleted ? CoreChangeKind::Deleted : CoreChangeKind::Updated,
          change.version, change.cursor};
}

// Works in two levels, because the reason of a blocked folder is itself a variant: the outer
// visitor picks the status and hands a block's reason to the inner one.
CoreFolderStatus folder_status_of(model::FolderStatus status) {
  struct BlockVisitor {
    // The kind of tampering is not part of the status, which says just "tamper"; pull and push
    // reports give the kind in their own `tamper` field.
    CoreFolderStatus operator()(model::Tamper&) const { return {CoreFolderStatus::Blocked{"tamper", std::nullopt}}; }
    CoreFolderStatus operator()(model::BlockReason::KeyChanged&) const {
      return {CoreFolderStatus::Blocked{"key_changed", std::nullopt}};
    }
    CoreFolderStatus operator()(model::BlockReason::OwnKeyChanged&) const {
      return {CoreFolderStatus::Blocked{"own_key_changed", std::nullopt}};
    }
    // The one block reason that brings a fingerprint along; the others leave the optional empty.
    CoreFolderStatus operator()(model::BlockReason::NeedsOwnerConfirmation& reason) const {
      return {CoreFolderStatus::Blocked{"needs_owner_confirmation", std::move(reason.fingerprint)}};
    }
  };
  struct Visitor {
    CoreFolderStatus operator()(model::FolderStatus::Ok&) const { return {CoreFolderStatus::Ok{}}; }
    CoreFolderStatus operator()(model::FolderStatus::Paused& paused) const {
      return {CoreFolderStatus::Paused{pause_reason_of(paused.reason)}};
    }
    CoreFolderStatus operator()(model::FolderStatus::Blocked& blocked) const {
      return std::visit(BlockVisitor{}, blocked.reason.value);
    }
  };
  return std::visit(Visitor{}, status.value);
}

// The values are given by position, so their order must match the fields of the record. Moving the
// status out does not disturb the members read after it, as each is a separate member.
CoreFolder folder_of(sync::engine::FolderSummaryLocal folder) {
  return {unit_id_text(folder.folder_id), std::move(folder.name), folder.is_root,
          folder_status_of(std::move(folder.status)), folder.known_seq, folder.read_only, std::move(folder.sharer)};
}

// The author's id is written with the same text function as a unit id. As in the other positional
// lists, swapping two neighbours of compatible types would compile and mix up their values.
CoreVersion version_of(const sync::engine::VersionInfo& version) {
  return {version.seq,          version.size,   version.modified_ms, hex(version.content_hash),
          unit_id_text(version.author), version.timestamp_ms, version.purged, version.corrupt,
          version.moved_from};
}

// The kind is converted together with the operation's mount unit, since a CreateMount needs both
// to be complete.
CorePendingOp pending_op_of(sync::engine::PendingOp op) {
  return {op_id_text(op.op_id),   op_kind_of(op.kind, op.mount_unit), item_id_text(op.item),
          op_state_of(op.state),  op.attempts, op.uploaded_chunks, op.total_chunks, std::move(op.error)};
}

// Each alternative keeps its own fields: ids become text, strings are moved, versions pass
// unchanged.
CoreOpResult op_result_of(model::OpResult result) {
  struct Visitor {
    CoreOpResult operator()(model::OpResult::Done& r) const {
      return {CoreOpResult::Done{item_id_text(r.item), r.version}};
    }
    // The original and the copy are both item ids of the same type, so their order here is what
    // tells them apart.
    CoreOpResult operator()(model::OpResult::ConflictCopy& r) const {
      return {CoreOpResult::ConflictCopy{item_id_text(r.original), item_id_text(r.copy), std::move(r.copy_name),
                                         r.version}};
    }
    CoreOpResult operator()(model::OpResult::RemoteWins& r) const {
      return {CoreOpResult::RemoteWins{item_id_text(r.item), std::move(r.reason), std::move(r.old_name),
                                       std::move(r.new_name)}};
    }
    CoreOpResult operator()(model::OpResult::MergedInto& r) const {
      return {CoreOpResult::MergedInto{item_id_text(r.item)}};
    }
    // A deferred operation gives its reason through the same mapping as a paused folder, so both
    // use one set of values.
    CoreOpResult operator()(model::OpResult::Deferred& r) const {
      return {CoreOpResult::Deferred{pause_reason_of(r.reason)}};
    }
    CoreOpResult operator()(model::OpResult::Failed& r) const {
      return {CoreOpResult::Failed{std::move(r.message)}};
    }
  };
  return std::visit(Visitor{}, result.value);
}

// Only the result is moved from; the operation id, kind and mount unit are read from their own
// members.
CoreOpOutcome op_outcome_of(sync::engine::OpOutcome outcome) {
  return {op_id_text(outcome.op_id), op_kind_of(outcome.kind, outcome.mount_unit),
          op_result_of(std::move(outcome.result))};
}

CoreMoveNotice move_notice_of(model::MoveNotice notice) {
  return {notice.move_id, item_id_text(notice.source), move_outcome_of(notice.outcome), std::move(notice.message)};
}

// The links, touched items and corrupt items are filled in whatever the status says, so a paused
// or blocked pull still reports what it holds.
CorePullReport pull_report_of(sync::engine::PullReport report) {
  CorePullReport out;
  out.folder_id = unit_id_text(report.folder_id);
  out.new_links = report.new_links;
  out.touched.reserve(report.touched.size());
  for (const auto& change : report.touched) out.touched.push_back(change_of(change));
  out.corrupt = item_texts(report.corrupt);
  out.status = folder_status_of(std::move(report.status));
  // Without a tamper report the field stays unset.
  if (report.tamper) out.tamper = tamper_of(*report.tamper);
  return out;
}

// Outcomes and move notices hold strings and go through `map_all`, which moves them; the rekeyed
// ids are only read.
CorePushReport push_report_of(sync::engine::PushReport report) {
  CorePushReport out;
  out.folder_id = unit_id_text(report.folder_id);
  out.outcomes = map_all(std::move(report.outcomes), op_outcome_of);
  out.rekeyed = item_texts(report.rekeyed);
  out.status = folder_status_of(std::move(report.status));
  if (report.tamper) out.tamper = tamper_of(*report.tamper);
  out.move_notices = map_all(std::move(report.move_notices), move_notice_of);
  return out;
}

// The top of the conversions: each pull and push is converted whole, in the engine's order. The
// mounted, refused and held back lists hold unit ids, while the duplicate mounts are items, hence
// the different text function.
CoreSyncReport sync_report_of(sync::engine::SyncReport report) {
  CoreSyncReport out;
  out.pulls = map_all(std::move(report.pulls), pull_report_of);
  out.pushes = map_all(std::move(report.pushes), push_report_of);
  out.mounted = unit_texts(report.mounted);
  out.duplicate_mounts = item_texts(report.duplicate_mounts);
  out.mounts_refused = unit_texts(report.mounts_refused);
  out.mounts_held_back = unit_texts(report.mounts_held_back);
  return out;
}

}  // namespace kestrove::coreapi::engine
