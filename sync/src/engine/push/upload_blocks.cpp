#include "engine/push/upload_blocks.h"

#include <algorithm>
#include <array>
#include <span>

#include "kestrove/core/chunk.h"
#include "kestrove/core/secret.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/push/pauses.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_gate.h"
#include "spool.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine {

namespace {

enum class Action : std::uint8_t { Send, ReadOnly, Verify };

SyncError crypto_failed(const core::CryptoError& error) {
  return SyncError::crypto("Cryptografische controle mislukt: " + error.message() + ".");
}

void log_idx(Engine& engine, Level level, std::string_view message, std::uint32_t idx) {
  const std::array fields{Field{"idx", std::to_string(idx)}};
  emit(engine.events(), level, message, fields);
}

}  // namespace

Result<Step> upload_rows(Engine& engine, const UploadRequest& request) {
  const auto& rows = request.rows;
  const bool stored = request.mode != PlanMode::Temporary;
  const bool recheck = request.mode == PlanMode::Recheck;
  if (!recheck && std::ranges::all_of(rows, [](const auto& row) { return row.confirmed; })) return Step::ready();
  if (!request.spool_name) return std::unexpected(push::no_spool());
  auto reader = engine.local_fs().open_read(spool::spool_path(engine.spool_side(), *request.spool_name));
  if (!reader) return std::unexpected(reader.error());

  std::uint32_t largest = 0;
  for (const auto& row : rows) largest = std::max(largest, row.len);
  const std::size_t buffer_size = std::max<std::size_t>(1, std::min(request.chunk_size, largest));
  // Plaintext of the copy: wiped when the call ends, on every path.
  core::SecretBuffer buffer(buffer_size);
  const auto keys = core::ChunkKeys::derive(request.key->key);

  if (auto first = gate(engine, request.unit, request.op_id); !first) {
    return std::unexpected(first.error());
  } else if (!first->go()) {
    return step_of(*first);
  }

  for (const auto& row : rows) {
    Action action = row.confirmed ? Action::ReadOnly : Action::Send;
    if (row.confirmed && recheck) {
      auto held = engine.api().has_block(request.unit, row.chunk_id);
      if (!held) {
        emit(engine.events(), Level::Warning, "blok niet na te vragen");
        return push::classify_upload(client::ClientError::from(held.error()));
      }
      if (!*held) {
        log_idx(engine, Level::Info, "de server is een bevestigd blok kwijt", row.idx);
        action = Action::Send;
      } else if (row.idx == 0) {
        action = Action::Verify;
      }
    }
    const std::size_t want = std::min<std::size_t>(buffer_size, row.len);
    auto got = push::read_piece(*reader, std::span(buffer.data(), want));
    if (!got) return std::unexpected(got.error());
    if (action == Action::ReadOnly) continue;

    auto sealed = core::chunk::encrypt_chunk(keys, request.node, std::span<const std::uint8_t>(buffer.data(), *got));
    if (!sealed) return std::unexpected(crypto_failed(sealed.error()));
    if (*got != row.len) return std::unexpected(SyncError::storage_kind(kSpoolShortDetail));
    if (sealed->block_id != row.chunk_id) {
      if (stored) {
        log_idx(engine, Level::Warning, "de blokrijen horen niet bij deze sleutel en knoop; opnieuw uit de spool",
                row.idx);
        return Step::fail(std::string(kRowsStale));
      }
      log_idx(engine, Level::Warning, "tijdelijke kopie past niet meer bij haar blokken", row.idx);
      return Step::fail(std::string(kCopyChangedText));
    }
    if (action == Action::Verify) continue;

    if (auto sent = engine.api().put_block(request.unit, row.chunk_id, sealed->sealed); !sent) {
      emit(engine.events(), Level::Warning, "blok niet geüpload");
      return push::classify_upload(client::ClientError::from(sent.error()));
    }
    const std::array confirm{row.idx};
    auto after = gate(engine, request.unit, request.op_id,
                      stored ? std::span<const std::uint32_t>(confirm) : std::span<const std::uint32_t>());
    if (!after) return std::unexpected(after.error());
    if (!after->go()) return step_of(*after);
  }
  return Step::ready();
}

Result<outbox::ChunkCounts> upload_progress(Engine& engine, std::int64_t op_id) {
  return engine.with_read([&](store::Connection& connection) -> Result<outbox::ChunkCounts> {
    auto row = outbox::get_outbox(connection, op_id);
    if (!row) return std::unexpected(row.error());
    if (!row->has_value()) return std::unexpected(SyncError::not_found());
    return outbox::upload_chunk_counts(connection, op_id);
  });
}

}  // namespace kestrove::sync::engine
