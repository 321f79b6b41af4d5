#include "engine/core/quiet_io.h"
#include "engine/push/round.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/clock.h"

#include "engine/across/moves_plan.h"
#include "engine/fetch/fetch.h"
#include "engine/moves/moves_settle.h"
#include "engine/push/adopt.h"
#include "engine/push/materialize.h"
#include "engine/push/offer.h"
#include "engine/push/pauses.h"
#include "engine/push/prepare_ahead.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/resolutions.h"

namespace kestrove::sync::engine {

CommitCheck commit_check(const conflict::FolderView& view, const conflict::Remap& remap,
                         const std::vector<Claimed>& kept, const core::Id16& user, const core::Id16& writer) {
  CommitCheck check;
  std::int64_t claimed_max = 0;
  for (const auto& pair : kept) claimed_max = std::max(claimed_max, pair.row.op_id);
  for (const auto& pair : kept) {
    if (auto landed = push::idempotent(view, remap, pair.row, user, writer)) {
      std::vector<Rebase> rebases;
      if (landed->rebase) rebases = push::expand_rebase(remap.map, *landed->rebase);
      std::optional<FollowCopy> follow;
      if (const auto* copy = std::get_if<model::OpResult::ConflictCopy>(&landed->result.value);
          copy != nullptr && pair.row.kind == outbox::OpKind::Modify && copy->original.node_id != copy->copy.node_id) {
        follow = FollowCopy{pair.row.node_id, copy->copy.node_id, claimed_max + 1, &view.ring};
        if (pair.row.base_version) {
          for (auto& rebase : push::expand_rebase(remap.map, Rebase{copy->copy.node_id, *pair.row.base_version,
                                                                    copy->version, pair.row.content_hash})) {
            rebases.push_back(std::move(rebase));
          }
        }
      }
      check.rebased = check.rebased || !rebases.empty() || follow.has_value();
      check.landed.push_back(LandedOp{pair, std::move(*landed), std::move(rebases), follow});
      continue;
    }
    Claimed pending = pair;
    if (pending.row.state == outbox::OpState::Committing) {
      check.doubt.push_back(pending.row.op_id);
      pending.row.state = outbox::OpState::Uploading;
    }
    check.pending.push_back(std::move(pending));
  }
  return check;
}

Result<CommitCheck> check_commits(Engine& engine, const conflict::FolderView& view, const conflict::Remap& remap,
                                  const std::vector<Claimed>& kept, Tally& tally) {
  const auto& identity = engine.identity();
  CommitCheck check = commit_check(view, remap, kept, identity.user_id, identity.writer_id);
  for (auto& landed : check.landed) {
    Field fields[] = {{"op_id", std::to_string(landed.claimed.row.op_id)}};
    emit(engine.events(), Level::Debug, "al vastgelegd; geen nieuwe schakel", fields);
    auto settled = settle_with(engine, landed.rebases, landed.claimed.row, landed.landed.result, landed.landed.state,
                               tally, view.state.anchor_seq, landed.follow);
    if (!settled) return std::unexpected(settled.error());
  }
  if (!check.doubt.empty()) {
    Field fields[] = {{"ops", std::to_string(check.doubt.size())}};
    emit(engine.events(), Level::Debug, "twijfel opgeheven: niet geland, opnieuw aanbieden", fields);
    if (auto back = back_to_uploading(engine, check.doubt); !back) return std::unexpected(back.error());
  }
  if (check.rebased) {
    auto again = reread(engine, check.pending);
    if (!again) return std::unexpected(again.error());
    check.pending = std::move(*again);
  }
  return check;
}


RoundServices round_services() {
  RoundServices services;
  services.prepare.fetch = [](Engine& engine, const client::chain::FolderView& view,
                              const client::chain::NodeView& node, const std::filesystem::path& path) -> Result<void> {
    core::CancelFlag never;
    auto fetched = fetch_spool_copy(engine, view.folder_id, node.id, node.version, path, never);
    if (!fetched) return std::unexpected(fetched.error());
    return {};
  };
  services.prepare.materialize = materializer();
  services.prepare.link_nodes = [](const std::vector<client::api::LinkInfo>& links) {
    return across::file_link_nodes(links, {});
  };
  services.adopt_group = [materialize = materializer()](Engine& engine, const conflict::FolderView& view,
                                                        std::vector<Job>& jobs, const std::vector<std::size_t>& group,
                                                        std::vector<Step>& steps, Tally& tally,
                                                        const core::Id16& source_unit) -> Result<void> {
    return adopt_group(engine, source_unit, view, jobs, group, steps, tally, materialize);
  };
  return services;
}

Result<std::vector<Step>> adopt_grouped(Engine& engine, const conflict::FolderView& view, std::vector<Job>& jobs,
                                        Tally& tally, const AdoptGroup& adopt) {
  std::vector<Step> steps(jobs.size(), Step::ready());
  std::vector<core::Id16> order;
  std::map<core::Id16, std::vector<std::size_t>> groups;
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    if (!jobs[index].adoption) continue;
    const auto& source = jobs[index].adoption->source_unit;
    auto [group, fresh] = groups.try_emplace(source);
    if (fresh) order.push_back(source);
    group->second.push_back(index);
  }
  std::optional<Step> waiting;
  for (const auto& source : order) {
    const auto& group = groups.at(source);
    if (waiting) {
      for (std::size_t index : group) steps[index] = *waiting;
      continue;
    }
    if (!adopt) continue;  // no adoption: the jobs stay Ready with their hand-over, and the sorting holds them
    if (auto adopted = adopt(engine, view, jobs, group, steps, tally, source); !adopted) {
      return std::unexpected(adopted.error());
    }
    for (std::size_t index : group) {
      if (auto wait = push::waiting(steps[index])) {
        waiting = std::move(*wait);
        break;
      }
    }
  }
  return steps;
}

namespace {

using model::FolderStatus;
using model::OpResult;
using model::PauseReason;

RoundEnd done() { return RoundEnd{RoundEnd::Done{}}; }
RoundEnd again(bool counts) { return RoundEnd{RoundEnd::Again{counts}}; }
RoundEnd stopped(FolderStatus status) { return RoundEnd{RoundEnd::Stopped{std::move(status)}}; }

bool is_create_op(outbox::OpKind kind) {
  return kind == outbox::OpKind::CreateFile || kind == outbox::OpKind::CreateFolder ||
         kind == outbox::OpKind::CreateMount;
}

// A version of the node written by this device: its own earlier commit landing.
bool written_here(const conflict::FolderView& view, const core::Id16& node, const core::Id16& user,
                  const core::Id16& writer) {
  const auto found = view.versions.find(node);
  if (found == view.versions.end()) return false;
  return std::ranges::any_of(found->second, [&](const client::chain::VersionView& version) {
    return version.author == user && version.author_writer == writer;
  });
}

// A job adds content unless it only removes.
bool job_adds_content(const Job& job) { return !job.entries.empty() || job.removed.empty(); }

Result<void> fail_all(Engine& engine, const std::vector<Claimed>& claimed, const std::string& text, Tally& tally,
                      std::uint64_t seq) {
  for (const auto& pair : claimed) {
    auto settled = settle(engine, pair.row, OpResult{OpResult::Failed{text}}, outbox::OpState::Failed, tally, seq);
    if (!settled) return settled;
  }
  return {};
}

Result<RoundEnd> defer_all(Engine& engine, std::vector<OpRef> ops, PauseReason reason, Tally& tally,
                           const core::Id16& unit) {
  const auto status = FolderStatus::paused(reason);
  if (auto deferred = defer_jobs(engine, {}, std::move(ops), status, tally, unit); !deferred) {
    return std::unexpected(deferred.error());
  }
  return stopped(status);
}

// Registers this device as a writer of the unit (the round's membership link).
Result<RoundEnd> register_writer(Engine& engine, conflict::FolderView& view, const std::vector<Claimed>& claimed,
                                 std::vector<OpRef> ops, Tally& tally, const core::Id16& unit) {
  client::ClientResult<core::ChainAnchor> committed = [&] {
    auto keys = engine.lock_keys();
    SilentIo io;
    client::chain::WriteContext context{engine.api(), io, client::Confirm{client::Confirm::Defer{}},
                                        core::system_random()};
    return client::chain::membership::commit_membership(context, view, *keys,
                                                        client::chain::membership::self_register_payload);
  }();
  if (committed) {
    emit(engine.events(), Level::Info, "dit apparaat is nu schrijver in de eenheid");
    return again(false);
  }
  if (auto reason = push::deferral_of(committed.error())) return defer_all(engine, std::move(ops), *reason, tally, unit);
  const std::string text = push::failure_message(committed.error());
  emit(engine.events(), Level::Warning, "zelfregistratie geweigerd");
  if (auto failed = fail_all(engine, claimed, text, tally, view.state.anchor_seq); !failed) {
    return std::unexpected(failed.error());
  }
  return done();
}

// A create that copies from another unit onto a node id the unit already has (and that is not this device's own
// landed commit) must go out under a fresh id, with its content brought over from the source first.
bool needs_fresh_id(const conflict::FolderView& view, const outbox::OutboxRow& row, const core::Id16& user,
                    const core::Id16& writer) {
  if (!row.source || !is_create_op(row.kind) || !push::id_in_view(view, row.node_id)) return false;
  return !(row.state == outbox::OpState::Committing && written_here(view, row.node_id, user, writer));
}

// Puts the copy of `row` onto a fresh node id: its content is brought over from the source unit first (the id's
// blocks there are sealed for the old id, so they cannot be adopted), then every open operation of the unit on
// the old id up to `claimed_max` follows it to the new one. Answers the row as it now stands, or none when the
// operation left the round (deferred, cancelled, failed or gone).
Result<std::optional<outbox::OutboxRow>> fresh_id_for(Engine& engine, const conflict::FolderView& view,
                                                      outbox::OutboxRow row, Tally& tally, const core::Id16& unit,
                                                      std::int64_t claimed_max) {
  using Gone = std::optional<outbox::OutboxRow>;
  if (row.state == outbox::OpState::Committing) {
    if (auto back = back_to_uploading(engine, {row.op_id}); !back) return std::unexpected(back.error());
    row.state = outbox::OpState::Uploading;
  }
  auto step = materialize_step(engine, row);
  if (!step) return std::unexpected(step.error());
  Result<void> acted{};
  if (const auto* defer = std::get_if<Step::Defer>(&step->value)) {
    acted = defer_ops(engine, unit, {op_ref(row)}, tally, defer->reason, false);
  } else if (std::holds_alternative<Step::Wait>(step->value) || std::holds_alternative<Step::Held>(step->value)) {
    acted = defer_ops(engine, unit, {op_ref(row)}, tally, PauseReason::Busy, false);
  } else if (std::holds_alternative<Step::Cancelled>(step->value)) {
    acted = finish_cancelled(engine, row, tally);
  } else if (const auto* fail = std::get_if<Step::Fail>(&step->value)) {
    acted = settle(engine, row, OpResult{OpResult::Failed{fail->text}}, outbox::OpState::Failed, tally,
                   view.state.anchor_seq);
  } else {
    return fresh_id_from_source(engine, row, view.ring, claimed_max + 1);
  }
  if (!acted) return std::unexpected(acted.error());
  return Gone{};
}

// The copy check over the claimed rows, in claim order: the rows that stay in the round, re-read when one of them
// moved to a fresh id (the move may have redirected others).
Result<std::vector<Claimed>> fresh_ids(Engine& engine, const conflict::FolderView& view, std::vector<Claimed> claimed,
                                       Tally& tally, const core::Id16& unit, std::int64_t claimed_max) {
  const auto& identity = engine.identity();
  std::vector<Claimed> kept;
  kept.reserve(claimed.size());
  bool changed = false;
  for (auto& pair : claimed) {
    if (!needs_fresh_id(view, pair.row, identity.user_id, identity.writer_id)) {
      kept.push_back(std::move(pair));
      continue;
    }
    auto moved = fresh_id_for(engine, view, std::move(pair.row), tally, unit, claimed_max);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) kept.push_back(Claimed{std::move(**moved), std::nullopt});
    changed = true;
  }
  if (!changed) return kept;
  return reread(engine, kept);
}

// The end of a round whose offer stopped with `status`: what is left waits, for the stop's pause reason (busy
// after any other status).
Result<RoundEnd> stopped_with_rest(Engine& engine, const core::Id16& unit, const std::vector<OpRef>& rest,
                                   const FolderStatus& status, Tally& tally) {
  if (!rest.empty()) {
    const auto* paused = std::get_if<FolderStatus::Paused>(&status.value);
    if (auto deferred = defer_ops(engine, unit, rest, tally, paused ? paused->reason : PauseReason::Busy, false);
        !deferred) {
      return std::unexpected(deferred.error());
    }
  }
  return stopped(status);
}

// The ops of `held` followed by the next link's.
std::vector<OpRef> with_next_link(std::vector<OpRef> held, const std::vector<OpRef>& next_link) {
  held.insert(held.end(), next_link.begin(), next_link.end());
  return held;
}

}  // namespace

Result<RoundEnd> round(Engine& engine, conflict::FolderView& view, Tally& tally, const core::Id16& unit,
                       const RoundServices& services) {
  const auto& identity = engine.identity();
  // 1. The per-round caches.
  tally.source_links.clear();

  // 2. Claim, with the move gate inside the claim's transaction.
  auto answer = claim(engine, unit, view);
  if (!answer) return std::unexpected(answer.error());
  if (auto* refused = std::get_if<FolderStatus>(&*answer)) return stopped(std::move(*refused));
  Claim claimed = std::get<Claim>(std::move(*answer));
  const moves::MoveGate& gate_seen = claimed.gate;

  // 3. What the move gate did.
  if (!gate_seen.held_ops.empty()) {
    Field fields[] = {{"ops", std::to_string(gate_seen.held_ops.size())}};
    emit(engine.events(), Level::Debug, "verwijderingen wachten tot de verplaatsing in het doel vastligt", fields);
  }
  for (const auto& [row, move] : gate_seen.cancelled_deletes) {
    tally.note(row, OpResult{OpResult::Failed{std::string(kMoveCancelled)}});
    tally.notice(model::MoveNotice{move.move_id, model::ItemId{move.source_folder, move.source_node},
                                   model::MoveOutcome::Cancelled, std::string(kMoveCancelled)});
  }
  for (const auto& [row, move, result] : gate_seen.duplicate_deletes) {
    tally.note(row, result);
    tally.notice(model::MoveNotice{move.move_id, model::ItemId{move.source_folder, move.source_node},
                                   model::MoveOutcome::Duplicate, std::string(kMoveDuplicate)});
  }

  // 4. Nothing claimed.
  if (claimed.claimed.empty()) return done();
  std::vector<OpRef> ops;
  std::int64_t claimed_max = 0;
  for (const auto& pair : claimed.claimed) {
    ops.push_back(op_ref(pair.row));
    claimed_max = std::max(claimed_max, pair.row.op_id);
  }
  const std::uint64_t seq = view.state.anchor_seq;

  // 5. May this device push?
  if (view.info.rotation_required) {
    emit(engine.events(), Level::Info, "push uitgesteld: de eigenaar moet eerst roteren");
    return defer_all(engine, std::move(ops), PauseReason::RotationRequired, tally, unit);
  }
  const auto member = view.state.members.find(identity.user_id);
  if (member == view.state.members.end()) return defer_all(engine, std::move(ops), PauseReason::Unavailable, tally, unit);
  if (member->second == core::Role::Viewer) return defer_all(engine, std::move(ops), PauseReason::ReadOnly, tally, unit);
  const core::WriterId me{identity.user_id, identity.writer_id};
  if (!view.state.writers.contains(me)) {
    if (view.state.revoked_writers.contains(me)) {
      emit(engine.events(), Level::Warning, "push: dit apparaat is in de eenheid ingetrokken");
      if (auto failed = fail_all(engine, claimed.claimed, std::string(kDeviceRevoked), tally, seq); !failed) {
        return std::unexpected(failed.error());
      }
      return done();
    }
    return register_writer(engine, view, claimed.claimed, std::move(ops), tally, unit);
  }

  // 6-7. The copy check: a copy between units onto an id the unit already has goes out under a fresh id.
  auto kept = fresh_ids(engine, view, std::move(claimed.claimed), tally, unit, claimed_max);
  if (!kept) return std::unexpected(kept.error());

  // 8-10. The commit check: what already landed settles without a new link.
  auto checked = check_commits(engine, view, claimed.remap, *kept, tally);
  if (!checked) return std::unexpected(checked.error());
  if (checked->pending.empty()) return done();

  // 11. Resolve and build the jobs.
  auto planned = jobs_from_resolutions(engine, view, checked->pending, claimed.remap, clock::date_label(engine.clock()),
                                       tally);
  if (!planned) return std::unexpected(planned.error());
  std::vector<Job> jobs = std::move(planned->jobs);
  const std::vector<OpRef> next_link = std::move(planned->next_link);

  // 12. Operations that wait for the next link.
  if (!next_link.empty()) {
    Field fields[] = {{"ops", std::to_string(next_link.size())}};
    emit(engine.events(), Level::Debug, "R15: opdrachten wachten op een volgende schakel", fields);
    std::vector<std::int64_t> ids;
    for (const auto& op : next_link) ids.push_back(op.op_id);
    if (auto requeued = requeue(engine, ids); !requeued) return std::unexpected(requeued.error());
  }

  // 13. The id map of the offer: operations that continue under a new node id.
  conflict::Remap id_map = claimed.remap;
  for (const auto& job : jobs) {
    if (!job.effective || job.merged_into) continue;
    const core::Id16 remapped = claimed.remap.apply(job.row.node_id);
    if (*job.effective != remapped) id_map.set(remapped, *job.effective);
  }

  // 14. Prepare and upload.
  std::optional<FolderStatus> pause;
  bool quota = false;
  std::vector<OpRef> held;
  std::vector<Job> prepared;
  // Runs of jobs that do not depend on one another are prepared several at once; their answers are taken here
  // in job order, as if each had been prepared at its turn.
  const std::vector<bool> independent =
      engine.transfers() > 1 ? independent_jobs(jobs) : std::vector<bool>(jobs.size(), false);
  std::optional<PrepareAhead> ahead;
  std::size_t ahead_end = 0;
  // When every job of the round is prepared ahead in one run and none removes anything, the links are cut as
  // the jobs' answers come, and each link goes out as soon as the job after it is ready, while the later jobs
  // still upload: the same links in the same order as when all are offered at the end. An end of the offer on
  // the way (a refusal, a conflict, a lost answer) ends the run: nothing more starts, and the rest is held.
  std::optional<LinkOffer> early;
  std::optional<push::ChangeCut> cut;
  std::optional<RoundEnd> offer_end;
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    auto& job = jobs[index];
    const bool hold = pause || offer_end || (quota && job_adds_content(job));
    if (!hold && index >= ahead_end && independent[index]) {
      std::size_t end = index + 1;
      while (end < jobs.size() && independent[end]) ++end;
      if (end - index > 1) {
        ahead.reset();
        ahead.emplace(engine, view, jobs, index, end, tally, services.prepare, engine.transfers(), quota);
        if (ahead->started()) {
          ahead_end = end;
          if (index == 0 && end == jobs.size() && engine.settings().offer_while_uploading &&
              std::ranges::none_of(jobs, [](const Job& one) { return !one.removed.empty(); })) {
            cut.emplace();
          }
        } else {
          ahead.reset();
        }
      }
    }
    std::optional<Result<Step>> taken;
    const bool from_ahead = ahead && index < ahead_end;
    if (from_ahead) taken = ahead->take(index, tally);  // also when held: what it recorded counts
    if (hold || (from_ahead && !taken)) {
      held.push_back(op_ref(job.row));
      continue;
    }
    auto step = from_ahead ? std::move(*taken) : prepare_and_upload(engine, view, job, tally, services.prepare);
    if (!step) return std::unexpected(step.error());
    const std::size_t ready_before = prepared.size();
    Result<void> acted{};
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, Step::Ready>) {
            prepared.push_back(std::move(job));
          } else if constexpr (std::is_same_v<T, Step::Defer>) {
            held.push_back(op_ref(job.row));
            if (value.reason == PauseReason::QuotaFull) {
              quota = true;
            } else {
              pause = FolderStatus::paused(value.reason);
            }
          } else if constexpr (std::is_same_v<T, Step::Wait>) {
            held.push_back(op_ref(job.row));
          } else if constexpr (std::is_same_v<T, Step::Held>) {
            held.push_back(op_ref(job.row));
            pause = value.status;
          } else if constexpr (std::is_same_v<T, Step::Cancelled>) {
            acted = finish_cancelled(engine, job.row, tally);
          } else {
            acted = settle(engine, job.row, OpResult{OpResult::Failed{value.text}}, outbox::OpState::Failed, tally, seq);
          }
        },
        step->value);
    if (!acted) return std::unexpected(acted.error());
    if (!cut || prepared.size() == ready_before) continue;
    // The job just ready: does it start a new link? Then the jobs before it make whole links.
    bool starts_link = false;
    for (std::size_t k = 0; cut && k < prepared.back().entries.size(); ++k) {
      auto closes = cut->add(prepared.back().entries[k].entry, core::system_random());
      if (!closes || (*closes && k > 0)) {
        cut.reset();  // an entry that fits no link, or a job across two links: the rest goes out at the end
      } else if (*closes) {
        starts_link = true;
      }
    }
    if (!cut || !starts_link || prepared.size() < 2) continue;
    std::vector<Job> part(std::make_move_iterator(prepared.begin()), std::make_move_iterator(prepared.end() - 1));
    prepared.erase(prepared.begin(), prepared.end() - 1);
    if (!early) early.emplace(engine, view, id_map, tally, unit, claimed_max, false);
    auto ended = early->offer(std::move(part));
    if (!ended) return std::unexpected(ended.error());
    if (*ended && !std::holds_alternative<RoundEnd::Done>((*ended)->value)) {
      offer_end = std::move(**ended);
      cut.reset();
      if (ahead) ahead->stop();
    }
  }

  // 14b. The offer ended while the later jobs uploaded: they are held, as after a refusal of the last link.
  if (offer_end) {
    if (std::holds_alternative<RoundEnd::Again>(offer_end->value)) return std::move(*offer_end);
    const FolderStatus status = std::get<RoundEnd::Stopped>(offer_end->value).status;
    if (auto deferred = defer_jobs(engine, std::move(prepared), {}, status, tally, unit); !deferred) {
      return std::unexpected(deferred.error());
    }
    return stopped_with_rest(engine, unit, with_next_link(std::move(held), next_link), status, tally);
  }
  // The links offered on the way end here when the round stops before its last ones.
  auto close_early = [&]() -> Result<void> {
    if (!early) return {};
    auto closed = early->finish();
    if (!closed) return std::unexpected(closed.error());
    return {};
  };

  // 15. A pause while preparing.
  if (pause) {
    if (auto closed = close_early(); !closed) return std::unexpected(closed.error());
    if (auto deferred = defer_jobs(engine, std::move(prepared), with_next_link(std::move(held), next_link), *pause,
                                   tally, unit);
        !deferred) {
      return std::unexpected(deferred.error());
    }
    return stopped(*pause);
  }

  // 16. Block adoption.
  auto steps = adopt_grouped(engine, view, prepared, tally, services.adopt_group);
  if (!steps) return std::unexpected(steps.error());

  // 17. Sorting after adoption.
  bool sorting_quota = false;
  std::vector<Job> offer;
  for (std::size_t index = 0; index < prepared.size(); ++index) {
    Job& job = prepared[index];
    Result<void> acted{};
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, Step::Ready>) {
            if (job.adoption) {
              emit(engine.events(), Level::Warning, "taak zonder overgenomen blokken; ze wacht");
              held.push_back(op_ref(job.row));
            } else if (sorting_quota && job_adds_content(job)) {
              held.push_back(op_ref(job.row));
            } else {
              offer.push_back(std::move(job));
            }
          } else if constexpr (std::is_same_v<T, Step::Defer>) {
            held.push_back(op_ref(job.row));
            if (value.reason == PauseReason::QuotaFull) {
              quota = true;
              sorting_quota = true;
            } else if (!pause) {
              pause = FolderStatus::paused(value.reason);
            }
          } else if constexpr (std::is_same_v<T, Step::Wait>) {
            held.push_back(op_ref(job.row));
          } else if constexpr (std::is_same_v<T, Step::Held>) {
            held.push_back(op_ref(job.row));
            if (!pause) pause = value.status;
          } else if constexpr (std::is_same_v<T, Step::Cancelled>) {
            acted = finish_cancelled(engine, job.row, tally);
          } else {
            acted = settle(engine, job.row, OpResult{OpResult::Failed{value.text}}, outbox::OpState::Failed, tally, seq);
          }
        },
        (*steps)[index].value);
    if (!acted) return std::unexpected(acted.error());
  }
  if (pause) {
    if (auto closed = close_early(); !closed) return std::unexpected(closed.error());
    if (auto deferred = defer_jobs(engine, std::move(offer), with_next_link(std::move(held), next_link), *pause,
                                   tally, unit);
        !deferred) {
      return std::unexpected(deferred.error());
    }
    return stopped(*pause);
  }

  // 18. Offer.
  Result<RoundEnd> offered = [&]() -> Result<RoundEnd> {
    if (!early) return offer_jobs(engine, std::move(offer), view, id_map, tally, unit, claimed_max, false);
    auto ended = early->offer(std::move(offer));
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return std::move(**ended);
    return early->finish();
  }();
  if (!offered) return std::unexpected(offered.error());
  if (std::holds_alternative<RoundEnd::Done>(offered->value)) {
    if (quota) {
      return defer_all(engine, with_next_link(std::move(held), next_link), PauseReason::QuotaFull, tally, unit);
    }
    if (!held.empty()) {
      if (auto deferred = defer_ops(engine, unit, held, tally, PauseReason::Busy, false); !deferred) {
        return std::unexpected(deferred.error());
      }
    }
    return next_link.empty() && !gate_seen.behind_marks ? done() : again(false);
  }
  if (std::holds_alternative<RoundEnd::Again>(offered->value)) return std::move(*offered);
  const FolderStatus status = std::get<RoundEnd::Stopped>(offered->value).status;
  return stopped_with_rest(engine, unit, with_next_link(std::move(held), next_link), status, tally);
}

}  // namespace kestrove::sync::engine
