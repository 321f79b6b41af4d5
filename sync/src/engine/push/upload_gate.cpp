/*
 * Decides whether an upload may go on, from the lease, the unit's status and the operation's state
 * as one write transaction sees them. gate() takes the lease, confirms blocks and passes its
 * transaction to gate_look(), which a group upload calls per operation after taking the lease
 * once. A refusal is an ordinary Gate value that step_of() turns into a Step; store failures and a
 * missing unit row travel as errors.
 */
#include "engine/push/upload_gate.h"

#include <cassert>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/status.h"
#include "store/outbox/chunks.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

Result<Gate> gate(Engine& engine, const core::Id16& unit, std::int64_t op_id, std::span<const std::uint32_t> confirm) {
  const std::string holder = engine.settings().holder;
  const std::vector<std::uint32_t> indexes(confirm.begin(), confirm.end());
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<Gate> {
      auto taken = tables::take_lease(tx, unit, holder, store.now_ms(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return Gate{Gate::LeaseLost{}};
      for (const auto idx : indexes) {
        if (auto confirmed = outbox::confirm_upload_chunk(tx, op_id, idx); !confirmed) {
          return std::unexpected(confirmed.error());
        }
      }
      return gate_look(tx, unit, op_id);
    });
  });
}

Result<Gate> gate_look(store::WriteTx& tx, const core::Id16& unit, std::int64_t op_id) {
  auto read = tables::gate_read(tx, unit, op_id);
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) return std::unexpected(SyncError::not_found());
  const auto& seen = **read;
  // A tamper report wins over the decoded status; status_of needs the whole folder row, so it is
  // read only here.
  if (seen.tamper) {
    auto row = tables::get_folder(tx, unit);
    if (!row) return std::unexpected(row.error());
    if (!row->has_value()) return std::unexpected(SyncError::not_found());
    return Gate{Gate::Stop{status_of(**row)}};
  }
  auto status = model::decode_status(seen.status, seen.status_detail, unit);
  if (std::holds_alternative<model::FolderStatus::Blocked>(status.value)) {
    return Gate{Gate::Stop{std::move(status)}};
  }
  // Reached only for a unit that isn't blocked, so a cancelled operation in a blocked unit answers
  // Stop, not Gone.
  if (seen.op_state == outbox::OpState::Uploading) return Gate{Gate::Go{}};
  return Gate{Gate::Gone{}};
}

Step step_of(const Gate& stop) {
  // In a group, Defer and Held also stop the jobs after this one; a cancelled step ends only its
  // own.
  if (std::holds_alternative<Gate::LeaseLost>(stop.value)) return Step::defer(model::PauseReason::Busy);
  if (const auto* blocked = std::get_if<Gate::Stop>(&stop.value)) return Step::held(blocked->status);
  assert(std::holds_alternative<Gate::Gone>(stop.value));
  return Step::cancelled();
}

}  // namespace kestrove::sync::engine
