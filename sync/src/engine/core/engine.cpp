/*
 * Opens an engine over its state database and guards the in-memory state its work shares. Opening
 * runs one write transaction that ties the database to an account and repairs what an earlier run
 * left, then cleans up files, unlocks the keys and builds the session; a failed step returns its
 * error before an Engine exists. After that, pulls and pushes hand a unit's loaded view to each
 * other through the cache, with sets that record who holds a view and which pulls are still owed.
 * Views and key rings are secrets, so replaced ones are let go outside the mutexes.
 */
#include "engine/core/engine.h"

#include <algorithm>
#include <array>

#include "kestrove/core/fatal.h"
#include "kestrove/core/writer.h"

#include "engine/core/pins.h"
#include "fs/support_internal.h"
#include "session_lease.h"
#include "spool.h"
#include "store/outbox/tables.h"
#include "store/refresh_lock.h"
#include "store/model/codecs.h"
#include "store/tables/folders.h"
#include "store/tables/lease_takeover.h"
#include "store/tables/leases.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine {

namespace {

// A depth and not a flag, because scopes can nest: an inner scope takes it from 1 to 2 and back to
// 1, and the thread still counts as inside the outer one. It is per thread, so a closure on
// another thread does not trip the check in lock_keys.
thread_local int store_scope_depth = 0;

constexpr std::string_view kPolicyAlwaysLocal = "always_local";
constexpr std::string_view kPolicyOnlineOnly = "online_only";

// A fresh random (version 4) UUID as 32 lower-case hexadecimal digits.
std::string simple_random_uuid(core::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  // Puts the version in the high half of byte 6: 0xff becomes 0x4f, so the thirteenth digit of the
  // text is a 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to binary 10, the UUID variant: 0xff becomes 0xbf, and the
  // seventeenth digit is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const auto byte : bytes) {
    // High half first, so the byte 0x4f is written as "4f".
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text;
}

// Runs one step of the opening the way the gateway runs a closure: an exception is the aborted-task error.
template <class Step>
auto guarded(Step&& step) -> std::invoke_result_t<Step&> {
  // The step's own return type is kept, so it must be a Result that can hold a SyncError. An error
  // the step returns passes through unchanged; only an exception turns into the aborted-task
  // error.
  try {
    return step();
  } catch (...) {  // the opening's steps run user-supplied parts (file system, key store); none may escape
    return std::unexpected(SyncError::storage_kind(kAbortedDetail));
  }
}

// A key store item that must be present.
Result<core::SecretBuffer> required_item(client::KeyStore& keys, std::string_view name) {
  // Keeps two failures apart: a store that cannot be read gives the store's own error, while a
  // readable store without the item gives missing_secret, which asks for a new login.
  auto item = keys.get(name);
  if (!item) return std::unexpected(from_key_store(item.error()));
  if (!item->has_value()) return std::unexpected(missing_secret(name));
  return std::move(**item);
}

// Exactly 32 bytes out of a key store item, which is wiped whatever the outcome.
std::optional<core::SecretKey32> key_of_item(core::SecretBuffer item) {
  // Checked before the copy, since the key has room for exactly 32 bytes: an item of 31 or 33
  // gives no key and is not cut or padded.
  if (item.size() != 32) {
    item.wipe();
    return std::nullopt;
  }
  core::SecretKey32 key;
  std::ranges::copy(item.view(), key.fill().begin());
  item.wipe();
  return key;
}

}  // namespace

namespace detail {
StoreScope::StoreScope() { ++store_scope_depth; }
StoreScope::~StoreScope() { --store_scope_depth; }
bool StoreScope::active() { return store_scope_depth > 0; }
}  // namespace detail

SyncError missing_secret(std::string_view name) {
  return SyncError::crypto("Het geheim `" + std::string(name) + "` ontbreekt in de sleutelbron; log opnieuw in.");
}

SyncError from_key_store(const client::StorageError& error) { return SyncError::from_local(error.text, error.failure); }

// Reads the key first and the wrapped secret second, then opens the second with the first. A
// missing item, a key of the wrong length and a secret that does not open each give their own
// error text.
Result<core::AccountSecret> account_from_keys(client::KeyStore& keys, const core::Id16& user_id) {
  auto kek_item = required_item(keys, client::key_store::kAccountKek);
  if (!kek_item) return std::unexpected(kek_item.error());
  auto kek = key_of_item(std::move(*kek_item));
  if (!kek) {
    return std::unexpected(SyncError::crypto("Het geheim `" + std::string(client::key_store::kAccountKek) +
                                             "` heeft niet de juiste lengte."));
  }
  auto wrapped = required_item(keys, client::key_store::kWrappedAccountSecret);
  if (!wrapped) return std::unexpected(wrapped.error());
  auto secret = core::account::unwrap_account_secret(wrapped->view(), user_id, *kek);
  // Wiped before the result is looked at, so the failing path wipes it too.
  wrapped->wipe();
  if (!secret) return std::unexpected(SyncError::crypto(std::string(kAccountSecretShut)));
  return std::move(*secret);
}

// The first opening records the value and each later one compares with it. With "A" stored, "A"
// succeeds and leaves the row alone, while "B" is an error and does not overwrite it.
Result<void> check_meta(store::WriteTx& tx, std::string_view key, std::string_view value) {
  auto stored = store::tables::get_meta(tx, key);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return store::tables::set_meta(tx, key, value);
  if (**stored != value) return std::unexpected(SyncError::storage(std::string(kForeignState)));
  return {};
}

Result<Opened> open_transaction(store::WriteTx& tx, const EngineIdentity& identity, const EngineSettings& settings,
                                std::int64_t now_ms, core::RandomSource& random, const EventSink& events) {
  namespace tables = store::tables;
  // The account and server checks come first, so a database of another account is refused before
  // its leases, queue or writer id are touched.
  if (auto checked = check_meta(tx, kMetaUserId, identity.user_id.to_uuid_text()); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_meta(tx, kMetaServer, identity.server); !checked) return std::unexpected(checked.error());
  // Written at every opening without a comparison: unlike the account and the server, the writer
  // id may differ from the stored one.
  if (auto written = tables::set_meta(tx, kMetaWriterId, identity.writer_id.to_uuid_text()); !written) {
    return std::unexpected(written.error());
  }
  auto policy = tables::get_meta(tx, kMetaDefaultPolicy);
  if (!policy) return std::unexpected(policy.error());
  // The setting only seeds the policy. Once a row exists it stays, so opening later with another
  // default_always_local does not change what is stored.
  if (!policy->has_value()) {
    const auto text = settings.default_always_local ? kPolicyAlwaysLocal : kPolicyOnlineOnly;
    if (auto written = tables::set_meta(tx, kMetaDefaultPolicy, text); !written)
      return std::unexpected(written.error());
  }

  // Clears leases by time first; the step after it goes by holder and so also reaches leases of
  // this program that have not yet expired.
  auto stale = tables::release_stale_leases(tx, now_ms);
  if (!stale) return std::unexpected(stale.error());
  if (*stale > 0) {
    const Field fields[] = {{"stale", std::to_string(*stale)}};
    emit(events, Level::Info, "verlopen leases opgeruimd", fields);
  }
  // Leases an earlier run of this program held when it was killed: its process is gone, so nobody holds them.
  auto dead = tables::take_over_dead_leases(tx, settings.holder);
  if (!dead) return std::unexpected(dead.error());
  if (*dead > 0) {
    const Field fields[] = {{"leases", std::to_string(*dead)}};
    emit(events, Level::Info, "leases van een gestopt proces van dit programma overgenomen", fields);
  }
  // Operations that failed only because the session was lost go back to the queue: after a new login they
  // may well succeed. The stored cause decides, not the error's text.
  auto retried = outbox::requeue_session_lost_failures(tx);
  if (!retried) return std::unexpected(retried.error());
  if (*retried > 0) {
    const Field fields[] = {{"retried", std::to_string(*retried)}};
    emit(events, Level::Info, "door een verlopen sessie mislukte opdrachten opnieuw", fields);
  }

  Opened opened;
  auto folders = tables::list_folders(tx);
  if (!folders) return std::unexpected(folders.error());
  for (const auto& row : *folders) {
    // A seq of 0 means no head is known yet, so such a folder gets no anchor: rows with seqs 0 and
    // 7 give one entry, for the second.
    if (row.known_seq != 0) opened.known_heads.emplace(row.folder_id, core::ChainAnchor{row.known_seq, row.known_hash});
  }
  auto pins = tables::list_pins(tx);
  if (!pins) return std::unexpected(pins.error());
  opened.pins = pins_map(*pins);
  auto root = tables::get_meta(tx, kMetaRootFolder);
  if (!root) return std::unexpected(root.error());
  // Text that does not parse as a UUID leaves root_folder empty and does not fail the opening.
  if (root->has_value()) opened.root_folder = model::parse_any_uuid(**root);

  auto generation = tables::get_meta(tx, kMetaAnchorGeneration);
  if (!generation) return std::unexpected(generation.error());
  // Drawn once per database: later openings find the row and keep it, so the value changes only
  // when the row is gone.
  if (!generation->has_value()) {
    if (auto written = tables::set_meta(tx, kMetaAnchorGeneration, simple_random_uuid(random)); !written) {
      return std::unexpected(written.error());
    }
  }
  return opened;
}

// Uses the settings, identity and parts by reference through most of the opening and moves them
// into the engine only at the end. A step added here must therefore come before the move of what
// it reads.
Result<std::shared_ptr<Engine>> Engine::open(EngineSettings settings, EngineIdentity identity, EngineParts parts) {
  // A missing part is a mistake in the calling program and not a condition to report, so it stops
  // the program instead of returning an error.
  if (!parts.key_store || !parts.client_api || !parts.fs || !parts.clock || parts.random == nullptr) {
    core::fatal("Engine::open: a part is missing");
  }
  auto store = guarded([&] { return store::Store::open_with_clock(settings.db_path, parts.clock); });
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<store::Store> shared = std::move(*store);

  auto opened = guarded([&]() -> Result<Opened> {
    const auto now = shared->now_ms();
    // Calls the store directly and without a StoreScope: no engine exists yet, so there is no key
    // mutex whose order could be reversed.
    auto done = shared->with_tx(
        [&](store::WriteTx& tx) { return open_transaction(tx, identity, settings, now, *parts.random, parts.events); });
    if (!done) return std::unexpected(done.error());
    spool::Log log;
    log.warning = [&](std::string_view message) { emit(parts.events, Level::Warning, message); };
    log.info = [&](std::string_view message, std::uint32_t removed) {
      const Field fields[] = {{"removed", std::to_string(removed)}};
      emit(parts.events, Level::Info, message, fields);
    };
    // Runs after with_tx has returned, so no opening transaction is held during the file work.
    // Unlike the removal of temporary files below, a failure here ends the opening.
    if (auto cleaned = spool::clean_spool(*shared, *parts.fs, log); !cleaned) return std::unexpected(cleaned.error());
    return std::move(*done);
  });
  if (!opened) return std::unexpected(opened.error());
  // The same folders that open_engine gives the file layer as roots: the database's own and, when
  // set, temp_dir. The list is built now because settings is moved away before its last use.
  std::vector<std::filesystem::path> temp_folders{settings.db_path.parent_path()};
  if (!settings.temp_dir.empty()) temp_folders.push_back(settings.temp_dir);
  for (const auto& folder : temp_folders) remove_temp_leftovers(*parts.fs, folder, shared->now_ms(), parts.events);

  auto account = account_from_keys(*parts.key_store, identity.user_id);
  if (!account) return std::unexpected(account.error());
  auto writer_item = required_item(*parts.key_store, client::key_store::kWriterSecret);
  if (!writer_item) return std::unexpected(writer_item.error());
  auto writer_seed = key_of_item(std::move(*writer_item));
  // A seed that is present but not 32 bytes long gets its own error, apart from the one for a
  // missing item.
  if (!writer_seed) return std::unexpected(SyncError::crypto(std::string(kWriterSecretLength)));
  auto cert_item = required_item(*parts.key_store, client::key_store::kWriterCert);
  if (!cert_item) return std::unexpected(cert_item.error());

  client::Secrets secrets;
  // Cloned because the seed itself is moved into the WriterSecret just below, and the secrets need
  // a copy of their own.
  secrets.writer_secret = writer_seed->clone();
  secrets.writer_cert.assign(cert_item->view().begin(), cert_item->view().end());
  secrets.known_heads = std::move(opened->known_heads);
  secrets.pins = std::move(opened->pins);
  secrets.root_folder = opened->root_folder;
  auto unlocked = client::Unlocked::create(std::move(*account), core::WriterSecret::from_seed(std::move(*writer_seed)),
                                           identity.user_id, identity.writer_id, std::move(secrets));

  // Copies the store pointer, so the refresh lock shares ownership of the store; the original is
  // moved into the engine further down.
  auto lease = std::make_shared<SessionLease>(std::make_shared<store::StoreRefreshLock>(shared));
  // The key store is shared here and not moved, because the engine takes it as well. The holder is
  // the same label the opening transaction used to find leases of a dead process.
  auto api = std::make_shared<client::SessionApi>(parts.client_api, parts.key_store, std::move(lease), settings.holder,
                                                  std::move(parts.session));
  const Field fields[] = {{"label", settings.holder}};
  emit(parts.events, Level::Info, "motor geopend", fields);
  // The constructor is private, which std::make_shared cannot reach, hence the plain new handed
  // straight to the shared_ptr.
  std::shared_ptr<Engine> engine(new Engine(std::move(shared), std::move(parts.key_store), std::move(api),
                                            std::move(parts.fs), std::move(parts.clock), std::move(identity),
                                            std::move(settings), std::move(parts.events), std::move(unlocked)));
  // Marks the folders as cleared even when the removal above failed and only logged a warning, so
  // the mark means "tried" and not "empty".
  for (const auto& folder : temp_folders) engine->mark_temps_cleared(folder);
  return engine;
}

Engine::Engine(std::shared_ptr<store::Store> store, std::shared_ptr<client::KeyStore> key_store,
               std::shared_ptr<client::SessionApi> api, std::shared_ptr<fs::LocalFs> fs,
               std::shared_ptr<const Clock> clock, EngineIdentity identity, EngineSettings settings, EventSink events,
               client::Unlocked unlocked)
    : store_(std::move(store)),
      key_store_(std::move(key_store)),
      api_(std::move(api)),
      fs_(std::move(fs)),
      clock_(std::move(clock)),
      identity_(std::move(identity)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      unlocked_(std::move(unlocked)) {}

Engine::~Engine() = default;

// Blocks until the previous holder's guard is gone. The mutex is not recursive, so a thread that
// already holds a guard must not ask for another.
Engine::KeysGuard Engine::lock_keys() {
  // Taking the key mutex while this thread holds the connection is the reverse of the lock order; another
  // thread holding the keys and waiting for the connection would wait forever.
  if (detail::StoreScope::active()) core::fatal("Engine::lock_keys inside a store closure: lock order reversed");
  return KeysGuard(keys_mutex_, unlocked_);
}

void Engine::put_cache(const core::Id16& unit, client::chain::FolderView view) {
  // Declared before the lock and so destroyed after it. A declaration inside the block would wipe
  // the old view's keys while other threads wait for the cache.
  std::optional<client::chain::FolderView> older;
  {
    std::scoped_lock lock(cache_mutex_);
    auto found = view_cache_.find(unit);
    if (found != view_cache_.end()) {
      older.emplace(std::move(found->second));
      view_cache_.erase(found);
    }
    // emplace does not replace an existing entry, so without the erase above the old view would
    // stay and the new one would be lost.
    view_cache_.emplace(unit, std::move(view));
  }
  // `older` is released here, outside the lock: a view's keys wipe themselves as it goes.
}

bool Engine::holds_view(const core::Id16& unit) const {
  std::scoped_lock lock(cache_mutex_);
  // A view that a push has out counts as held although the cache has no entry for it.
  return view_cache_.contains(unit) || views_out_.contains(unit);
}

bool Engine::put_cache_if_none(const core::Id16& unit, client::chain::FolderView view) {
  {
    std::scoped_lock lock(cache_mutex_);
    // Both sets are checked under the same lock as the insertion. Otherwise a push could take its
    // view out in between, and a second view of the unit would land in the cache beside it.
    if (!view_cache_.contains(unit) && !views_out_.contains(unit)) {
      view_cache_.emplace(unit, std::move(view));
      return true;
    }
  }
  // `view` is released here, outside the lock: its keys wipe themselves as it goes.
  return false;
}

// The caller becomes the view's only owner: until someone puts one back, a second take of the unit
// returns nullopt.
std::optional<client::chain::FolderView> Engine::take_cache(const core::Id16& unit) {
  std::scoped_lock lock(cache_mutex_);
  auto found = view_cache_.find(unit);
  if (found == view_cache_.end()) return std::nullopt;
  std::optional<client::chain::FolderView> view(std::move(found->second));
  // Moving the view out leaves the map entry behind, so it must go too, or the next lookup would
  // find an emptied view.
  view_cache_.erase(found);
  return view;
}

namespace {

// Empties a set of units into a list (the caller holds its mutex).
template <typename Set>
std::vector<core::Id16> take_all(Set& units) {
  // The sources are ordered sets, so the list is sorted and has no duplicates: a unit noted twice
  // before a take appears once.
  std::vector<core::Id16> out(units.begin(), units.end());
  units.clear();
  return out;
}

}  // namespace

// Locks in two stages. The map's mutex covers only finding or making the unit's entry, and the
// wait for the unit happens after it is released, so a long pull of one unit does not hold up
// another's.
std::unique_lock<std::mutex> Engine::lock_pulls(const core::Id16& unit) {
  std::mutex* mutex = nullptr;
  {
    std::scoped_lock lock(pulls_mutex_);
    auto& slot = pull_mutexes_[unit];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer stays valid after the map's mutex is released, because each mutex has its own
    // allocation and entries are never removed.
    mutex = slot.get();
  }
  return std::unique_lock<std::mutex>(*mutex);
}

void Engine::set_view_out(const core::Id16& unit) {
  std::scoped_lock lock(cache_mutex_);
  views_out_.insert(unit);
}

// Looks and records under one lock. If the push ended between the two, the owed pull would be
// noted after the last check for it and nobody would run it.
bool Engine::skip_for_push(const core::Id16& unit) {
  std::scoped_lock lock(cache_mutex_);
  if (!views_out_.contains(unit)) return false;
  owed_pulls_.insert(unit);
  return true;
}

bool Engine::end_view_out(const core::Id16& unit) {
  std::scoped_lock lock(cache_mutex_);
  views_out_.erase(unit);
  // Erasing reports and clears the debt at once. Two skipped pulls of a unit leave one entry, so
  // this returns true once, and again only after a new skip.
  return owed_pulls_.erase(unit) > 0;
}

void Engine::note_unannounced(const core::Id16& unit) {
  std::scoped_lock lock(cache_mutex_);
  unannounced_.insert(unit);
}

std::vector<core::Id16> Engine::take_unannounced() {
  std::scoped_lock lock(cache_mutex_);
  return take_all(unannounced_);
}

// Goes into a set of its own, apart from owed_pulls_: that one is settled by the push when it
// ends, this one waits until take_owed_pulls empties it.
void Engine::note_owed_pull(const core::Id16& unit) {
  std::scoped_lock lock(cache_mutex_);
  owed_to_watch_.insert(unit);
}

std::vector<core::Id16> Engine::take_owed_pulls() {
  std::scoped_lock lock(cache_mutex_);
  return take_all(owed_to_watch_);
}

void Engine::drop_cache(const core::Id16& unit) {
  (void)take_cache(unit);  // dropping is the point
  // take_cache has already released the cache's mutex here, so the two mutexes are never held
  // together.
  std::shared_ptr<const core::FolderKeyRing> dropped;  // released after the mutex
  std::scoped_lock lock(rings_mutex_);
  if (auto found = rings_.find(unit); found != rings_.end()) {
    dropped = std::move(found->second.ring);
    rings_.erase(found);
  }
}

// No ring and a ring from other rows look the same to the caller: both give nullptr. A returned
// ring is shared, so it stays usable after put_ring or drop_cache lets go of the cache's own
// reference.
std::shared_ptr<const core::FolderKeyRing> Engine::cached_ring(const core::Id16& unit,
                                                               const RingSource& source) const {
  std::scoped_lock lock(rings_mutex_);
  const auto found = rings_.find(unit);
  if (found == rings_.end() || found->second.source != source) return nullptr;
  return found->second.ring;
}

void Engine::put_ring(const core::Id16& unit, const RingSource& source,
                      std::shared_ptr<const core::FolderKeyRing> ring) {
  std::scoped_lock lock(rings_mutex_);
  // Creates an empty entry for a new unit, so the first ring and a replacement take the same path.
  // Source and ring change under one lock, and a lookup never sees the new digest with the old
  // ring.
  auto& entry = rings_[unit];
  entry.source = source;
  entry.ring.swap(ring);  // the replaced ring, if any, is released after the mutex
}

// Returns nothing, so a caller cannot tell failure from success. A failure logs a warning, a
// removal logs its count, and a count of zero logs nothing.
void remove_temp_leftovers(fs::LocalFs& fs, const std::filesystem::path& folder, std::int64_t now_ms,
                           const EventSink& events) {
  auto removed = fs::remove_stale_temps(fs, folder, now_ms);
  if (!removed) {
    emit(events, Level::Warning, "achtergebleven tijdelijke bestanden niet op te ruimen");
    return;
  }
  if (*removed == 0) return;
  const Field fields[] = {{"removed", std::to_string(*removed)}};
  emit(events, Level::Info, "achtergebleven tijdelijke bestanden opgeruimd", fields);
}

bool Engine::mark_temps_cleared(const std::filesystem::path& folder) {
  std::scoped_lock lock(names_mutex_);
  // Insertion tests and marks in one step, so of several threads naming the same folder exactly
  // one gets true. Paths are compared as written: a relative and an absolute path to one folder
  // are two entries.
  return temps_cleared_.insert(folder).second;
}

bool Engine::mark_loaded_for_name(const core::Id16& unit) {
  std::scoped_lock lock(names_mutex_);
  return loaded_for_name_.insert(unit).second;
}

bool Engine::loaded_for_name(const core::Id16& unit) const {
  std::scoped_lock lock(names_mutex_);
  return loaded_for_name_.contains(unit);
}

// Returns a copy, so the caller can read it without the lock; a later replace_sharers does not
// change it.
std::map<core::Id16, std::string> Engine::sharers_now() const {
  std::scoped_lock lock(sharers_mutex_);
  return sharers_;
}

// Replaces the whole map and merges nothing, so a unit absent from the new list loses its address.
void Engine::replace_sharers(std::map<core::Id16, std::string> sharers) {
  std::scoped_lock lock(sharers_mutex_);
  sharers_ = std::move(sharers);
}

}  // namespace kestrove::sync::engine
