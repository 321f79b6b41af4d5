/*
 * Resolves a batch of pending operations against the view, then routes each row by its resolution
 * and kind. The order inside Planner matters: run resolves the batch, node_sets derives the sets
 * of coming, deleted and never-sent nodes, and only then does row_case build jobs, since placement
 * reads those sets. Finished jobs pass through keep, which lets a node into one job only, while
 * settlements are merely recorded. jobs_from_resolutions then does the store work around that plan
 * and returns at the first error, leaving the steps already done in place.
 */
#include "engine/push/resolutions.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "kestrove/client/chain/genesis/genesis.h"

#include "engine/push/push_plan_blocks.h"
#include "engine/push/push_plan_unplaced.h"

namespace kestrove::sync::engine {
namespace {

namespace chain = client::chain;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

bool is_create(OpKind kind) {
  return kind == OpKind::CreateFile || kind == OpKind::CreateFolder || kind == OpKind::CreateMount;
}

// The text this engine's conflict copies carry: its name. Every device of one account may carry the same one; two
// copies of one name on one day are then told apart by the counter of the conflict name, which picks the first
// name free under the parent.
std::string device_label(const EngineIdentity& identity) { return identity.name; }

std::string_view kind_label(OpKind kind) {
  switch (kind) {
    case OpKind::CreateFile: return "create_file";
    case OpKind::CreateFolder: return "create_folder";
    case OpKind::Modify: return "modify";
    case OpKind::Rename: return "rename";
    case OpKind::Delete: return "delete";
    case OpKind::Restore: return "restore";
    case OpKind::CreateMount: return "create_mount";
  }
  return "unknown";
}

// Two absent keys count as different, so a live node without a key is treated as rekeyed.
bool same_key(const chain::SharedNodeKey& a, const chain::SharedNodeKey& b) {
  return a && b && core::equal(a->key, b->key);
}

// Falls back to the creation time, and clamps at zero because a negative time cast to unsigned
// would become huge: -1 would turn into 2^64 - 1.
std::uint64_t modified_of(const OutboxRow& row) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.modified_ms.value_or(row.created_ms)));
}

// The row's new content on an entry.
void take_content(chain::PendingEntry& entry, const OutboxRow& row, std::uint32_t chunk_size) {
  entry.meta.kind = core::NodeMeta::kKindFile;
  entry.meta.size = row.size.value_or(0);
  entry.meta.modified_ms = modified_of(row);
  entry.meta.content_hash = row.content_hash.value_or(outbox::Hash32{});
  entry.meta.chunk_size = chunk_size;
  // The entry may have been copied from the live node, so its old chunk list and ids must go;
  // otherwise the new size and hash would sit beside the chunks of the previous content.
  entry.meta.chunks.clear();
  entry.chunk_ids.clear();
}

// Good for one run: run moves the plan out at the end. It keeps references to the input, the view
// and the remap, so all three must outlive it.
class Planner {
 public:
  Planner(const JobPlanInput& input, conflict::Remap& remap) : in_(input), view_(*input.view), remap_(remap) {}

  JobPlan run() {
    std::vector<OutboxRow> rows;
    for (const auto& one : *in_.pending) rows.push_back(one.row);
    // Must come first. The resolution extends the remap, so every remap_.apply further on sees the
    // ids this batch settled on, and the row loops below depend on its results.
    const auto resolved = conflict::resolve_batch(view_, rows, remap_, in_.device_label, in_.date_label,
                                                  conflict::ResolveContext{in_.user, in_.writer, in_.move_ops});
    for (const auto& [op_id, resolution] : resolved.resolutions) resolutions_.insert_or_assign(op_id, resolution);

    for (const auto& row : rows) {
      const auto found = resolved.effective.find(row.op_id);
      const core::Id16 effective = found != resolved.effective.end() ? found->second : remap_.apply(row.node_id);
      // The successor code is 0 for a row that is not a successor, 2 for a successor that merges
      // into another folder, and 1 for any other successor.
      std::uint8_t successor = 0;
      if (resolved.successors.contains(row.op_id)) {
        successor = std::holds_alternative<conflict::MergeInto>(resolution_of(row)) ? 2 : 1;
      }
      effective_[row.op_id] = effective;
      plan_.effective.push_back(EffectiveNode{effective, row.op_id, successor});
    }
    node_sets(rows);
    for (const auto& one : *in_.pending) row_case(one);
    return std::move(plan_);
  }

 private:
  // A row the resolver gave no answer for is read as Drop, so it still ends in a settlement rather
  // than vanishing from the plan.
  conflict::Resolution resolution_of(const OutboxRow& row) const {
    const auto found = resolutions_.find(row.op_id);
    return found != resolutions_.end() ? found->second : conflict::Resolution{conflict::Drop{}};
  }
  template <class T>
  bool resolved_as(const OutboxRow& row) const {
    return std::holds_alternative<T>(resolution_of(row));
  }

  void node_sets(const std::vector<OutboxRow>& rows) {
    // Deletes are gathered in a pass of their own because a create normally precedes the delete of
    // the same node, and the second loop has to know about that delete when it reaches the create.
    std::set<core::Id16> deleted_in_batch;
    for (const auto& row : rows) {
      if (row.kind == OpKind::Delete) deleted_in_batch.insert(remap_.apply(row.node_id));
    }
    for (const auto& row : rows) {
      const bool applied = resolved_as<conflict::Apply>(row);
      // These folders are not in the view yet. Listing them lets parent_for accept them, so a file
      // queued inside a new folder lands there instead of falling back to the root. Conflict
      // copies count too, since they also produce a folder.
      if ((row.kind == OpKind::CreateFolder || row.kind == OpKind::CreateMount) &&
          (applied || resolved_as<conflict::ConflictCopy>(row))) {
        folders_coming_.insert(effective_[row.op_id]);
      }
      if (row.kind == OpKind::Restore && (applied || resolved_as<conflict::ApplyMerged>(row)) &&
          conflict::restores_plain_folder(view_, remap_.apply(row.node_id))) {
        folders_coming_.insert(remap_.apply(row.node_id));
      }
      // Only a delete that goes through counts; one that lost its conflict leaves the folder in
      // place for other rows.
      if (row.kind == OpKind::Delete && applied) deleting_.insert(remap_.apply(row.node_id));
      // A dropped create that the view does not know and that the same batch deletes again never
      // needs sending. Remembering its node lets dropped() give that reason, also for rows queued
      // directly under it.
      if (is_create(row.kind) && resolved_as<conflict::Drop>(row) && !conflict::known(view_, row.node_id) &&
          deleted_in_batch.contains(row.node_id)) {
        born_dead_.insert(row.node_id);
      }
    }
  }

  std::optional<core::Id16> placement(const OutboxRow& row) const {
    return push::parent_for(view_, remap_, folders_coming_, deleting_, row.parent_id);
  }
  // Without a parent the view's root is searched; without a root there is no occupant.
  std::optional<core::Id16> occupant_of(const OutboxRow& row, const std::optional<core::Id16>& parent) const {
    const auto under = parent ? parent : view_.root_node;
    if (!under) return std::nullopt;
    return push::occupant(view_, *under, push::lossy(row.name));
  }

  // Only records the settlement. The store is touched later, in jobs_from_resolutions, which keeps
  // the planning pure.
  void settle_now(const OutboxRow& row, model::OpResult result, OpState state,
                  std::optional<core::Id16> landed = std::nullopt) {
    plan_.settles.push_back(PlannedSettle{row, std::move(result), state, landed});
  }
  void remote_wins(const OutboxRow& row, std::string reason, std::optional<core::Id16> landed = std::nullopt) {
    settle_now(row, push::remote_wins(view_.folder_id, effective_[row.op_id], std::move(reason),
                                      row.name.value_or(std::vector<std::uint8_t>{})),
               OpState::Conflict, landed);
  }
  // The log label shows the kind the row was handled as, so a file create treated as an edit reads
  // "modify", while the reason given to the user follows the row's own kind.
  void unexpected(const OutboxRow& row, OpKind handled_as, const conflict::Resolution& res) {
    plan_.unexpected.push_back(
        UnexpectedOutcome{row.op_id, std::string(kind_label(handled_as)), std::string(conflict::label(res))});
    remote_wins(row, std::string(conflict::drop_reason(row.kind)));
  }

  // The operation's node key; a key that does not open fails only this operation.
  std::optional<chain::SharedNodeKey> key_of(const OutboxRow& row) {
    auto key = push::op_key(view_.ring, row);
    if (key) return *key;
    settle_now(row, model::OpResult{model::OpResult::Failed{key.error().message()}}, OpState::Failed);
    return std::nullopt;
  }

  // Original and landed both start as the effective node; as_copy later redirects original for
  // conflict copies.
  Job job_for(const Claimed& claimed) {
    Job job;
    job.row = claimed.row;
    job.base = claimed.row.base_version;
    job.original = effective_[claimed.row.op_id];
    job.landed = effective_[claimed.row.op_id];
    job.effective = claimed.claim_effective;
    return job;
  }
  // For a copy, original names the node that holds the wanted name, or the effective node when
  // nobody holds it. The job still goes out, but settles as a conflict so the user learns that
  // there are two items.
  void as_copy(Job& job, const OutboxRow& row, const std::optional<core::Id16>& parent, std::string copy_name) {
    job.original = occupant_of(row, parent).value_or(effective_[row.op_id]);
    job.copy_name = std::move(copy_name);
    job.settle_state = OpState::Conflict;
  }

  // Only a file takes content from the spool; folders and mounts consist of metadata alone. The
  // row's extra bytes are passed on for mounts and left out for plain folders.
  void create_job(const Claimed& claimed, const conflict::Resolution& res) {
    const OutboxRow& row = claimed.row;
    auto key = key_of(row);
    if (!key) return;
    const auto parent = placement(row);
    const auto* copy = std::get_if<conflict::ConflictCopy>(&res);
    const std::string name = copy ? copy->name : push::lossy(row.name);
    chain::PendingEntry entry;
    entry.node_id = effective_[row.op_id];
    entry.key = *key;
    entry.wrap_generation = row.wrap_generation;
    Source source = Source::Folder;
    if (row.kind == OpKind::CreateFile) {
      entry.meta.name = name;
      entry.meta.parent_id = parent;
      take_content(entry, row, in_.chunk_size);
      source = Source::Spool;
    } else {
      core::Bytes extra;
      if (row.kind == OpKind::CreateMount && row.extra) extra.assign(row.extra->begin(), row.extra->end());
      entry.meta = chain::genesis::folder_meta(name, parent, std::move(extra), modified_of(row));
    }
    Job job = job_for(claimed);
    if (copy) as_copy(job, row, parent, copy->name);
    job.entries.push_back(JobEntry{std::move(entry), source});
    keep(std::move(job));
  }

  void modify_job(const Claimed& claimed, const conflict::Resolution& res) {
    const OutboxRow& row = claimed.row;
    auto key = key_of(row);
    if (!key) return;
    const core::Id16 effective = effective_[row.op_id];
    const auto live = view_.nodes.find(effective);
    const chain::NodeView* node = live != view_.nodes.end() ? &live->second : nullptr;
    const auto parent = placement(row);
    const auto* copy = std::get_if<conflict::ConflictCopy>(&res);
    const auto* merged = std::get_if<conflict::ApplyMerged>(&res);
    chain::PendingEntry entry;
    // An edit of a live node starts from that node, so the name and parent come from the view
    // unless a merge or copy replaces them. If the node is gone, or must be recreated, the row's
    // own name and placement are used instead.
    if (node != nullptr && !std::holds_alternative<conflict::Recreate>(res)) {
      std::string name = node->meta->name;
      std::optional<core::Id16> at = node->meta->parent_id;
      if (merged) {
        name = conflict::lossy(merged->name);
        at = merged->parent;
      }
      if (copy) {
        name = copy->name;
        at = parent;
      }
      entry = push::entry_from_node(*node, std::move(name), at);
    } else {
      entry.meta.name = copy ? copy->name : push::lossy(row.name);
      entry.meta.parent_id = parent;
    }
    // This and the three assignments below must follow the branch above, which may replace the
    // whole entry and would wipe out the new content, id and key.
    take_content(entry, row, in_.chunk_size);
    entry.node_id = effective;
    entry.key = *key;
    entry.wrap_generation = row.wrap_generation;
    Job job = job_for(claimed);
    if (copy) as_copy(job, row, parent, copy->name);
    // Notes that the live node carries another key than the operation's, as when the content was
    // queued under a fresh key.
    if (node != nullptr && !same_key(node->key, *key)) job.rekeyed = node->id;
    job.entries.push_back(JobEntry{std::move(entry), Source::Spool});
    keep(std::move(job));
  }

  void move_job(const Claimed& claimed, const conflict::Resolution& res) {
    const OutboxRow& row = claimed.row;
    const core::Id16 effective = effective_[row.op_id];
    const auto found = push::node_of(view_, effective);
    if (!found) {
      // The node may be missing only for now: a job of this link touches it, or the batch gave the
      // operation another effective id than the remap does. Then the row waits for the next link.
      // Otherwise the node is really gone and the remote side wins.
      if (touched_.contains(effective) || effective != remap_.apply(row.node_id)) {
        plan_.next_link.push_back(op_ref(row));
      } else {
        remote_wins(row, std::string(kAlreadyRemoved));
      }
      return;
    }
    const auto parent = placement(row);
    std::string name = push::lossy(row.name);
    const auto* copy = std::get_if<conflict::ConflictCopy>(&res);
    if (const auto* merged = std::get_if<conflict::ApplyMerged>(&res)) name = conflict::lossy(merged->name);
    if (copy) name = copy->name;
    Job job = job_for(claimed);
    if (copy) as_copy(job, row, parent, copy->name);
    auto entry = push::entry_from_node(*found->node, std::move(name), parent);
    // The mark of a move between units: this version says where the item went.
    if (row.kind == OpKind::Rename && row.extra) {
      // The mark is added to the node's existing extra bytes. If the row holds no destination, or
      // the mark cannot be written, those bytes stay as they were and the rename goes ahead
      // without it.
      if (const auto went = core::node::extra::moved_to(*row.extra)) {
        if (auto marked = core::node::extra::with_moved_to(entry.meta.extra, went->first, went->second)) {
          entry.meta.extra = std::move(*marked);
        }
      }
    }
    job.entries.push_back(JobEntry{std::move(entry), Source::Node});
    keep(std::move(job));
  }

  void delete_job(const Claimed& claimed) {
    Job job = job_for(claimed);
    job.removed.push_back(effective_[claimed.row.op_id]);
    keep(std::move(job));
  }

  void merge_job(const Claimed& claimed, const core::Id16& target) {
    const core::Id16 effective = effective_[claimed.row.op_id];
    Job job = job_for(claimed);
    // Only direct children need a new entry; deeper items keep their parent and move along with
    // it. A child whose name is taken in the target gets a conflict name: if both folders hold
    // "a.txt", the moved one is renamed with counter 1, or the next free number. The emptied
    // folder is then removed in the same job.
    for (const auto& [id, node] : view_.nodes) {
      if (id == effective || node.meta->parent_id != effective) continue;
      std::string name = push::free_name_under(view_, target, node.meta->name, in_.device_label, in_.date_label);
      job.entries.push_back(JobEntry{push::entry_from_node(node, std::move(name), target), Source::Node});
    }
    job.removed.push_back(effective);
    job.merged_into = target;
    keep(std::move(job));
  }

  void dropped(const OutboxRow& row) {
    // The row's own id, its parent and its remapped id are all checked, so a file queued in a
    // folder that was deleted before sending gets the same reason as the folder itself.
    if (born_dead_.contains(row.node_id) || (row.parent_id && born_dead_.contains(*row.parent_id)) ||
        born_dead_.contains(remap_.apply(row.node_id))) {
      remote_wins(row, std::string(kBornDead));
      return;
    }
    std::optional<core::Id16> landed;
    if (is_create(row.kind)) {
      // If the view already knows the create's own id, it landed there. Otherwise the node holding
      // the wanted name in the target folder is reported, if there is one.
      landed = conflict::known(view_, row.node_id) ? std::optional(row.node_id) : occupant_of(row, placement(row));
    }
    remote_wins(row, std::string(conflict::drop_reason(row.kind)), landed);
  }

  void row_case(const Claimed& claimed) {
    const OutboxRow& row = claimed.row;
    const conflict::Resolution res = resolution_of(row);
    OpKind kind = row.kind;
    // A file create whose node is already known can only change its content, so it follows the
    // edit path. Only the local kind changes; the row keeps its own.
    if (kind == OpKind::CreateFile && conflict::known(view_, row.node_id)) kind = OpKind::Modify;

    if (const auto* wins = std::get_if<conflict::RemoteWins>(&res)) {
      settle_now(row,
                 model::OpResult{model::OpResult::RemoteWins{
                     {view_.folder_id, effective_[row.op_id]}, wins->reason, wins->op_name, wins->server_name}},
                 OpState::Conflict);
      return;
    }
    if (std::holds_alternative<conflict::Drop>(res)) {
      dropped(row);
      return;
    }
    const bool apply = std::holds_alternative<conflict::Apply>(res);
    const bool merged = std::holds_alternative<conflict::ApplyMerged>(res);
    const bool copy = std::holds_alternative<conflict::ConflictCopy>(res);
    const auto* merge_into = std::get_if<conflict::MergeInto>(&res);
    const bool recreate = std::holds_alternative<conflict::Recreate>(res);
    // Each case returns for the resolutions it can carry out. Any other pairing breaks out to
    // unexpected() below, for instance a mount create resolved as a merge.
    switch (kind) {
      case OpKind::CreateFile:
      case OpKind::CreateFolder:
      case OpKind::CreateMount:
        if (apply || copy) return create_job(claimed, res);
        if (merge_into && kind == OpKind::CreateFolder) {
          // The existing folder takes the place of the new one, so there is nothing to send and
          // the row is done at once.
          return settle_now(row, model::OpResult{model::OpResult::MergedInto{{view_.folder_id, merge_into->folder}}},
                            OpState::Done);
        }
        break;
      case OpKind::Modify:
        if (apply || merged || copy || recreate) return modify_job(claimed, res);
        break;
      case OpKind::Rename:
        if (apply || merged || copy) return move_job(claimed, res);
        if (merge_into) return merge_job(claimed, merge_into->folder);
        break;
      case OpKind::Restore:
        if (apply || merged) return move_job(claimed, res);
        break;
      case OpKind::Delete:
        if (apply) return delete_job(claimed);
        break;
    }
    unexpected(row, kind, res);
  }

  // One job per node and link: a job touching a node already taken waits for the next link.
  void keep(Job job) {
    const auto nodes = job.nodes();
    // One shared node defers the whole job, and a deferred job claims none of its nodes. With {A,
    // B} kept, a job on {B, C} waits, while C stays free for a later row.
    if (std::ranges::any_of(nodes, [&](const core::Id16& id) { return touched_.contains(id); })) {
      plan_.next_link.push_back(op_ref(job.row));
      return;
    }
    touched_.insert(nodes.begin(), nodes.end());
    plan_.jobs.push_back(std::move(job));
  }

  const JobPlanInput& in_;
  const conflict::FolderView& view_;
  conflict::Remap& remap_;
  std::map<std::int64_t, conflict::Resolution> resolutions_;
  // Filled for every row in run before anything reads it. Lookups use operator[], which would
  // quietly insert a default id for an unknown op id.
  std::map<std::int64_t, core::Id16> effective_;
  std::set<core::Id16> folders_coming_;
  std::set<core::Id16> deleting_;
  std::set<core::Id16> born_dead_;
  // Nodes taken by jobs already kept for this link; grows only in keep.
  std::set<core::Id16> touched_;
  JobPlan plan_;
};

}  // namespace

std::vector<std::int64_t> pending_deletes(const std::vector<Claimed>& pending) {
  std::vector<std::int64_t> deletes;
  for (const auto& one : pending) {
    if (one.row.kind == OpKind::Delete) deletes.push_back(one.row.op_id);
  }
  return deletes;
}

JobPlan plan_jobs(const JobPlanInput& input, conflict::Remap& remap) { return Planner(input, remap).run(); }

Result<RoundJobs> jobs_from_resolutions(Engine& engine, const conflict::FolderView& view,
                                        const std::vector<Claimed>& pending, conflict::Remap& remap,
                                        std::string_view date_label, Tally& tally) {
  auto members = pending_deletes(pending);
  // Edits are asked about along with deletes and file creates; renames, restores, folder creates
  // and mount creates are not.
  for (const auto& one : pending) {
    if (one.row.kind == OpKind::CreateFile || one.row.kind == OpKind::Modify) members.push_back(one.row.op_id);
  }
  auto moved = move_members(engine, members);
  if (!moved) return std::unexpected(moved.error());
  // Held in a local because the input stores only a string_view; passing the returned temporary
  // directly would leave that view dangling.
  const std::string label = device_label(engine.identity());
  JobPlanInput input;
  input.view = &view;
  input.pending = &pending;
  input.device_label = label;
  input.date_label = date_label;
  input.user = engine.identity().user_id;
  input.writer = engine.identity().writer_id;
  input.move_ops = std::move(*moved);
  input.chunk_size = engine.chunk_size();
  JobPlan plan = plan_jobs(input, remap);

  // Written before any settlement, so a failure here returns with none of the planned rows
  // settled.
  if (auto written = write_effective(engine, plan.effective); !written) return std::unexpected(written.error());
  // Only logging happens here. The settlement of these rows is already in plan.settles, put there
  // when the outcome was found.
  for (const auto& odd : plan.unexpected) {
    Field fields[] = {{"op_id", std::to_string(odd.op_id)}, {"kind", odd.kind}, {"res", odd.res}};
    emit(engine.events(), Level::Warning, "onverwachte uitkomst; de opdracht vervalt", fields);
  }
  for (auto& settle : plan.settles) {
    auto settled = settle_moved(engine, {}, settle.row, std::move(settle.result), settle.state, tally,
                                view.state.anchor_seq, settle.landed);
    // An error stops the loop: earlier rows have been settled, later ones are not tried, and the
    // planned jobs are not returned.
    if (!settled) return std::unexpected(settled.error());
  }
  return RoundJobs{std::move(plan.jobs), std::move(plan.next_link)};
}

}  // namespace kestrove::sync::engine
