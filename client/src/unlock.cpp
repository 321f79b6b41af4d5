/*
 * Opens a profile with a password or with a key already at hand, and yields the account's secrets.
 * The password path derives a key pair, unwraps the account secret with the kek and then lets
 * finish open the remaining secrets; the key path joins at the unwrap. The resulting Unlocked
 * keeps a copy of the kek, which save_profile needs to write the profile again.
 */
#include "kestrove/client/unlock.h"

#include <utility>

#include "kestrove/core/password.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client {
namespace {

std::unexpected<ClientError> unlock_damaged() { return std::unexpected(ClientError::profile_damaged()); }

// Opens the secrets once the account secret is known to fit `kek`; the parts are wiped on every failure by
// their own destructors.
ClientResult<Unlocked> finish(const Profile& profile, core::AccountSecret account, const core::SecretKey32& kek) {
  auto secrets = profile.open(kek);
  if (!secrets) return std::unexpected(secrets.error());
  // Cloned because the caller still owns `kek`, while the Unlocked needs one of its own.
  return Unlocked::with_kek(std::move(account), kek.clone(), profile.user_id, profile.writer_id, std::move(*secrets));
}

}  // namespace

Unlocked::Unlocked(Secrets secrets_in, core::AccountSecret account_in, std::optional<core::SecretKey32> kek,
                   core::WriterSecret writer_in, core::Id16 user, core::Id16 writer_id_in)
    : secrets(std::move(secrets_in)),
      account(std::move(account_in)),
      writer(std::move(writer_in)),
      user_id(user),
      writer_id(writer_id_in),
      kek_(std::move(kek)) {}

// Leaves kek_ empty, so save_profile on the result fails with a local_io error and writes nothing.
Unlocked Unlocked::create(core::AccountSecret account, core::WriterSecret writer, core::Id16 user_id,
                          core::Id16 writer_id, Secrets secrets) {
  return Unlocked(std::move(secrets), std::move(account), std::nullopt, std::move(writer), user_id, writer_id);
}

Unlocked Unlocked::with_kek(core::AccountSecret account, core::SecretKey32 kek, core::Id16 user_id,
                            core::Id16 writer_id, Secrets secrets) {
  // The seed is cloned before `secrets` is moved from below; the stored secrets keep their own
  // writer secret.
  auto writer = core::WriterSecret::from_seed(secrets.writer_secret.clone());
  return Unlocked(std::move(secrets), std::move(account), std::move(kek), std::move(writer), user_id, writer_id);
}

core::AccountPublicKeys Unlocked::public_keys() const { return account.public_keys(user_id); }

ClientResult<void> Unlocked::save_profile(Profile& profile, const std::filesystem::path& home,
                                          core::RandomSource& random) const {
  if (!kek_) return std::unexpected(ClientError::local_io("Kon het profiel niet wegschrijven.", core::IoKind::Other));
  return profile.save(home, *kek_, secrets, random);
}

namespace keys {

bool usable_password(std::string_view password) {
  // Four bytes at most per character: a longer text has too many characters whatever it holds.
  if (password.size() > kMaxPasswordChars * 4 || !core::utf8::is_valid(password)) return false;
  // Counts characters, not bytes: "é" takes two bytes but adds one. Exactly kMaxPasswordChars
  // characters pass, one more is refused.
  std::size_t chars = 0;
  while (!password.empty()) {
    password.remove_prefix(core::utf8::next(password).length);
    if (++chars > kMaxPasswordChars) return false;
  }
  return true;
}

ClientResult<UnlockedWithAuth> unlock_with_auth(const Profile& profile, std::string_view password) {
  // Refused before the key derivation, and with the same error as a password that does not fit.
  if (!usable_password(password)) return std::unexpected(ClientError::wrong_password());
  auto params = core::KdfParams::decode(profile.kdf_params);
  if (!params) return unlock_damaged();
  // PasswordKeys wipe themselves on every path out of here.
  auto derived = core::password::derive_password_keys(password, *params);
  if (!derived) return unlock_damaged();
  auto account = core::account::unwrap_account_secret(profile.wrapped_account_secret, profile.user_id, derived->kek);
  // The parameters were usable, so a failing unwrap is put down to the password, not to the
  // profile.
  if (!account) return std::unexpected(ClientError::wrong_password());
  auto unlocked = finish(profile, std::move(*account), derived->kek);
  if (!unlocked) return std::unexpected(unlocked.error());
  // The auth part is cloned because `derived` ends with this function.
  return UnlockedWithAuth{std::move(*unlocked), derived->auth.clone()};
}

ClientResult<Unlocked> unlock(const Profile& profile, std::string_view password) {
  auto unlocked = unlock_with_auth(profile, password);
  if (!unlocked) return std::unexpected(unlocked.error());
  return std::move(unlocked->unlocked);
}

ClientResult<Unlocked> unlock_with_kek(const Profile& profile, const core::SecretKey32& kek) {
  auto account = core::account::unwrap_account_secret(profile.wrapped_account_secret, profile.user_id, kek);
  // No password was typed here, so a key that does not fit is reported as profile damage rather
  // than as a wrong password.
  if (!account) return unlock_damaged();
  return finish(profile, std::move(*account), kek);
}

}  // namespace keys
}  // namespace kestrove::client
