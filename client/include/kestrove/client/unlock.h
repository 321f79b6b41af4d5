// Unlocking the account: turning a loaded profile into Unlocked, the bundle of the account secret, this
// device's writer key and the opened profile secrets that the folder tree, the chain loader, the folder
// actions and the account flows work on.
//
// Three ways in: the user's password (Argon2id first, then the key-encryption key), a key-encryption key the
// caller already holds (the keychain's), or parts the engine has read through its key store. Only the first
// two know the key that seals the profile; an Unlocked assembled from parts holds none and cannot save it, so
// its secrets can never end up sealed under a key nobody has.
//
// Password derivation takes long by the account's parameters: call unlock and unlock_with_auth on a blocking
// worker thread, never on a thread that serves other work. Nothing here touches a file.
// Unlocked is move-only and wipes its keys and secrets when released; where several tasks share it, the owner
// keeps it behind a mutex.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrove/client/client_error.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"
#include "kestrove/core/writer.h"

namespace kestrove::client {

class Unlocked {
 public:
  // From parts read elsewhere; holds no key-encryption key, so save_profile refuses.
  static Unlocked create(core::AccountSecret account, core::WriterSecret writer, core::Id16 user_id,
                         core::Id16 writer_id, Secrets secrets);
  // Requires: `kek` opens the profile these parts come from.
  static Unlocked with_kek(core::AccountSecret account, core::SecretKey32 kek, core::Id16 user_id, core::Id16 writer_id,
                           Secrets secrets);

  Unlocked(Unlocked&&) noexcept = default;
  Unlocked& operator=(Unlocked&&) noexcept = default;

  // AccountSecret::public_keys of `account` for `user_id`.
  core::AccountPublicKeys public_keys() const;
  // The key that seals the profile, or nullptr for a value assembled by create().
  const core::SecretKey32* profile_kek() const { return kek_ ? &*kek_ : nullptr; }
  // Profile::save of `secrets` under the profile's key. Refused, with nothing written, for a value made by
  // create().
  [[nodiscard]] ClientResult<void> save_profile(Profile& profile, const std::filesystem::path& home,
                                                core::RandomSource& random) const;

  Secrets secrets;
  core::AccountSecret account;
  core::WriterSecret writer;
  core::Id16 user_id;
  core::Id16 writer_id;
  // While set, a contact whose pinned keys differ from the server's is re-pinned instead of refused.
  bool trust_new_key = false;

 private:
  Unlocked(Secrets secrets_in, core::AccountSecret account_in, std::optional<core::SecretKey32> kek,
           core::WriterSecret writer_in, core::Id16 user, core::Id16 writer_id_in);

  std::optional<core::SecretKey32> kek_;
};

namespace keys {

// The most characters (Unicode scalar values) a password may have: the derivation first normalises it, which
// can make a text many times longer.
inline constexpr std::size_t kMaxPasswordChars = 1024;
inline constexpr std::string_view kPasswordUnusable =
    "Een wachtwoord moet geldige tekst (UTF-8) zijn van hoogstens 1024 tekens.";

// Whether `password` can be a password at all: well-formed UTF-8 of at most kMaxPasswordChars characters.
bool usable_password(std::string_view password);

struct UnlockedWithAuth {
  Unlocked unlocked;
  core::SecretKey32 auth;  // the password's proof for the server
};

// Derives the password keys with the profile's KdfParams, unwraps the account secret and opens the secrets.
// A password that is not usable (usable_password) is WrongPassword before any derivation: no password of this
// profile looks like that. KdfParams that do not decode or that the derivation refuses: ProfileDamaged. A key
// that does not unwrap the account secret: WrongPassword (this is the password check). Secrets that do not open:
// ProfileDamaged.
[[nodiscard]] ClientResult<UnlockedWithAuth> unlock_with_auth(const Profile& profile, std::string_view password);
// unlock_with_auth without the auth key.
[[nodiscard]] ClientResult<Unlocked> unlock(const Profile& profile, std::string_view password);
// With a stored key: one that does not unwrap the account secret means the profile is not its own, so
// ProfileDamaged, never WrongPassword.
[[nodiscard]] ClientResult<Unlocked> unlock_with_kek(const Profile& profile, const core::SecretKey32& kek);

}  // namespace keys
}  // namespace kestrove::client
