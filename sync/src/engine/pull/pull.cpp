#include "engine/pull/pull.h"

#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"

#include "engine/core/engine.h"
#include "engine/core/pins.h"
#include "engine/core/status.h"
#include "engine/core/units.h"
#include "engine/pull/classify.h"
#include "engine/pull/failures.h"
#include "engine/pull/write_loaded.h"
#include "snapshot/rebuild.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

using model::FolderStatus;

// What the first transaction found, for a pull that goes on.
struct Under {
  tables::FolderRow row;
  std::vector<store::PinRow> pins;
  tables::LinkHashes link_hashes;
  std::uint64_t highest_tamper_id = 0;
  // Present only for a load of a waiting unit to learn its name: the status it waits with.
  std::optional<FolderStatus> name_load;
};

struct Skip {
  FolderStatus status;
};
struct Busy {};
using Start = std::variant<Skip, Busy, Under>;

bool blocked(const FolderStatus& status) { return std::holds_alternative<FolderStatus::Blocked>(status.value); }

bool waiting_without_name(const FolderStatus& status) {
  const auto* block = std::get_if<FolderStatus::Blocked>(&status.value);
  if (block == nullptr) return false;
  const auto* waiting = std::get_if<model::BlockReason::NeedsOwnerConfirmation>(&block->reason.value);
  return waiting != nullptr && !waiting->unit_name;
}

Result<Start> start_in(store::WriteTx& tx, std::int64_t now_ms, const core::Id16& unit, std::string_view holder,
                       bool name_allowed, const PullOptions& options) {
  auto stored = tables::get_folder(tx, unit);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return std::unexpected(SyncError::not_found());
  auto& row = **stored;
  const FolderStatus status = status_of(row);
  const bool name_load = name_allowed && waiting_without_name(status);
  if (blocked(status) && !options.even_if_blocked && !name_load) return Start{Skip{status}};
  if (!options.ignore_retry_wait && row.next_retry_ms && *row.next_retry_ms > now_ms) return Start{Skip{status}};
  auto taken = tables::take_lease(tx, unit, holder, now_ms, tables::kUnitLeaseMs);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return Start{Busy{}};
  Under under;
  auto pins = tables::list_pins(tx);
  if (!pins) return std::unexpected(pins.error());
  under.pins = std::move(*pins);
  auto hashes = tables::link_hashes(tx, unit, row.known_seq);
  if (!hashes) return std::unexpected(hashes.error());
  under.link_hashes = std::move(*hashes);
  auto highest = tables::max_tamper_id(tx, unit);
  if (!highest) return std::unexpected(highest.error());
  under.highest_tamper_id = *highest;
  if (name_load) under.name_load = status;
  under.row = std::move(row);
  return Start{std::move(under)};
}

// The chain source of one pull's load: every server call passes through, and around each the unit lease is taken
// again once kLeaseRenewEveryMs have passed since it was last taken. A renewal that fails, or finds the lease in
// another holder's hands, changes nothing here: the writing transaction's lease re-check decides.
class RenewingSource final : public client::chain::ChainSource {
 public:
  RenewingSource(Engine& engine, client::chain::ChainSource& inner, const core::Id16& unit, std::string holder,
                 std::int64_t taken_ms)
      : inner_(inner), keeper_(engine, unit, std::move(holder), taken_ms, "lease niet verlengd tijdens het laden") {}

  client::ClientResult<client::api::FolderInfo> folder(const core::Id16& folder) override {
    return around([&] { return inner_.folder(folder); });
  }
  client::ClientResult<std::vector<client::api::HeadEntry>> heads(const core::Id16& folder) override {
    return around([&] { return inner_.heads(folder); });
  }
  client::ClientResult<std::vector<client::api::ChangeItem>> changes(const core::Id16& folder, std::uint64_t after,
                                                                     std::uint32_t limit) override {
    return around([&] { return inner_.changes(folder, after, limit); });
  }
  client::ClientResult<client::api::ChangesReply> changes_unread(const core::Id16& folder, std::uint64_t after,
                                                                 std::uint32_t limit) override {
    return around([&] { return inner_.changes_unread(folder, after, limit); });
  }
  client::ClientResult<void> put_head(const core::Id16& folder, std::span<const std::uint8_t> signed_head) override {
    return around([&] { return inner_.put_head(folder, signed_head); });
  }
  client::ClientResult<std::vector<client::api::PurgedVersion>> purged(const core::Id16& folder) override {
    return around([&] { return inner_.purged(folder); });
  }

  std::uint64_t renewals() const { return keeper_.renewals(); }

 private:
  template <class Call>
  auto around(Call&& call) -> std::invoke_result_t<Call&> {
    renew();
    auto answer = call();
    renew();
    return answer;
  }
  void renew() { keeper_.renew(); }


  client::chain::ChainSource& inner_;
  LeaseKeeper keeper_;
};

// The report of a pull that wrote nothing, after giving the lease back unless the caller keeps it.
Result<PullReport> release_and_report(const core::Id16& unit, UnitHold* hold, FolderStatus status) {
  if (hold != nullptr) {
    if (auto released = hold->release(); !released) return std::unexpected(released.error());
  }
  return report_for(unit, std::move(status));
}

// Whether a name load's new status may replace the kept one: only when the load revealed the unit's name and
// nothing else.
bool may_record(const std::optional<FolderStatus>& kept, const FolderStatus& now) {
  if (!kept) return true;
  const auto reason = [](const FolderStatus& status) -> const model::BlockReason::NeedsOwnerConfirmation* {
    const auto* block = std::get_if<FolderStatus::Blocked>(&status.value);
    return block == nullptr ? nullptr : std::get_if<model::BlockReason::NeedsOwnerConfirmation>(&block->reason.value);
  };
  const auto* before = reason(*kept);
  const auto* after = reason(now);
  return before != nullptr && after != nullptr && before->user_id == after->user_id &&
         before->fingerprint == after->fingerprint && !before->unit_name && after->unit_name.has_value();
}

struct FailedLoad {
  const core::Id16& unit;
  std::uint64_t known_seq = 0;
  PullOptions options;
  std::optional<FolderStatus> kept;  // the name load's status
  UnitHold* hold = nullptr;           // none when the caller keeps the lease
};

// A classification that gives no status: the lease is given back (unless kept), and a name load reports the
// status it found, anything else the error.
Result<PullReport> failed_without_status(const FailedLoad& failed, SyncError error) {
  if (failed.hold != nullptr) {
    if (auto released = failed.hold->release(); !released) return std::unexpected(released.error());
  }
  if (failed.kept) return report_for(failed.unit, *failed.kept);
  return std::unexpected(std::move(error));
}

Result<PullReport> after_failed_load(Engine& engine, const FailedLoad& failed, const client::ClientError& error) {
  const auto& unit = failed.unit;
  auto classified = classify(error, unit, failed.known_seq, engine.identity().user_id);
  if (auto* refused = std::get_if<SyncError>(&classified)) {
    const Field fields[] = {{"kind", std::to_string(static_cast<int>(refused->kind()))}};
    emit(engine.events(), Level::Debug, "pull mislukt zonder toestand", fields);
    return failed_without_status(failed, std::move(*refused));
  }
  FolderStatus status;
  if (const auto* fork = std::get_if<ForkSuspect>(&classified)) {
    auto withheld = withheld_seq(engine.api(), unit, fork->user_id);
    if (!withheld) {
      // The load found the fork; the check only tells a withheld chain from it. A failing check must not keep
      // the report away (a server could fail it on every pull): the fork is reported.
      emit(engine.events(), Level::Warning, "controle op achtergehouden keten mislukt; gemeld als splitsing");
      status = FolderStatus::blocked({model::Tamper{model::Tamper::Fork{unit, fork->user_id}}});
    } else if (*withheld) {
      status = FolderStatus::blocked({model::Tamper{model::Tamper::ChainWithheld{unit, fork->user_id, **withheld}}});
    } else {
      status = FolderStatus::blocked({model::Tamper{model::Tamper::Fork{unit, fork->user_id}}});
    }
  } else {
    status = std::get<FolderStatus>(std::move(classified));
  }

  FailureToStore failure;
  failure.unit = unit;
  failure.status = status;
  failure.kept = failed.kept;
  failure.may_record = may_record(failed.kept, status);
  failure.keep_lease = failed.options.keep_lease;
  failure.hold = failed.hold;
  const std::string holder = engine.settings().holder;
  auto stored = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) { return store_failure_in(tx, store.now_ms(), holder, failure); });
  });
  if (!stored) return std::unexpected(stored.error());
  const Field fields[] = {{"status", std::string(status_label(status))}};
  if (!stored->first) {
    emit(engine.events(), Level::Warning, "pull mislukt na verlies van de lease; de toestand is niet geschreven",
         fields);
    return report_for(unit, std::move(status));
  }
  emit(engine.events(), Level::Warning, "pull mislukt", fields);
  return report_for(unit, failed.options.even_if_blocked ? std::move(status) : std::move(stored->second));
}

std::string yes_no(bool value) { return value ? "true" : "false"; }

// Where a load starts: the cached view when it is at the stored head or at an earlier link of the stored chain,
// else a view rebuilt from the rows; neither (a full load) for a unit never loaded or asked to reload.
struct StartingPoint {
  std::optional<client::chain::Checkpoint> checkpoint;
  bool full = false;
};

Result<StartingPoint> starting_point(Engine& engine, const core::Id16& unit, const PullOptions& options, Under& under,
                                     Engine::KeysGuard& keys) {
  StartingPoint out;
  if (options.full_reload) {
    engine.drop_cache(unit);
    out.full = true;
    return out;
  }
  const auto& row = under.row;
  if (auto cached = engine.take_cache(unit)) {
    // The view of an earlier link of the stored chain (another process on this database, or this engine's own
    // push, moved the stored head on since) serves as well: the load goes on from there, and the links the
    // store holds already are not written again.
    const auto& at = cached->state;
    const auto stored = under.link_hashes.hashes.find(at.anchor_seq);
    const bool at_head = at.anchor_seq == row.known_seq && at.anchor_hash == row.known_hash;
    const bool behind = at.anchor_seq != 0 && at.anchor_seq < row.known_seq &&
                        stored != under.link_hashes.hashes.end() && stored->second == at.anchor_hash;
    if ((at_head || behind) && under.link_hashes.complete) {
      out.checkpoint = client::chain::Checkpoint{std::move(*cached), std::move(under.link_hashes.hashes)};
    }
  }
  if (!out.checkpoint && row.known_seq != 0) {
    // The rebuild takes the link hashes the first transaction read under the lease, instead of reading them again.
    auto rebuilt = engine.with_store([&](store::Store& store) {
      return snapshot::view_from_rows(store, unit, keys->account, keys->user_id, keys->secrets.pins, engine.events(),
                                      std::move(under.link_hashes));
    });
    if (!rebuilt) return std::unexpected(rebuilt.error());
    out.checkpoint = std::move(*rebuilt);
    if (!out.checkpoint) out.full = true;
  }
  return out;
}

}  // namespace

bool login_needed(const SyncError& error) {
  return error.kind() == SyncError::Kind::Api && error.code() == "unauthorized";
}

LeaseKeeper::LeaseKeeper(Engine& engine, const core::Id16& unit, std::string holder, std::int64_t taken_ms,
                         std::string_view failed_text)
    : engine_(engine), unit_(unit), holder_(std::move(holder)), taken_ms_(taken_ms), failed_text_(failed_text) {}

void LeaseKeeper::renew() {
  const std::int64_t now = engine_.now_ms();
  if (now - taken_ms_ < kLeaseRenewEveryMs && now >= taken_ms_) return;
  auto renewed = engine_.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) {
      return tables::take_lease(tx, unit_, holder_, store.now_ms(), tables::kUnitLeaseMs);
    });
  });
  taken_ms_ = now;
  if (renewed && *renewed) {
    ++renewals_;
    return;
  }
  const Field fields[] = {{"taken", renewed ? "false" : renewed.error().message()}};
  emit(engine_.events(), Level::Debug, failed_text_, fields);
}

Result<bool> ready_view(Engine& engine, const core::Id16& unit) {
  const auto one_at_a_time = engine.lock_pulls(unit);
  if (engine.holds_view(unit)) return true;
  auto pins = engine.with_store([](store::Store& store) {
    return store.with_read([](store::Connection& connection) { return tables::list_pins(connection); });
  });
  if (!pins) return std::unexpected(pins.error());
  std::optional<Engine::KeysGuard> keys(engine.lock_keys());
  // One read transaction: the folder row, its link hashes and every version row come from one state.
  auto rebuilt = engine.with_store([&](store::Store& store) {
    return snapshot::view_from_rows(store, unit, (*keys)->account, (*keys)->user_id, pins_map(*pins), engine.events());
  });
  keys.reset();
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (!*rebuilt) return false;
  engine.put_cache_if_none(unit, std::move((*rebuilt)->view));
  return true;
}

Result<PullReport> pull_with(Engine& engine, const core::Id16& unit, PullOptions options) {
  // 0. One pull of the unit at a time in this engine; the one after it goes on from the view this one leaves.
  const auto one_at_a_time = engine.lock_pulls(unit);
  if (options.not_during_push && engine.skip_for_push(unit)) {
    // The push owes the unit a pull now and names what its pulls bring (take_unannounced).
    auto stored = engine.folder_status(unit);
    if (!stored) return std::unexpected(stored.error());
    emit(engine.events(), Level::Debug, "pull overgeslagen: een push werkt op de eenheid");
    return report_for(unit, std::move(*stored));
  }
  // 1. A waiting unit without a name is loaded once per process to learn its name.
  const bool name_allowed = !options.even_if_blocked && !options.keep_lease && !engine.loaded_for_name(unit);
  const std::string holder = engine.settings().holder;
  const auto& events = engine.events();
  // This pull's share of the engine's hold on the unit; a pull under its caller's lease takes none.
  std::optional<UnitHold> hold;
  if (!options.keep_lease) hold.emplace(engine, unit);
  UnitHold* const held = hold ? &*hold : nullptr;

  // 2. The first transaction: the lease and what the store holds.
  std::int64_t started_ms = 0;
  auto started = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) {
      started_ms = store.now_ms();
      return start_in(tx, started_ms, unit, holder, name_allowed, options);
    });
  });
  if (!started) return std::unexpected(started.error());
  if (std::holds_alternative<Busy>(*started)) {
    emit(events, Level::Debug, "pull: een ander proces heeft de lease");
    return report_for(unit, FolderStatus::paused(model::PauseReason::Busy));
  }
  if (auto* skip = std::get_if<Skip>(&*started)) {
    const Field fields[] = {{"status", std::string(status_label(skip->status))}};
    emit(events, Level::Debug, "pull overgeslagen", fields);
    return report_for(unit, std::move(skip->status));
  }
  Under under = std::get<Under>(std::move(*started));
  const auto& row = under.row;
  if (under.name_load) {
    engine.mark_loaded_for_name(unit);
    emit(events, Level::Info, "wachtende map zonder naam: één keer laden voor de naam");
  }

  // 4. The keys, prepared for this load.
  std::optional<Engine::KeysGuard> keys(engine.lock_keys());
  (*keys)->secrets.pins = pins_map(under.pins);
  if (row.known_seq != 0) {
    (*keys)->secrets.known_heads.insert_or_assign(unit, core::ChainAnchor{row.known_seq, row.known_hash});
  } else {
    (*keys)->secrets.known_heads.erase(unit);
  }
  (*keys)->trust_new_key = options.pin_flag;
  WriteInput input;
  input.unit = unit;
  input.holder = holder;
  input.known_seq = row.known_seq;
  for (const auto& pin : under.pins) input.pins_at_start.insert_or_assign(pin.user_id, pin);
  if (options.even_if_blocked) {
    input.at_start = StatusAtStart{row.status_detail, row.status, static_cast<std::int64_t>(under.highest_tamper_id)};
  }
  input.keep_lease = options.keep_lease;
  input.hold = held;

  // 5. The starting point.
  auto start = starting_point(engine, unit, options, under, *keys);
  if (!start) {
    (*keys)->trust_new_key = false;
    return std::unexpected(start.error());  // the lease lapses
  }
  std::optional<client::chain::Checkpoint> checkpoint = std::move(start->checkpoint);
  const bool full = start->full;
  const bool incremental = checkpoint.has_value();

  // 6. The load, renewing the lease around each server call.
  SilentIo io;
  client::chain::FolderApiSource api_source(engine.api());
  RenewingSource source(engine, api_source, unit, holder, started_ms);
  client::chain::LoadOptions load_options;
  load_options.keep_links = true;  // the write stores every link's hash and version rows
  auto loaded = client::chain::load_folder_from(std::move(checkpoint), source, **keys, io, unit,
                                                client::Confirm{client::Confirm::Defer{}}, load_options);
  // 7.
  (*keys)->trust_new_key = false;
  if (io.swallowed() > 0) {
    const Field fields[] = {{"messages", std::to_string(io.swallowed())}};
    emit(events, Level::Debug, "meldingen van de boomlaag onderdrukt", fields);
  }

  // 8. A failed load goes to the failure bookkeeping, without the keys.
  if (!loaded) {
    keys.reset();
    engine.drop_cache(unit);
    return after_failed_load(engine, FailedLoad{unit, row.known_seq, options, under.name_load, held}, loaded.error());
  }
  // 9. A name load writes nothing.
  if (under.name_load) {
    keys.reset();
    engine.drop_cache(unit);
    return release_and_report(unit, held, *under.name_load);
  }
  // 10. The writing transaction. A load that went on from a view behind the stored head fetched links the store
  // holds already: they are not written (nor counted) again.
  if (!full) std::erase_if(loaded->links, [&](const auto& link) { return link.seq <= row.known_seq; });
  input.full = full;
  // The rows are made before the write lock is taken; inside it the write only re-checks and stores them.
  auto prepared = prepare_write(*loaded, unit, full);
  auto written = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) {
      const WriteCache cache(tx.connection(), prepared);
      return write_loaded(tx, store.now_ms(), input, (*keys)->secrets.pins, *loaded, prepared, events);
    });
  });
  keys.reset();
  // 11.
  if (!written) return std::unexpected(written.error());  // the lease lapses
  if (auto* status = std::get_if<FolderStatus>(&*written)) {
    if (options.keep_lease) return report_for(unit, std::move(*status));
    return release_and_report(unit, held, std::move(*status));
  }
  auto report = std::get<PullReport>(std::move(*written));
  const Field fields[] = {{"new_links", std::to_string(report.new_links)},
                          {"touched", std::to_string(report.touched.size())},
                          {"corrupt", std::to_string(report.corrupt.size())},
                          {"incremental", yes_no(incremental)},
                          {"real_full", yes_no(full)},
                          {"renewals", std::to_string(source.renewals())}};
  emit(events, Level::Info, "eenheid bijgewerkt", fields);
  engine.put_cache(unit, std::move(loaded->view));
  return report;
}

std::vector<Result<PullReport>> pull_all(Engine& engine) {
  std::vector<Result<PullReport>> out;
  auto units = folders(engine);
  if (!units) {
    out.emplace_back(std::unexpected(units.error()));
    return out;
  }
  out.reserve(units->size());
  for (const auto& unit : *units) {
    out.push_back(pull_with(engine, unit.folder_id, PullOptions{}));
    if (!out.back() && login_needed(out.back().error())) {
      emit(engine.events(), Level::Warning, "sessie verlopen: opnieuw inloggen nodig; ophalen gestopt");
      break;
    }
  }
  return out;
}

}  // namespace kestrove::sync::engine
