/*
 * Sorts a failed client call by its error kind and server code, and stores the resulting pause in
 * the unit's folder row. The classifiers share one lookup of the server case, so an error that is
 * neither offline nor a server answer gets no pause and counts as neither transient nor an unknown
 * block. An upload failure becomes a Step built on the same pause mapping. Writing a pause reads
 * the previous status first only for the offline case, where the stored detail carries the wait
 * from one failure to the next.
 */
#include "engine/core/status_words.h"
#include "engine/push/pauses.h"

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/facts.h"
#include "store/tables/folders.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine::push {

namespace tables = store::tables;
using model::PauseReason;

namespace {

const client::ClientError::Server* server_case(const client::ClientError& error) {
  return error.get_if<client::ClientError::Server>();
}

}  // namespace

std::optional<PauseReason> deferral_of(const client::ClientError& error) {
  if (error.get_if<client::ClientError::Offline>() != nullptr) return PauseReason::Offline;
  const auto* server = server_case(error);
  if (server == nullptr) return std::nullopt;
  const std::string& code = server->code;
  if (code == "internal" || code == "unavailable" || code == "unauthorized" || code == "too_many_attempts") {
    return PauseReason::Offline;
  }
  if (code == "read_only") return PauseReason::ReadOnly;
  if (code == "quota_exceeded") return PauseReason::QuotaFull;
  if (code == "rotation_required") return PauseReason::RotationRequired;
  if (code == "not_found" || code == "forbidden") return PauseReason::Unavailable;
  return std::nullopt;
}

// Narrower than the offline pause: "unauthorized" defers as Offline in deferral_of, yet is not
// transient here.
bool is_transient(const client::ClientError& error) {
  const auto* server = server_case(error);
  if (server == nullptr) return false;
  return server->code == "internal" || server->code == "unavailable" || server->code == "too_many_attempts";
}

bool is_unknown_block(const client::ClientError& error) {
  const auto* server = server_case(error);
  return server != nullptr && server->code == "chain_rejected" &&
         server->message.find("unknown-block") != std::string::npos;
}

Step classify_upload(const client::ClientError& error) {
  // Tested ahead of the general path, which would replace the bare marker with the text from
  // failure_message.
  if (const auto* server = server_case(error); server != nullptr && server->code == kBlockPurging) {
    return Step::fail(std::string(kBlockPurging));
  }
  if (auto reason = deferral_of(error)) return Step::defer(*reason);
  return Step::fail(failure_message(error));
}

SyncError no_spool() { return SyncError::storage_kind(kNoSpoolDetail); }

Result<void> write_pause(const store::Store& store, store::WriteTx& tx, const core::Id16& unit, PauseReason reason) {
  const auto new_status = model::FolderStatus::paused(reason);
  auto encoded = model::encode_status(new_status);
  // Stays empty for every reason but Offline, so those pauses are stored without a retry time.
  std::optional<std::int64_t> next_retry;
  switch (reason) {
    case PauseReason::Busy:
      // Returns before set_folder_status, so the status already stored stays as it is.
      return {};
    case PauseReason::ReadOnly:
      if (auto marked = tables::set_folder_read_only(tx, unit, true, read_only_rule()); !marked) {
        return std::unexpected(marked.error());
      }
      break;
    case PauseReason::QuotaFull:
    case PauseReason::RotationRequired:
    case PauseReason::Unavailable:
      break;
    case PauseReason::Offline: {
      auto stored = tables::get_folder(tx, unit);
      if (!stored) return std::unexpected(stored.error());
      if (!stored->has_value()) return std::unexpected(SyncError::not_found());
      const auto& row = **stored;
      // True only when the row already holds Paused(Offline), so a different status in between
      // breaks the run of doublings.
      const bool same = model::decode_status(row.status, row.status_detail, unit) == new_status;
      const std::int64_t wait = next_wait(row.status_detail, same);
      // Replaces the encoded detail, because the next offline pause hands this text to next_wait.
      encoded.detail = model::to_compact_json(nlohmann::json{{std::string(kWaitKey), wait}});
      std::int64_t at = 0;
      // Saturates instead of overflowing: a clock 1000 ms below the maximum plus a wait of 2000 ms
      // gives the maximum.
      if (__builtin_add_overflow(store.now_ms(), wait, &at)) at = std::numeric_limits<std::int64_t>::max();
      next_retry = at;
      break;
    }
  }
  auto set = tables::set_folder_status(tx, unit, encoded.code, encoded.detail, next_retry, read_only_rule());
  if (!set) return std::unexpected(set.error());
  return {};
}

}  // namespace kestrove::sync::engine::push
