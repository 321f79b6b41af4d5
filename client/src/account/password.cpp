// The password change: the new password's material, the step-up, the change request and the re-seal.
#include "kestrove/client/account/password.h"

#include <algorithm>
#include <string>

#include "kestrove/client/account/device_setup.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/devices.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/client/profile_store.h"
#include "kestrove/core/utf8.h"
#include "account/shared_internal.h"

namespace kestrove::client::account {
namespace {

using login::Failure;

}  // namespace

// Counts code points, not bytes: "één" takes five bytes in UTF-8 when its accented letters are
// precomposed, and counts as three. The loop ends because each step removes the length that next
// reports, which must be at least one and no more than what is left.
std::size_t password_chars(std::string_view password) {
  std::size_t count = 0;
  while (!password.empty()) {
    password.remove_prefix(core::utf8::next(password).length);
    ++count;
  }
  return count;
}

bool long_enough(std::string_view password) { return password_chars(password) >= kMinPasswordChars; }

// An unusable password gets the WrongPassword kind, but with a message of its own, and no server
// is asked.
login::Result<void> check_password(std::string_view password) {
  if (keys::usable_password(password)) return {};
  return std::unexpected(Failure{AccountError::of(AccountError::Kind::WrongPassword),
                                 ClientError::user(std::string(keys::kPasswordUnusable))});
}

// Usability comes before length, so text that cannot be used is not reported as too short.
login::Result<void> check_new_password(std::string_view password) {
  if (auto usable = check_password(password); !usable) return usable;
  if (!long_enough(password)) {
    return std::unexpected(Failure::of(AccountError::of(AccountError::Kind::PasswordTooShort)));
  }
  return {};
}

// Wraps an existing account secret under a key from the new password, with newly generated
// parameters. Enrolment and the password change both use it; in a change the account secret stays
// the same and just its wrapping is replaced.
login::Result<NewKeys> new_password_keys(const core::AccountSecret& secret, const core::Id16& user,
                                         std::string_view password, core::RandomSource& random) {
  const auto params = core::KdfParams::for_new_account(random);
  auto keys = core::password::derive_password_keys(password, params);
  if (!keys) return std::unexpected(Failure::protocol(code::kKdfUnusable));
  NewKeys out;
  out.kdf_params = params.encode();
  // The wrap reads keys->kek, so it must come before the move into out.kek.
  out.wrapped_account_secret =
      core::account::wrap(secret, core::account::WrapLabel::AccountSecret, user, keys->kek, random);
  out.auth_key = std::move(keys->auth);
  out.kek = std::move(keys->kek);
  return out;
}

namespace password {

// Turns an absent profile, which Profile::load reports as an empty value and not as an error, into
// a not-logged-in failure.
login::Result<Profile> load_profile(const std::filesystem::path& home) {
  auto loaded = Profile::load(home);
  if (!loaded) return std::unexpected(Failure::storage(std::move(loaded.error())));
  if (!*loaded) {
    return std::unexpected(Failure{AccountError::profile_storage(code::kProfileMissing),
                                   ClientError::user(std::string(kNotLoggedIn))});
  }
  return std::move(**loaded);
}

// The current password must open the profile before new keys are made, since the account secret to
// wrap comes from there. This means two key derivations in a row, so begin_password_change runs it
// on a worker.
login::Result<Opened> open_and_derive(const Profile& profile, std::string_view current, std::string_view new_password,
                                      core::RandomSource& random) {
  auto unlocked = keys::unlock_with_auth(profile, current);
  if (!unlocked) return std::unexpected(Failure::from(std::move(unlocked.error())));
  auto new_keys = new_password_keys(unlocked->unlocked.account, profile.user_id, new_password, random);
  if (!new_keys) return std::unexpected(std::move(new_keys.error()));
  return Opened{std::move(unlocked->unlocked), std::move(unlocked->auth), std::move(*new_keys)};
}

}  // namespace password

// Gives the step-up its own connection, store and copy of the secrets, and opens the challenge
// that finish answers. Without a profile key the store could not be built, so that case ends
// before any network use.
login::Result<StepUp> StepUp::start(const Profile& profile, const std::filesystem::path& home, const Unlocked& unlocked,
                                    core::RandomSource& random) {
  const core::SecretKey32* kek = unlocked.profile_kek();
  if (kek == nullptr) return std::unexpected(Failure::protocol(code::kKdfUnusable));
  auto bare = api::Api::create(profile.server);
  if (!bare) return std::unexpected(Failure::from(std::move(bare.error())));
  auto api = std::move(*bare);
  auto store = std::make_unique<ProfileStore>(home, profile, kek->clone(), random);

  // A fresh session first: the step-up is bound to it.
  Secrets secrets = unlocked.secrets.clone();
  if (auto refreshed = refresh(api, *store, secrets); !refreshed) return std::unexpected(std::move(refreshed.error()));

  auto started = api::reauth_start(api);
  if (!started) {
    if (is_unauthorized(started.error())) return std::unexpected(session_gone());
    return std::unexpected(Failure::from(started.error()));
  }
  auto factors = login::factor_kinds(started->factors);
  std::optional<std::string> request;
  if (started->webauthn_options) request = started->webauthn_options->dump();
  return StepUp(std::move(api), std::move(store), std::move(secrets), std::move(started->challenge_token),
                std::move(factors), std::move(request));
}

// Three results are told apart: the worker failed, the refresh failed, or it ran and returned
// false, which is reported as a session that is gone.
login::Result<void> StepUp::refresh(api::Api& api, ProfileStore& store, Secrets& secrets) {
  // The refresh waits for the profile lock, on a worker.
  auto refreshed = login::off_worker([&] { return refresh_and_save(api, &store, secrets); });
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  if (!*refreshed) return std::unexpected(Failure::from(std::move(refreshed->error())));
  if (!**refreshed) return std::unexpected(session_gone());
  return {};
}

login::Result<void> StepUp::refresh() { return refresh(api_, *store_, secrets_); }

// Sends the same proof at most twice. If the first try is unauthorized and the refresh works, a
// second refusal is taken to be about the answer and goes to second_step_failure.
login::Result<void> StepUp::finish(const SecondFactor& answer) {
  auto proof = login::proof_of(answer);
  if (!proof) return std::unexpected(std::move(proof.error()));
  auto finished = api::reauth_finish(api_, challenge_token_.text(), *proof);
  if (!finished && is_unauthorized(finished.error())) {
    // The server refuses a lapsed access token with the same code as a wrong answer: only a refusal on a fresh
    // token is the answer's.
    if (auto renewed = refresh(); !renewed) return std::unexpected(std::move(renewed.error()));
    finished = api::reauth_finish(api_, challenge_token_.text(), *proof);
  }
  if (!finished) return std::unexpected(login::second_step_failure(finished.error()));
  return {};
}

namespace password {

// Both passwords are checked before the profile is read, and the keys are derived before the
// step-up starts, so a wrong current password ends here without a challenge being opened. Nothing
// is changed on the account yet; complete_password_change does that.
login::Result<PendingPasswordChange> begin_password_change(const std::filesystem::path& home, std::string_view current,
                                                           std::string_view new_password, core::RandomSource& random) {
  if (auto usable = check_new_password(new_password); !usable) return std::unexpected(std::move(usable.error()));
  if (auto usable = check_password(current); !usable) return std::unexpected(std::move(usable.error()));
  auto profile = load_profile(home);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto opened = login::off_worker([&] { return open_and_derive(*profile, current, new_password, random); });
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(std::move(opened->error()));
  auto& keys = **opened;

  auto step_up = StepUp::start(*profile, home, keys.unlocked, random);
  if (!step_up) return std::unexpected(std::move(step_up.error()));
  // profile_kek() is not null here, because StepUp::start has already refused unlocked keys
  // without one. The key is cloned for reseal, which needs it to open the profile once more.
  return PendingPasswordChange{std::move(*step_up),         home,
                               std::move(keys.new_keys),    profile->user_id,
                               profile->writer_id,          keys.unlocked.profile_kek()->clone(),
                               std::move(keys.current_auth)};
}

// Changes the account first and the profile second. If the server refuses, the profile is not
// touched. If reseal fails, the account already has the new password while the profile on disk
// keeps the old seal; a later login then finds parameters that differ from the profile's and takes
// the changed-password path.
login::Result<core::SecretKey32> complete_password_change(PendingPasswordChange& pending, core::RandomSource& random) {
  // Kept as a lambda so that the retry sends exactly the same material, on the connection that
  // refresh has renewed.
  const auto send = [&] {
    return api::change_password(pending.step_up.api(), pending.current_auth.view(), pending.new_keys.kdf_params,
                                pending.new_keys.auth_key.view(), pending.new_keys.wrapped_account_secret);
  };
  auto changed = send();
  if (!changed && is_unauthorized(changed.error())) {
    // As at the step-up: a lapsed access token is refused like a wrong password; ask again on a fresh one.
    if (auto renewed = pending.step_up.refresh(); !renewed) return std::unexpected(std::move(renewed.error()));
    changed = send();
  }
  if (!changed) {
    if (is_unauthorized(changed.error())) {
      return std::unexpected(Failure::with(AccountError::of(AccountError::Kind::WrongPassword), changed.error()));
    }
    return std::unexpected(Failure::from(changed.error()));
  }
  if (auto sealed =
          reseal(pending.home, pending.user_id, pending.writer_id, pending.current_kek, pending.new_keys, random);
      !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // A clone, since pending keeps its own key.
  return pending.new_keys.kek.clone();
}

// Works on the profile as it is on disk now, not on the copy read in begin_password_change,
// because the session refreshes may have saved newer secrets since then.
login::Result<void> reseal(const std::filesystem::path& home, const core::Id16& user_id, const core::Id16& writer_id,
                           const core::SecretKey32& current_kek, const NewKeys& new_keys, core::RandomSource& random) {
  // The other program may hold the lock for a while: wait for it on a worker, not on this thread.
  auto locked = login::off_worker([&] { return ProfileLock::acquire(home); });
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::unexpected(Failure::storage(std::move(locked->error())));
  // The lock is held until the function returns, so loading, checking and saving happen as one
  // step for other holders of the lock.
  const ProfileLock lock = std::move(**locked);

  auto profile = load_profile(home);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Both ids must match. The same user with another writer_id is refused too, so the profile of a
  // different login is not overwritten.
  if (profile->user_id != user_id || profile->writer_id != writer_id) {
    return std::unexpected(Failure{AccountError::of(AccountError::Kind::OtherAccount),
                                   ClientError::user(std::string(kReplacedByOtherLogin))});
  }
  auto secrets = profile->open(current_kek);
  if (!secrets) return std::unexpected(Failure::storage(std::move(secrets.error())));
  // The parameters, the wrapped secret and the sealing key change together: the next unlock
  // derives its key from the stored parameters, and a mixture of old and new would not open with
  // either password.
  profile->kdf_params = new_keys.kdf_params;
  profile->wrapped_account_secret = new_keys.wrapped_account_secret;
  if (auto saved = profile->save(home, new_keys.kek, *secrets, random); !saved) {
    return std::unexpected(Failure::storage(std::move(saved.error())));
  }
  return {};
}

}  // namespace password
}  // namespace kestrove::client::account
