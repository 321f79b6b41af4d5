/*
 * Books a failed pull inside the caller's transaction: the unit's row and lease are read, a tamper
 * report or a status is written, the lease is given back and the row is read again for the answer.
 * A lost lease ends this early with false and the new status. Also here is the test for errors
 * that stop a whole pass.
 */
#include "engine/pull/failures.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "engine/core/status.h"
#include "engine/pull/pull.h"
#include "engine/pull/pull_report.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

bool is_offline(const model::FolderStatus& status) {
  const auto* paused = std::get_if<model::FolderStatus::Paused>(&status.value);
  return paused != nullptr && paused->reason == model::PauseReason::Offline;
}

// Overflow needs two operands of the same sign, so the sign of b tells which limit to return; a
// wrapped sum would put the retry time in the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

Result<std::pair<bool, model::FolderStatus>> store_failure_in(store::WriteTx& tx, std::int64_t now_ms,
                                                              std::string_view holder, const FailureToStore& failure) {
  using Out = std::pair<bool, model::FolderStatus>;
  auto stored = tables::get_folder(tx, failure.unit);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return std::unexpected(SyncError::not_found());
  const auto& row = **stored;
  auto held = tables::holds_lease(tx, failure.unit, holder, now_ms);
  if (!held) return std::unexpected(held.error());

  const auto* blocked = std::get_if<model::FolderStatus::Blocked>(&failure.status.value);
  const auto* tamper = blocked != nullptr ? std::get_if<model::Tamper>(&blocked->reason.value) : nullptr;
  // Tamper evidence is recorded before the lease counts, so a pull that lost its lease still
  // leaves it behind.
  if (tamper != nullptr) {
    if (auto recorded = record_tamper(tx, failure.unit, *tamper, now_ms); !recorded) {
      return std::unexpected(recorded.error());
    }
    if (!*held) return Out{false, failure.status};
  } else {
    if (!*held) return Out{false, failure.status};
    // A name load writes only if the row still has the status it began with; one changed meanwhile
    // stays.
    const bool kept_holds = !failure.kept || column_status(row) == *failure.kept;
    if (failure.may_record && kept_holds) {
      auto encoded = model::encode_status(failure.status);
      std::optional<std::int64_t> next_retry;
      if (is_offline(failure.status)) {
        // The row was read before this write, so it still tells whether the unit was already
        // offline. With now_ms 10000 and a wait of 2000, the retry time is 12000.
        const bool repeated = is_offline(column_status(row));
        const auto wait = next_wait(row.status_detail, repeated);
        encoded.detail = model::to_compact_json(nlohmann::json{{std::string(kWaitKey), wait}});
        next_retry = saturating_add(now_ms, wait);
      }
      auto set =
          tables::set_folder_status(tx, failure.unit, encoded.code, encoded.detail, next_retry, read_only_rule());
      if (!set) return std::unexpected(set.error());
    }
  }
  if (!failure.keep_lease) {
    if (auto released = release_for(tx, failure.hold, failure.unit, holder); !released) {
      return std::unexpected(released.error());
    }
  }
  // The stored status can differ from failure.status, as when the write was not allowed or an
  // earlier tamper report already blocks the unit.
  auto after = tables::get_folder(tx, failure.unit);
  if (!after) return std::unexpected(after.error());
  if (!after->has_value()) return std::unexpected(SyncError::not_found());
  return Out{true, status_of(**after)};
}

Result<void> release_lease(Engine& engine, const core::Id16& unit) {
  const std::string holder = engine.settings().holder;
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto released = tables::release_lease(tx, unit, holder);
      if (!released) return std::unexpected(released.error());
      return {};
    });
  });
}

// Neither error belongs to one unit: the next would likely meet it too.
bool ends_pass(const SyncError& error) { return login_needed(error) || error.kind() == SyncError::Kind::Storage; }

}  // namespace kestrove::sync::engine
