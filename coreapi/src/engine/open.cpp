#include "engine/open.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/keys.h"

#include "account/helpers.h"
#include "engine/core_state.h"
#include "lock/db_lock.h"

namespace kestrove::coreapi::engine {
namespace {

namespace fs = std::filesystem;

CoreError storage(std::string kind) { return CoreError::storage(std::move(kind)); }

// Makes `dir` and its missing parents, owner-only: these folders hold decrypted names and content. An existing
// directory is left as it is.
bool make_private_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

// Whether the name holds anything but white space.
bool has_visible(std::string_view name) {
  return name.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos;
}

}  // namespace

std::atomic<std::uint32_t>& process_cores_opened() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

std::string identity_text(std::string_view label, std::uint32_t pid, std::uint32_t k) {
  std::string text(label);
  text += "-" + std::to_string(pid);
  if (k > 0) text += "-" + std::to_string(k);
  return text;
}

CoreResult<std::shared_ptr<SyncCore>> open_core(CoreConfig& config, OpenSeams seams) {
  // 1. The key, before any path is looked at; the caller's buffer is wiped either way.
  auto kek = account::kek_from(config.kek);
  if (!kek) return std::unexpected(CoreError::internal("kek_length"));

  // 2-4. Absolute paths, in this order.
  for (const std::string* path : {&config.home, &config.db_path, &config.temp_dir}) {
    if (auto checked = account::checked_path(*path); !checked) return std::unexpected(checked.error());
  }
  const fs::path home = config.home;
  const fs::path db_path = config.db_path;
  const fs::path temp_dir = config.temp_dir;

  // 6. The database must be a file under some directory: "/" names none.
  if (!db_path.has_relative_path() || db_path.parent_path().empty()) return std::unexpected(storage("path"));
  const fs::path db_dir = db_path.parent_path();

  // 7.1 The profile, opened with the key. Opening it here first tells a key that does not open it (WrongKek) from
  // a profile that cannot be read, by the kind the profile layer gives.
  auto loaded = client::Profile::load(home);
  if (!loaded) return std::unexpected(account::profile_failure(loaded.error()));
  if (!loaded->has_value()) return std::unexpected(storage("profile"));
  if (auto secrets = (*loaded)->open(*kek); !secrets) {
    return std::unexpected(account::profile_failure(secrets.error()));
  }
  auto& random = core::system_random();
  auto fresh = client::ProfileKeyStore::open(home, kek->clone(), random);
  if (!fresh) return std::unexpected(storage("profile"));
  const client::Profile profile = (*fresh)->profile();

  // 7.2 The confirmed sharers saved in the profile; unreadable ones are simply not restored.
  client::PinMap saved_pins;
  if (auto pins = (*fresh)->saved_pins(); pins) saved_pins = std::move(*pins);

  // 7.3 One store per profile and key in this process.
  KeyStoreRegistry& registry = seams.key_stores != nullptr ? *seams.key_stores : process_key_stores();
  auto key_store = registry.share(home, *kek, std::move(*fresh));

  // 7.4 The folders, then the hold on the database's lock file before the database is touched.
  if (!make_private_dirs(db_dir) || !make_private_dirs(temp_dir)) return std::unexpected(storage("io"));
  auto db_lock = lock::DbLock::shared(db_path);
  if (!db_lock) {
    if (db_lock.error() == lock::DbLock::Failure::Busy) return std::unexpected(CoreError::busy(0));
    return std::unexpected(storage("io"));
  }

  // 8. The server address must be usable; no request is sent.
  if (auto url = client::api::check_server_url(profile.server); !url) {
    return std::unexpected(CoreError::from(url.error()));
  }

  // 9. Who the engine works for.
  const client::Identity who = client::identity_of(profile);
  sync::engine::EngineIdentity identity{who.name, profile.server, who.user_id, who.writer_id};
  if (has_visible(config.display_name)) identity.name = config.display_name;

  // 10. This core's number in the process; a later failure keeps it used up.
  auto& counter = seams.cores_opened != nullptr ? *seams.cores_opened : process_cores_opened();
  const std::uint32_t k = counter.fetch_add(1);
  const std::uint32_t pid = seams.pid.value_or(static_cast<std::uint32_t>(::getpid()));
  std::string holder = identity_text(config.process_label, pid, k);

  // 11. The engine over the shared store.
  sync::engine::EngineConfig engine_config;
  engine_config.home = home;
  engine_config.db_path = db_path;
  engine_config.temp_dir = temp_dir;
  engine_config.holder = holder;
  engine_config.default_always_local = config.default_always_local;
  engine_config.identity = std::move(identity);
  engine_config.events = seams.events;
  engine_config.key_store = key_store;
  engine_config.clock = seams.clock;
  auto engine = sync::engine::open_engine(std::move(engine_config));
  if (!engine) return std::unexpected(CoreError::from(engine.error()));

  // 12. Confirmed sharers into a new or reset database; a failure here does not stop the opening.
  if (!saved_pins.empty()) {
    if (auto seeded = sync::engine::seed_pins(**engine, saved_pins); !seeded) {
      const sync::engine::Field fields[] = {{"error", seeded.error().message()}};
      sync::engine::emit(seams.events, sync::engine::Level::Warning, "bevestigde delers niet teruggezet", fields);
    }
  }

  // 13.
  auto state = std::make_unique<SyncCore::State>(std::move(*db_lock), std::move(key_store), std::move(*engine),
                                                 std::move(holder), std::move(seams.events));
  return std::make_shared<SyncCore>(std::move(state));
}

CoreResult<std::shared_ptr<SyncCore>> SyncCore::open(CoreConfig config) { return open_core(config, {}); }

SyncCore::SyncCore(std::unique_ptr<State> state) : state_(std::move(state)) {}
SyncCore::~SyncCore() = default;

const std::string& SyncCore::identity_text() const { return state_->identity; }
bool SyncCore::revoked() const { return state_->revoked.load(); }

std::uint64_t SyncCore::register_listener(std::shared_ptr<callbacks::ChangeListener> listener) {
  const std::uint64_t id = state_->next_listener_id.fetch_add(1);
  std::scoped_lock lock(state_->listeners_mutex);
  state_->listeners.emplace_back(id, std::move(listener));
  return id;
}

void SyncCore::unregister(std::uint64_t id) {
  std::shared_ptr<callbacks::ChangeListener> removed;  // released after the lock: its destructor may call us
  std::scoped_lock lock(state_->listeners_mutex);
  for (auto it = state_->listeners.begin(); it != state_->listeners.end(); ++it) {
    if (it->first == id) {
      removed = std::move(it->second);
      state_->listeners.erase(it);
      break;
    }
  }
}

}  // namespace kestrove::coreapi::engine
