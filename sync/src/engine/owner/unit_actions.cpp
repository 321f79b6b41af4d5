/*
 * Runs server actions that need the account's unlocked keys and keeps the in-memory pins and the
 * stored pin rows in step around them. Both runners follow one path: read the pin rows, load them
 * into the keys under the key mutex, run the action, compare the keys with the rows read before,
 * and write the differences in a later transaction. The unit variant wraps this in a lease that is
 * renewed around server calls, and ends with a pull. A separate entry point fills an empty pin
 * table from a given pin map.
 */
#include "engine/core/status_words.h"
#include "engine/owner/unit_actions.h"

#include <cstdint>
#include <string>
#include <utility>

#include "kestrove/client/api/forwarding_api.h"
#include "kestrove/sync/model/status.h"

#include "engine/core/engine.h"
#include "engine/core/pins.h"
#include "engine/core/units.h"
#include "engine/pull/pull.h"
#include "store/model/codecs.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

std::string kind_label(const SyncError& error) { return std::to_string(static_cast<int>(error.kind())); }

// The api an action on a unit gets: each call goes to the engine's session, and around it the unit's lease is
// taken again once kLeaseRenewEveryMs have passed since it was last taken. A renewal that fails or finds another
// holder is logged; the action goes on (the second transaction releases only this holder's lease).
class RenewingApi final : public client::api::ForwardingApi<RenewingApi, client::api::FolderApi> {
 public:
  RenewingApi(Engine& engine, const core::Id16& unit, std::string holder, std::int64_t taken_ms)
      : engine_(engine), keeper_(engine, unit, std::move(holder), taken_ms, "lease niet verlengd tijdens de actie") {}

  std::optional<std::string> server_url() const override { return engine_.api().server_url(); }

 private:
  friend class client::api::ForwardingApi<RenewingApi, client::api::FolderApi>;
  template <class Op>
  auto forward(Op&& op) {
    // Renewing on both sides covers both kinds of delay: local work since the previous call, and
    // the time the server call itself took.
    renew();
    auto answer = op(static_cast<client::api::FolderApi&>(engine_.api()));
    renew();
    return answer;
  }

  void renew() { keeper_.renew(); }


  Engine& engine_;
  LeaseKeeper keeper_;
};

struct Taken {
  std::int64_t taken_ms = 0;
  // Stays false for a unit the store does not know yet; the run then drops any head held in memory
  // and refreshes the folder list before pulling.
  bool had_row = false;
  std::uint64_t known_seq = 0;
  decltype(tables::FolderRow::known_hash) known_hash{};
  std::vector<store::PinRow> pins;
  std::optional<core::Id16> root_folder;
};

std::map<core::Id16, store::PinRow> rows_by_user(const std::vector<store::PinRow>& rows) {
  std::map<core::Id16, store::PinRow> out;
  for (const auto& row : rows) out.insert_or_assign(row.user_id, row);
  return out;
}

}  // namespace

std::vector<store::PinRow> changed_pins(const client::Unlocked& keys,
                                        const std::map<core::Id16, store::PinRow>& before) {
  std::vector<store::PinRow> out;
  for (const auto& [user, pin] : keys.secrets.pins) {
    auto row = pin_to_row(user, pin);
    const auto found = before.find(user);
    // The whole row is compared, so a pin whose keys are equal but whose address or confirmation
    // differs counts as changed too.
    if (found == before.end() || !(found->second == row)) out.push_back(std::move(row));
  }
  return out;
}

Result<void> write_back_pins(store::WriteTx& tx, const std::vector<store::PinRow>& changed,
                             const std::map<core::Id16, store::PinRow>& before, const EventSink& events) {
  for (const auto& row : changed) {
    const auto was = before.find(row.user_id);
    auto now = tables::get_pin(tx, row.user_id);
    if (!now) return std::unexpected(now.error());
    // Only the account keys decide. With keys A read before, a row still holding A may be written,
    // while a row now holding B, or no row, is left alone. A confirmation or address set meanwhile
    // is no conflict here; the merge below takes care of it.
    const bool untouched = was == before.end()
                               ? !now->has_value()
                               : now->has_value() && (*now)->account_public_keys == was->second.account_public_keys;
    if (!untouched) {
      emit(events, Level::Warning, "een pin is intussen door een ander proces gezet; niet overschreven");
      continue;
    }
    // The same keys: what the other process decided about them meanwhile stays (a confirmation, an address).
    store::PinRow merged = row;
    // When the action replaced keys A with B and the store still holds A, this branch is skipped
    // on purpose: a confirmation given for A must not carry over to B.
    if (now->has_value() && (*now)->account_public_keys == row.account_public_keys) {
      merged.confirmed = merged.confirmed || (*now)->confirmed;
      if (!merged.email && (*now)->email) merged.email = (*now)->email;
    }
    if (auto put = tables::put_pin(tx, merged); !put) return put;
  }
  return {};
}

// Restores pins only into an empty pin table and returns how many rows were written. Zero means
// that there was nothing to restore or that the store already held at least one pin, so a restore
// never mixes with existing rows.
Result<std::size_t> seed_pins(Engine& engine, const client::PinMap& pins) {
  if (pins.empty()) return std::size_t{0};
  std::vector<store::PinRow> rows;
  rows.reserve(pins.size());
  for (const auto& [user, pin] : pins) rows.push_back(pin_to_row(user, pin));
  auto inserted = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<std::size_t> {
      auto stored = tables::list_pins(tx);
      if (!stored) return std::unexpected(stored.error());
      // Checked in the same transaction as the writes, so the emptiness seen here still holds when
      // the rows go in.
      if (!stored->empty()) return std::size_t{0};
      for (const auto& row : rows) {
        if (auto put = tables::put_pin(tx, row); !put) return std::unexpected(put.error());
      }
      return rows.size();
    });
  });
  if (!inserted || *inserted == 0) return inserted;
  {
    auto keys = engine.lock_keys();
    // A pin already held in memory wins over the restored one. The key mutex is taken only after
    // the store transaction has ended.
    for (const auto& [user, pin] : pins) keys->secrets.pins.try_emplace(user, pin);
  }
  const Field fields[] = {{"inserted", std::to_string(*inserted)}};
  emit(engine.events(), Level::Info, "bevestigde delers uit het profiel teruggezet", fields);
  return inserted;
}

namespace detail {

Result<void> run_unlocked(Engine& engine, const core::Id16& unit, const UnitAction& action) {
  const std::string holder = engine.settings().holder;
  const auto& events = engine.events();

  // The lease and what the store holds; the action's share of the engine's hold on the unit first.
  UnitHold hold(engine, unit);
  auto started = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<std::optional<Taken>> {
      Taken taken;
      taken.taken_ms = store.now_ms();
      auto got = tables::take_lease(tx, unit, holder, taken.taken_ms, tables::kUnitLeaseMs);
      if (!got) return std::unexpected(got.error());
      // An empty optional means another holder has the lease, which keeps that case apart from a
      // store error; the caller sees it as Busy.
      if (!*got) return std::optional<Taken>{};
      auto row = tables::get_folder(tx, unit);
      if (!row) return std::unexpected(row.error());
      if (*row) {
        taken.had_row = true;
        taken.known_seq = (*row)->known_seq;
        taken.known_hash = (*row)->known_hash;
      }
      auto pins = tables::list_pins(tx);
      if (!pins) return std::unexpected(pins.error());
      taken.pins = std::move(*pins);
      auto root = tables::get_meta(tx, kMetaRootFolder);
      if (!root) return std::unexpected(root.error());
      if (*root) taken.root_folder = model::parse_any_uuid(**root);
      return std::optional<Taken>{std::move(taken)};
    });
  });
  if (!started) return std::unexpected(started.error());
  if (!*started) {
    emit(events, Level::Debug, "with_unlocked: een ander proces heeft de lease");
    return std::unexpected(SyncError::busy(unit));
  }
  const Taken& taken = **started;
  const auto before = rows_by_user(taken.pins);

  // The action, under the key mutex, with the keys in line with the store.
  client::ClientResult<void> outcome;
  std::vector<store::PinRow> changed;
  {
    auto keys = engine.lock_keys();
    // Memory is replaced by the stored rows, so the later comparison shows what the action did and
    // not older drift between memory and store.
    keys->secrets.pins = pins_map(taken.pins);
    // A sequence of 0 counts as no known head. A row with known_seq 0 therefore erases the anchor,
    // just as a missing row does, while known_seq 7 sets it to 7 with the stored hash.
    if (taken.had_row && taken.known_seq != 0) {
      keys->secrets.known_heads.insert_or_assign(unit, core::ChainAnchor{taken.known_seq, taken.known_hash});
    } else {
      keys->secrets.known_heads.erase(unit);
    }
    // Without a stored, parseable root folder, the value already in the keys stays.
    if (taken.root_folder) keys->secrets.root_folder = taken.root_folder;
    RenewingApi api(engine, unit, holder, taken.taken_ms);
    // The outcome is not checked yet: a failed action may still have changed pins, and the lease
    // has to be given back either way.
    outcome = action(api, *keys);
    changed = changed_pins(*keys, before);
  }

  // The changed pins and the lease, always.
  auto closed = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<void> {
      // A write-back error returns before the release, so the lease is then not released in this
      // transaction.
      if (auto written = write_back_pins(tx, changed, before, events); !written) return written;
      auto released = hold.release_in(tx);
      if (!released) return std::unexpected(released.error());
      return {};
    });
  });
  if (!outcome) {
    // If both the action and the closing transaction failed, the store's error is the one returned
    // and the action's own error is dropped.
    if (!closed) return std::unexpected(closed.error());
    return std::unexpected(SyncError::from_client(outcome.error(), unit));
  }
  if (!closed) {
    // The action happened on the server: its success stands; the lease lapses and the next pull catches up.
    const Field fields[] = {{"kind", kind_label(closed.error())}};
    emit(events, Level::Warning, "pins en lease na with_unlocked niet geschreven", fields);
  }

  // The refresh; its outcome is only logged.
  if (!taken.had_row) {
    // A unit without a row at the start must first be listed; if that fails, the pull is skipped
    // and the action still counts as done.
    if (auto listed = folders(engine); !listed) {
      const Field fields[] = {{"kind", kind_label(listed.error())}};
      emit(events, Level::Debug, "mappenlijst na with_unlocked niet opgehaald", fields);
      return {};
    }
  }
  // The user just acted on this unit, so a retry wait left by an earlier failure does not hold
  // back this pull.
  auto pulled = pull_with(engine, unit, {.ignore_retry_wait = true});
  if (!pulled) {
    const Field fields[] = {{"kind", kind_label(pulled.error())}};
    emit(events, Level::Debug, "eenheid na with_unlocked niet opgehaald", fields);
  } else if (pulled->status != model::FolderStatus::ok()) {
    const Field fields[] = {{"status", std::string(status_label(pulled->status))}};
    emit(events, Level::Debug, "eenheid na with_unlocked niet bijgewerkt", fields);
  }
  return {};
}

// Returns an error only when the first read of the pins fails, which is before the action runs.
Result<void> run_with_pins(Engine& engine, const PinsAction& action) {
  auto rows = engine.with_store(
      [](store::Store& store) { return store.with_read([](store::Connection& c) { return tables::list_pins(c); }); });
  if (!rows) return std::unexpected(rows.error());
  const auto before = rows_by_user(*rows);
  std::vector<store::PinRow> changed;
  {
    auto keys = engine.lock_keys();
    keys->secrets.pins = pins_map(*rows);
    // The engine's api is passed directly, since there is no lease to renew. The action returns
    // nothing here, so its result has to travel through what it captured.
    action(static_cast<client::api::FolderApi&>(engine.api()), *keys);
    changed = changed_pins(*keys, before);
  }
  // Avoids opening a write transaction when the action left every pin as it was.
  if (changed.empty()) return {};
  const auto& events = engine.events();
  auto written = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return write_back_pins(tx, changed, before, events); });
  });
  if (!written) {
    // The action's output stands; the pins it changed are met again on the next load.
    const Field fields[] = {{"kind", kind_label(written.error())}};
    emit(events, Level::Warning, "pins na with_pins niet geschreven", fields);
  }
  return {};
}

}  // namespace detail

}  // namespace kestrove::sync::engine
