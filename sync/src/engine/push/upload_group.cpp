#include "engine/push/upload_group.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>

#include "kestrove/core/chunk.h"
#include "kestrove/core/secret.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/push/pauses.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_gate.h"
#include "engine/push/upload_plan.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/tables/leases.h"

namespace kestrove::sync::engine {

namespace {

namespace tables = store::tables;

using Plan = std::vector<outbox::UploadChunkRow>;

// A copy up to this size keeps its block, sealed when its plan was cut, until it is sent; a larger one is read
// and sealed again when its turn comes, so that a group holds at most 64 KiB of sealed blocks per member.
constexpr std::size_t kKeptBlock = std::size_t{64} << 10;

// A member on its way through the group: its plan and, for a small copy, its one block sealed.
struct Going {
  std::size_t member = 0;
  Plan plan;
  std::optional<core::Bytes> sealed;
  bool sent = false;
};

// Whether the step ends the sending of the jobs after it: a pause of the unit or a full account.
bool stops_sending(const Result<Step>& step) {
  if (!step) return true;
  return std::holds_alternative<Step::Defer>(step->value) || std::holds_alternative<Step::Held>(step->value);
}

// The copy's plan, as rows_from_spool cuts it (one block of the whole copy), and the sealed block kept for a small
// copy: read and sealed once, the block sent is the one whose id the stored plan names. None when the copy is not
// one block of a file that is there, or reads other than its size said: such a job goes alone, on the one-job
// path.
std::optional<Going> cut_one_block(Engine& engine, const Job& job, std::size_t member) {
  const auto& entry = job.entries.front().entry;
  const auto path = spool::spool_path(engine.spool_side(), *job.row.spool_name);
  auto meta = engine.local_fs().metadata(path);
  if (!meta || !meta->has_value() || (*meta)->kind != fs::FsKind::File || (*meta)->size > engine.chunk_size()) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>((*meta)->size);
  auto reader = engine.local_fs().open_read(path);
  if (!reader) return std::nullopt;
  core::SecretBuffer buffer(size + 1);  // plaintext: wiped on every path; one byte more to see a copy that grew
  auto got = push::read_piece(*reader, std::span(buffer.data(), size + 1));
  if (!got || *got != size) return std::nullopt;
  auto sealed =
      core::chunk::encrypt_chunk(entry.key->key, entry.node_id, std::span<const std::uint8_t>(buffer.data(), size));
  if (!sealed) return std::nullopt;
  const push::BlockPlan cut{push::PlannedBlock{sealed->block_id, static_cast<std::uint32_t>(size)}};
  Going going{member, push::rows_from_chunks(cut), std::nullopt};
  if (size <= kKeptBlock) going.sealed = std::move(sealed->sealed);
  return going;
}

// The block of the plan, read and sealed again from the copy; none when it no longer comes out as planned.
std::optional<core::Bytes> sealed_block(Engine& engine, const Job& job, const outbox::UploadChunkRow& row) {
  const auto& entry = job.entries.front().entry;
  auto reader = engine.local_fs().open_read(spool::spool_path(engine.spool_side(), *job.row.spool_name));
  if (!reader) return std::nullopt;
  core::SecretBuffer buffer(std::max<std::size_t>(row.len, 1));  // plaintext: wiped on every path
  auto got = push::read_piece(*reader, std::span(buffer.data(), row.len));
  if (!got || *got != row.len) return std::nullopt;
  const auto keys = core::ChunkKeys::derive(entry.key->key);
  auto sealed = core::chunk::encrypt_chunk(keys, entry.node_id, std::span<const std::uint8_t>(buffer.data(), *got));
  if (!sealed || sealed->block_id != row.chunk_id) return std::nullopt;
  return std::move(sealed->sealed);
}

}  // namespace

bool fits_group(const Job& job, const client::chain::FolderView& view) {
  if (job.entries.size() != 1 || !job.removed.empty()) return false;
  const auto& item = job.entries.front();
  if (item.source != Source::Spool || !item.entry.key) return false;
  if (!job.row.spool_name || job.row.source) return false;
  if (job.row.wrap_generation && *job.row.wrap_generation < view.ring.generation()) return false;
  return job.effective.value_or(job.row.node_id) == item.entry.node_id;
}

std::vector<GroupAnswer> upload_group(Engine& engine, const client::chain::FolderView& view,
                                      const std::vector<GroupMember>& members) {
  std::vector<GroupAnswer> answers(members.size(), GroupAnswer{GroupAnswer::Alone{}});
  if (members.empty()) return answers;
  const core::Id16 unit = view.folder_id;
  auto answer_all = [&](const std::vector<Going>& going, const Result<Step>& step) {
    for (const auto& one : going) answers[one.member].value = step;
  };

  // 1. The stored plans: a job that has one goes on from it alone.
  auto stored = engine.with_read([&](store::Connection& connection) -> Result<std::vector<bool>> {
    std::vector<bool> empty;
    for (const auto& member : members) {
      auto plan = outbox::upload_chunks(connection, member.job->row.op_id);
      if (!plan) return std::unexpected(plan.error());
      empty.push_back(plan->empty());
    }
    return empty;
  });
  if (!stored) return answers;  // each alone meets the same store on its own way

  // 2. Each copy cut into its plan.
  std::vector<Going> going;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!(*stored)[i]) continue;
    if (auto cut = cut_one_block(engine, *members[i].job, i)) going.push_back(std::move(*cut));
  }
  if (going.empty()) return answers;

  // 3. The plans stored, the lease renewed once, each operation looked at.
  const std::string holder = engine.settings().holder;
  auto opened = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<std::vector<Gate>> {
      for (const auto& one : going) {
        const auto& row = one.plan.front();
        const std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks{{row.chunk_id, row.len}};
        if (auto put = outbox::replace_upload_chunks(tx, members[one.member].job->row.op_id, chunks); !put) {
          return std::unexpected(put.error());
        }
      }
      auto taken = tables::take_lease(tx, unit, holder, store.now_ms(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return std::vector<Gate>(going.size(), Gate{Gate::LeaseLost{}});
      std::vector<Gate> gates;
      for (const auto& one : going) {
        auto look = gate_look(tx, unit, members[one.member].job->row.op_id);
        if (!look) return std::unexpected(look.error());
        gates.push_back(std::move(*look));
      }
      return gates;
    });
  });
  if (!opened) {
    answer_all(going, std::unexpected(opened.error()));
    return answers;
  }

  // 4. The blocks sent, in job order, until one pauses the sending.
  std::vector<Going> sent;
  bool stopped = false;
  for (std::size_t k = 0; k < going.size(); ++k) {
    auto& one = going[k];
    if (stopped) {
      answers[one.member].value = GroupAnswer::NotStarted{};
      continue;
    }
    const Gate& first = (*opened)[k];
    if (!first.go()) {
      Result<Step> step = step_of(first);
      stopped = stops_sending(step);
      answers[one.member].value = std::move(step);
      continue;
    }
    const auto& row = one.plan.front();
    if (!one.sealed) one.sealed = sealed_block(engine, *members[one.member].job, row);
    if (!one.sealed) continue;  // alone: its stored plan is mended (or the copy found changed) on the one-job path
    if (auto put = engine.api().put_block(unit, row.chunk_id, *one.sealed); !put) {
      emit(engine.events(), Level::Warning, "blok niet geüpload");
      Result<Step> step = push::classify_upload(client::ClientError::from(put.error()));
      stopped = stops_sending(step);
      answers[one.member].value = std::move(step);
      continue;
    }
    one.sealed.reset();
    sent.push_back(std::move(one));
  }
  if (sent.empty()) return answers;

  // 5. The lease renewed once, every block sent confirmed, each operation looked at again.
  auto confirmed = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<std::vector<Gate>> {
      auto taken = tables::take_lease(tx, unit, holder, store.now_ms(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return std::vector<Gate>(sent.size(), Gate{Gate::LeaseLost{}});
      for (const auto& one : sent) {
        if (auto done = outbox::confirm_upload_chunk(tx, members[one.member].job->row.op_id, one.plan.front().idx);
            !done) {
          return std::unexpected(done.error());
        }
      }
      std::vector<Gate> gates;
      for (const auto& one : sent) {
        auto look = gate_look(tx, unit, members[one.member].job->row.op_id);
        if (!look) return std::unexpected(look.error());
        gates.push_back(std::move(*look));
      }
      return gates;
    });
  });
  if (!confirmed) {
    answer_all(sent, std::unexpected(confirmed.error()));
    return answers;
  }
  for (std::size_t k = 0; k < sent.size(); ++k) {
    auto& one = sent[k];
    const Gate& after = (*confirmed)[k];
    if (!after.go()) {
      answers[one.member].value = Result<Step>(step_of(after));
      continue;
    }
    Job& job = *members[one.member].job;
    auto& entry = job.entries.front().entry;
    members[one.member].tally->checked_ops.insert(job.row.op_id);
    push::chunks_into_entry(entry, one.plan, engine.chunk_size());
    entry.wrap_generation.reset();
    answers[one.member].value = Result<Step>(Step::ready());
  }
  return answers;
}

}  // namespace kestrove::sync::engine
