// Giving an operation a new node key and planning its blocks again from its spool copy, in one step: the new key
// is wrapped under the unit's current ring key, the copy is read and encrypted under it (only the block ids and
// lengths are kept), and key and plan are stored together in one transaction, every block unconfirmed. Used when
// the blocks an operation planned can no longer be used: the server named one unknown, keeps purging them, or
// the key must be replaced. Blocking (disk, store); any thread.
#pragma once

#include <cstdint>

#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/error.h"

#include "store/model/outbox_row.h"

namespace kestrove::sync::engine {
class Engine;
}

namespace kestrove::sync::engine::push {

// Stores the new key (wrapped for `node`, which becomes the effective node) and the new plan of the row's spool
// copy; without a spool copy the plan is one empty block. On success the caller's row takes the same key fields;
// on an error the store keeps the old key and plan and the row is left unchanged.
[[nodiscard]] Result<void> rekey_from_local(Engine& engine, outbox::OutboxRow& row, core::NodeKey key,
                                            const core::Id16& node, const core::FolderKeyRing& ring,
                                            std::uint32_t chunk_size);

}  // namespace kestrove::sync::engine::push
