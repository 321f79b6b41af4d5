// The front door (kestrove/sync/engine.h): the one place where an engine's parts are put together, and the unit
// facts the layers above read.
#include <utility>
#include <vector>

#include "kestrove/client/api/api.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/sync.h"

#include "engine/core/engine.h"
#include "fs/std_fs.h"

namespace kestrove::sync::engine {

// Fills in what the config leaves open and then takes the config apart. An error from the key
// store, the server client or the file layer returns before Engine::open runs, so the state
// database is not opened on those paths.
Result<std::shared_ptr<Engine>> open_engine(EngineConfig config) {
  core::RandomSource& random = config.random != nullptr ? *config.random : core::system_random();
  std::shared_ptr<client::KeyStore> keys = config.key_store;
  // The server access keeps its tokens in a profile key store: the engine's own when it is one.
  auto token_store = std::dynamic_pointer_cast<client::ProfileKeyStore>(keys);
  // Three cases meet here. A profile key store in the config serves both the engine and the
  // tokens; another kind of store serves the engine while a profile store is opened beside it for
  // the tokens; with no store at all, the newly opened one serves both.
  if (!token_store) {
    auto opened = client::ProfileKeyStore::open(config.home, config.kek.clone(), random);
    if (!opened) return std::unexpected(from_key_store(opened.error()));
    token_store = std::move(*opened);
  }
  // Must come before token_store is moved into the ProfileApi, or the engine would be left with an
  // empty pointer.
  if (!keys) keys = token_store;
  auto api = client::api::Api::create(config.identity.server);
  if (!api) return std::unexpected(SyncError::from_client(api.error()));
  auto local_fs = config.fs;
  if (!local_fs) {
    // Reads db_path and temp_dir while the config still holds them; both are moved into the
    // settings further down.
    std::vector<std::filesystem::path> roots{config.db_path.parent_path()};
    if (!config.temp_dir.empty()) roots.push_back(config.temp_dir);
    auto made = fs::StdFs::create(roots, random);
    if (!made) return std::unexpected(made.error());
    local_fs = std::move(*made);
  }
  EngineParts parts;
  parts.key_store = std::move(keys);
  parts.client_api = std::make_shared<client::ProfileApi>(std::move(*api), std::move(token_store));
  parts.fs = std::move(local_fs);
  parts.clock = config.clock ? std::move(config.clock) : std::make_shared<SystemClock>();
  // A plain pointer without ownership: a random source from the config has to outlive the engine.
  parts.random = &random;
  parts.events = std::move(config.events);
  parts.session = std::move(config.session);
  // Zero stands for "use the default" in transfers, and likewise in push_group and fetch_group
  // below, so the engine gets no zero from here as long as the defaults are above it.
  EngineSettings settings{std::move(config.db_path), std::move(config.holder), config.default_always_local,
                          std::move(config.temp_dir), config.transfers != 0 ? config.transfers : kDefaultTransfers};
  settings.push_group = config.push_group != 0 ? config.push_group : kDefaultPushGroup;
  // The setting is the inverse of the config's flag: offer_after_uploads false gives
  // offer_while_uploading true.
  settings.offer_while_uploading = !config.offer_after_uploads;
  settings.fetch_group = config.fetch_group != 0 ? config.fetch_group : kDefaultFetchGroup;
  return Engine::open(std::move(settings), std::move(config.identity), std::move(parts));
}

// The reference points into the engine and is valid only while the engine lives; the same holds
// for session_api.
const EngineIdentity& identity_of(const Engine& engine) { return engine.identity(); }
client::api::FolderApi& session_api(Engine& engine) { return engine.api(); }

Result<bool> unit_owned(Engine& engine, const core::Id16& unit) { return engine.unit_owned(unit); }
Result<bool> unit_in_tree(Engine& engine, const core::Id16& unit) { return engine.unit_in_tree(unit); }
Result<bool> unit_read_only(Engine& engine, const core::Id16& unit) { return engine.unit_read_only(unit); }
Result<std::optional<model::ItemId>> mount_point(Engine& engine, const core::Id16& unit) {
  return engine.mount_point(unit);
}
// Taking empties the engine's set, so the caller must handle what it gets: a second call returns
// only units noted since.
std::vector<core::Id16> take_unannounced(Engine& engine) { return engine.take_unannounced(); }
std::vector<core::Id16> take_owed_pulls(Engine& engine) { return engine.take_owed_pulls(); }
Result<model::FolderStatus> folder_status(Engine& engine, const core::Id16& unit) {
  return engine.folder_status(unit);
}
Result<std::pair<model::FolderStatus, bool>> status_layers(Engine& engine, const core::Id16& unit) {
  return engine.status_layers(unit);
}
Result<bool> folder_released(Engine& engine, const core::Id16& unit) { return engine.folder_released(unit); }
Result<bool> folder_unlisted(Engine& engine, const core::Id16& unit) { return engine.folder_unlisted(unit); }
Result<void> release_unit(Engine& engine, const core::Id16& unit) { return engine.release_unit(unit); }
Result<void> unrelease_unit(Engine& engine, const core::Id16& unit) { return engine.unrelease_unit(unit); }
Result<std::map<core::Id16, std::uint64_t>> known_seqs(Engine& engine) { return engine.known_seqs(); }
Result<std::uint64_t> unsent_count(Engine& engine) { return engine.unsent_count(); }

}  // namespace kestrove::sync::engine
