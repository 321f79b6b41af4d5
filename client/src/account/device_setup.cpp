/*
 * Finishes a login once the second factor is answered: it obtains a session, makes sure the
 * account secret and the server's account data belong together, and writes the sealed profile.
 * PendingLogin::complete takes one of three paths by the mode it holds: New issues and registers a
 * device, Known reuses an opened profile, and Changed opens the profile with the old password and
 * re-keys it to the new one. Each path saves through save_locked and then hands over to
 * root_and_save. Every step returns its failure at once, so later steps can rely on the earlier
 * checks.
 */
#include "kestrove/client/account/device_setup.h"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrove/client/account/root.h"
#include "kestrove/client/pins.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/client/profile_store.h"
#include "account/shared_internal.h"

namespace kestrove::client::account::login {
namespace {

using Kind = AccountError::Kind;

// False as well when the failure holds no server refusal at all, so callers need not test for that
// first.
bool setup_refused_with(const ApiFailure& failure, std::string_view code) {
  const auto* refused = failure.server();
  return refused != nullptr && refused->code == code;
}

// Differing lengths count as different. It may stop at the first difference, which suits the
// public keys and KDF parameters compared here but not secrets.
bool setup_same_bytes(core::ByteView a, core::ByteView b) { return std::ranges::equal(a, b); }

// Saves `profile` sealed with the keys' key, under the profile lock; the lock is released before returning.
// `expect`: what must stand on disk for the save to go ahead. A login that waited for its second factor finds
// another program's work there: a profile written by another login stays, and a profile removed meanwhile
// (the device forgotten) is not brought back.
enum class OnDisk : std::uint8_t { Nothing, ThisLogin };
Result<void> save_locked(const std::filesystem::path& home, Profile& profile, const Unlocked& keys,
                         const Environment& env, OnDisk expect) {
  // Taken before the load, so that what is checked is still what stands on disk when the save
  // runs. The lock lives to the end of the function.
  auto lock = lock_profile(home, env);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto existing = Profile::load(home);
  if (!existing) return std::unexpected(Failure::storage(std::move(existing.error())));
  // No ids are compared: even a profile of the same account blocks the save, since it holds
  // another device's writer key.
  if (expect == OnDisk::Nothing && *existing) {
    return std::unexpected(
        Failure{AccountError::of(Kind::OtherAccount), ClientError::user(std::string(kOtherLogin))});
  }
  if (expect == OnDisk::ThisLogin) {
    if (auto same = same_login(*existing, profile); !same) return same;
  }
  if (auto saved = keys.save_profile(profile, home, *env.random); !saved) {
    return std::unexpected(Failure::storage(std::move(saved.error())));
  }
  return {};
}

}  // namespace

// Two results are nested: the outer one says whether the worker job came through, the inner one
// whether the lock was acquired. On success the caller owns the lock and holds it for as long as
// it keeps the value.
Result<ProfileLock> lock_profile(const std::filesystem::path& home, const Environment& env) {
  // The other program may hold the lock for a while: wait for it on a worker, and give up on the caller's stop.
  auto locked =
      off_worker([&] { return env.stop ? ProfileLock::acquire(home, *env.stop) : ProfileLock::acquire(home); });
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::unexpected(Failure::storage(std::move(locked->error())));
  return std::move(**locked);
}

// A login is the pair of user_id and writer_id. Logging in anew to the same account draws a new
// writer_id and so counts as another login. Tokens and KDF parameters are left out on purpose of
// the comparison: a re-keyed profile must still match the old one on disk.
Result<void> same_login(const std::optional<Profile>& on_disk, const Profile& mine) {
  if (!on_disk) {
    return std::unexpected(Failure{AccountError::profile_storage(code::kProfileMissing),
                                   ClientError::user(std::string(kProfileRemoved))});
  }
  if (on_disk->user_id != mine.user_id || on_disk->writer_id != mine.writer_id) {
    return std::unexpected(
        Failure{AccountError::of(Kind::OtherAccount), ClientError::user(std::string(kReplacedByOtherLogin))});
  }
  return {};
}

// A TOTP answer is only trimmed, its form being left to the server. A WebAuthn answer that does
// not parse fails here, before any request has used the challenge.
Result<api::SecondFactorProof> proof_of(const SecondFactor& answer) {
  if (answer.kind() == FactorKind::Totp)
    return api::SecondFactorProof{api::SecondFactorProof::Totp{io::trim(answer.answer())}};
  auto parsed = read_webauthn_answer(answer.answer());
  if (!parsed) return std::unexpected(Failure::protocol(code::kWebauthnAnswer));
  return api::SecondFactorProof{api::SecondFactorProof::Webauthn{std::move(*parsed)}};
}

// In this step "unauthorized" is about the code the user typed, so it becomes WrongCode; other
// failures keep their usual classification.
Failure second_step_failure(const ApiFailure& failure) {
  if (setup_refused_with(failure, "unauthorized")) return Failure::with(AccountError::of(Kind::WrongCode), failure);
  return Failure::from(failure);
}

Result<api::SessionResponse> second_step_device(api::Api& api, std::string_view challenge_token,
                                                core::ByteView writer_cert, std::string_view device_name,
                                                const api::SecondFactorProof& proof) {
  const api::NewDevice device{std::string(device_name), core::Bytes(writer_cert.begin(), writer_cert.end())};
  auto session = api::second_factor_with_device(api, challenge_token, proof, device);
  if (!session) {
    // Tested before second_step_failure, which would report "forbidden" as an ordinary refusal
    // instead of pointing at the device.
    if (setup_refused_with(session.error(), "forbidden"))
      return std::unexpected(Failure::of(AccountError::of(Kind::DeviceRefused)));
    return std::unexpected(second_step_failure(session.error()));
  }
  return std::move(*session);
}

// The order matters: `kek` was derived under `kdf_params`, so those must match before a failed
// unwrap says anything, and the public keys can only be computed from the opened secret. A failure
// here is a Protocol failure, never WrongPassword.
Result<OpenedAccount> open_new_account(const api::AccountInfo& account, core::ByteView kdf_params,
                                       const core::SecretKey32& kek) {
  if (!setup_same_bytes(account.kdf_params, kdf_params)) return std::unexpected(Failure::protocol(code::kKdfChanged));
  auto secret = core::account::unwrap_account_secret(account.wrapped_account_secret, account.user_id, kek);
  if (!secret) return std::unexpected(Failure::protocol(code::kSecretUnopened));
  if (!setup_same_bytes(secret->public_keys(account.user_id).encode(), account.account_public_keys)) {
    return std::unexpected(Failure::protocol(code::kKeysMismatch));
  }
  return OpenedAccount{account.wrapped_account_secret, std::move(*secret), account.user_id};
}

// Only makes the device; nothing is stored or sent. If the registration that follows fails, key
// and id are dropped and a next attempt draws new ones.
Result<IssuedDevice> issue_device(const core::AccountSecret& secret, const core::Id16& user_id,
                                  const Environment& env) {
  auto writer_secret = core::WriterSecret::generate(*env.random);
  const auto writer_id = core::Id16::random(*env.random);
  auto cert = core::WriterCert::issue(secret, user_id, writer_id, core::WriterKind::Device, core::WriterScope::Full,
                                      std::nullopt, writer_secret.public_key(), env.now());
  if (!cert) return std::unexpected(Failure::from(ClientError::from(cert.error())));
  // Encoded before the certificate is moved into the result: the braces evaluate from left to
  // right, so encoding there would read a moved-from value.
  auto cert_bytes = cert->encode();
  return IssuedDevice{writer_id, std::move(writer_secret), std::move(*cert), std::move(cert_bytes)};
}

Result<LoggedIn> settle_new_device(api::Api& api, const std::filesystem::path& home, FreshDevice fresh,
                                   api::SessionResponse session, const Confirm& confirm, Io& io,
                                   const Environment& env) {
  // The session must be for the account whose secret was opened, or its tokens would be stored
  // next to another account's keys.
  if (session.account.user_id != fresh.account.user_id) {
    return std::unexpected(Failure::protocol(code::kSessionOtherAccount));
  }
  // Computed now because the account secret is moved into the Unlocked below. The own keys can be
  // pinned as confirmed since they come from the opened secret, not from the server's word.
  const auto public_keys = fresh.account.secret.public_keys(fresh.account.user_id);
  Secrets secrets;
  Pins(secrets.pins).pin(fresh.account.user_id, public_keys, fresh.email, /*confirmed=*/true);
  // with_kek takes no separate writer key, so the seed has to be in the secrets before that call.
  secrets.writer_secret = fresh.device.secret.seed().clone();
  secrets.writer_cert = fresh.device.cert_bytes;
  secrets.refresh_token = session.refresh_token.clone();
  secrets.access_token = session.access_token.clone();
  api.set_access_token(session.access_token.text());

  Profile profile;
  profile.server = std::move(fresh.server);
  profile.email = std::move(fresh.email);
  profile.user_id = fresh.account.user_id;
  profile.writer_id = fresh.device.writer_id;
  profile.kdf_params = std::move(fresh.kdf_params);
  profile.wrapped_account_secret = std::move(fresh.account.wrapped_account_secret);
  auto keys = Unlocked::with_kek(std::move(fresh.account.secret), std::move(fresh.kek), profile.user_id,
                                 profile.writer_id, std::move(secrets));
  // Saved before root_and_save, so the key of the device just registered is on disk even when that
  // later step fails.
  if (auto saved = save_locked(home, profile, keys, env, OnDisk::Nothing); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return root_and_save(api, home, std::move(profile), std::move(keys), confirm, io, /*new_device=*/true, env);
}

// Works on its own copy of the profile, so a wrong password leaves the pending login as it was and
// the user can be asked again.
Result<Unlocked> open_with_old(Profile profile, core::SecretBuffer old_password) {
  // keys::unlock would report such a password as WrongPassword and the user would then see the
  // general text; checking first gives the precise one.
  if (!keys::usable_password(old_password.text())) {
    return std::unexpected(Failure{AccountError::of(Kind::OldPasswordNeeded),
                                   ClientError::user(std::string(keys::kPasswordUnusable))});
  }
  // The derivation is slow, hence the worker. The password is wiped there as soon as unlock
  // returns, whether it opened the profile or not.
  auto opened = off_worker([&] {
    auto keys = keys::unlock(profile, old_password.text());
    old_password.wipe();
    return keys;
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) {
    if ((*opened).error().kind() == ClientError::Kind::WrongPassword) {
      return std::unexpected(Failure::of(AccountError::of(Kind::OldPasswordNeeded)));
    }
    return std::unexpected(Failure::from(std::move((*opened).error())));
  }
  return std::move(**opened);
}

// Requires that the caller has matched the session's account with the profile. `profile` and
// `keys` must also belong together, both old or both re-keyed, since they are saved as one.
Result<LoggedIn> resume(api::Api& api, const std::filesystem::path& home, Profile profile, Unlocked keys,
                        api::SessionResponse session, const Confirm& confirm, Io& io, const Environment& env) {
  keys.secrets.refresh_token = session.refresh_token.clone();
  keys.secrets.access_token = session.access_token.clone();
  if (auto saved = save_locked(home, profile, keys, env, OnDisk::ThisLogin); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Set only after the save: when the profile on disk turns out to be gone or replaced, the api
  // keeps the token it had.
  api.set_access_token(session.access_token.text());
  return root_and_save(api, home, std::move(profile), std::move(keys), confirm, io, /*new_device=*/false, env);
}

// Lets the old password be tested before the second factor is answered. Without a changed
// password, or once the keys are open, it does nothing and succeeds. After a failure `keys` is
// still empty, so it can be called again.
Result<void> PendingLogin::check_old_password(core::SecretBuffer old_password) {
  auto* changed = std::get_if<Mode::Changed>(&mode.value);
  if (changed == nullptr || changed->keys) return {};
  auto keys = open_with_old(changed->profile, std::move(old_password));
  if (!keys) return std::unexpected(std::move(keys.error()));
  changed->keys.emplace(std::move(*keys));
  return {};
}

// Callable on an rvalue only, because it moves profile, keys and key-encryption key out of the
// mode.
Result<LoggedIn> PendingLogin::complete(const SecondFactor& answer, std::optional<core::SecretBuffer> old_password,
                                        const Confirm& confirm, Io& io) && {
  auto proof = proof_of(answer);
  if (!proof) return std::unexpected(std::move(proof.error()));
  const std::string_view challenge = challenge_token.text();

  // The device is registered only after the account secret has opened and matched, so a failed
  // check leaves no device behind on the server.
  if (auto* fresh = std::get_if<Mode::New>(&mode.value)) {
    auto setup = api::second_factor(api, challenge, *proof);
    if (!setup) return std::unexpected(second_step_failure(setup.error()));
    auto opened = open_new_account(setup->account, fresh->kdf_params, fresh->kek);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto device = issue_device(opened->secret, opened->user_id, env);
    if (!device) return std::unexpected(std::move(device.error()));
    auto session =
        api::register_device(api, setup->device_token.text(), api::NewDevice{device_name, device->cert_bytes});
    if (!session) return std::unexpected(Failure::from(session.error()));
    FreshDevice settled{std::move(*opened),   std::move(*device), std::move(fresh->kdf_params), email, server,
                        std::move(fresh->kek)};
    return settle_new_device(api, home, std::move(settled), std::move(*session), confirm, io, env);
  }

  if (auto* known = std::get_if<Mode::Known>(&mode.value)) {
    auto session = second_step_device(api, challenge, known->keys.secrets.writer_cert, device_name, *proof);
    if (!session) return std::unexpected(std::move(session.error()));
    // The same user_id is not enough: the server must also name the public keys that this
    // profile's account secret yields.
    if (session->account.user_id != known->profile.user_id ||
        !setup_same_bytes(session->account.account_public_keys, known->keys.public_keys().encode())) {
      return std::unexpected(Failure::protocol(code::kSessionOtherAccount));
    }
    return resume(api, home, std::move(known->profile), std::move(known->keys), std::move(*session), confirm, io, env);
  }

  auto& changed = std::get<Mode::Changed>(mode.value);
  // Opened before the second factor is sent, so a wrong old password does not use up the
  // challenge. If check_old_password already did this, `old_password` is ignored.
  if (!changed.keys) {
    if (!old_password) return std::unexpected(Failure::of(AccountError::of(Kind::OldPasswordNeeded)));
    auto keys = open_with_old(changed.profile, std::move(*old_password));
    if (!keys) return std::unexpected(std::move(keys.error()));
    changed.keys.emplace(std::move(*keys));
  }
  Unlocked& keys = *changed.keys;
  auto session = second_step_device(api, challenge, keys.secrets.writer_cert, device_name, *proof);
  if (!session) return std::unexpected(std::move(session.error()));
  if (session->account.user_id != changed.profile.user_id) {
    return std::unexpected(Failure::protocol(code::kSessionOtherAccount));
  }
  // The new key was derived under changed.kdf_params. Were others accepted, the profile would
  // store parameters that do not lead to the key sealing it.
  if (!setup_same_bytes(session->account.kdf_params, changed.kdf_params)) {
    return std::unexpected(Failure::protocol(code::kKdfChanged));
  }
  auto opened = core::account::unwrap_account_secret(session->account.wrapped_account_secret, changed.profile.user_id,
                                                     changed.kek);
  if (!opened) return std::unexpected(Failure::protocol(code::kSecretUnopened));
  const auto own_keys = keys.public_keys().encode();
  // Three sources must agree: the secret opened with the new key, the server's stated keys and the
  // profile opened with the old password. Otherwise another account's secret would end up beside
  // this device's writer key.
  if (!setup_same_bytes(opened->public_keys(changed.profile.user_id).encode(), own_keys) ||
      !setup_same_bytes(session->account.account_public_keys, own_keys)) {
    return std::unexpected(Failure::of(AccountError::of(Kind::OtherAccount)));
  }
  // Re-key: from now on the profile opens with the new password only.
  changed.profile.kdf_params = changed.kdf_params;
  // Stored together with the parameters and the new key: a later unlock derives the key from the
  // one and unwraps the other with it.
  changed.profile.wrapped_account_secret = session->account.wrapped_account_secret;
  // Empties keys.secrets, so `keys` must not be used after this. The writer_id carries over, which
  // is what lets resume recognise the profile on disk as this login's.
  auto rekeyed = Unlocked::with_kek(std::move(*opened), std::move(changed.kek), keys.user_id, keys.writer_id,
                                    std::move(keys.secrets));
  return resume(api, home, std::move(changed.profile), std::move(rekeyed), std::move(*session), confirm, io, env);
}

}  // namespace kestrove::client::account::login
