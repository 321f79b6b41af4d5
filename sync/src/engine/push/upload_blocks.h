// Sending one operation's blocks from a spool copy, following its block plan, so that an interrupted upload goes
// on where it stopped. The calling thread reads and encrypts the blocks in order; they are sent one at a time on
// it, or, when the engine runs more than one transfer at once (Engine::transfers) and more than one block is to
// be sent, up to that many at once on threads of this call while the next ones are sealed. After each block sent
// the upload gate runs, and with a stored plan that same transaction marks the block confirmed. The first send or
// gate that ends the upload ends it for all: no further block is sent, the ones under way finish, and its answer
// is returned (blocks sent and not confirmed go again with a later push); confirmations may come out of order.
// A confirmed block is not sent again; with a recheck the server is asked whether it still holds each confirmed block, and block 0 is
// encrypted again to prove the plan still fits the copy, the key and the node.
//
// Encryption is deterministic (same key, node and plaintext give the same block), so the plan made when the
// copy was cut is checked block by block as the copy is read again: a block that comes out different means the
// plan is stale. One plaintext buffer of at most one chunk is used for the whole call and wiped at its end; sealed
// blocks waiting to be sent are at most twice the transfers.
// Blocking (disk, network, store); any thread, one call per operation at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "engine/push/jobs.h"
#include "store/outbox/chunks.h"

namespace kestrove::sync::engine {

class Engine;

// The user's text when a temporary copy no longer gives the blocks its plan was made of.
inline constexpr std::string_view kCopyChanged =
    "De kopie van de inhoud van deze opdracht is veranderd; ze is niet uitgevoerd.";
// The storage detail of a spool copy that ended before its plan did.
inline constexpr std::string_view kSpoolShortDetail = "de spoolkopie past niet meer bij de blokken";

// How the plan is held. Temporary: not stored, never confirmed, the server is never asked. Stored: the rows of
// upload_chunks, confirmed rows trusted. Recheck: stored, and every confirmed row asked of the server again.
enum class PlanMode : std::uint8_t { Temporary, Stored, Recheck };

struct UploadRequest {
  core::Id16 unit;
  std::optional<std::string> spool_name;  // the copy's file name in the spool folder
  core::Id16 node;                        // the node id the blocks are encrypted for
  std::vector<outbox::UploadChunkRow> rows;
  std::int64_t op_id = 0;
  client::chain::SharedNodeKey key;  // Requires: set
  std::uint32_t chunk_size = 0;
  PlanMode mode = PlanMode::Stored;
};

// Step::Ready when every block of the plan is on the server; "rows_stale" when a stored plan no longer fits;
// kCopyChanged for a temporary copy that changed; the Step of a failed server call or a stopping gate.
// A local read or crypto failure, a copy shorter than its plan, and a gate error are errors.
[[nodiscard]] Result<Step> upload_rows(Engine& engine, const UploadRequest& request);

// (confirmed, total) blocks of the operation's stored plan; (0, 0) without one; NotFound without the operation.
[[nodiscard]] Result<outbox::ChunkCounts> upload_progress(Engine& engine, std::int64_t op_id);

}  // namespace kestrove::sync::engine
