// Enrolment by invitation: the invitation token, lookup and acceptance, the key material, the factor starts,
// the finished-but-unseen check and the recovery check.
#include "kestrove/client/account/enroll.h"

#include <algorithm>

#include "kestrove/client/account/device_setup.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/account/password.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/contacts.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/password.h"
#include "account/shared_internal.h"

namespace kestrove::client::account {
namespace {

using Kind = AccountError::Kind;

// The login's connection, its failure reduced to the kind.
Outcome<api::Api> connect(std::string_view server) {
  auto connected = login::connect(server);
  if (!connected) return std::unexpected(connected.error().kind);
  // The checked server URL is left behind here; accept_invitation reads it back from the Api with
  // server_url().
  return std::move(connected->api);
}

}  // namespace

namespace enroll {

// The token follows the '#', so it sits in the URL fragment, which a browser does not send along
// with its request.
std::string invitation_prefix(std::string_view site_host) {
  return "https://" + std::string(site_host) + "/uitnodiging#";
}

// Takes the bare token or a full link for site_host. Decoding is a check of form: the result holds
// the token's text, not the decoded bytes. Empty text, or a token that decodes to 31 or 33 bytes,
// gives InvalidInvitation. A link for another host keeps its prefix and fails the decode, since
// ':' is not a base64 character.
Outcome<core::SecretBuffer> invitation_token(std::string_view text, std::string_view site_host) {
  std::string_view token = io::trim(text);
  const std::string prefix = invitation_prefix(site_host);
  if (token.size() >= prefix.size() && token.starts_with(prefix)) token.remove_prefix(prefix.size());
  core::SecretBuffer decoded;
  if (!core::b64::decode_into(token, decoded.storage()) || decoded.size() != 32) {
    return std::unexpected(AccountError::of(Kind::InvalidInvitation));
  }
  return core::SecretBuffer::from_text(token);
}

// A not_found refusal is about the token itself; connection failures and other refusals go through
// the general classification. Lookup and acceptance share this, so an invitation that disappears
// between the two gives the same error in both.
AccountError invitation_failure(const ApiFailure& failure) {
  const auto* refusal = failure.server();
  if (refusal != nullptr && refusal->code == "not_found") return AccountError::of(Kind::InvalidInvitation);
  return AccountError::classify(ClientError::from(failure));
}

Outcome<api::InvitationInfo> lookup_invitation(std::string_view server, std::string_view token) {
  auto api = connect(server);
  if (!api) return std::unexpected(api.error());
  auto info = api::invitation_lookup(*api, token);
  if (!info) return std::unexpected(invitation_failure(info.error()));
  return std::move(*info);
}

// Makes all key material locally, before anything is sent. The one account secret is wrapped
// twice, under the key derived from the password and for the recovery code, so that either can
// bring it back. Key derivation is costly, so accept_invitation runs this on a worker.
login::Result<Material> make_material(const core::Id16& user, std::string_view password, core::RandomSource& random) {
  auto secret = core::AccountSecret::generate(random);
  auto keys = new_password_keys(secret, user, password, random);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto code = core::RecoveryCode::generate(random);
  // Braces evaluate left to right: the public keys and the recovery wrap read secret and code
  // before the last two entries move them away. A new order of fields must keep that.
  Material material{std::move(keys->kdf_params),
                    secret.public_keys(user).encode(),
                    std::move(keys->wrapped_account_secret),
                    core::account::wrap_account_secret_for_recovery(secret, user, code, random),
                    std::move(keys->auth_key),
                    std::move(keys->kek),
                    std::move(secret),
                    std::move(code)};
  return material;
}

// A keyed BLAKE3 over the code's recovery auth, with a key taken from the account secret. The
// value lets a retyped code be checked later without keeping the code, and it fits just this pair
// of secret and code.
core::SecretKey32 recovery_check(const core::AccountSecret& secret, const core::RecoveryCode& code) {
  const auto check_key = secret.recovery_check_key();
  const auto auth = code.recovery_auth();
  auto mac = core::crypto::blake3_keyed(check_key.view(), auth.view());
  core::SecretKey32 out;
  std::ranges::copy(mac, out.fill().begin());
  core::secure_zero(mac.data(), mac.size());
  return out;
}

// Recomputes recovery_check from the stored account secret and the typed code, and compares it
// with the value that finish returned in Enrolled. False means that the code is unreadable or a
// different one; an error means that the profile failed first and the code was not judged.
Outcome<bool> verify_recovery_code(const std::filesystem::path& home, const core::SecretKey32& kek,
                                   const core::SecretKey32& expected, std::string_view code_text) {
  const auto storage = [](const ClientError& error) {
    return AccountError::profile_storage(error.kind() == ClientError::Kind::ProfileDamaged ? code::kProfileDamaged
                                                                                           : code::kProfileIo);
  };
  auto loaded = Profile::load(home);
  if (!loaded) return std::unexpected(storage(loaded.error()));
  if (!*loaded) return std::unexpected(AccountError::profile_storage(code::kProfileMissing));
  const Profile& profile = **loaded;
  // The opened secrets are not used; this step reports a profile that kek does not open before the
  // account secret is unwrapped.
  if (auto opened = profile.open(kek); !opened) return std::unexpected(storage(opened.error()));
  auto secret = core::account::unwrap_account_secret(profile.wrapped_account_secret, profile.user_id, kek);
  if (!secret) return std::unexpected(AccountError::profile_storage(code::kProfileDamaged));
  auto code = core::RecoveryCode::parse(code_text);
  if (!code) return false;
  return core::equal(recovery_check(*secret, *code), expected);
}

}  // namespace enroll

// recovery_check_ is computed from the members live_ and recovery_code_, because the parameters
// have been moved from. Both must be declared before it in the class: C++ initialises members in
// declaration order, whatever order is written here.
PendingEnrollment::PendingEnrollment(Live live, core::RecoveryCode code, bool from_recovery)
    : live_(std::move(live)),
      recovery_code_(std::move(code)),
      recovery_check_(enroll::recovery_check(live_->account_secret, recovery_code_)),
      from_recovery_(from_recovery) {}

// A recovery joins at the same point as an accepted invitation: the keys exist, no factor is
// pending and no finish is in doubt. The true passed on lets start_refused name the recovery code,
// not the invitation, as the cause.
PendingEnrollment PendingEnrollment::from_recovery(Recovered recovered) {
  Live live{std::move(recovered.api),
            std::move(recovered.server),
            std::move(recovered.email),
            std::move(recovered.kdf_params),
            std::move(recovered.enrollment_token),
            std::nullopt,
            recovered.user_id,
            std::move(recovered.kek),
            std::move(recovered.account_secret),
            false};
  return PendingEnrollment(std::move(live), std::move(recovered.recovery_code), true);
}

// The password is checked first, so a short or unusable one costs neither a connection nor a key
// derivation. The keys are made for invitation.user_id, so invitation must be the lookup result
// that belongs to token.
Outcome<PendingEnrollment> accept_invitation(std::string_view server, std::string_view token,
                                             const api::InvitationInfo& invitation, std::string_view password,
                                             core::RandomSource& random) {
  if (auto usable = check_new_password(password); !usable) return std::unexpected(usable.error().kind);
  auto api = connect(server);
  if (!api) return std::unexpected(api.error());
  auto made = login::off_worker([&] { return enroll::make_material(invitation.user_id, password, random); });
  if (!made) return std::unexpected(made.error().kind);
  if (!*made) return std::unexpected(made->error().kind);
  auto& material = **made;

  // sent holds views into material and recovery_auth, so both must stay alive and unmoved until
  // the accept call returns. That is why recovery_auth is a named local and the moves out of
  // material come afterwards.
  const auto recovery_auth = material.recovery_code.recovery_auth();
  const api::AcceptMaterial sent{.kdf_params = material.kdf_params,
                                 .auth_key = material.auth_key.view(),
                                 .account_public_keys = material.account_public_keys,
                                 .wrapped_account_secret = material.wrapped_account_secret,
                                 .wrapped_recovery_secret = material.wrapped_recovery_secret,
                                 .recovery_auth = recovery_auth.view()};
  auto enrollment = api::invitation_accept(*api, token, sent);
  if (!enrollment) return std::unexpected(enroll::invitation_failure(enrollment.error()));

  // The URL is read before the first entry of live moves the Api away.
  std::string checked_server = api->server_url();
  PendingEnrollment::Live live{std::move(*api),
                               std::move(checked_server),
                               contacts::normalize_email(invitation.email),
                               std::move(material.kdf_params),
                               std::move(*enrollment),
                               std::nullopt,
                               invitation.user_id,
                               std::move(material.kek),
                               std::move(material.account_secret),
                               false};
  return PendingEnrollment(std::move(live), std::move(material.recovery_code), false);
}

// Keeps the registration token that finish must send along with the code. Another start, of either
// kind, overwrites it, so the latest start is the one that can be finished.
Outcome<core::SecretBuffer> PendingEnrollment::totp_start() {
  if (!live_) return std::unexpected(AccountError::of(Kind::EnrollmentDone));
  auto started = api::enroll_totp_start(live_->api, live_->enrollment_token.text());
  if (!started) return std::unexpected(start_refused(started.error()));
  live_->registration = Registration{std::move(started->registration_token), FactorKind::Totp};
  return std::move(started->otpauth_uri);
}

Outcome<std::string> PendingEnrollment::webauthn_start() {
  if (!live_) return std::unexpected(AccountError::of(Kind::EnrollmentDone));
  auto started = api::enroll_webauthn_start(live_->api, live_->enrollment_token.text());
  if (!started) return std::unexpected(start_refused(started.error()));
  live_->registration = Registration{std::move(started->registration_token), FactorKind::Webauthn};
  return started->options.dump();
}

// Explains a refused factor start. Suppose finish got a 503 although the server had completed it:
// finish_uncertain is set, the next start is unauthorized, prelogin returns this enrolment's
// parameters, and the answer is EnrollmentDone. With no such finish in doubt, the invitation or
// the recovery code gets the blame.
AccountError PendingEnrollment::start_refused(const ApiFailure& failure) {
  if (!is_unauthorized(failure)) return AccountError::classify(ClientError::from(failure));
  // The start itself showed that the enrolment token is spent.
  auto finished = finished_unseen(/*token_spent=*/true);
  if (!finished) return finished.error();
  if (*finished) {
    live_.reset();
    return AccountError::of(Kind::EnrollmentDone);
  }
  return AccountError::of(from_recovery_ ? Kind::WrongRecoveryCode : Kind::InvalidInvitation);
}

Outcome<bool> PendingEnrollment::finished_unseen() { return finished_unseen(/*token_spent=*/false); }

// Tells whether an earlier finish succeeded although its reply was lost. Two signs are needed: the
// token is spent, and the account's parameters equal the ones made here. With no finish in doubt
// the answer is false without a network call.
Outcome<bool> PendingEnrollment::finished_unseen(bool token_spent) {
  if (!live_ || !live_->finish_uncertain) return false;
  // The server keeps the enrolment's parameters from its acceptance on, so they alone cannot tell a finish
  // that completed from one that never arrived; a finished enrolment has spent its token, an open one has not.
  if (!token_spent) {
    auto spent = enrollment_token_spent();
    if (!spent) return std::unexpected(spent.error());
    if (!*spent) return false;
  }
  auto params = api::prelogin(live_->api, live_->email);
  if (!params) return std::unexpected(AccountError::classify(ClientError::from(params.error())));
  return *params == live_->kdf_params;
}

Outcome<bool> PendingEnrollment::enrollment_token_spent() {
  // A factor start is the question the server answers with the token alone. Its registration replaces the one
  // the server held, so the pending registration is dropped with it: the factor must be started again.
  const FactorKind kind = live_->registration ? live_->registration->kind : FactorKind::Totp;
  live_->registration.reset();
  const auto answer = [](const auto& started) -> Outcome<bool> {
    if (started) return false;
    if (is_unauthorized(started.error())) return true;
    return std::unexpected(AccountError::classify(ClientError::from(started.error())));
  };
  const std::string_view token = live_->enrollment_token.text();
  if (kind == FactorKind::Webauthn) return answer(api::enroll_webauthn_start(live_->api, token));
  return answer(api::enroll_totp_start(live_->api, token));
}

// What can be checked or prepared locally comes before enroll_finish, because that call can spend
// the enrolment. After a server error the object stays usable for another try, unless
// finished_unseen shows that the enrolment had already been completed.
Outcome<Enrolled> PendingEnrollment::finish(const std::filesystem::path& home, const SecondFactor& answer,
                                            std::string_view factor_name, std::string_view device_name,
                                            const Confirm& confirm, Io& io, const login::Environment& env) {
  if (!live_) return std::unexpected(AccountError::of(Kind::EnrollmentDone));
  auto existing = Profile::load(home);
  if (!existing) return std::unexpected(login::Failure::storage(std::move(existing.error())).kind);
  if (*existing) return std::unexpected(AccountError::of(Kind::OtherAccount));
  // A TOTP code after webauthn_start, or an answer without a start, gives WrongCode without asking
  // the server.
  if (!live_->registration || live_->registration->kind != answer.kind()) {
    return std::unexpected(AccountError::of(Kind::WrongCode));
  }
  auto proof = login::proof_of(answer);
  if (!proof) return std::unexpected(proof.error().kind);
  auto issued = login::issue_device(live_->account_secret, live_->user_id, env);
  if (!issued) return std::unexpected(issued.error().kind);

  auto session = api::enroll_finish(live_->api, live_->enrollment_token.text(), live_->registration->token.text(),
                                    *proof, factor_name, api::NewDevice{std::string(device_name), issued->cert_bytes});
  if (!session) {
    const ApiFailure& failure = session.error();
    if (is_unauthorized(failure)) {
      // Unauthorized can mean a wrong answer or a token spent by an earlier finish whose reply was
      // lost; this call tells them apart.
      auto finished = finished_unseen();
      if (!finished) return std::unexpected(finished.error());
      if (*finished) {
        live_.reset();
        return std::unexpected(AccountError::of(Kind::EnrollmentDone));
      }
      live_->registration.reset();
      return std::unexpected(AccountError::of(Kind::WrongCode));
    }
    // No reply, or a server fault: the server may have registered the device and spent the enrolment.
    const auto* refusal = failure.server();
    // A dropped connection or a 503 sets the flag, while a refusal with status 422 leaves it as it
    // was. It is not cleared by later attempts, since one doubtful finish is enough to need the
    // check.
    if (failure.connection_failure() != nullptr || (refusal != nullptr && refusal->status >= 500)) {
      live_->finish_uncertain = true;
    }
    return std::unexpected(AccountError::classify(ClientError::from(failure)));
  }

  // The enrolment is over on the server, whatever happens from here.
  Live live = std::move(*live_);
  live_.reset();
  auto opened = login::open_new_account(session->account, live.kdf_params, live.kek);
  if (!opened) return std::unexpected(opened.error().kind);
  // The account in the reply must belong to the user the keys were made for; otherwise nothing
  // reaches settle_new_device.
  if (opened->user_id != live.user_id) return std::unexpected(AccountError::protocol(code::kSessionOtherAccount));
  login::FreshDevice fresh{std::move(*opened),    std::move(*issued),     std::move(live.kdf_params),
                           std::move(live.email), std::move(live.server), std::move(live.kek)};
  auto settled = login::settle_new_device(live.api, home, std::move(fresh), std::move(*session), confirm, io, env);
  if (!settled) return std::unexpected(settled.error().kind);
  // The check value goes out instead of the code; verify_recovery_code takes it as expected.
  return Enrolled{std::move(*settled), recovery_check_.clone()};
}

}  // namespace kestrove::client::account
