// Engine: the one sync engine of a process, as the library sees it; the layers above see only the front door
// (kestrove/sync/engine.h), which opens it (open_engine) and names it. Every engine operation (queries, local
// operations, pulls, pushes, content fetches, sharing actions) is a method on it or takes it by reference. It
// owns the state database (Store), the profile key store, the server session (SessionApi), the local file
// system, the clock, the account's unlocked keys behind the key mutex, a per-unit cache of loaded views and two
// small in-memory tables.
//
// Opening (Engine::open) opens the store, runs the open transaction (meta checks and writes, stale leases,
// failures a lost session caused back to the queue, known heads, pins, root folder, anchor generation), cleans
// the spool, reads the account and writer secrets through the key store and builds the session. There is no
// half-open engine: a failure returns the error and leaves the database as the failed step left it.
//
// Threads. Calls block the calling thread; there is no runtime. Locks, in the order they are taken:
//   1. the unit lease in the database (tables::take_lease), between processes; this engine's works on one unit
//      share its row, which goes with the last of them (unit_holds.h);
//   2. the key mutex around the unlocked keys (lock_keys), held by one pull, push or action at a time, also
//      across that work's server calls;
//   3. the store's connection mutex, held for one transaction (Store::with_tx / with_read, or with_store).
// Never the reverse: a closure running on the connection never takes the key mutex (lock_keys stops the
// program when it is called from inside with_store), and no transaction is held across a server call. The
// view cache, the loaded-for-name set, the sharers map and the ring cache have a mutex each, held for one map
// operation only, never while another of them or the connection is taken.
// Shared between threads (std::shared_ptr); every public method may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/session_api.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/clock.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"

#include "engine/core/unit_holds.h"
#include "store/store.h"

namespace kestrove::sync::engine {

// Content is cut into blocks of this many plaintext bytes.
inline constexpr std::uint32_t kChunkSize = 4'194'304;

// Meta keys of the state database.
inline constexpr std::string_view kMetaUserId = "user_id";
inline constexpr std::string_view kMetaServer = "server";
inline constexpr std::string_view kMetaWriterId = "writer_id";
inline constexpr std::string_view kMetaDefaultPolicy = "default_policy";
inline constexpr std::string_view kMetaAnchorGeneration = "anchor_generation";
inline constexpr std::string_view kMetaRootFolder = "root_folder";

inline constexpr std::string_view kForeignState = "De lokale toestand hoort bij een ander account.";
// The storage detail of a gateway closure that did not return (it threw).
inline constexpr std::string_view kAbortedDetail = "taak afgebroken";
inline constexpr std::string_view kWriterSecretLength = "De schrijverssleutel heeft niet de juiste lengte.";
inline constexpr std::string_view kAccountSecretShut =
    "Het accountgeheim opent niet met de sleutel uit de sleutelbron; log opnieuw in.";

// How the engine is opened.
struct EngineSettings {
  std::filesystem::path db_path;
  // The lease holder label of this core (tables::lease_holder).
  std::string holder;
  // The content policy in effect: always local when set, online only otherwise.
  bool default_always_local = false;
  // The file layer's second root, where fetched content is written as a rule; empty when there is none.
  std::filesystem::path temp_dir;
  // How many block uploads and file fetches run at once (at least 1).
  std::size_t transfers = kDefaultTransfers;
  // How many small new files of a push round share their plan, gate and confirmation transactions (at least 1;
  // 1: each goes alone). Groups are made only when more than one transfer runs at once.
  std::size_t push_group = kDefaultPushGroup;
  // Whether a push round whose files upload several at once offers each link as soon as its files are up, while
  // the later files still upload (one link at a time behind the uploads); otherwise after all are up.
  bool offer_while_uploading = true;
  // How many files of a fetch batch one thread writes before it flushes them, each file on its own, and renames
  // them into place (at least 1; 1: each file is flushed and renamed before the next is fetched). A small batch
  // takes smaller groups, down to one.
  std::size_t fetch_group = kDefaultFetchGroup;
};

// What the open transaction read.
struct Opened {
  std::map<core::Id16, core::ChainAnchor> known_heads;  // units with a known seq above 0
  client::PinMap pins;
  std::optional<core::Id16> root_folder;  // meta "root_folder" when it parses as a UUID
};

// The parts the engine is built over. Every pointer must be set; `random` must outlive the engine.
struct EngineParts {
  std::shared_ptr<client::KeyStore> key_store;
  // The profile-backed server client; the engine wraps it in its SessionApi.
  std::shared_ptr<client::api::ClientApi> client_api;
  std::shared_ptr<fs::LocalFs> fs;
  std::shared_ptr<const Clock> clock;
  core::RandomSource* random = nullptr;
  EventSink events;
  client::session::Options session;
};

// Removes what a writer of the file layer killed before its rename left directly in `folder`
// (fs::remove_stale_temps: this program's own temporary names alone, of a writer process that is gone or
// unchanged for an hour) and logs how many went; a failure is logged and nothing else happens.
void remove_temp_leftovers(fs::LocalFs& fs, const std::filesystem::path& folder, std::int64_t now_ms,
                           const EventSink& events);

// "Het geheim `<name>` ontbreekt in de sleutelbron; log opnieuw in." (Crypto).
SyncError missing_secret(std::string_view name);
// The key store's error as the sync layer's (Storage or Io of its kind, its text unchanged).
SyncError from_key_store(const client::StorageError& error);
// Opens the account secret from the key store items "account-kek" and "wrapped-account-secret".
[[nodiscard]] Result<core::AccountSecret> account_from_keys(client::KeyStore& keys, const core::Id16& user_id);
// Writes `value` under `key` when absent; succeeds when equal; kForeignState (Storage) when different.
[[nodiscard]] Result<void> check_meta(store::WriteTx& tx, std::string_view key, std::string_view value);
// The open transaction's work, inside the caller's write transaction.
[[nodiscard]] Result<Opened> open_transaction(store::WriteTx& tx, const EngineIdentity& identity,
                                              const EngineSettings& settings, std::int64_t now_ms,
                                              core::RandomSource& random, const EventSink& events);

namespace detail {
// Marks the calling thread as running a gateway closure, for the lock-order check of Engine::lock_keys.
class StoreScope {
 public:
  StoreScope();
  ~StoreScope();
  StoreScope(const StoreScope&) = delete;
  StoreScope& operator=(const StoreScope&) = delete;
  static bool active();
};
}  // namespace detail

class Engine {
 public:
  // Opens the engine; see the file comment. Blocks (database, key store, profile lock).
  [[nodiscard]] static Result<std::shared_ptr<Engine>> open(EngineSettings settings, EngineIdentity identity,
                                                            EngineParts parts);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // The store gateway of the blocking engine work (pulls, pushes, fetches, actions): runs
  // `body(store::Store&) -> Result<T>` on the calling thread and returns its result; the body opens one
  // transaction as a rule. A body that throws is the Storage error of kAbortedDetail; the store has rolled its
  // transaction back and released its connection by then. Nothing is retried or queued.
  template <class Body>
  auto with_store(Body&& body) -> std::invoke_result_t<Body&, store::Store&> {
    std::shared_ptr<store::Store> handle = store_;
    detail::StoreScope scope;
    try {
      return body(*handle);
    } catch (...) {  // the one seam where a closure's exception becomes an error value
      return std::unexpected(SyncError::storage_kind(kAbortedDetail));
    }
  }

  // The unlocked keys, held for as long as the guard lives. Lock order: after a unit lease, before the
  // connection; never called from inside with_store (the program stops: that order can deadlock).
  class KeysGuard {
   public:
    client::Unlocked& operator*() { return *keys_; }
    client::Unlocked* operator->() { return keys_; }

   private:
    friend class Engine;
    KeysGuard(std::mutex& mutex, client::Unlocked& keys) : lock_(mutex), keys_(&keys) {}
    std::unique_lock<std::mutex> lock_;
    client::Unlocked* keys_;
  };
  [[nodiscard]] KeysGuard lock_keys();

  // The store's two transactions (Store::with_read / with_tx) through the door: marked like with_store for the
  // lock-order check of lock_keys. There is no other way to a transaction of this engine's store.
  template <class Body>
  auto with_read(Body&& body) -> std::invoke_result_t<Body&, store::Connection&> {
    detail::StoreScope scope;
    return store_->with_read(std::forward<Body>(body));
  }
  template <class Body>
  auto with_tx(Body&& body) -> std::invoke_result_t<Body&, store::WriteTx&> {
    detail::StoreScope scope;
    return store_->with_tx(std::forward<Body>(body));
  }
  // The store's clock and spool folder; `spool_side` is the store as the spool's functions read it (its folder
  // and clock): const, so it opens no transaction.
  std::int64_t now_ms() const { return store_->now_ms(); }
  const std::filesystem::path& spool_dir() const { return store_->spool_dir(); }
  const store::Store& spool_side() const { return *store_; }
  client::KeyStore& key_store() { return *key_store_; }
  client::SessionApi& api() { return *api_; }
  const std::shared_ptr<client::SessionApi>& api_handle() const { return api_; }
  fs::LocalFs& local_fs() { return *fs_; }
  const Clock& clock() const { return *clock_; }
  const EngineIdentity& identity() const { return identity_; }
  const EngineSettings& settings() const { return settings_; }
  const EventSink& events() const { return events_; }
  std::uint32_t chunk_size() const { return kChunkSize; }
  std::size_t transfers() const { return settings_.transfers; }
  // This engine's works on each unit under its lease (unit_holds.h).
  UnitHolds& unit_holds() { return unit_holds_; }

  // The view cache: at most one loaded view per unit.
  void put_cache(const core::Id16& unit, client::chain::FolderView view);
  [[nodiscard]] std::optional<client::chain::FolderView> take_cache(const core::Id16& unit);
  // Whether a view of the unit is cached or held out by a push.
  [[nodiscard]] bool holds_view(const core::Id16& unit) const;
  // Caches `view` only while the unit has no view cached or out; false (the view goes) otherwise.
  bool put_cache_if_none(const core::Id16& unit, client::chain::FolderView view);
  // Drops the unit's loaded view and its cached key ring.
  void drop_cache(const core::Id16& unit);
  // One pull of a unit at a time in this engine: the watch's and a round's pull of one unit would otherwise both
  // take the view cache, the second rebuild the unit's view from its rows, and the one that writes second find
  // the head moved and throw its load away. Held for a whole pull, before any other lock of the engine.
  [[nodiscard]] std::unique_lock<std::mutex> lock_pulls(const core::Id16& unit);
  // A push's rounds hold the unit's view out of the cache. While they do, a pull that leaves the unit to the push
  // (`skip_for_push`: true) makes the push owe the unit a pull; `end_view_out` puts the mark back and says whether
  // one is owed. Both under the cache's mutex, so a skip is never missed by the push that ends.
  void set_view_out(const core::Id16& unit);
  [[nodiscard]] bool skip_for_push(const core::Id16& unit);
  [[nodiscard]] bool end_view_out(const core::Id16& unit);
  // Units whose changes a push pulled on behalf of a skipped pull: whoever skipped announces them (the watch).
  void note_unannounced(const core::Id16& unit);
  [[nodiscard]] std::vector<core::Id16> take_unannounced();
  // Units whose owed pull the push could not run (the unit busy or paused on its way out): the watch pulls them.
  void note_owed_pull(const core::Id16& unit);
  [[nodiscard]] std::vector<core::Id16> take_owed_pulls();
  // Runs `look(const FolderView*)` (nullptr when nothing is cached) under the cache's mutex and returns what it
  // returns: a look in place, for a short lookup that takes no other lock and makes no call out.
  template <class Look>
  auto look_in_cache(const core::Id16& unit, Look&& look) const {
    std::scoped_lock lock(cache_mutex_);
    const auto found = view_cache_.find(unit);
    return look(found == view_cache_.end() ? nullptr : &found->second);
  }

  // The ring cache: at most one opened key ring per unit, held with the digest of exactly the rows it was opened
  // from (engine::ring_of makes both); a lookup with another digest finds nothing. The rings are wiping types
  // and live no longer than the engine, like the unlocked keys they stand for.
  using RingSource = std::array<std::uint8_t, 32>;
  [[nodiscard]] std::shared_ptr<const core::FolderKeyRing> cached_ring(const core::Id16& unit,
                                                                       const RingSource& source) const;
  void put_ring(const core::Id16& unit, const RingSource& source, std::shared_ptr<const core::FolderKeyRing> ring);

  // Folders this engine cleared of the file layer's stale temporary files (fs::remove_stale_temps), at its
  // opening or after its first fetch there. True when newly marked.
  bool mark_temps_cleared(const std::filesystem::path& folder);

  // Units without a name that were loaded once in this process to learn it. True when newly marked.
  bool mark_loaded_for_name(const core::Id16& unit);
  bool loaded_for_name(const core::Id16& unit) const;

  // Owners' e-mail addresses of the units shared with this account, as the last unit list gave them.
  std::map<core::Id16, std::string> sharers_now() const;
  void replace_sharers(std::map<core::Id16, std::string> sharers);

  // Unit facts, each in one read transaction of its own on the calling thread.
  [[nodiscard]] Result<bool> unit_owned(const core::Id16& unit);
  [[nodiscard]] Result<bool> unit_in_tree(const core::Id16& unit);
  [[nodiscard]] Result<bool> unit_read_only(const core::Id16& unit);
  // The unit and node of the unit's visible mount point.
  [[nodiscard]] Result<std::optional<model::ItemId>> mount_point(const core::Id16& unit);

  // Status layers and unit flags, each in one transaction of its own on the calling thread.
  [[nodiscard]] Result<model::FolderStatus> folder_status(const core::Id16& unit);
  // The status columns alone, and whether a tamper report lies above them.
  [[nodiscard]] Result<std::pair<model::FolderStatus, bool>> status_layers(const core::Id16& unit);
  [[nodiscard]] Result<bool> folder_released(const core::Id16& unit);
  [[nodiscard]] Result<bool> folder_unlisted(const core::Id16& unit);
  [[nodiscard]] Result<void> release_unit(const core::Id16& unit) { return set_released(unit, true); }
  [[nodiscard]] Result<void> unrelease_unit(const core::Id16& unit) { return set_released(unit, false); }
  [[nodiscard]] Result<void> set_released(const core::Id16& unit, bool released);
  // Every unit's known seq.
  [[nodiscard]] Result<std::map<core::Id16, std::uint64_t>> known_seqs();
  // Local changes not yet on the server: in flight, failed, and creates whose node the pull has not written.
  [[nodiscard]] Result<std::uint64_t> unsent_count();

 private:
  // Tests reach the bare store (engine/core/test_access.h); the engine itself goes through with_store,
  // with_read and with_tx.
  friend class EngineTestAccess;
  store::Store& store() { return *store_; }

  Engine(std::shared_ptr<store::Store> store, std::shared_ptr<client::KeyStore> key_store,
         std::shared_ptr<client::SessionApi> api, std::shared_ptr<fs::LocalFs> fs, std::shared_ptr<const Clock> clock,
         EngineIdentity identity, EngineSettings settings, EventSink events, client::Unlocked unlocked);

  // Members are destroyed in reverse declaration order: the unlocked keys (wiped) first, the store last.
  // Constant after construction.
  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<client::KeyStore> key_store_;
  const std::shared_ptr<client::SessionApi> api_;
  const std::shared_ptr<fs::LocalFs> fs_;
  const std::shared_ptr<const Clock> clock_;
  const EngineIdentity identity_;
  const EngineSettings settings_;
  const EventSink events_;

  UnitHolds unit_holds_;

  // Guarded by cache_mutex_.
  mutable std::mutex cache_mutex_;
  std::map<core::Id16, client::chain::FolderView> view_cache_;
  std::set<core::Id16> views_out_;
  std::set<core::Id16> owed_pulls_;
  std::set<core::Id16> unannounced_;
  std::set<core::Id16> owed_to_watch_;

  // Guarded by pulls_mutex_; one entry per unit ever pulled, never removed (the mutexes are taken outside it).
  std::mutex pulls_mutex_;
  std::map<core::Id16, std::unique_ptr<std::mutex>> pull_mutexes_;

  // Guarded by names_mutex_.
  mutable std::mutex names_mutex_;
  std::set<core::Id16> loaded_for_name_;
  std::set<std::filesystem::path> temps_cleared_;

  // Guarded by sharers_mutex_.
  mutable std::mutex sharers_mutex_;
  std::map<core::Id16, std::string> sharers_;

  // Guarded by keys_mutex_ (the key mutex).
  std::mutex keys_mutex_;
  client::Unlocked unlocked_;

  // Guarded by rings_mutex_. Destroyed (wiped) first.
  struct CachedRing {
    RingSource source;
    std::shared_ptr<const core::FolderKeyRing> ring;
  };
  mutable std::mutex rings_mutex_;
  std::map<core::Id16, CachedRing> rings_;
};

}  // namespace kestrove::sync::engine
