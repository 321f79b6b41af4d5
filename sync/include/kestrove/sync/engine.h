// The sync engine's front door: an engine is opened from one EngineConfig, the one place where the state
// database, the file layer, the key store, the server access and the clock are put together; the layers above
// hold it by shared_ptr and hand it to the operations of the other headers of this folder: sync.h (the pass, pull
// and push), items.h (items and content policy), intake.h (local operations), fetch.h (content), moves.h (moves
// and splits), keys.h (key decisions and actions with the keys), watch.h (the server's event stream). What an
// engine is made of stays inside the library.
//
// Opening reads local files only: it opens the state database and runs its open transaction (the database must
// belong to this account and server), cleans the spool, and reads the account and writer secrets through the
// key store. There is no half-open engine: a failure is returned and nothing is kept.
//
// Threads: every call blocks the calling thread; an engine may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "kestrove/client/key_store.h"
#include "kestrove/client/session_api.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"
#include "kestrove/sync/clock.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"

namespace kestrove::sync::engine {

class Engine;

// Transfers an engine runs at once by default: of a push its files and their blocks, of a fetch files and blocks.
inline constexpr std::size_t kDefaultTransfers = 3;
// Small new files of a push round that share their bookkeeping transactions by default (EngineConfig::push_group).
inline constexpr std::size_t kDefaultPushGroup = 64;
// Files of a fetch batch that one thread writes before it flushes them and puts them in place, by default
// (EngineConfig::fetch_group).
inline constexpr std::size_t kDefaultFetchGroup = 64;

// Who the engine works for; read only after opening.
struct EngineIdentity {
  std::string name;    // display name on this device
  std::string server;  // the server base URL of the profile
  core::Id16 user_id;
  core::Id16 writer_id;
};

// Everything an engine is opened from. The seams below the first block may be left empty: each then is the
// real one, as the application runs it.
struct EngineConfig {
  std::filesystem::path home;     // the profile home (profile, its lock, its secrets)
  std::filesystem::path db_path;  // the state database; its folder is the file layer's first root
  std::filesystem::path temp_dir;  // the file layer's second root, when set
  core::SecretKey32 kek;          // opens the profile key store over `home`
  std::string holder;             // the lease holder label of this engine ("app-812", say)
  std::size_t transfers = 0;      // transfers at once (see kDefaultTransfers); 0: kDefaultTransfers
  std::size_t push_group = 0;     // small new files per shared transaction (see kDefaultPushGroup); 0: the default
  bool offer_after_uploads = false;  // a push round offers its links only once all its files are uploaded
  std::size_t fetch_group = 0;    // files of a fetch batch flushed together (see kDefaultFetchGroup); 0: the default
  bool default_always_local = false;  // the content policy a new database gets
  EngineIdentity identity;        // identity.server is the server the engine talks to
  EventSink events;               // diagnostic events; empty drops them
  client::session::Options session;

  // The key store the engine reads its secrets from; empty: a profile key store over `home` with `kek`. The
  // server access keeps its tokens in this store when it is a profile key store, else in one over `home`.
  std::shared_ptr<client::KeyStore> key_store;
  // The file layer; empty: the standard one over the database's folder (and temp_dir).
  std::shared_ptr<fs::LocalFs> fs;
  // The clock; empty: the system clock.
  std::shared_ptr<const Clock> clock;
  // The random source, which must outlive the engine; none: the system's.
  core::RandomSource* random = nullptr;
};

// Opens an engine (see the file comment). Storage for a home, database or file-layer root the engine cannot use;
// the key store's and the server client's errors as SyncError.
[[nodiscard]] Result<std::shared_ptr<Engine>> open_engine(EngineConfig config);

const EngineIdentity& identity_of(const Engine& engine);
// The engine's server session, for the account's calls that touch no unit and no keys (its devices, a
// re-authentication, push registration): the stored token is adopted and a refused session recovered once, as for
// every request of the engine. Safe from any thread; lives as long as the engine.
client::api::FolderApi& session_api(Engine& engine);

// One local unit as the callers above the engine see it.
struct FolderSummaryLocal {
  core::Id16 folder_id;
  std::string name;  // the root node's name from the unit's snapshot; empty when unknown
  bool is_root = false;
  model::FolderStatus status;   // blocked by the tamper report when there is one, else the status columns
  std::uint64_t known_seq = 0;  // 0: never pulled
  bool read_only = false;
  std::optional<std::string> sharer;  // the owner's e-mail address when another account owns the unit
  friend bool operator==(const FolderSummaryLocal&, const FolderSummaryLocal&) = default;
};

// Asks the server for the unit list and merges it (offline or on "internal", "unavailable" or
// "too_many_attempts": without a list); another server failure fails before anything is written. Returns the
// summaries of all local units by unit id. Blocks on the network and the store.
[[nodiscard]] Result<std::vector<FolderSummaryLocal>> folders(Engine& engine);

// Unit facts, each in one read transaction of its own on the calling thread.
[[nodiscard]] Result<bool> unit_owned(Engine& engine, const core::Id16& unit);
[[nodiscard]] Result<bool> unit_in_tree(Engine& engine, const core::Id16& unit);
[[nodiscard]] Result<bool> unit_read_only(Engine& engine, const core::Id16& unit);
// The unit and node of the unit's visible mount point.
[[nodiscard]] Result<std::optional<model::ItemId>> mount_point(Engine& engine, const core::Id16& unit);

// The unit's status as the layers above show it, and its status columns alone with whether a tamper report lies
// above them.
[[nodiscard]] Result<model::FolderStatus> folder_status(Engine& engine, const core::Id16& unit);
[[nodiscard]] Result<std::pair<model::FolderStatus, bool>> status_layers(Engine& engine, const core::Id16& unit);
[[nodiscard]] Result<bool> folder_released(Engine& engine, const core::Id16& unit);
[[nodiscard]] Result<bool> folder_unlisted(Engine& engine, const core::Id16& unit);
[[nodiscard]] Result<void> release_unit(Engine& engine, const core::Id16& unit);
[[nodiscard]] Result<void> unrelease_unit(Engine& engine, const core::Id16& unit);
// Every unit's known seq.
[[nodiscard]] Result<std::map<core::Id16, std::uint64_t>> known_seqs(Engine& engine);
// Local changes not yet on the server: in flight, failed, and creates whose node the pull has not written.
[[nodiscard]] Result<std::uint64_t> unsent_count(Engine& engine);

}  // namespace kestrove::sync::engine
