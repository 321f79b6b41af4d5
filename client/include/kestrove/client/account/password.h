// Changing the account password on a signed-in device, and the rules every new password follows.
//
// A change runs in four moves: the device proves the current password by unlocking its own profile with it and
// derives the new password keys and a re-wrapped account secret on the device (begin_password_change); it
// proves a second factor to the server on a fresh session (the step-up, StepUp); it sends the change
// (complete_password_change); and it re-seals its profile under the new key-encryption key (reseal), under the
// profile lock, rereading the profile there instead of trusting the copy read at the begin. The server learns
// nothing before the step-up and changes its record only at the change request; the profile changes only after
// the server accepted. StepUp is also what replacing the recovery code proves first.
//
// Password derivations (64 MiB, three passes each) and the wait for the profile lock run on a worker thread
// of their own; the calling thread waits for them. The values here are move-only and wipe their keys
// when released; one caller at a time uses a PendingPasswordChange.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/webauthn.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/events.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_store.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/password.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::account {

// The code words of Protocol and ProfileStorage that the password change, the enrolment, the recovery and the
// hand-over add to the login's.
namespace code {
inline constexpr std::string_view kProfileMissing = "profile_missing";
}  // namespace code

inline constexpr std::string_view kNotLoggedIn = "Je bent niet ingelogd; gebruik `kestrove login --email <adres>`.";
inline constexpr std::string_view kSessionGone = events::kSessionEnded;
inline constexpr std::string_view kProfileRemoved = "Het profiel is intussen verwijderd; log opnieuw in.";
inline constexpr std::string_view kReplacedByOtherLogin =
    "Het profiel is intussen vervangen door een andere login; log opnieuw in met je nieuwe wachtwoord.";

// Characters of a password counted as Unicode scalar values (each ill-formed UTF-8 subpart counts as one).
std::size_t password_chars(std::string_view password);
// True when `password` has at least kMinPasswordChars characters.
bool long_enough(std::string_view password);

// A password as typed, at the door of every flow: one that cannot be a password (ill-formed UTF-8, or more than
// keys::kMaxPasswordChars characters) is WrongPassword with keys::kPasswordUnusable as cause, before it is
// counted or derived.
[[nodiscard]] login::Result<void> check_password(std::string_view password);
// A new password: check_password, then at least kMinPasswordChars characters (PasswordTooShort).
[[nodiscard]] login::Result<void> check_new_password(std::string_view password);

// The new password material made on the device.
struct NewKeys {
  core::Bytes kdf_params;              // the encoded KdfParams of the new password
  core::Bytes wrapped_account_secret;  // the account secret under the new key-encryption key
  core::SecretKey32 auth_key;
  core::SecretKey32 kek;
};

// Password material of a new password for an account secret: fresh parameters (version 1, 65,536 KiB, 3
// iterations, 1 lane, a new 16-byte salt), both keys, and the secret wrapped under the new KEK for `user`.
// A derivation failure is Protocol "kdf_unusable". Run it on a worker thread.
[[nodiscard]] login::Result<NewKeys> new_password_keys(const core::AccountSecret& secret, const core::Id16& user,
                                                       std::string_view password, core::RandomSource& random);

namespace password {

// The profile of `home`. A read failure is ProfileStorage "profile_damaged" or "profile_io" with the client
// error as cause; no profile is ProfileStorage "profile_missing" with kNotLoggedIn as cause.
[[nodiscard]] login::Result<Profile> load_profile(const std::filesystem::path& home);

struct Opened {
  Unlocked unlocked;
  core::SecretKey32 current_auth;
  NewKeys new_keys;
};

// Unlocks `profile` with the current password (a wrong one is WrongPassword) and makes the new password's
// material. Slow: two password derivations. Run it on a worker thread.
[[nodiscard]] login::Result<Opened> open_and_derive(const Profile& profile, std::string_view current,
                                                    std::string_view new_password, core::RandomSource& random);

}  // namespace password

// A re-authentication in progress: the connection and the profile store its refreshed tokens are saved to, the
// server's challenge and the factors it offers.
class StepUp {
 public:
  // Opens a connection for the profile's server with the profile's store, refreshes its session (none left, or
  // refused: SessionExpired with kSessionGone) and asks for the challenge ("unauthorized": SessionExpired).
  [[nodiscard]] static login::Result<StepUp> start(const Profile& profile, const std::filesystem::path& home,
                                                   const Unlocked& unlocked, core::RandomSource& random);

  // Proves the second factor: a TOTP code (trimmed) or a WebAuthn assertion as JSON text (not JSON: Protocol
  // "webauthn_answer"). "unauthorized" renews the session once (none left: SessionExpired) and asks again;
  // "unauthorized" on the fresh token is WrongCode; any other refusal is classified.
  [[nodiscard]] login::Result<void> finish(const SecondFactor& answer);

  // Renews the connection's session through the profile (the lock waited for on a worker) and saves the new
  // pair; none left, or refused: SessionExpired with kSessionGone.
  [[nodiscard]] login::Result<void> refresh();

  api::Api& api() { return api_; }
  const std::vector<FactorKind>& factors() const { return factors_; }
  const std::optional<std::string>& webauthn_request() const { return webauthn_request_; }

 private:
  StepUp(api::Api api, std::unique_ptr<ProfileStore> store, Secrets secrets, core::SecretBuffer challenge,
         std::vector<FactorKind> factors, std::optional<std::string> webauthn_request)
      : api_(std::move(api)),
        store_(std::move(store)),
        secrets_(std::move(secrets)),
        challenge_token_(std::move(challenge)),
        factors_(std::move(factors)),
        webauthn_request_(std::move(webauthn_request)) {}

  [[nodiscard]] static login::Result<void> refresh(api::Api& api, ProfileStore& store, Secrets& secrets);

  api::Api api_;
  std::unique_ptr<ProfileStore> store_;  // the profile the connection's refreshes save to
  Secrets secrets_;                      // what the refreshes merge the profile on disk into
  core::SecretBuffer challenge_token_;
  std::vector<FactorKind> factors_;  // the factors the server offers, in its order
  std::optional<std::string> webauthn_request_;
};

struct PendingPasswordChange {
  StepUp step_up;
  std::filesystem::path home;
  NewKeys new_keys;
  core::Id16 user_id;
  core::Id16 writer_id;
  core::SecretKey32 current_kek;
  core::SecretKey32 current_auth;
};

namespace password {

// The begin of a change: both passwords at the door (check_new_password, check_password; before anything is
// read), the profile, the unlock and the new material on a worker, and the step-up.
[[nodiscard]] login::Result<PendingPasswordChange> begin_password_change(const std::filesystem::path& home,
                                                                         std::string_view current,
                                                                         std::string_view new_password,
                                                                         core::RandomSource& random);

// After StepUp::finish succeeded: sends the change ("unauthorized" renews the session once and asks again;
// "unauthorized" on the fresh token is WrongPassword, nothing local changed), then re-seals the profile. The new
// key-encryption key, for the caller's keychain.
[[nodiscard]] login::Result<core::SecretKey32> complete_password_change(PendingPasswordChange& pending,
                                                                        core::RandomSource& random);

// Under the profile lock (waited for on a worker thread): rereads the profile; one of another user or writer
// is OtherAccount (kReplacedByOtherLogin) and stays untouched; otherwise opens its sealed part with
// `current_kek`, takes the new parameters and wrapped secret, keeps every other field and saves it sealed
// under the new KEK.
[[nodiscard]] login::Result<void> reseal(const std::filesystem::path& home, const core::Id16& user_id,
                                         const core::Id16& writer_id, const core::SecretKey32& current_kek,
                                         const NewKeys& new_keys, core::RandomSource& random);

}  // namespace password
}  // namespace kestrove::client::account
