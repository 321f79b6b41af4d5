// Materializing a copy between units: when the blocks of a copy cannot be adopted from its source unit, the
// content of the source version is fetched into the spool, checked against the operation's recorded size and
// hash, and the operation is rewritten into an ordinary create: its own spool copy, a fresh node key, no source
// and no stored block plan. From then on it is cut, encrypted and uploaded like any other create.
//
// Also here: giving a create a fresh node id and key when its planned node id already exists in the unit, so
// it lands as a new node.
//
// The fetched copy lives under a "prep-" name until the write transaction renames it to its final name; every
// way out that does not store the row removes it. Blocking (disk, network, store); any thread, one call per
// operation at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrove/core/folder.h"
#include "kestrove/sync/error.h"

#include "engine/push/jobs.h"
#include "engine/push/upload_spool.h"
#include "store/model/outbox_row.h"

namespace kestrove::sync::engine {

class Engine;

// Fetches, checks and rewrites the operation `op_id`. An operation that already has a spool copy, or has no
// source, is left as it is. NotFound for a missing operation; Corrupt when the fetched content is not the
// operation's; Cancelled when the operation stopped being open (queued or uploading with the same source and
// no spool copy) while its content was fetched; the fetch's errors as they are.
[[nodiscard]] Result<void> materialize_from_source(Engine& engine, std::int64_t op_id);

// Materializes the operation of `row` and says what its job does next. Step::Ready: `row` is the operation's
// current row, with a spool copy. A failure that says the source is unusable (Corrupt, NotFound) clears the
// source of `row` in memory. Errors that no step stands for (crypto, store and the like) are returned; so is a
// missing operation at the re-read.
[[nodiscard]] Result<Step> materialize_step(Engine& engine, outbox::OutboxRow& row);

// materialize_step in the shape the upload path takes (Materialize); it works on the job's row.
Materialize materializer();

// Moves the create onto a fresh node id with a fresh node key: the open operations of the unit on the row's
// node whose op id is below `bound` (the row's own included) now name the new node, its key and effective node
// are the new ones, its stored block plan is dropped and a planned move record follows. The others that moved
// along keep their node keys, wrapped again for the new node when they would no longer open (a block plan cut
// for the old node goes), as redirect_ops_in does; all in one transaction. Returns the operation as it now
// stands (none when it is gone).
[[nodiscard]] Result<std::optional<outbox::OutboxRow>> fresh_id_from_source(Engine& engine,
                                                                            const outbox::OutboxRow& row,
                                                                            const core::FolderKeyRing& ring,
                                                                            std::int64_t bound);

}  // namespace kestrove::sync::engine
