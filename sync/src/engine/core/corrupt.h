// What the content fetch records before it gives up on content that does not fit.
//
// A corrupt version (its metadata is not a file's, its chunk list does not fit the stored version, a block does
// not decrypt, or the whole plaintext does not match the metadata's digest or size) is skipped from then on:
// its three corruption marks are set once, and when it is the node's current version the node is marked too and
// the change feed tells the File Provider. The unit stays usable.
//
// A block whose BLAKE3 digest is not the id the version's metadata lists means the server handed out something
// else than what was written: the unit is blocked with a block-mismatch tamper report, and its cached view is
// dropped so that the next pull loads without it.
//
// Each runs one write transaction through the engine's store gateway on the calling thread and always ends in
// an error for its caller: the one passed in (or the Tamper error of the report) once the finding is recorded,
// or the store's error when it is not. Any thread.
#pragma once

#include <cstdint>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

namespace kestrove::sync::engine {

class Engine;

// Marks version `seq` of (unit, node) corrupt, and the node when that version is its current one (with one
// change-feed row: "deleted" for a node in the trash, "updated" otherwise; none when the node was marked
// already). Gives `error` back once that is committed, else the store's error.
[[nodiscard]] SyncError mark_corrupt(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                     std::uint64_t seq, SyncError error);

// Records the report as a tamper finding of its unit (the unit's first report stays its blocking one) and
// forgets the unit's cached view. Gives SyncError::tamper(report) once committed, NotFound without the unit's
// row (nothing recorded), else the store's error (the cache stays).
[[nodiscard]] SyncError report_block_mismatch(Engine& engine, const model::Tamper::BlockMismatch& report);

}  // namespace kestrove::sync::engine
