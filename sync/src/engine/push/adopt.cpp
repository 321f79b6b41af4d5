/*
 * Moves the blocks a group of upload jobs needs into the target unit by asking the server to adopt
 * them from a source unit, sharing one request among jobs. Each job carries a phase: it starts
 * pending (or adopted, when nothing is left to ask) and ends adopted, gone, or left to be handled
 * on its own. Between server calls a gate transaction takes the lease again, stores confirmed
 * blocks and drops ops that are no longer uploading. A finishing pass then writes adopted rows
 * into their entries and sends the remaining jobs one by one through block spooling. The tally
 * passed in remembers checked ops and refusing sources beyond one call.
 */
#include "engine/push/adopt.h"

#include <algorithm>
#include <array>
#include <string>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/core/status.h"
#include "engine/push/pauses.h"
#include "engine/push/upload_plan.h"
#include "store/outbox/chunks.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

void log_counts(Engine& engine, Level level, std::string_view message, std::string_view first_name,
                std::size_t first, std::string_view second_name, std::size_t second) {
  const std::array fields{Field{first_name, std::to_string(first)}, Field{second_name, std::to_string(second)}};
  emit(engine.events(), level, message, fields);
}

// Looks only at errors the server itself answered with; any other error gives false and is left to
// classify_adopt.
bool refused_for_good(const client::ClientError& error) {
  const auto* server = error.get_if<client::ClientError::Server>();
  return server != nullptr && (server->code == "forbidden" || server->code == "not_supported");
}

// The working state of one adopt_group call.
struct Group {
  Engine& engine;
  const core::Id16 target;
  std::vector<Job>& jobs;
  std::vector<Step>& steps;
  Tally& tally;
  // Keyed by the job's index in both jobs and steps. Jobs outside the group have no phase and are
  // not touched.
  Phases phases;

  // Ends the group with `step`: every job not yet Adopted or Gone gets it.
  void stop(const Step& step) {
    for (auto& [index, phase] : phases) {
      if (phase.is_adopted() || phase.is_gone()) continue;
      steps[index] = step;
      // Gone tells the finishing pass that the step is already written, so it neither overwrites
      // it nor spools the job.
      phase = Phase::gone();
    }
  }

  // Gates `ops` with `confirm`; true when the group goes on (the gone jobs are cancelled).
  Result<bool> gate(std::span<const std::int64_t> ops, std::span<const Confirmation> confirm = {}) {
    auto answered = gate_group(engine, target, ops, confirm);
    if (!answered) return std::unexpected(answered.error());
    // A step returned here concerns the whole group; without one, the single cancelled jobs have
    // already been marked in phases.
    if (auto wide = push::group_gate_step(*answered, jobs, phases, steps)) {
      stop(*wide);
      return false;
    }
    // Also true when the gate cancelled every pending job, so callers must look at the phases
    // again before using a job.
    return true;
  }
};

// What asking the server about one job's blocks came to.
struct Wanted {
  enum class End {
    Asked,    // `blocks` are the ones the target still needs
    Alone,    // a question failed: the job is adopted on its own
    Stopped,  // a question failed in a way that stops the whole group
  };
  std::vector<std::pair<std::uint32_t, core::BlockId>> blocks;
  End end = End::Asked;
};

// The blocks of the pending job at `index` the target still needs: each of its rows, less the confirmed ones the
// server still holds (asked only when the op was not checked this round).
Wanted wanted_blocks(Group& g, std::size_t index, const std::vector<outbox::UploadChunkRow>& rows, bool checked) {
  Wanted wanted;
  for (const auto& row : rows) {
    if (row.confirmed) {
      // An op checked earlier under this tally keeps its confirmed rows without a request;
      // otherwise each confirmed row costs one has_block call.
      if (checked) continue;
      auto held = g.engine.api().has_block(g.target, row.chunk_id);
      if (!held) {
        emit(g.engine.events(), Level::Debug, "blok niet na te vragen");
        auto step = push::classify_upload(client::ClientError::from(held.error()));
        if (auto wide = push::waiting(step)) {
          g.stop(*wide);
          wanted.end = Wanted::End::Stopped;
          return wanted;
        }
        // The caller skips the checked_ops insert for this outcome, so the op still counts as
        // unchecked.
        g.phases[index] = Phase::alone();
        wanted.end = Wanted::End::Alone;
        return wanted;
      }
      // A confirmed block the server no longer holds falls through and is wanted again. With row 0
      // confirmed and held, row 1 confirmed but lost and row 2 unconfirmed, the result is rows 1
      // and 2; for a checked op it is row 2 alone.
      if (*held) continue;
      const std::array fields{Field{"idx", std::to_string(row.idx)}};
      emit(g.engine.events(), Level::Debug, "de server is een bevestigd blok kwijt", fields);
    }
    wanted.blocks.emplace_back(row.idx, row.chunk_id);
  }
  return wanted;
}

}  // namespace

Result<GroupGate> gate_group(Engine& engine, const core::Id16& unit, std::span<const std::int64_t> ops,
                             std::span<const Confirmation> confirm) {
  const std::string holder = engine.settings().holder;
  const std::vector<std::int64_t> asked(ops.begin(), ops.end());
  const std::vector<Confirmation> rows(confirm.begin(), confirm.end());
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<GroupGate> {
      // The lease comes first: when it cannot be taken, the answer is LeaseLost and no
      // confirmation has been written.
      auto taken = tables::take_lease(tx, unit, holder, store.now_ms(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return GroupGate{GroupGate::LeaseLost{}};
      // Confirmations are stored before the status and op checks, so they are written even when
      // the answer turns out to be Stop or the op is gone.
      for (const auto& [op_id, idx] : rows) {
        if (auto confirmed = outbox::confirm_upload_chunk(tx, op_id, idx); !confirmed) {
          return std::unexpected(confirmed.error());
        }
      }
      GroupGate answer{GroupGate::Go{}};
      auto& gone = std::get<GroupGate::Go>(answer.value).gone;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        auto read = tables::gate_read(tx, unit, asked[i]);
        if (!read) return std::unexpected(read.error());
        if (!read->has_value()) return std::unexpected(SyncError::not_found());
        const auto& seen = **read;
        // Tamper and status belong to the unit, not the op, so the first read decides for all.
        // With no ops given, neither is looked at and the answer is Go.
        if (i == 0) {
          if (seen.tamper) {
            auto row = tables::get_folder(tx, unit);
            if (!row) return std::unexpected(row.error());
            if (!row->has_value()) return std::unexpected(SyncError::not_found());
            return GroupGate{GroupGate::Stop{status_of(**row)}};
          }
          auto status = model::decode_status(seen.status, seen.status_detail, unit);
          // Only Blocked stops the group here; other stored statuses let it go on.
          if (std::holds_alternative<model::FolderStatus::Blocked>(status.value)) {
            return GroupGate{GroupGate::Stop{std::move(status)}};
          }
        }
        if (seen.op_state != outbox::OpState::Uploading) gone.insert(asked[i]);
      }
      return answer;
    });
  });
}

namespace push {

// Lost lease and stop return a step without touching phases, leaving it to the caller to spread
// that step. For Go, only pending jobs are cancelled, so a phase settled earlier is kept.
std::optional<Step> group_gate_step(const GroupGate& gate, const std::vector<Job>& jobs, Phases& phases,
                                    std::vector<Step>& steps) {
  if (std::holds_alternative<GroupGate::LeaseLost>(gate.value)) return Step::defer(model::PauseReason::Busy);
  if (const auto* stop = std::get_if<GroupGate::Stop>(&gate.value)) return Step::held(stop->status);
  const auto& gone = std::get<GroupGate::Go>(gate.value).gone;
  for (auto& [index, phase] : phases) {
    if (phase.is_pending() && gone.contains(jobs[index].row.op_id)) {
      steps[index] = Step::cancelled();
      phase = Phase::gone();
    }
  }
  return std::nullopt;
}

// Jobs marked alone or with a verdict are left out, so later gates no longer ask about them.
std::vector<std::int64_t> live_ops(const std::vector<Job>& jobs, const Phases& phases) {
  std::vector<std::int64_t> out;
  for (const auto& [index, phase] : phases) {
    if (phase.is_pending()) out.push_back(jobs[index].row.op_id);
  }
  return out;
}

// Replaces an alone phase or an earlier verdict too; adopted and gone jobs keep theirs. The fail
// step becomes the verdict that adopt_alone hands to spool_blocks.
void fall_back_all(Phases& phases) {
  for (auto& [index, phase] : phases) {
    if (!phase.is_adopted() && !phase.is_gone()) phase = Phase::verdict(Step::fail(std::string(kAdoptFallback)));
  }
}

void finish_adopted(Job& job, std::uint32_t chunk_size) {
  if (!job.adoption) return;
  // Moved out before the reset because the rows and the entry index are still needed below.
  Adoption adoption = std::move(*job.adoption);
  job.adoption.reset();
  auto& entry = job.entries[adoption.entry].entry;
  chunks_into_entry(entry, adoption.rows, chunk_size);
  entry.wrap_generation.reset();
}

}  // namespace push

Result<Step> adopt_alone(Engine& engine, const client::chain::FolderView& view, Job& job, const Phase& phase,
                         Tally& tally, const Materialize& materialize) {
  if (!job.adoption) return Step::ready();
  const std::size_t entry = job.adoption->entry;
  job.adoption.reset();
  const std::int64_t op_id = job.row.op_id;
  // The rows are read from the store again because the gates record confirmations there, while the
  // copy in job.adoption is not updated during the group.
  auto stored = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return outbox::upload_chunks(connection, op_id); });
  });
  if (!stored) return std::unexpected(stored.error());
  // Stays empty for an alone or still pending job, so only a decided phase passes a step on.
  std::optional<Step> verdict;
  if (const auto* decided = std::get_if<Phase::Verdict>(&phase.value)) verdict = decided->step;
  std::uint32_t purges = 0;
  return spool_blocks(engine, SpoolBlocks{.view = view,
                                          .job = job,
                                          .entry = entry,
                                          .plan = std::move(*stored),
                                          .verdict = std::move(verdict),
                                          .tally = tally,
                                          .purges = purges,
                                          .materialize = materialize});
}

Result<void> adopt_group(Engine& engine, const core::Id16& source_unit, const client::chain::FolderView& view,
                         std::vector<Job>& jobs, std::span<const std::size_t> group, std::vector<Step>& steps,
                         Tally& tally, const Materialize& materialize) {
  Group g{engine, view.folder_id, jobs, steps, tally, {}};
  for (const auto index : group) {
    const Job& job = jobs[index];
    // all_of is true for an adoption without rows, so a checked op with none is adopted at once. A
    // job with no adoption starts pending and is adopted later, when its wanted list comes out
    // empty.
    const bool all_confirmed =
        job.adoption && std::ranges::all_of(job.adoption->rows, [](const auto& row) { return row.confirmed; });
    g.phases[index] = tally.checked_ops.contains(job.row.op_id) && all_confirmed ? Phase::adopted() : Phase::pending();
  }

  // Runs the adoption proper; false when the group stopped (the finishing pass follows either way).
  auto adopt = [&]() -> Result<void> {
    // This source already refused for good under the same tally, so no gate or request is spent on
    // it.
    if (tally.no_adopt_sources.contains(source_unit)) {
      push::fall_back_all(g.phases);
      return {};
    }
    const auto live = push::live_ops(jobs, g.phases);
    if (live.empty()) return {};
    auto first = g.gate(live);
    if (!first) return std::unexpected(first.error());
    if (!*first) return {};

    // users maps a block to every (job, idx) waiting for it, ordered holds each block once in
    // first-seen order, and left counts the rows a job still misses. If job 0 needs block A and
    // job 1 needs A and B, ordered is A, B and left is 1 and 2. A block used twice by one job
    // counts twice in left but is requested once.
    std::map<core::BlockId, std::vector<std::pair<std::size_t, std::uint32_t>>> users;
    std::vector<core::BlockId> ordered;
    std::map<std::size_t, std::size_t> left;
    std::size_t with_blocks = 0;
    for (const auto index : group) {
      if (!g.phases[index].is_pending()) continue;
      Job& job = jobs[index];
      const std::int64_t op_id = job.row.op_id;
      const bool checked = tally.checked_ops.contains(op_id);
      const std::vector<outbox::UploadChunkRow> none;
      const auto& rows = job.adoption ? job.adoption->rows : none;
      // The questions about confirmed rows go to the server one at a time, so the lease is taken
      // again and this op's state re-read before they start.
      if (!checked && std::ranges::any_of(rows, [](const auto& row) { return row.confirmed; })) {
        const std::array own{op_id};
        auto gated = g.gate(own);
        if (!gated) return std::unexpected(gated.error());
        if (!*gated) return {};
        // The gate just run may have cancelled this very op.
        if (!g.phases[index].is_pending()) continue;
      }
      auto asked = wanted_blocks(g, index, rows, checked);
      if (asked.end == Wanted::End::Stopped) return {};
      if (asked.end == Wanted::End::Alone) continue;
      const auto& wanted = asked.blocks;
      // Recorded only once every question was answered, so a failed check is not mistaken for a
      // finished one.
      tally.checked_ops.insert(op_id);
      if (wanted.empty()) {
        g.phases[index] = Phase::adopted();
        continue;
      }
      ++with_blocks;
      left[index] = wanted.size();
      for (const auto& [idx, block] : wanted) {
        auto& list = users[block];
        if (list.empty()) ordered.push_back(block);
        list.emplace_back(index, idx);
      }
    }
    log_counts(engine, Level::Debug, "blokken van meerdere opdrachten samen overnemen", "ops", with_blocks, "blocks",
               ordered.size());

    std::size_t requests = 0;
    std::size_t next = 0;
    for (;;) {
      std::vector<core::BlockId> batch;
      std::set<std::size_t> batch_jobs;
      while (next < ordered.size() && batch.size() < kAdoptBatch) {
        // next moves past a block whether or not it is still wanted, so no block is offered twice,
        // even after a failed request.
        const auto& block = ordered[next++];
        bool wanted = false;
        for (const auto& [index, idx] : users[block]) {
          // No early exit on the first pending user: batch_jobs has to name every job that a
          // failure of this batch would affect.
          if (g.phases[index].is_pending()) {
            wanted = true;
            batch_jobs.insert(index);
          }
        }
        if (wanted) batch.push_back(block);
      }
      // Empty only when the list is used up or what remained belongs to jobs that are no longer
      // pending.
      if (batch.empty()) break;
      ++requests;
      auto adopted = engine.api().adopt_blocks(source_unit, g.target, batch);
      if (!adopted) {
        log_counts(engine, Level::Debug, "blokken niet overgenomen", "blocks", batch.size(), "ops", batch_jobs.size());
        const auto error = client::ClientError::from(adopted.error());
        if (refused_for_good(error)) {
          tally.no_adopt_sources.insert(source_unit);
          push::fall_back_all(g.phases);
          // Leaves only the loop; jobs adopted by earlier batches stay adopted, and the rest reach
          // the finishing pass with the fallback verdict.
          break;
        }
        auto step = push::classify_adopt(error);
        if (auto wide = push::waiting(step)) {
          g.stop(*wide);
          return {};
        }
        if (std::holds_alternative<Step::Fail>(step.value)) {
          for (const auto index : batch_jobs) {
            // One answer covers the whole batch, so the failure is pinned on a job only if it was
            // the sole one in it. With several, each goes on alone.
            g.phases[index] = batch_jobs.size() == 1 ? Phase::verdict(step) : Phase::alone();
          }
        }
        // Jobs still pending after a failure of another kind keep a left count above zero, so they
        // cannot become adopted here and end up in adopt_alone.
        continue;
      }
      std::vector<Confirmation> confirm;
      for (const auto& block : batch) {
        for (const auto& [index, idx] : users[block]) {
          if (!g.phases[index].is_pending()) continue;
          confirm.emplace_back(jobs[index].row.op_id, idx);
          auto& count = left[index];
          if (count > 0) --count;
        }
      }
      const auto live_now = push::live_ops(jobs, g.phases);
      // The confirmations must be stored before any job is marked adopted: on an error or a stop
      // the phases below are not advanced. The same gate may cancel an op, which the pending check
      // below then leaves out even if its count reached zero.
      auto gated = g.gate(live_now, confirm);
      if (!gated) return std::unexpected(gated.error());
      if (!*gated) return {};
      for (auto& [index, count] : left) {
        if (count == 0 && g.phases[index].is_pending()) g.phases[index] = Phase::adopted();
      }
    }
    const std::array fields{Field{"requests", std::to_string(requests)}};
    emit(engine.events(), Level::Debug, "overneemverzoeken van de groep klaar", fields);
    return {};
  };
  if (auto ran = adopt(); !ran) return std::unexpected(ran.error());

  // Once one job's step is a waiting one, the remaining unfinished jobs get the same step without
  // being tried. If job 0 has to wait, an adopted job 1 is still finished, while a pending job 2
  // takes over job 0's step.
  std::optional<Step> shared;
  const std::uint32_t chunk_size = engine.chunk_size();
  for (const auto& [index, phase] : g.phases) {
    if (phase.is_adopted()) {
      // The job's entry in steps is left as the caller set it.
      push::finish_adopted(jobs[index], chunk_size);
      continue;
    }
    if (phase.is_gone()) continue;
    if (shared) {
      steps[index] = *shared;
      continue;
    }
    auto step = adopt_alone(engine, view, jobs[index], phase, tally, materialize);
    if (!step) return std::unexpected(step.error());
    steps[index] = std::move(*step);
    shared = push::waiting(steps[index]);
  }
  return {};
}

}  // namespace kestrove::sync::engine
