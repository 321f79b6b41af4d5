/*
 * Turns a batch of jobs into signed chain links and offers them to the server one after the other.
 * LinkOffer::offer_part splits the jobs' entries and removals into links; for each link it moves
 * the operations to committing, takes out those that cannot go, signs, offers and settles.
 * job_map_ holds the jobs that have no outcome yet, and a job leaves it when it is settled,
 * failed, held or deferred. An accepted link moves the view's anchor, on which the next one is
 * signed, so links go strictly in order. offer_refused chooses between another round, stopping and
 * going on with the next link.
 */
#include "engine/core/status_words.h"
#include "engine/push/offer.h"

#include <algorithm>

#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"

#include "engine/core/status.h"
#include "engine/push/pauses.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/spool_sweep.h"
#include "engine/push/upload_rekey.h"
#include "engine/push/upload_spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/claim_many.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/remaps.h"

namespace kestrove::sync::engine {

// Answers one of two things: a folder status when the unit as a whole cannot go on, with no
// operation moved, or the ids of the operations that could not be moved to committing. An empty
// list therefore means that all of them moved. Callers must handle the status first, since it says
// nothing about single operations.
Result<Advance> advance_in(store::WriteTx& tx, const core::Id16& unit, std::string_view holder, std::int64_t now_ms,
                           const std::vector<std::int64_t>& op_ids) {
  // The lease comes before any other check, so that two holders do not commit for the same unit at
  // once. Failing to get it is no error: the unit is reported as paused and busy.
  auto taken = store::tables::take_lease(tx, unit, holder, now_ms, store::tables::kUnitLeaseMs);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return model::FolderStatus::paused(model::PauseReason::Busy);
  auto folder = store::tables::get_folder(tx.connection(), unit);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(SyncError::not_found());
  model::FolderStatus status = status_of(**folder);
  // Only a blocked unit stops here; a paused status is let through, and the operations still
  // advance.
  if (std::holds_alternative<model::FolderStatus::Blocked>(status.value)) return status;

  std::vector<std::int64_t> sorted = op_ids;
  std::ranges::sort(sorted);
  // The link's rows move together, a slice of ids per statement; each as its own advance would move it.
  auto lost = outbox::advance_outbox_many(tx, sorted, outbox::OpState::Uploading, outbox::OpState::Committing);
  if (!lost) return std::unexpected(lost.error());
  return std::move(*lost);
}

// Lease and state changes share one transaction, so an error in either leaves neither behind.
Result<Advance> advance(Engine& engine, const core::Id16& unit, const std::vector<std::int64_t>& op_ids) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) {
      return advance_in(tx, unit, engine.settings().holder, store.now_ms(), op_ids);
    });
  });
}

namespace {

namespace chain = client::chain;


using JobMap = std::map<std::int64_t, Job>;

// What the links are built from, together with the way back from a node to the operation that
// touches it. Links are cut by entries and removed ids, not by operation, so `owners` is what
// later tells which operations a link settles, loses or fails.
struct Work {
  std::map<std::int64_t, std::optional<std::uint64_t>> bases;
  // Operations whose entries carry the server's content of their node rather than content of their own.
  std::set<std::int64_t> server_content;
  std::vector<chain::PendingEntry> entries;
  std::vector<core::Id16> removed;
  std::map<core::Id16, std::int64_t> owners;
};

// Follows `order` rather than the map, so entries keep the order in which the jobs were handed in.
// Ids without a job are skipped, which lets offer_part call this again with the same `order` after
// fail_unfit has taken jobs out.
Work work_of(const JobMap& jobs, const std::vector<std::int64_t>& order) {
  Work work;
  for (std::int64_t op_id : order) {
    const auto found = jobs.find(op_id);
    if (found == jobs.end()) continue;
    const Job& job = found->second;
    work.bases[op_id] = job.base;
    if (job.row.kind == outbox::OpKind::Rename) work.server_content.insert(op_id);
    for (const auto& entry : job.entries) {
      work.entries.push_back(entry.entry);
      work.owners[entry.entry.node_id] = op_id;
    }
    for (const auto& id : job.removed) {
      work.removed.push_back(id);
      work.owners[id] = op_id;
    }
  }
  return work;
}

// Whether the node's content at `base` (as the view holds it) is `content`.
bool content_unchanged_since(const chain::FolderView& view, const core::Id16& node, std::uint64_t base,
                             const std::optional<outbox::Hash32>& content) {
  // A node or a base version that the view does not hold counts as changed. For a rename that is
  // the cautious answer, because it keeps later edits on their old base.
  const auto versions = view.versions.find(node);
  if (versions == view.versions.end()) return false;
  const auto at = std::ranges::find_if(versions->second, [&](const chain::VersionView& v) { return v.seq == base; });
  return at != versions->second.end() && at->meta->content_hash == content;
}

// Empties the map as well as returning the jobs, in ascending op id. Clearing matters: the
// moved-from jobs would otherwise still look like jobs without an outcome.
std::vector<Job> take_all(JobMap& jobs) {
  std::vector<Job> out;
  for (auto& [op_id, job] : jobs) out.push_back(std::move(job));
  jobs.clear();
  return out;
}

std::vector<std::int64_t> ids_of(const JobMap& jobs) {
  std::vector<std::int64_t> ids;
  for (const auto& [op_id, job] : jobs) ids.push_back(op_id);
  return ids;
}

Result<void> fail_job(Engine& engine, Job job, std::string text, Tally& tally, std::uint64_t seq) {
  return settle(engine, job.row, model::OpResult{model::OpResult::Failed{std::move(text)}}, outbox::OpState::Failed,
                tally, seq);
}

// Fails the jobs whose own entries cannot make a link, naming why; the rest stays. When the jobs still cannot
// share links (their removals together are too many), the ones with removals fail too.
Result<void> fail_unfit(Engine& engine, JobMap& jobs, Tally& tally, std::uint64_t seq) {
  // Each job is split on its own to see whether it could ever make a link. Only TooLarge counts
  // against it; another error leaves the job in place, to come up again when the remaining jobs
  // are split together.
  for (auto it = jobs.begin(); it != jobs.end();) {
    std::vector<chain::PendingEntry> entries;
    for (const auto& entry : it->second.entries) entries.push_back(entry.entry);
    auto alone = push::split_into_changes(std::move(entries), it->second.removed, core::system_random());
    if (alone || alone.error().kind() != SyncError::Kind::TooLarge) {
      ++it;
      continue;
    }
    // Worked out before the job is moved from, because it decides the text of the failure: too
    // many removals when the list exceeds kMaxRemovedIds, otherwise an entry that is too large.
    const bool too_many = it->second.removed.size() > push::kMaxRemovedIds;
    Job job = std::move(it->second);
    it = jobs.erase(it);
    if (auto failed = fail_job(engine, std::move(job), std::string(too_many ? kTooManyRemoved : kEntryTooLarge),
                               tally, seq);
        !failed) {
      return failed;
    }
  }
  return {};
}

void log_offer(const Engine& engine, std::size_t group, std::size_t total, std::size_t entries, std::size_t removed) {
  Field fields[] = {{"group", std::to_string(group)},
                    {"total", std::to_string(total)},
                    {"entries", std::to_string(entries)},
                    {"removed", std::to_string(removed)}};
  emit(engine.events(), Level::Debug, "schakel aanbieden", fields);
}



std::vector<std::int64_t> ids_in(const std::set<std::int64_t>& ops) { return {ops.begin(), ops.end()}; }

Result<void> drop_plan(Engine& engine, std::int64_t op_id) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return outbox::delete_upload_chunks(tx, op_id); });
  });
}

// A link whose blocks the server does not know: everything goes back to uploading, and each of the link's
// operations gets a new node key and block plan from its spool copy (a copy between units without one is
// materialized from its source first), so the next round uploads blocks the server has never seen.
Result<RoundEnd> unknown_block(Engine& engine, std::optional<Engine::KeysGuard>& guard, JobMap& job_map,
                               const std::set<std::int64_t>& op_set, const client::chain::FolderView& view,
                               Tally& tally, const core::Id16& unit, const Materialize& materialize) {
  emit(engine.events(), Level::Warning, "chain_rejected (unknown-block): opnieuw versleutelen uit de spool");
  // The key guard is released before the store work, the fetch and the encryption that follow,
  // none of which signs anything.
  guard.reset();
  // Covers the whole job map, not only this link: the round starts over, so jobs meant for later
  // links go back too.
  if (auto back = back_to_uploading(engine, ids_of(job_map)); !back) return std::unexpected(back.error());
  for (std::int64_t op_id : op_set) {
    auto found = job_map.find(op_id);
    if (found == job_map.end()) continue;
    Job& job = found->second;
    // Such a copy relies on blocks of its source, so there may be no local content to encrypt
    // again. A ready step has put a spool copy in job.row, and the code then falls through to the
    // ordinary rekeying below.
    if (push::adopt_source(job.row)) {
      // Without a materializer the copy cannot leave the fast path here: its plan goes, and the next round
      // plans it again.
      std::optional<Step> made;
      if (materialize) {
        auto step = materialize(engine, job);
        if (!step) return std::unexpected(step.error());
        made = std::move(*step);
      }
      // Of the steps that are not ready, only a failure ends the operation. A deferred, waiting or
      // cancelled one just loses its plan and stays in the map for the next round.
      if (!made || !made->is_ready()) {
        if (const auto* failed = made ? std::get_if<Step::Fail>(&made->value) : nullptr) {
          std::string text = failed->text;
          Job taken = std::move(job);
          job_map.erase(found);
          if (auto settled = fail_job(engine, std::move(taken), std::move(text), tally, view.state.anchor_seq);
              !settled) {
            return std::unexpected(settled.error());
          }
          continue;
        }
        if (auto dropped = drop_plan(engine, op_id); !dropped) return std::unexpected(dropped.error());
        continue;
      }
    }
    // Operations without a spool copy, such as a rename or a removal, have no blocks of their own
    // to encrypt.
    if (!job.row.spool_name) continue;
    tally.rekeyed.insert(model::ItemId{unit, job.landed});
    if (auto rekeyed = push::rekey_from_local(engine, job.row, core::NodeKey::generate(core::system_random()),
                                              job.landed, view.ring, engine.chunk_size());
        !rekeyed) {
      return std::unexpected(rekeyed.error());
    }
  }
  return RoundEnd{RoundEnd::Again{}};
}

// No usable answer: the link may have landed. Its operations stay committing for the next round's check.
Result<RoundEnd> answer_lost(Engine& engine, JobMap& job_map, const std::set<std::int64_t>& op_set, Tally& tally,
                             const core::Id16& unit) {
  std::vector<OpRef> held;
  for (std::int64_t op_id : op_set) {
    auto found = job_map.find(op_id);
    if (found == job_map.end()) continue;
    held.push_back(op_ref(found->second.row));
    job_map.erase(found);
  }
  if (auto kept = hold_committing(engine, held, tally, unit); !kept) return std::unexpected(kept.error());
  const auto offline = model::FolderStatus::paused(model::PauseReason::Offline);
  if (!job_map.empty()) {
    if (auto deferred = defer_jobs(engine, take_all(job_map), {}, offline, tally, unit); !deferred) {
      return std::unexpected(deferred.error());
    }
  }
  return RoundEnd{RoundEnd::Stopped{offline}};
}

// What a refused or failed offer does; none: go on with the next link.
Result<std::optional<RoundEnd>> offer_refused(Engine& engine, const client::ClientError& error,
                                              std::optional<Engine::KeysGuard>& guard, JobMap& job_map,
                                              const std::set<std::int64_t>& op_set, client::chain::FolderView& view,
                                              const conflict::Remap& remap, Tally& tally, const core::Id16& unit,
                                              std::int64_t claimed_max, bool apart, const Materialize& materialize) {
  // The order of these tests counts. An unknown block has its own repair, and a lost answer must
  // be caught before the branches that return operations to uploading or fail them, since those
  // assume that the link did not land.
  if (push::is_unknown_block(error)) {
    return unknown_block(engine, guard, job_map, op_set, view, tally, unit, materialize);
  }
  if (error.kind() == client::ClientError::Kind::Offline || push::is_transient(error)) {
    return answer_lost(engine, job_map, op_set, tally, unit);
  }
  if (const auto reason = push::deferral_of(error)) {
    const auto status = model::FolderStatus::paused(*reason);
    // `apart` marks an offer that already holds nothing but deletions. It is passed as true to the
    // nested offer below, so a second refusal for space takes the plain path and the recursion is
    // at most one level deep.
    if (*reason == model::PauseReason::QuotaFull && !apart) {
      emit(engine.events(), Level::Warning, "ruimte vol; de verwijderingen gaan apart door");
      if (auto back = back_to_uploading(engine, ids_in(op_set)); !back) return std::unexpected(back.error());
      std::vector<Job> deletions;
      std::vector<Job> rest;
      // Only jobs that purely remove count as deletions. Of a create, a removal and a job with
      // both an entry and a removed id, just the removal is offered again; the other two are
      // deferred with the quota status.
      for (auto& job : take_all(job_map)) {
        (job.entries.empty() && !job.removed.empty() ? deletions : rest).push_back(std::move(job));
      }
      if (auto deferred = defer_jobs(engine, std::move(rest), {}, status, tally, unit); !deferred) {
        return std::unexpected(deferred.error());
      }
      if (deletions.empty()) return RoundEnd{RoundEnd::Stopped{status}};
      // The nested offer locks the keys itself, so this guard has to be gone before it starts.
      guard.reset();
      auto nested =
          offer_jobs(engine, std::move(deletions), view, remap, tally, unit, claimed_max, true, materialize);
      if (!nested) return std::unexpected(nested.error());
      // Even when all deletions went through, the round ends as stopped: the deferred jobs still
      // wait for space, and reporting it as done would hide that.
      if (std::holds_alternative<RoundEnd::Done>(nested->value)) return RoundEnd{RoundEnd::Stopped{status}};
      return *nested;
    }
    Field fields[] = {{"status", std::string(status_label(status))}};
    emit(engine.events(), Level::Warning, "schakel geweigerd", fields);
    if (auto back = back_to_uploading(engine, ids_in(op_set)); !back) return std::unexpected(back.error());
    if (auto deferred = defer_jobs(engine, take_all(job_map), {}, status, tally, unit); !deferred) {
      return std::unexpected(deferred.error());
    }
    return RoundEnd{RoundEnd::Stopped{status}};
  }
  // What remains is a lasting refusal. It fails this link's operations only; the empty answer
  // tells offer_part to go on, and the anchor has not moved, so the next link can still be signed
  // on it.
  const std::string text = push::failure_message(error);
  emit(engine.events(), Level::Warning, "schakel geweigerd; de opdrachten mislukken");
  for (std::int64_t op_id : op_set) {
    auto found = job_map.find(op_id);
    if (found == job_map.end()) continue;
    Job job = std::move(found->second);
    job_map.erase(found);
    if (auto failed = fail_job(engine, std::move(job), text, tally, view.state.anchor_seq); !failed) {
      return std::unexpected(failed.error());
    }
  }
  return std::optional<RoundEnd>{};
}

// Takes out of `link` the operations whose entries name a parent the server will never hold: one neither in the
// view nor made by an entry of this link or of a link that landed earlier in this offer (a create that was
// cancelled or lost on its way, or an operation taken out here, leaves its nodes unmade). Followed to any depth;
// answers the operations taken out, still committing, in the order found.
std::vector<std::int64_t> take_unplaced(const chain::FolderView& view, const Work& work,
                                        const std::set<core::Id16>& landed_nodes, push::ChainChangePart& link,
                                        std::set<std::int64_t>& op_set) {
  std::vector<std::int64_t> taken;
  // Repeats until a pass finds nothing, because taking out one operation can orphan another. Say
  // entry B names a parent that was never made and belongs to op 7, and C lies under B and belongs
  // to op 9. The first pass takes out 7, the second no longer finds B and takes out 9, so the
  // answer is 7, 9. Each further pass needs an operation that is still in op_set, so the loop
  // ends.
  for (bool grew = true; grew;) {
    grew = false;
    std::set<core::Id16> made = landed_nodes;
    for (const auto& entry : link.entries) made.insert(entry.node_id);
    std::set<std::int64_t> waiting;
    for (const auto& entry : link.entries) {
      const auto& parent = entry.meta.parent_id;
      // An entry without a parent, one under the root and one whose parent comes with this same
      // link are all placed; the position of the parent within the link does not matter.
      if (!parent || made.contains(*parent) || parent == view.root_node || push::id_in_view(view, *parent)) continue;
      const auto owner = work.owners.find(entry.node_id);
      if (owner != work.owners.end() && op_set.contains(owner->second)) waiting.insert(owner->second);
    }
    if (waiting.empty()) break;
    auto owned_by_waiting = [&](const core::Id16& node) {
      const auto owner = work.owners.find(node);
      return owner != work.owners.end() && waiting.contains(owner->second);
    };
    // An operation leaves as a whole: all its entries and removals go, including those that had a
    // good parent, so that no half of it is committed.
    std::erase_if(link.entries, [&](const chain::PendingEntry& entry) { return owned_by_waiting(entry.node_id); });
    std::erase_if(link.removed, owned_by_waiting);
    for (std::int64_t op_id : waiting) {
      op_set.erase(op_id);
      taken.push_back(op_id);
    }
    grew = true;
  }
  return taken;
}

}  // namespace

// Uses the sweep of the tally when there is one and creates its own otherwise; sweep_ being null
// is how the other methods know that finishing the sweep is not up to them.
LinkOffer::LinkOffer(Engine& engine, chain::FolderView& view, const conflict::Remap& remap, Tally& tally,
                     const core::Id16& unit, std::int64_t claimed_max, bool apart, Materialize materialize)
    : engine_(engine), view_(view), remap_(remap), tally_(tally), unit_(unit), claimed_max_(claimed_max),
      apart_(apart), materialize_(std::move(materialize)),
      // The settled links' spool copies go while the next link is signed and offered; all are gone when the
      // offer ends, or, with the push's own sweep, when the push ends. With one transfer at a time they go on
      // this thread, as each link settles.
      sweep_(tally.sweep != nullptr ? nullptr : std::make_unique<SpoolSweep>(engine, sweep_threads(engine))) {}

// Defined here because destroying the owned SpoolSweep needs its complete type.
LinkOffer::~LinkOffer() = default;

// Can be called several times, followed by finish() when no call ended the round. The key guard is
// dropped after each call so that keys are not held between batches. An own sweep is finished only
// on an error or an end; otherwise it keeps running for the next batch.
Result<std::optional<RoundEnd>> LinkOffer::offer(std::vector<Job> jobs) {
  auto ended = offer_part(std::move(jobs));
  guard_.reset();
  if (sweep_ && (!ended || *ended)) sweep_->finish();
  return ended;
}

Result<RoundEnd> LinkOffer::finish() {
  guard_.reset();
  if (sweep_) sweep_->finish();
  // A job that has neither entries nor removals owns no node, so no link ever picks it up. Such
  // leftovers are deferred as busy rather than dropped without an outcome.
  if (!job_map_.empty()) {
    if (auto deferred = defer_jobs(engine_, take_all(job_map_), {},
                                   model::FolderStatus::paused(model::PauseReason::Busy), tally_, unit_);
        !deferred) {
      return std::unexpected(deferred.error());
    }
  }
  return RoundEnd{RoundEnd::Done{}};
}

// An empty answer means that the batch went through and more may follow; a RoundEnd means that the
// caller must stop offering. Single operations may have failed or been deferred in either case.
Result<std::optional<RoundEnd>> LinkOffer::offer_part(std::vector<Job> jobs) {
  using End = std::optional<RoundEnd>;
  if (jobs.empty()) return End{};
  Engine& engine = engine_;
  chain::FolderView& view = view_;
  const conflict::Remap& remap = remap_;
  Tally& tally = tally_;
  const core::Id16& unit = unit_;
  JobMap& job_map = job_map_;
  std::optional<Engine::KeysGuard>& guard = guard_;
  SpoolSweep& sweep = sweep_ ? *sweep_ : *tally.sweep;

  std::vector<std::int64_t> order;
  // Op ids have to be distinct within a batch: the map keeps one job per id, while `order` would
  // list a repeated id twice.
  for (auto& job : jobs) {
    order.push_back(job.row.op_id);
    job_map.emplace(job.row.op_id, std::move(job));
  }
  // Built from `order`, so jobs left in the map by an earlier batch do not enter these links.
  Work work = work_of(job_map, order);
  auto links = push::split_into_changes(work.entries, work.removed, core::system_random());
  if (!links && links.error().kind() == SyncError::Kind::TooLarge) {
    if (auto failed = fail_unfit(engine, job_map, tally, view.state.anchor_seq); !failed) {
      return std::unexpected(failed.error());
    }
    // The first split included the jobs that fail_unfit has just removed, so both the work and the
    // links are built again.
    work = work_of(job_map, order);
    links = push::split_into_changes(work.entries, work.removed, core::system_random());
    // Each remaining job fits on its own, yet together they still do not. All of them fail, those
    // with removals as too many removed and the others as an entry too large, and the round counts
    // as done.
    if (!links && links.error().kind() == SyncError::Kind::TooLarge) {
      for (auto& job : take_all(job_map)) {
        const bool removes = !job.removed.empty();
        if (auto failed = fail_job(engine, std::move(job),
                                   std::string(removes ? kTooManyRemoved : kEntryTooLarge), tally,
                                   view.state.anchor_seq);
            !failed) {
          return std::unexpected(failed.error());
        }
      }
      return RoundEnd{RoundEnd::Done{}};
    }
  }
  if (!links) return std::unexpected(links.error());

  if (!guard) guard.emplace(engine.lock_keys());
  std::set<core::Id16>& landed_nodes = landed_nodes_;  // the nodes of the entries of links that landed
  // Counts on over batches, for the log only. After 2 links in earlier batches and 3 in this one,
  // total is 2 + 3 = 5 and the log numbers them 3, 4 and 5.
  const std::size_t total = links_ + links->size();
  for (std::size_t part_index = 0; part_index < links->size(); ++part_index) {
    const std::size_t index = links_++;
    auto& link = (*links)[part_index];
    std::vector<core::Id16> entry_nodes;
    for (const auto& entry : link.entries) entry_nodes.push_back(entry.node_id);
    // An operation is in the set once, however many of its nodes are in the link. The set shrinks
    // below together with the link, and the two must stay in step: whoever is left in it gets the
    // outcome of the link.
    std::set<std::int64_t> op_set = push::link_ops(work.owners, entry_nodes, link.removed);

    auto advanced = advance(engine, unit, std::vector<std::int64_t>(op_set.begin(), op_set.end()));
    if (!advanced) return std::unexpected(advanced.error());
    // The unit itself is busy or blocked, so later links would meet the same answer. All jobs
    // still in the map are deferred under that status.
    if (const auto* status = std::get_if<model::FolderStatus>(&*advanced)) {
      guard.reset();
      if (auto deferred = defer_jobs(engine, take_all(job_map), {}, *status, tally, unit); !deferred) {
        return std::unexpected(deferred.error());
      }
      return End{RoundEnd{RoundEnd::Stopped{*status}}};
    }
    // These rows could not be moved to committing and are finished as cancelled. Their entries and
    // removals must leave the link before it is signed, or the server would take a change that the
    // user withdrew.
    for (std::int64_t lost : std::get<std::vector<std::int64_t>>(*advanced)) {
      if (auto found = job_map.find(lost); found != job_map.end()) {
        Job job = std::move(found->second);
        job_map.erase(found);
        if (auto finished = finish_cancelled(engine, job.row, tally); !finished) {
          return std::unexpected(finished.error());
        }
      }
      op_set.erase(lost);
      auto owned_by_lost = [&](const core::Id16& node) {
        const auto owner = work.owners.find(node);
        return owner != work.owners.end() && owner->second == lost;
      };
      std::erase_if(link.entries, [&](const chain::PendingEntry& entry) { return owned_by_lost(entry.node_id); });
      std::erase_if(link.removed, owned_by_lost);
    }
    // What would land under a parent that never reaches the server waits for the next round, whose claim holds
    // it back until the local state changes.
    if (const auto waiting = take_unplaced(view, work, landed_nodes, link, op_set); !waiting.empty()) {
      if (auto back = back_to_uploading(engine, waiting); !back) return std::unexpected(back.error());
      std::vector<OpRef> refs;
      for (std::int64_t op_id : waiting) {
        if (auto found = job_map.find(op_id); found != job_map.end()) {
          refs.push_back(op_ref(found->second.row));
          job_map.erase(found);
        }
      }
      Field fields[] = {{"ops", std::to_string(refs.size())}};
      emit(engine.events(), Level::Debug, "opdrachten wachten: hun bovenliggende map komt niet op de server", fields);
      if (auto deferred = defer_ops(engine, unit, refs, tally, model::PauseReason::Busy, false); !deferred) {
        return std::unexpected(deferred.error());
      }
    }
    // Cancelled and waiting operations may have emptied the link; there is then nothing to sign,
    // and the anchor stays where it was.
    if (link.entries.empty() && link.removed.empty()) continue;

    const std::uint64_t now = static_cast<std::uint64_t>(engine.clock().now_ms());
    auto signed_link = chain::commit::sign_content(view, **guard, link.entries, link.removed, now, core::system_random());
    // Nothing has reached the server yet, so a signing error costs only this link's operations and
    // the next link builds on the same anchor.
    if (!signed_link) {
      const std::string text = push::failure_message(signed_link.error());
      for (std::int64_t op_id : op_set) {
        auto found = job_map.find(op_id);
        if (found == job_map.end()) continue;
        Job job = std::move(found->second);
        job_map.erase(found);
        if (auto failed = fail_job(engine, std::move(job), text, tally, view.state.anchor_seq); !failed) {
          return std::unexpected(failed.error());
        }
      }
      continue;
    }
    log_offer(engine, index + 1, total, link.entries.size(), link.removed.size());
    // Kept before the anchor moves, since settling needs the position the link was built on. If
    // the anchor was 41 and the link lands as 42, base_seq stays 41 while the rebases below point
    // to 42.
    const std::uint64_t base_seq = view.state.anchor_seq;

    auto offered = chain::commit::offer(engine.api(), unit, signed_link->change, signed_link->payload);
    // A good result without an anchor means that the chain moved on and the link did not land.
    // Links not yet offered rest on the same outdated view, so everything still in the map goes
    // back and the round starts again.
    if (offered && !*offered) {
      emit(engine.events(), Level::Info, "chain_conflict: herbaseren");
      if (auto back = back_to_uploading(engine, ids_of(job_map)); !back) return std::unexpected(back.error());
      return End{RoundEnd{RoundEnd::Again{}}};
    }
    if (!offered) {
      auto exit = offer_refused(engine, offered.error(), guard, job_map, op_set, view, remap, tally, unit,
                                claimed_max_, apart_, materialize_);
      if (!exit) return std::unexpected(exit.error());
      if (*exit) return End{std::move(**exit)};
      continue;
    }

    // Accepted.
    const core::ChainAnchor anchor = **offered;
    // The view's anchor moves but its nodes are not extended here, so take_unplaced needs this
    // separate set to know parents created by earlier links. The anchor has to be updated before
    // the next turn of the loop, or the next link would be signed on the old head.
    for (const auto& entry : link.entries) landed_nodes.insert(entry.node_id);
    view.state.anchor_seq = anchor.seq;
    view.state.anchor_hash = anchor.hash;
    {
      chain::FolderApiSource source(engine.api());
      // The link has already landed, so a failure here is only logged and must not stop the
      // settling.
      if (auto published = chain::publish_head(source, **guard, anchor, unit, now); !published) {
        emit(engine.events(), Level::Warning, "eigen kop niet gepubliceerd; de volgende pull doet het");
      }
    }
    std::vector<LinkOutcome> outcomes;
    for (std::int64_t op_id : op_set) {
      auto found = job_map.find(op_id);
      if (found == job_map.end()) continue;
      Job job = std::move(found->second);
      job_map.erase(found);
      if (job.rekeyed) tally.rekeyed.insert(model::ItemId{unit, *job.rekeyed});
      outcomes.push_back(LinkOutcome{job.row, job.settle_state, job.outcome(anchor.seq)});
    }
    std::vector<RebaseFor> rebases;
    // Prepares the move of later operations on a node from the old base to the new link. An
    // operation without a base, for instance one that makes a new node, has nothing to move from
    // and yields no rebase.
    auto add_rebase = [&](const core::Id16& node, const std::optional<outbox::Hash32>& hash) {
      const auto owner = work.owners.find(node);
      if (owner == work.owners.end()) return;
      const auto base = work.bases.find(owner->second);
      if (base == work.bases.end() || !base->second) return;
      // A rename commits the content the server holds now. When another device changed that content since the
      // base, the later edits and deletes (built on the base's content) do not build on the new version: moved
      // there, a later edit would overwrite the other device's content without a conflict. A later rename
      // carries no content and moves on: left on the old base it would read as renamed elsewhere.
      const bool renames_only =
          work.server_content.contains(owner->second) && !content_unchanged_since(view, node, *base->second, hash);
      for (auto& rebase :
           push::expand_rebase(remap.map, Rebase{node, *base->second, anchor.seq, hash, renames_only})) {
        rebases.push_back(RebaseFor{std::move(rebase), owner->second});
      }
    };
    for (const auto& entry : link.entries) add_rebase(entry.node_id, entry.meta.content_hash);
    // A removed node has no content, so its rebase carries no hash.
    for (const auto& id : link.removed) add_rebase(id, std::nullopt);

    LinkSettle settle{unit, to_settled(outcomes), std::move(rebases), base_seq, claimed_max_};
    settle.ring = &view.ring;
    auto settled = settle_link(engine, settle);
    if (!settled) return std::unexpected(settled.error());
    for (auto& notice : settled->notices) tally.notice(std::move(notice));
    for (auto& outcome : outcomes) {
      // The settling left these rows alone, so they are reported as deferred and keep their spool
      // copy, which the row may still need.
      if (settled->untouched.contains(outcome.row.op_id)) {
        tally.outcomes.insert_or_assign(
            outcome.row.op_id, OpOutcome{outcome.row.op_id, outcome.row.kind, outcome.row.mount_unit,
                                         model::OpResult{model::OpResult::Deferred{model::PauseReason::Busy}}});
        continue;
      }
      // The copy goes only after settle_link has succeeded; removed earlier, it would be missing
      // if the settling failed and the operation had to be tried again.
      sweep.remove(outcome.row.spool_name);
      tally.note(outcome.row, std::move(outcome.result));
    }
    Field fields[] = {{"seq", std::to_string(anchor.seq)}};
    emit(engine.events(), Level::Info, "schakel vastgelegd", fields);
  }
  return End{};
}

// Offers one complete batch in a single call, as the nested offer for deletions does. finish()
// runs only when no link ended the round; an early end is passed on as it is.
Result<RoundEnd> offer_jobs(Engine& engine, std::vector<Job> jobs, chain::FolderView& view, const conflict::Remap& remap,
                            Tally& tally, const core::Id16& unit, std::int64_t claimed_max, bool apart,
                            const Materialize& materialize) {
  if (jobs.empty()) return RoundEnd{RoundEnd::Done{}};
  LinkOffer offer(engine, view, remap, tally, unit, claimed_max, apart, materialize);
  auto ended = offer.offer(std::move(jobs));
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return std::move(**ended);
  return offer.finish();
}

namespace push {

// Answers `target` first, followed by the other ids that the remap leads to it, in map order. With
// A mapped to C and B mapped to D, target C gives C, A. `target` is skipped in the loop so that it
// cannot appear twice.
std::vector<core::Id16> sources_of(const std::map<core::Id16, core::Id16>& map, const core::Id16& target) {
  std::vector<core::Id16> sources{target};
  for (const auto& [key, value] : map) {
    (void)value;
    if (key != target && store::tables::remap_end(map, key) == target) sources.push_back(key);
  }
  return sources;
}

// Later operations may still name a node by an id from before a remap, so the same rebase is
// repeated for each of those ids. With A mapped to C, a rebase of C from 5 to 9 becomes two, for C
// and for A, both from 5 to 9.
std::vector<Rebase> expand_rebase(const std::map<core::Id16, core::Id16>& remap, const Rebase& rebase) {
  std::vector<Rebase> out;
  for (const auto& id : sources_of(remap, rebase.node_id)) {
    Rebase copy = rebase;
    copy.node_id = id;
    out.push_back(std::move(copy));
  }
  return out;
}

// Nodes without an owner are passed over. With n1 and n2 owned by op 4 and the removed n3 owned by
// op 9, the answer is 4 and 9, each once.
std::set<std::int64_t> link_ops(const std::map<core::Id16, std::int64_t>& owners,
                                const std::vector<core::Id16>& entry_nodes, const std::vector<core::Id16>& removed) {
  std::set<std::int64_t> ops;
  for (const auto* list : {&entry_nodes, &removed}) {
    for (const auto& node : *list) {
      if (const auto found = owners.find(node); found != owners.end()) ops.insert(found->second);
    }
  }
  return ops;
}

}  // namespace push
}  // namespace kestrove::sync::engine
