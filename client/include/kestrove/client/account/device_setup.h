// Logging a device in, second half: proving the second factor, then either setting the device up as a new
// device of the account or resuming the device this profile belongs to.
//
// New device: the second factor answers with a device token and the account record. The record is checked
// before anything is built on it (the KDF parameters are the pre-login's, the wrapped secret opens with the
// password's key, the public keys are the opened secret's), a writer identity is issued and certified with the
// account key, registered with the device token, and the new profile is saved under the profile lock.
// Known device: the second factor carries this device's certificate and opens a session at once; the session
// must be this account's, with this account's keys. Changed: as known, and the account's new wrapped secret
// must open with the new password and hold the same account keys; the profile is then re-keyed to the new
// password. Every path ends with the account root set-up (root.h).
//
// Plain functions over values the caller owns; keys and secrets they make wipe themselves when released.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/io.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"
#include "kestrove/core/writer.h"

namespace kestrove::client::account::login {

inline constexpr std::string_view kDeviceRefused =
    "De server aanvaardt dit apparaat niet meer (het is afgemeld of onbekend). Voer `kestrove logout "
    "--forget-device` uit en log daarna opnieuw in; dan wordt dit een nieuw apparaat.";

// The account as the server sent it, opened.
struct OpenedAccount {
  core::Bytes wrapped_account_secret;
  core::AccountSecret secret;
  core::Id16 user_id;
};

// A new writer identity of this device.
struct IssuedDevice {
  core::Id16 writer_id;
  core::WriterSecret secret;
  core::WriterCert cert;
  core::Bytes cert_bytes;  // its encoding
};

// What a new device has when its session is open.
struct FreshDevice {
  OpenedAccount account;
  IssuedDevice device;
  core::Bytes kdf_params;
  std::string email;
  std::string server;
  core::SecretKey32 kek;
};

// The proof of an answer: a TOTP code trimmed of white space, or the WebAuthn answer parsed as JSON (Protocol
// "webauthn_answer" when it is not JSON).
[[nodiscard]] Result<api::SecondFactorProof> proof_of(const SecondFactor& answer);

// The second factor with this device's certificate: a session at once. "forbidden" is DeviceRefused (the
// server no longer knows this device); other refusals as second_step_failure.
[[nodiscard]] Result<api::SessionResponse> second_step_device(api::Api& api, std::string_view challenge_token,
                                                              core::ByteView writer_cert, std::string_view device_name,
                                                              const api::SecondFactorProof& proof);
// "unauthorized" is WrongCode; any other failure its classified kind. The cause is made from `failure`.
Failure second_step_failure(const ApiFailure& failure);

// Checks the account record of a new device against the login: the KDF parameters must be the pre-login's
// (Protocol "kdf_changed"), the wrapped secret must open with `kek` (Protocol "secret_unopened"), and the public
// keys must be the opened secret's (Protocol "keys_mismatch").
[[nodiscard]] Result<OpenedAccount> open_new_account(const api::AccountInfo& account, core::ByteView kdf_params,
                                                     const core::SecretKey32& kek);
// A new writer id and secret, and a device certificate signed with the account secret at the current time.
[[nodiscard]] Result<IssuedDevice> issue_device(const core::AccountSecret& secret, const core::Id16& user_id,
                                                const Environment& env);
// Builds the new profile (the account's own keys pinned as confirmed, the session's tokens, no root yet) and
// saves it under the profile lock; a profile that appeared meanwhile (the other program logged in) is left
// alone and the login fails with OtherAccount. Then the account root set-up.
[[nodiscard]] Result<LoggedIn> settle_new_device(api::Api& api, const std::filesystem::path& home, FreshDevice fresh,
                                                 api::SessionResponse session, const Confirm& confirm, Io& io,
                                                 const Environment& env);
// Opens `profile` with the old password on a worker. A password that does not open it: OldPasswordNeeded.
[[nodiscard]] Result<Unlocked> open_with_old(Profile profile, core::SecretBuffer old_password);
// Takes the session's tokens into the keys, saves the profile under the profile lock, adopts the access token
// and runs the account root set-up.
[[nodiscard]] Result<LoggedIn> resume(api::Api& api, const std::filesystem::path& home, Profile profile, Unlocked keys,
                                      api::SessionResponse session, const Confirm& confirm, Io& io,
                                      const Environment& env);

}  // namespace kestrove::client::account::login
