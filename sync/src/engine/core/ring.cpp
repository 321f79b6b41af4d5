#include "engine/core/ring.h"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/share.h"

#include "engine/core/engine.h"
#include "engine/core/pins.h"
#include "snapshot/snapshot.h"

namespace kestrove::sync::engine {
namespace {

// Each piece goes in with its length first, so no two different lists of pieces hash alike.
void add_piece(core::crypto::Blake3Hasher& hasher, std::span<const std::uint8_t> piece) {
  std::uint8_t length[8];
  auto size = static_cast<std::uint64_t>(piece.size());
  for (auto& byte : length) {
    byte = static_cast<std::uint8_t>(size);
    size >>= 8;
  }
  hasher.update(length);
  hasher.update(piece);
}

void add_text(core::crypto::Blake3Hasher& hasher, std::string_view text) {
  add_piece(hasher, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// What a ring opened from these rows depends on, as one digest: the account, the unit, the whole stored
// snapshot (it holds the key generation), the grant, the ring blob and, when given, every pin row.
Engine::RingSource ring_source(const core::Id16& user_id, const store::tables::FolderRow& row,
                               const std::vector<store::PinRow>* pins) {
  auto hasher = core::crypto::Blake3Hasher::derive_key("kestrove-sync ring cache source v1");
  add_piece(hasher, user_id.bytes);
  add_piece(hasher, row.folder_id.bytes);
  add_piece(hasher, row.snapshot);
  add_piece(hasher, row.my_grant);
  add_piece(hasher, row.ring_blob);
  if (pins != nullptr) {
    std::uint8_t marker[8] = {};
    marker[0] = 1;
    hasher.update(marker);
    for (const auto& pin : *pins) {
      add_piece(hasher, pin.user_id.bytes);
      add_piece(hasher, pin.account_public_keys);
      add_text(hasher, pin.fingerprint);
    }
  }
  return hasher.finalize();
}

// The ring of a unit row with a stored snapshot, opened for the account in `keys` with these pins. A snapshot
// that does not decode opens nothing.
Result<std::optional<core::FolderKeyRing>> open_ring_of(client::KeyStore& keys, const core::Id16& user_id,
                                                        const store::tables::FolderRow& row,
                                                        const client::PinMap& pins) {
  auto decoded = snapshot::decode(row.snapshot);
  if (!decoded) return std::optional<core::FolderKeyRing>{};
  auto account = account_from_keys(keys, user_id);
  if (!account) return std::unexpected(account.error());
  return snapshot::open_ring(row.folder_id, decoded->state.generation, row.my_grant, row.ring_blob, *account, user_id,
                             pins);
}

}  // namespace

Result<std::optional<core::FolderKeyRing>> ring_from_rows(store::Store& store, client::KeyStore& keys,
                                                          const core::Id16& user_id,
                                                          const store::tables::FolderRow& row) {
  if (row.snapshot.empty()) return std::optional<core::FolderKeyRing>{};
  auto pins = store.pins([](std::vector<store::PinRow> rows) { return pins_map(rows); });
  if (!pins) return std::unexpected(pins.error());
  return open_ring_of(keys, user_id, row, *pins);
}

Result<std::shared_ptr<const core::FolderKeyRing>> ring_of(Engine& engine, const store::tables::FolderRow& row) {
  using Shared = std::shared_ptr<const core::FolderKeyRing>;
  if (row.snapshot.empty()) return Shared{};
  const auto& user_id = engine.identity().user_id;
  // A grant of this account's own is checked against its own keys, not the pins: their table is read only for
  // a sharer's grant. A grant that does not decode opens no ring, cached or not.
  auto grant = core::ShareGrant::decode(row.my_grant);
  if (!grant) return Shared{};
  std::optional<std::vector<store::PinRow>> pin_rows;
  if (grant->sharer != user_id) {
    auto rows = engine.with_store(
        [](store::Store& store) { return store.pins([](std::vector<store::PinRow> read) { return read; }); });
    if (!rows) return std::unexpected(rows.error());
    pin_rows = std::move(*rows);
  }
  const auto source = ring_source(user_id, row, pin_rows ? &*pin_rows : nullptr);
  if (auto cached = engine.cached_ring(row.folder_id, source)) return cached;

  auto ring = open_ring_of(engine.key_store(), user_id, row, pin_rows ? pins_map(*pin_rows) : client::PinMap{});
  if (!ring) return std::unexpected(ring.error());
  if (!*ring) return Shared{};
  auto shared = std::make_shared<const core::FolderKeyRing>(std::move(**ring));
  engine.put_ring(row.folder_id, source, shared);
  return shared;
}

}  // namespace kestrove::sync::engine
