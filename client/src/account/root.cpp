#include "kestrove/client/account/root.h"

#include <string>
#include <utility>

#include "kestrove/client/profile_store.h"

namespace kestrove::client::account::login {

Result<LoggedIn> root_and_save(api::Api& api, const std::filesystem::path& home, Profile profile, Unlocked keys,
                               const Confirm& /*confirm*/, Io& /*io*/, bool new_device, const Environment& env) {
  // A login never re-pins changed keys of other members on its own: the trust switch stays off.
  keys.trust_new_key = false;
  std::string email = profile.email;
  const auto* kek = keys.profile_kek();
  api = api::Api::with_store(std::move(api), ProfileStore(home, std::move(profile), kek->clone(), *env.random));
  auto saved = api.store()->save_merged(keys.secrets);
  if (!saved) return std::unexpected(Failure::storage(std::move(saved.error())));
  return LoggedIn{std::move(email), keys.user_id, keys.writer_id, kek->clone(), new_device};
}

}  // namespace kestrove::client::account::login
