// A unit's current folder key ring, opened from the state database alone: the unit's stored snapshot (its key
// generation), its stored ring and this account's stored grant, the pins table (to check a sharer's grant) and
// the account secret from the key store. For the engine steps that need a ring while they do not hold the
// unlocked keys (fresh wrapped node keys, version listings, the content fetch's target, moves between units).
//
// ring_of does the same through the engine's ring cache: a ring opened once is used again for as long as the
// rows it was opened from stay the same, and opened afresh when any of them changes. Every engine step opens its
// rings through ring_of; ring_from_rows is the uncached opening it stands on.
//
// Blocking: reads the key store (which may take the profile lock) and opens its own read transaction, so it is
// called outside any transaction of the store. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kestrove/client/key_store.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/store.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {

class Engine;

// What a caller that cannot go on without the ring reports (Crypto).
inline constexpr std::string_view kRingShut =
    "De sleutelring van deze map opent niet uit de lokale toestand; haal de map opnieuw op.";

// The ring, or none when the rows cannot give it (never pulled, unreadable snapshot, unusable grant or ring);
// the key store's and the store's errors are errors. A unit never pulled is none without reading the key store.
[[nodiscard]] Result<std::optional<core::FolderKeyRing>> ring_from_rows(store::Store& store, client::KeyStore& keys,
                                                                        const core::Id16& user_id,
                                                                        const store::tables::FolderRow& row);

// As ring_from_rows over the engine's store, key store and account, through the engine's ring cache: the key
// store is read and the ring opened only when the cache holds no ring opened from exactly this row's snapshot,
// ring and grant (and, for a grant from another account, the pins table that checked it). Null for none.
[[nodiscard]] Result<std::shared_ptr<const core::FolderKeyRing>> ring_of(Engine& engine,
                                                                        const store::tables::FolderRow& row);

}  // namespace kestrove::sync::engine
