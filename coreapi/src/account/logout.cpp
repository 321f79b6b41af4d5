#include "kestrove/coreapi/account/logout.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/client/profile_store.h"
#include "kestrove/sync/local_state.h"

#include "account/helpers.h"
#include "account/logout_internal.h"
#include "account/open_cores.h"

namespace kestrove::coreapi::account {

namespace {

using K = CoreError::Kind;

bool present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::status(path, ignored).type() != std::filesystem::file_type::not_found;
}

// Whether local work stands in the way of deleting the database: an open core (Busy 0), unsent operations unless
// they may be discarded (Busy with their count), a live lease (Busy 0). On success the exclusive hold on the
// database's lock file, which keeps cores from opening it until it is released.
std::expected<std::optional<lock::DbLock>, CoreError> refuse_open_work(const std::filesystem::path& db_path,
                                                                 bool discard_pending) {
  auto held = lock_out_open_cores(db_path);
  if (!held) return std::unexpected(held.error());
  if (!present(db_path)) return held;
  auto work = sync::count_open_work(db_path);
  if (!work) {
    // A damaged database goes with the rest when its work may be discarded.
    if (discard_pending && work.error().is_damaged_database()) return held;
    return std::unexpected(CoreError::from(work.error()));
  }
  if (!discard_pending && work->unsent > 0) return std::unexpected(CoreError::busy(work->unsent));
  if (work->live_leases > 0) return std::unexpected(CoreError::busy(0));
  return held;
}

// The session's end on the server. No session left to end (no refresh token, or refused): nothing to do.
std::expected<void, CoreError> end_session(client::api::Api& api, client::ProfileStore& store,
                                           client::Secrets& secrets) {
  auto refreshed = client::refresh_and_save(api, &store, secrets);
  if (!refreshed) return std::unexpected(CoreError::from(refreshed.error()));
  if (!*refreshed) return {};
  auto ended = client::api::logout(api);
  if (!ended) {
    const auto* refusal = ended.error().server();
    if (refusal != nullptr && refusal->code == "unauthorized") return {};  // already gone
    return std::unexpected(CoreError::from(client::ClientError::from(ended.error())));
  }
  return {};
}

// Under the profile lock: the check again, then the database, then the profile.
std::expected<void, CoreError> remove_locally(const std::filesystem::path& home, const std::filesystem::path& db_path,
                                              client::ProfileStore& store, client::Secrets secrets,
                                              LogoutChoice choice, const LogoutSeams& seams) {
  auto profile_lock = client::ProfileLock::acquire(home);
  if (!profile_lock) return std::unexpected(profile_failure(profile_lock.error()));
  auto held = refuse_open_work(db_path, choice.discard_pending);
  if (!held) return std::unexpected(held.error());
  if (seams.before_removal) seams.before_removal();

  // No folder for the database at the check: this device had no state to delete. What is there now was made by a
  // core that opened since, unseen by the lock, and is not ours to delete.
  const bool had_state = held->has_value();
  client::PinMap kept;
  if (had_state && !choice.forget_device && present(db_path)) {
    // Pins that cannot be read are lost with the database; the logout goes on.
    if (auto pins = sync::stored_pins(db_path)) kept = std::move(*pins);
  }
  if (had_state) {
    if (auto removed = sync::remove_state_files(db_path); !removed) {
      return std::unexpected(CoreError::from(removed.error()));
    }
  }
  if (choice.forget_device) {
    if (auto removed = client::Profile::remove(home); !removed) {
      return std::unexpected(profile_failure(removed.error()));
    }
    return {};
  }
  // What the other program saved since the profile was opened stays; only the tokens go.
  if (auto merged = store.merge_from_disk(secrets); !merged) return std::unexpected(profile_failure(merged.error()));
  secrets.refresh_token.wipe();
  secrets.access_token.wipe();
  for (auto& [user, pin] : kept) secrets.pins.insert_or_assign(user, std::move(pin));
  if (auto saved = store.save_locked(secrets); !saved) return std::unexpected(profile_failure(saved.error()));
  return {};
}

}  // namespace

std::expected<void, CoreError> logout(std::string home, std::string db_path, std::vector<std::uint8_t>& kek,
                                      LogoutChoice choice, const Environment& env) {
  return logout_with(std::move(home), std::move(db_path), kek, choice, env, LogoutSeams{});
}

std::expected<void, CoreError> logout_with(std::string home, std::string db_path, std::vector<std::uint8_t>& kek,
                                           LogoutChoice choice, const Environment& env, const LogoutSeams& seams) {
  auto key = kek_from(kek);
  if (!key) return std::unexpected(CoreError::internal("kek_length"));
  auto checked_home = checked_path(std::move(home));
  if (!checked_home) return std::unexpected(checked_home.error());
  auto checked_db = checked_path(std::move(db_path));
  if (!checked_db) return std::unexpected(checked_db.error());
  const std::filesystem::path home_path(*checked_home);
  const std::filesystem::path db(*checked_db);

  auto loaded = client::Profile::load(home_path);
  if (!loaded) return std::unexpected(profile_failure(loaded.error()));
  if (!*loaded) return std::unexpected(CoreError::of(K::NotLoggedIn));
  client::Profile& profile = **loaded;
  // A refused logout must not have ended the session: the check comes first.
  if (auto free = refuse_open_work(db, choice.discard_pending); !free) return std::unexpected(free.error());
  auto secrets = profile.open(*key);
  if (!secrets) return std::unexpected(profile_failure(secrets.error()));

  auto api = client::api::Api::create(profile.server);
  if (!api) return std::unexpected(CoreError::from(api.error()));
  client::ProfileStore store(home_path, profile, key->clone(), *env.random);
  if (auto ended = end_session(*api, store, *secrets); !ended) return std::unexpected(ended.error());
  return remove_locally(home_path, db, store, std::move(*secrets), choice, seams);
}

}  // namespace kestrove::coreapi::account
