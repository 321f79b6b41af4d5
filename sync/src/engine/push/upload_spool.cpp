/*
 * Drives an operation's blocks to the server and repairs its plan when a step comes back as a
 * marker. spool_blocks is the loop at the centre: each pass takes a ready-made verdict, adopts
 * from the source or uploads from the spool, and then returns or builds a new plan and tries
 * again. The row in the job decides the route on each pass, so changing its spool name, source or
 * wrapped key steers the next one. The tally carries what was learnt across operations: sources
 * that refuse adoption, operations already checked, and nodes that got another key.
 */
#include "engine/push/upload_spool.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/push/pauses.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_blocks.h"
#include "engine/push/upload_gate.h"
#include "engine/push/upload_plan.h"
#include "engine/push/upload_rekey.h"
#include "spool.h"

namespace kestrove::sync::engine {

namespace {

// Spool copies are hashed in pieces of this many bytes, so memory use does not grow with the file.
constexpr std::size_t kHashPiece = 65'536;

void log_idx(Engine& engine, std::string_view message, std::uint32_t idx) {
  const std::array fields{Field{"idx", std::to_string(idx)}};
  emit(engine.events(), Level::Debug, message, fields);
}

// Tells failures that spool_blocks can recover from apart from those it must hand to its caller as
// they are.
bool is_marker(const Step& step) {
  return step.is_fail(kAdoptFallback) || step.is_fail(kBlockPurging) || step.is_fail(kRowsStale);
}

}  // namespace

namespace push {

std::optional<outbox::OutboxSource> adopt_source(const outbox::OutboxRow& row) {
  if (row.source && !row.spool_name) return row.source;
  return std::nullopt;
}

Step classify_adopt(const client::ClientError& error) {
  if (const auto* server = error.get_if<client::ClientError::Server>();
      server != nullptr && (server->code == "not_found" || server->code == "forbidden")) {
    return Step::fail(std::string(kAdoptFallback));
  }
  auto step = classify_upload(error);
  // Steps that are not a Fail pass through unchanged, and the purging marker keeps its name; other
  // failures of an adoption say nothing final about the operation, because its content can still
  // come by way of the spool.
  if (std::holds_alternative<Step::Fail>(step.value) && !step.is_fail(kBlockPurging)) {
    return Step::fail(std::string(kAdoptFallback));
  }
  return step;
}

}  // namespace push

Result<Step> adopt_rows(Engine& engine, const core::Id16& unit, std::int64_t op_id, const core::Id16& source_unit,
                        const std::vector<outbox::UploadChunkRow>& plan, bool checked,
                        std::set<core::Id16>& no_adopt_sources) {
  // Rows confirmed earlier count without asking only when this operation was already checked; an
  // unchecked plan goes on to ask the server about each confirmed row. An empty, checked plan is
  // ready at once.
  if (checked && std::ranges::all_of(plan, [](const auto& row) { return row.confirmed; })) return Step::ready();
  if (auto first = gate(engine, unit, op_id); !first) {
    return std::unexpected(first.error());
  } else if (!first->go()) {
    return step_of(*first);
  }

  // Pointers into plan, which stays untouched for the whole call, so they remain valid.
  std::vector<const outbox::UploadChunkRow*> collected;
  for (const auto& row : plan) {
    if (row.confirmed) {
      if (checked) continue;
      auto held = engine.api().has_block(unit, row.chunk_id);
      if (!held) {
        emit(engine.events(), Level::Debug, "blok niet na te vragen");
        return push::classify_upload(client::ClientError::from(held.error()));
      }
      // A confirmed row the server still holds needs nothing; one it has lost falls through and is
      // adopted again with the unconfirmed rows. If nothing is collected, no request is made and
      // the answer is Ready.
      if (*held) continue;
      log_idx(engine, "de server is een bevestigd blok kwijt", row.idx);
    }
    collected.push_back(&row);
  }
  std::vector<core::BlockId> distinct;
  std::set<core::BlockId> seen;
  for (const auto* row : collected) {
    // Rows can share a block id. It is sent once, in the order of first appearance, and the
    // confirm step below finds all the rows that use it.
    if (seen.insert(row->chunk_id).second) distinct.push_back(row->chunk_id);
  }
  for (std::size_t start = 0; start < distinct.size(); start += kAdoptBatch) {
    // The last batch takes what is left: 150 distinct ids go as 64, 64 and 22.
    const auto batch = std::span(distinct).subspan(start, std::min(kAdoptBatch, distinct.size() - start));
    if (auto adopted = engine.api().adopt_blocks(source_unit, unit, batch); !adopted) {
      emit(engine.events(), Level::Debug, "blokken niet overgenomen");
      const auto error = client::ClientError::from(adopted.error());
      if (const auto* server = error.get_if<client::ClientError::Server>();
          server != nullptr && (server->code == "forbidden" || server->code == "not_supported")) {
        // Remembered per source unit, so spool_blocks skips the request for later operations
        // copying from the same unit. A "not_found" is not remembered, since it need not hold for
        // other blocks.
        no_adopt_sources.insert(source_unit);
      }
      return push::classify_adopt(error);
    }
    const std::set<core::BlockId> in_batch(batch.begin(), batch.end());
    std::vector<std::uint32_t> confirm;
    // Walks the collected rows rather than the ids, so with rows 2 and 5 on one block id both
    // indexes are confirmed after a single adoption.
    for (const auto* row : collected) {
      if (in_batch.contains(row->chunk_id)) confirm.push_back(row->idx);
    }
    // The gate runs between batches, so an answer other than go stops the work before the next
    // request instead of after the whole plan.
    auto after = gate(engine, unit, op_id, confirm);
    if (!after) return std::unexpected(after.error());
    if (!after->go()) return step_of(*after);
  }
  return Step::ready();
}

Result<PlanOrStep> rows_from_spool(Engine& engine, const outbox::OutboxRow& row, const core::NodeKey& key,
                                   const core::Id16& node, std::uint32_t chunk_size) {
  if (!row.spool_name) return std::unexpected(push::no_spool());
  auto plan = push::chunk_spool(engine.local_fs(), spool::spool_path(engine.spool_side(), *row.spool_name), key, node,
                                chunk_size, engine.transfers());
  if (!plan) {
    // Content that is too large is a verdict on the operation and becomes a step; other errors,
    // such as a failed read, concern this attempt and leave as errors.
    if (plan.error().kind() == SyncError::Kind::TooLarge) return PlanOrStep{Step::fail(plan.error().message())};
    return std::unexpected(plan.error());
  }
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks;
  chunks.reserve(plan->size());
  for (const auto& block : *plan) chunks.emplace_back(block.block_id, block.length);
  auto stored = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return outbox::replace_upload_chunks(tx, row.op_id, chunks); });
  });
  if (!stored) return std::unexpected(stored.error());
  return PlanOrStep{push::rows_from_chunks(*plan)};
}

Result<bool> spool_matches(Engine& engine, const std::optional<std::string>& spool_name,
                           const std::optional<outbox::Hash32>& expected) {
  if (!spool_name || !expected) return false;
  auto reader = engine.local_fs().open_read(spool::spool_path(engine.spool_side(), *spool_name));
  if (!reader) return std::unexpected(reader.error());
  core::SecretBuffer buffer(kHashPiece);  // wiped when it goes, also after a failed read
  core::crypto::Blake3Hasher hasher;
  for (;;) {
    auto got = push::read_piece(*reader, std::span(buffer.data(), kHashPiece));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), *got));
    // A short piece is taken as the end of the file: 100,000 bytes are read as 65,536 and 34,464.
    // A file of exactly 65,536 bytes needs a second read, which gives 0 and ends the loop above.
    if (*got < kHashPiece) break;
  }
  return hasher.finalize() == *expected;
}

Result<Step> leave_fast_path(Engine& engine, const client::chain::FolderView& view, Job& job, std::size_t entry,
                             Tally& tally, const Materialize& materialize) {
  if (!materialize) return Step::fail(std::string(kAdoptFallback));
  auto made = materialize(engine, job);
  if (!made) return std::unexpected(made.error());
  if (!made->is_ready()) return *made;
  // Must follow materialize, because the key is unwrapped from the row's fields as that step left
  // them.
  auto key = push::op_key(view.ring, job.row);
  if (!key) return std::unexpected(key.error());
  auto& target = job.entries[entry].entry;
  target.key = std::move(*key);
  tally.rekeyed.insert({job.row.folder_id, target.node_id});
  return Step::ready();
}

Result<Step> spool_blocks(Engine& engine, SpoolBlocks call) {
  Job& job = call.job;
  Tally& tally = call.tally;
  const core::Id16 unit = job.row.folder_id;
  const std::int64_t op_id = job.row.op_id;
  const core::Id16 node = job.entries[call.entry].entry.node_id;
  const std::uint32_t chunk_size = engine.chunk_size();
  std::vector<outbox::UploadChunkRow> plan = std::move(call.plan);
  std::optional<Step> verdict = std::move(call.verdict);

  // The loop ends because its repairs are bounded: leaving the fast path gives the row a spool
  // copy, so adopt_source finds nothing from then on, and the other recoveries are counted in
  // call.purges.
  for (;;) {
    auto& target = job.entries[call.entry].entry;
    // Looked up again on each pass. The id is added only on Ready, so a plan rebuilt within this
    // call is still treated as unchecked.
    const bool checked = tally.checked_ops.contains(op_id);
    Step step = Step::ready();
    // Used up on the first pass; after a recovery the new plan is judged by a real attempt.
    if (verdict) {
      step = std::move(*verdict);
      verdict.reset();
    } else if (auto source = push::adopt_source(job.row)) {
      if (tally.no_adopt_sources.contains(source->folder)) {
        step = Step::fail(std::string(kAdoptFallback));
      } else {
        auto adopted = adopt_rows(engine, unit, op_id, source->folder, plan, checked, tally.no_adopt_sources);
        if (!adopted) return std::unexpected(adopted.error());
        step = std::move(*adopted);
      }
    } else {
      auto uploaded = upload_rows(engine, {.unit = unit,
                                           .spool_name = job.row.spool_name,
                                           .node = node,
                                           .rows = plan,
                                           .op_id = op_id,
                                           .key = target.key,
                                           .chunk_size = chunk_size,
                                           .mode = checked ? PlanMode::Stored : PlanMode::Recheck});
      if (!uploaded) return std::unexpected(uploaded.error());
      step = std::move(*uploaded);
    }

    if (step.is_ready()) {
      tally.checked_ops.insert(op_id);
      push::chunks_into_entry(target, plan, chunk_size);
      target.wrap_generation.reset();
      return step;
    }
    if (!is_marker(step)) return step;

    if (push::adopt_source(job.row)) {
      if (!call.materialize) return step;
      emit(engine.events(), Level::Info, "overnemen lukt niet; de inhoud komt uit de bron");
      auto left = leave_fast_path(engine, call.view, job, call.entry, tally, call.materialize);
      if (!left) return std::unexpected(left.error());
      if (!left->is_ready()) return *left;
      // leave_fast_path has just set this entry's key, so the dereference holds. The plan is cut
      // under that key and the same node, because the upload on the next pass encrypts with both.
      auto fresh = rows_from_spool(engine, job.row, *job.entries[call.entry].entry.key, node, chunk_size);
      if (!fresh) return std::unexpected(fresh.error());
      if (auto* answered = std::get_if<Step>(&*fresh)) return std::move(*answered);
      plan = std::move(std::get<std::vector<outbox::UploadChunkRow>>(*fresh));
      job.effective = node;
      continue;
    }

    const bool stale = step.is_fail(kRowsStale);
    // Counted before the comparison: starting from 0, three markers are recovered from and the
    // fourth ends in a Fail. The counter is a reference to the caller's, so it runs on across
    // calls that pass the same one.
    if (++call.purges > kMaxRecoveries) {
      return Step::fail(std::string(stale ? kStaleAgain : kPurgedAgain));
    }
    // Only a stale plan puts the copy itself in doubt. Cutting a new plan from a changed copy
    // would send other content under this operation, so the hash must match first; a row without a
    // name or hash counts as no match.
    if (stale) {
      auto matches = spool_matches(engine, job.row.spool_name, job.row.content_hash);
      if (!matches) return std::unexpected(matches.error());
      if (!*matches) {
        emit(engine.events(), Level::Warning, "spoolkopie is niet meer de inhoud van de opdracht");
        return Step::fail(std::string(kCopyChanged));
      }
      emit(engine.events(), Level::Warning, "blokrijen opnieuw uit de spool");
    } else {
      emit(engine.events(), Level::Warning, "block_purging: nieuwe sleutel uit de spool");
    }
    tally.rekeyed.insert({unit, node});
    auto fresh_key = core::NodeKey::generate(core::system_random());
    if (auto rekeyed = push::rekey_from_local(engine, job.row, std::move(fresh_key), node, call.view.ring, chunk_size);
        !rekeyed) {
      return std::unexpected(rekeyed.error());
    }
    // rekey_from_local stores the new rows but does not return them, so they are read back, all
    // unconfirmed.
    auto stored = engine.with_store([&](store::Store& store) {
      return store.with_read([&](store::Connection& connection) { return outbox::upload_chunks(connection, op_id); });
    });
    if (!stored) return std::unexpected(stored.error());
    plan = std::move(*stored);
    // The fresh key was moved away above; the entry gets it by unwrapping the row that
    // rekey_from_local updated, so entry and stored row hold the same key.
    auto key = push::op_key(call.view.ring, job.row);
    if (!key) return std::unexpected(key.error());
    target.key = std::move(*key);
  }
}

void remove_spool(Engine& engine, const std::optional<std::string>& name) {
  if (!name) return;
  if (auto removed = spool::spool_remove(engine.spool_side(), engine.local_fs(), *name); !removed) {
    emit(engine.events(), Level::Warning, "spoolkopie niet te wissen");
  }
}

}  // namespace kestrove::sync::engine
