/*
 * Opens a folder's key ring from its stored row, taking the generation from the snapshot, the
 * account from the key store and the pins from the store.
 */
#include "kestrove/sync/engine/ring.h"

#include "kestrove/sync/engine/engine.h"
#include "kestrove/sync/engine/pins.h"
#include "kestrove/sync/snapshot/snapshot.h"

namespace kestrove::sync::engine {

Result<std::optional<core::FolderKeyRing>> ring_from_rows(store::Store& store, client::KeyStore& keys,
                                                          const core::Id16& user_id,
                                                          const store::tables::FolderRow& row) {
  using Ring = std::optional<core::FolderKeyRing>;
  if (row.snapshot.empty()) return Ring{};
  auto decoded = snapshot::decode(row.snapshot);
  // A snapshot that does not decode is treated like a missing one: no ring, and no error. A
  // failure to get the account or the pins is an error, so callers can tell the two apart.
  if (!decoded) return Ring{};
  auto account = account_from_keys(keys, user_id);
  if (!account) return std::unexpected(account.error());
  auto pins = store.pins([](std::vector<store::PinRow> rows) { return pins_map(rows); });
  if (!pins) return std::unexpected(pins.error());
  return snapshot::open_ring(row.folder_id, decoded->state.generation, row.my_grant, row.ring_blob, *account, user_id,
                             *pins);
}

}  // namespace kestrove::sync::engine
