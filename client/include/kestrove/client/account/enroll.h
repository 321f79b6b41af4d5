// Enrolment by invitation: a new user signs up with an invitation link, chooses a password, registers a second
// factor, and this device becomes the account's first device.
//
// Order: invitation_token on the link, lookup_invitation (also alone, to show the invitation first),
// accept_invitation with the chosen password (all key material is made here; only sealed and public parts
// leave the device), a factor start (PendingEnrollment::totp_start or webauthn_start), and
// PendingEnrollment::finish with the answer. The same pending state finishes an account recovery
// (PendingEnrollment::from_recovery).
//
// States of a PendingEnrollment: live (an enrolment token held; a started factor replaces an earlier one) →
// finished (live taken; the profile exists) or found finished (a finish the device never saw completed on the
// server: live dropped, every later step is EnrollmentDone). A finish refused "unauthorized" and not found
// finished keeps live but drops the registration. `finish_uncertain` is set once a finish may have reached the
// server without the device seeing its answer, and stays set. Nothing is written to disk before the finish's
// settlement.
//
// Every step gives a bare AccountError (the cause of a step's Failure is dropped). Password derivations run on a
// worker thread. A PendingEnrollment is move-only, used by one caller at a time, and wipes its keys and tokens.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/account/webauthn.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/io.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/recovery.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::account {

template <class T>
using Outcome = std::expected<T, AccountError>;

namespace enroll {

// The host of the web site that publishes invitation links.
inline constexpr std::string_view kSiteHost = "kestrove.nl";

// "https://" + host + "/uitnodiging#".
std::string invitation_prefix(std::string_view site_host = kSiteHost);

// The token of an invitation link or a bare token: trimmed; the prefix dropped when the text is at least as long
// and starts with it (byte for byte); the rest must be canonical unpadded base64url of exactly 32 bytes, else
// InvalidInvitation. The token text (not its bytes), in wiping storage: it lets whoever holds it take the account.
[[nodiscard]] Outcome<core::SecretBuffer> invitation_token(std::string_view text,
                                                           std::string_view site_host = kSiteHost);

// "not_found" is InvalidInvitation; any other failure its classified kind.
AccountError invitation_failure(const ApiFailure& failure);

[[nodiscard]] Outcome<api::InvitationInfo> lookup_invitation(std::string_view server, std::string_view token);

// The key material of a new account; its keys, secret and code wipe themselves.
struct Material {
  core::Bytes kdf_params;
  core::Bytes account_public_keys;
  core::Bytes wrapped_account_secret;
  core::Bytes wrapped_recovery_secret;
  core::SecretKey32 auth_key;
  core::SecretKey32 kek;
  core::AccountSecret account_secret;
  core::RecoveryCode recovery_code;
};

// Fresh parameters, password keys, account secret and recovery code, the secret wrapped under both keys for
// `user`. A derivation failure: Protocol "kdf_unusable". Slow: run it on a worker thread.
[[nodiscard]] login::Result<Material> make_material(const core::Id16& user, std::string_view password,
                                                    core::RandomSource& random);

// BLAKE3 keyed with the secret's recovery-check key over the code's recovery authentication key: the same value
// on every device of the account.
core::SecretKey32 recovery_check(const core::AccountSecret& secret, const core::RecoveryCode& code);

// Whether `code_text` is the recovery code whose check is `expected`, for the account of the profile in `home`
// (opened with `kek`). A text that is no recovery code answers false; profile failures are ProfileStorage.
[[nodiscard]] Outcome<bool> verify_recovery_code(const std::filesystem::path& home, const core::SecretKey32& kek,
                                                 const core::SecretKey32& expected, std::string_view code_text);

}  // namespace enroll

// A finished enrolment: the signed-in device, and the recovery check the application keeps.
struct Enrolled {
  login::LoggedIn logged_in;
  core::SecretKey32 recovery_check;
};

class PendingEnrollment {
 public:
  // An enrolment that can still be finished.
  struct Registration {
    core::SecretBuffer token;
    FactorKind kind;
  };
  struct Live {
    api::Api api;
    std::string server;
    std::string email;
    core::Bytes kdf_params;
    core::SecretBuffer enrollment_token;
    std::optional<Registration> registration;
    core::Id16 user_id;
    core::SecretKey32 kek;
    core::AccountSecret account_secret;
    bool finish_uncertain = false;
  };
  // What a completed recovery hands on.
  struct Recovered {
    api::Api api;
    std::string server;
    std::string email;
    core::Bytes kdf_params;
    core::SecretBuffer enrollment_token;
    core::Id16 user_id;
    core::SecretKey32 kek;
    core::AccountSecret account_secret;
    core::RecoveryCode recovery_code;
  };

  static PendingEnrollment from_recovery(Recovered recovered);

  // Starts registering a TOTP factor: the "otpauth://" link (it holds the factor's secret).
  [[nodiscard]] Outcome<core::SecretBuffer> totp_start();
  // Starts registering a passkey: the server's options as JSON text.
  [[nodiscard]] Outcome<std::string> webauthn_start();
  // A refused factor start: "unauthorized" asks finished_unseen (true: EnrollmentDone, live dropped; false:
  // WrongRecoveryCode after a recovery, else InvalidInvitation); anything else its classified kind.
  [[nodiscard]] AccountError start_refused(const ApiFailure& failure);
  // Whether an earlier finish whose answer the device never saw completed on the server: only when one may have
  // (finish_uncertain). Finished means the enrolment token is spent (a factor start with it is refused
  // "unauthorized"; a start it takes drops the pending registration) and the pre-login names the enrolment's
  // parameters.
  [[nodiscard]] Outcome<bool> finished_unseen();

  // Registers the started factor with `answer`, this device and its writer certificate, and settles the new
  // device (profile, account root) in `home`, which must hold no profile (OtherAccount). No factor started, or
  // an answer of another kind: WrongCode, nothing sent. "unauthorized": EnrollmentDone when an unseen finish
  // completed, else WrongCode with the registration dropped. A finish that may have reached the server without
  // an answer (no reply, or a 5xx) sets finish_uncertain.
  [[nodiscard]] Outcome<Enrolled> finish(const std::filesystem::path& home, const SecondFactor& answer,
                                         std::string_view factor_name, std::string_view device_name,
                                         const Confirm& confirm, Io& io, const login::Environment& env = {});

  bool live() const { return live_.has_value(); }
  bool from_recovery() const { return from_recovery_; }
  bool finish_uncertain() const { return live_ && live_->finish_uncertain; }
  const core::SecretKey32& recovery_check() const { return recovery_check_; }
  // The recovery code's display text (the secret itself: show it, then drop it).
  core::SecretBuffer recovery_code() const { return recovery_code_.to_display(); }
  const Live* live_state() const { return live_ ? &*live_ : nullptr; }

 private:
  friend Outcome<PendingEnrollment> accept_invitation(std::string_view, std::string_view, const api::InvitationInfo&,
                                                      std::string_view, core::RandomSource&);
  friend class EnrollmentFinish;
  PendingEnrollment(Live live, core::RecoveryCode code, bool from_recovery);
  // `token_spent`: the caller has just seen the enrolment token refused.
  [[nodiscard]] Outcome<bool> finished_unseen(bool token_spent);
  // Asks the server whether it still takes the enrolment token. Requires: live_.
  [[nodiscard]] Outcome<bool> enrollment_token_spent();

  std::optional<Live> live_;
  core::RecoveryCode recovery_code_;
  core::SecretKey32 recovery_check_;
  bool from_recovery_ = false;
};

// Accepts the invitation with the chosen password (check_new_password's kind, before anything else): connects, makes
// the material on a worker, sends the sealed and public parts. "not_found" is InvalidInvitation.
[[nodiscard]] Outcome<PendingEnrollment> accept_invitation(std::string_view server, std::string_view token,
                                                           const api::InvitationInfo& invitation,
                                                           std::string_view password, core::RandomSource& random);

}  // namespace kestrove::client::account
