/*
 * Carries out a person's decision on a blocked unit: confirming who shares it, accepting a
 * contact's changed key, or lifting another block. Decisions about a key first read the unit's
 * status, then match a fingerprint against the keys in a freshly fetched folder record, with no
 * store transaction open during that request. write_decision then stores the outcome in one
 * transaction, provided the status is still the one read, and a pull follows. The remaining
 * functions answer questions about the unit and its contact without writing a decision.
 */
#include "engine/core/status_words.h"
#include "engine/owner/owner.h"

#include <utility>
#include <variant>

#include "kestrove/client/pins.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "engine/core/pins.h"
#include "engine/core/status.h"
#include "engine/pull/pull.h"
#include "store/tables/folders.h"
#include "store/tables/pins.h"
#include "store/tables/rights.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

using model::BlockReason;
using model::FolderStatus;

// The result points into `status`, so the caller has to keep that status alive while using it.
const BlockReason* block_of(const FolderStatus& status) {
  const auto* blocked = std::get_if<FolderStatus::Blocked>(&status.value);
  return blocked == nullptr ? nullptr : &blocked->reason;
}

// Null both for a unit that is not blocked and for one blocked for another reason, so callers need
// a single test.
template <class Reason>
const Reason* reason_of(const FolderStatus& status) {
  const auto* block = block_of(status);
  return block == nullptr ? nullptr : std::get_if<Reason>(&block->value);
}

// Every entry of `user` in the record, members first, with the keys that decode and name that user.
std::vector<core::AccountPublicKeys> keys_in(const client::api::FolderInfo& info, const core::Id16& user) {
  std::vector<core::AccountPublicKeys> out;
  const auto take = [&](const core::Id16& listed_user, const core::Bytes& bytes) {
    if (listed_user != user) return;
    auto decoded = core::AccountPublicKeys::decode(bytes);
    // The user inside the decoded keys must agree with the entry's own user id; otherwise keys
    // naming someone else could end up pinned under this user. Entries that do not decode are
    // dropped without an error.
    if (decoded && decoded->user == user) out.push_back(*decoded);
  };
  // The order matters to changed_key, which shows the fingerprint of the front entry. A user in
  // both lists can appear twice; the matching loops stop at the first hit, so that does no harm.
  for (const auto& member : info.members) take(member.user_id, member.account_public_keys);
  for (const auto& chain_key : info.chain_keys) take(chain_key.user_id, chain_key.account_public_keys);
  return out;
}

// The pin of `keys` as confirmed, built over the stored pins so that an existing e-mail address is kept.
Result<store::PinRow> confirmed_pin(Engine& engine, const core::Id16& user, const core::AccountPublicKeys& keys) {
  auto rows = engine.with_store(
      [](store::Store& store) { return store.with_read([](store::Connection& c) { return tables::list_pins(c); }); });
  if (!rows) return std::unexpected(rows.error());
  auto pins = pins_map(*rows);
  const std::int64_t now = engine.clock().now_ms();
  // The view works on the local map, so nothing is stored yet: pins.at below reads back the entry
  // that view.pin put there, and write_decision saves the row later.
  client::Pins view(pins, false, [now] { return utc_from_ms(now); });
  view.pin(user, keys, std::nullopt, true);
  return pin_to_row(user, pins.at(user));
}

// The decision's store write: the unit's status columns must still be `seen`; then the pin, when there is one,
// is written, the status set ok when asked, and the unit taken back.
Result<void> write_decision(Engine& engine, const core::Id16& unit, const FolderStatus& seen,
                            const std::optional<store::PinRow>& pin, bool set_ok) {
  return engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto row = tables::get_folder(tx, unit);
      if (!row) return std::unexpected(row.error());
      if (!row->has_value()) return std::unexpected(SyncError::not_found());
      // Requests to the server can lie between reading `seen` and this transaction, and a pull may
      // have changed the status meanwhile. The decision then fails before anything is written,
      // instead of answering a block the person never saw.
      if (column_status(**row) != seen) return std::unexpected(SyncError::blocked(unit));
      if (pin) {
        if (auto put = tables::put_pin(tx, *pin); !put) return put;
      }
      // Only confirm_owner asks for this. The other decisions leave the stored block standing and
      // let the forced reload settle it.
      if (set_ok) {
        const auto ok = model::encode_status(FolderStatus::ok());
        auto set = tables::set_folder_status(tx, unit, ok.code, ok.detail, std::nullopt, read_only_rule());
        if (!set) return std::unexpected(set.error());
      }
      auto released = tables::set_folder_released(tx, unit, false);
      if (!released) return std::unexpected(released.error());
      return {};
    });
  });
}

// The forced full reload after a decision; its status decides.
Result<void> forced_reload(Engine& engine, const core::Id16& unit) {
  // The block is still in the status columns at this point, hence even_if_blocked. The decision
  // was committed earlier, so a stored pin remains when this reload fails or ends in a status that
  // counts as an error.
  auto pulled = pull_with(engine, unit, {.ignore_retry_wait = true, .full_reload = true, .even_if_blocked = true});
  if (!pulled) return std::unexpected(pulled.error());
  if (auto error = status_as_error(unit, pulled->status)) return std::unexpected(std::move(*error));
  return {};
}

// Pins the contact's listed key that matches `fingerprint` for the KeyChanged block `seen`, and reloads.
Result<void> accept_new_key(Engine& engine, const core::Id16& unit, const FolderStatus& seen, const core::Id16& user,
                            std::string_view fingerprint, std::string_view message) {
  auto listed = listed_keys(engine, unit, user);
  if (!listed) return std::unexpected(listed.error());
  // Points into `listed`, which therefore has to live until confirmed_pin has used the key.
  const core::AccountPublicKeys* match = nullptr;
  for (const auto& keys : *listed) {
    if (client::fingerprints_match(client::fingerprint_of(keys), fingerprint)) {
      match = &keys;
      break;
    }
  }
  // No listed key carries the given fingerprint, so nothing is pinned and the block stays.
  if (match == nullptr) return std::unexpected(SyncError::crypto(std::string(kNewKeyMismatch)));
  auto pin = confirmed_pin(engine, user, *match);
  if (!pin) return std::unexpected(pin.error());
  if (auto written = write_decision(engine, unit, seen, *pin, false); !written) return written;
  emit(engine.events(), Level::Info, message);
  return forced_reload(engine, unit);
}

}  // namespace

// Asks the server on each call. An empty list is a valid answer: the user is not in the record, or
// none of their entries decodes.
Result<std::vector<core::AccountPublicKeys>> listed_keys(Engine& engine, const core::Id16& unit,
                                                         const core::Id16& user) {
  auto info = engine.api().folder(unit);
  if (!info) return std::unexpected(api_failure(info.error(), unit));
  return keys_in(*info, user);
}

Result<bool> sharer_owns_unit(Engine& engine, const core::Id16& unit) {
  auto status = engine.folder_status(unit);
  if (!status) return std::unexpected(status.error());
  // Checked before the request, so a unit that is not waiting for confirmation costs no call to
  // the server.
  const auto* waiting = reason_of<BlockReason::NeedsOwnerConfirmation>(*status);
  if (waiting == nullptr) return false;
  auto info = engine.api().folder(unit);
  if (!info) return std::unexpected(api_failure(info.error(), unit));
  // True only if the record's owner is the very user the block names, and that is not this
  // account.
  return info->owner_id == waiting->user_id && info->owner_id != engine.identity().user_id;
}

Result<void> confirm_owner(Engine& engine, const core::Id16& unit, std::string_view fingerprint) {
  auto layers = engine.status_layers(unit);
  if (!layers) return std::unexpected(layers.error());
  // A copy, since write_decision later compares the stored columns with it; `waiting` points into
  // this copy.
  const FolderStatus seen = layers->first;
  const auto* waiting = reason_of<BlockReason::NeedsOwnerConfirmation>(seen);
  if (waiting == nullptr) return std::unexpected(SyncError::api("user", std::string(kNotWaitingForOwner)));
  // First of two checks: the person's fingerprint must match the one in the block. The loop below
  // then requires a key listed now that matches the block too, so a key replaced since the block
  // was set is not pinned.
  if (!client::fingerprints_match(fingerprint, waiting->fingerprint)) {
    return std::unexpected(SyncError::crypto(std::string(kOwnerFingerprintMismatch)));
  }
  auto listed = listed_keys(engine, unit, waiting->user_id);
  if (!listed) return std::unexpected(listed.error());
  const core::AccountPublicKeys* match = nullptr;
  for (const auto& keys : *listed) {
    if (client::fingerprints_match(client::fingerprint_of(keys), waiting->fingerprint)) {
      match = &keys;
      break;
    }
  }
  if (match == nullptr) return std::unexpected(SyncError::crypto(std::string(kOwnerKeyNotListed)));
  auto pin = confirmed_pin(engine, waiting->user_id, *match);
  if (!pin) return std::unexpected(pin.error());
  // Passing true clears the block in the same transaction as the pin, which is why the pull below
  // needs neither even_if_blocked nor a full reload.
  if (auto written = write_decision(engine, unit, seen, *pin, true); !written) return written;
  emit(engine.events(), Level::Info, "deler bevestigd");
  auto pulled = pull_with(engine, unit, {.ignore_retry_wait = true});
  // Only a pull that fails is an error here; unlike in forced_reload, the status it ends with is
  // not turned into one.
  if (!pulled) return std::unexpected(pulled.error());
  return {};
}

// Refuses a unit that is not blocked by a changed key, where unblock would go on to treat the
// other cases.
Result<void> trust_changed_key(Engine& engine, const core::Id16& unit, std::string_view fingerprint) {
  auto layers = engine.status_layers(unit);
  if (!layers) return std::unexpected(layers.error());
  const auto* changed = reason_of<BlockReason::KeyChanged>(layers->first);
  if (changed == nullptr) return std::unexpected(SyncError::api("user", std::string(kNotWaitingForNewKey)));
  return accept_new_key(engine, unit, layers->first, changed->user_id, fingerprint,
                        "nieuwe code bevestigd: volledig herladen");
}

Result<std::optional<ChangedKey>> changed_key(Engine& engine, const core::Id16& unit) {
  auto layers = engine.status_layers(unit);
  if (!layers) return std::unexpected(layers.error());
  const auto* changed = reason_of<BlockReason::KeyChanged>(layers->first);
  if (changed == nullptr) return std::optional<ChangedKey>{};
  const core::Id16 user = changed->user_id;
  auto listed = listed_keys(engine, unit, user);
  if (!listed) return std::unexpected(listed.error());
  // No usable key in the record means there is no fingerprint to show, so the answer is the same
  // as for a unit without a changed key.
  if (listed->empty()) return std::optional<ChangedKey>{};
  auto stored = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& c) { return tables::get_pin(c, user); });
  });
  if (!stored) return std::unexpected(stored.error());
  ChangedKey answer{user, std::nullopt, client::fingerprint_of(listed->front())};
  // Without a stored pin the e-mail address stays empty and the answer is still given.
  if (*stored) answer.email = (*stored)->email;
  return std::optional<ChangedKey>{std::move(answer)};
}

// Sorts by block reason. A changed key needs both trust_new_key and a matching fingerprint; a
// change of the own key or an unconfirmed sharer is handed back as an error, since a reload may
// not lift those; any other block, or a tampered unit, goes to a full reload.
Result<void> unblock(Engine& engine, const core::Id16& unit, bool trust_new_key, std::string_view fingerprint) {
  auto layers = engine.status_layers(unit);
  if (!layers) return std::unexpected(layers.error());
  const auto& [status, tampered] = *layers;
  const Field fields[] = {{"trust", trust_new_key ? "true" : "false"}, {"tampered", tampered ? "true" : "false"}};
  if (const auto* block = block_of(status)) {
    if (const auto* changed = std::get_if<BlockReason::KeyChanged>(&block->value)) {
      if (!trust_new_key) return std::unexpected(SyncError::key_changed(changed->user_id));
      emit(engine.events(), Level::Info, "blokkade opheffen: volledig herladen", fields);
      return accept_new_key(engine, unit, status, changed->user_id, fingerprint,
                            "nieuwe code bevestigd: volledig herladen");
    }
    if (std::holds_alternative<BlockReason::OwnKeyChanged>(block->value)) {
      return std::unexpected(SyncError::own_key_changed());
    }
    if (const auto* waiting = std::get_if<BlockReason::NeedsOwnerConfirmation>(&block->value)) {
      return std::unexpected(SyncError::needs_owner_confirmation(waiting->fingerprint, unit, waiting->user_id));
    }
  } else if (!tampered) {
    // Neither blocked nor tampered: success without a write or a reload.
    return {};
  }
  emit(engine.events(), Level::Info, "blokkade opheffen: volledig herladen", fields);
  // With no pin and no status to set, this transaction checks that the status is unchanged and
  // takes the unit back before the reload.
  if (auto written = write_decision(engine, unit, status, std::nullopt, false); !written) return written;
  return forced_reload(engine, unit);
}

}  // namespace kestrove::sync::engine
