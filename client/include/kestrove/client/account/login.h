// Logging a device in, first half: the connection, the password step and what the second factor must answer.
//
// A login runs in two calls. start() proves the password and learns the account's second factors; it gives a
// PendingLogin, which complete() (device_setup.h) finishes with the second factor's answer. The password step
// has three forms, chosen by the device's profile:
//   New      no profile: pre-login for the account's KDF parameters, derive, prove. The finish sets the device
//            up from nothing.
//   Known    the profile opens with the password and the server's parameters are the profile's: prove with the
//            profile's keys. The finish resumes the device.
//   Changed  the server's parameters differ from the profile's: the password was changed elsewhere. Derive with
//            the new parameters and prove; the finish re-keys the profile, and needs the old password when the
//            typed one did not open the profile.
// A profile that does not open and whose parameters the server still names means a wrong password: refused
// after the pre-login, with no password request sent.
//
// Nothing is written to disk here. Password derivations and profile unlocking run on a worker thread of their
// own (off_worker) while the caller blocks. A PendingLogin is move-only and owned by one caller at a time; it
// wipes its tokens and keys when released.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/webauthn.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/core/cancel.h"
#include "kestrove/client/io.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/password.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::account::login {

inline constexpr std::string_view kOtherProfile = "Dit profiel hoort bij een ander account of een andere server.";
inline constexpr std::string_view kChangedElsewhere =
    "Je wachtwoord is intussen elders gewijzigd. Log in met je nieuwe wachtwoord; daarna vraagt de CLI eenmalig je "
    "oude om dit profiel te openen.";

// What a login draws on: the random source (writer secret and ids), the clock (certificate times, in
// milliseconds since the Unix epoch) and the caller's stop: once raised, a wait for the profile lock gives up
// (ProfileStorage "profile_io").
struct Environment {
  core::RandomSource* random = &core::system_random();
  std::function<std::uint64_t()> now_ms;  // the system clock when empty
  std::shared_ptr<const core::CancelFlag> stop;  // none: the waits end only when the lock comes free
  std::uint64_t now() const;
};

// How the finish will open the account.
struct Mode {
  struct New {
    core::Bytes kdf_params;  // the server's, encoded
    core::SecretKey32 kek;
  };
  struct Known {
    Profile profile;
    Unlocked keys;
  };
  struct Changed {
    Profile profile;
    core::Bytes kdf_params;        // the server's new parameters, encoded
    std::optional<Unlocked> keys;  // set when the typed password also opened the profile
    core::SecretKey32 kek;         // from the typed password under the new parameters
  };
  std::variant<New, Known, Changed> value;
};

// The password step's outcome: the server's reply and the mode.
struct PasswordStep {
  api::PasswordResponse reply;
  Mode mode;
};

struct Connected {
  api::Api api;
  std::string server;  // the checked URL
};

// What a login start is given. The password is wiped once the derivation has used it.
struct StartRequest {
  std::filesystem::path home;
  std::string server_url;
  std::string email;
  core::SecretBuffer password;
  std::string device_name;
};

// A finished login or enrolment.
struct LoggedIn {
  std::string email;
  core::Id16 user_id;
  core::Id16 writer_id;
  core::SecretKey32 kek;
  bool new_device = false;  // true when this login set the device up
};

class PendingLogin {
 public:
  api::Api api;
  std::filesystem::path home;
  std::string server;
  std::string email;  // trimmed and lower-cased
  std::string device_name;
  core::SecretBuffer challenge_token;
  std::vector<FactorKind> factors;
  std::optional<std::string> webauthn_request;  // the server's options as compact JSON
  Mode mode;
  Environment env;

  // True when the finish needs the old password: the mode is Changed and holds no keys.
  bool needs_old_password() const;
  // The answer's shape, before anything is sent: a WebAuthn answer must be JSON (Protocol "webauthn_answer");
  // a TOTP answer passes as it is. Whether the server offered that factor is not checked.
  [[nodiscard]] std::expected<void, AccountError> check_second_factor(const SecondFactor& answer) const;
  // Opens the profile of a Changed mode with the old password and keeps the keys in the mode; a failure leaves
  // the pending login as it was. Nothing to do for another mode or when the keys are there.
  [[nodiscard]] Result<void> check_old_password(core::SecretBuffer old_password);
  // Proves the second factor and sets the device up or resumes it (device_setup.cpp); consumes the login.
  [[nodiscard]] Result<LoggedIn> complete(const SecondFactor& answer, std::optional<core::SecretBuffer> old_password,
                                          const Confirm& confirm, Io& io) &&;
};

// Checks the URL and makes an Api without token or profile store. A refused URL: Protocol "server_url" with the
// check's own error as cause.
[[nodiscard]] Result<Connected> connect(std::string_view server_url);

// Runs `work` on a thread of its own and waits for it: password derivations and profile unlocking must not run
// on a thread that serves other work. A thread that cannot be started, or work that ends by throwing, gives
// Protocol "kdf_unusable".
template <class Work>
[[nodiscard]] auto off_worker(Work work) -> Result<std::invoke_result_t<Work&>> {
  using Value = std::invoke_result_t<Work&>;
  std::optional<Value> result;
  bool failed = false;
  try {
    std::thread worker([&] {
      try {
        result.emplace(work());
      } catch (const std::exception&) {
        failed = true;
      }
    });
    worker.join();
  } catch (const std::exception&) {  // std::system_error: no thread to run it on
    failed = true;
  }
  if (failed || !result) return std::unexpected(Failure::protocol(code::kKdfUnusable));
  return std::move(*result);
}

// Decodes the parameters (Protocol "kdf_unreadable" before any derivation) and derives the password keys on a
// worker (Protocol "kdf_unusable" when the derivation refuses them). The password is wiped after use.
[[nodiscard]] Result<core::PasswordKeys> derive_keys(core::SecretBuffer password, core::ByteView kdf_params);

// The offered factors in the server's order: "totp" and "webauthn" kept, duplicates too, other names skipped.
std::vector<FactorKind> factor_kinds(const std::vector<std::string>& names);

// The password step of a device without a profile. A refused proof ("unauthorized") is WrongPassword.
[[nodiscard]] Result<PasswordStep> password_step_new(api::Api& api, std::string_view email,
                                                     core::SecretBuffer password);
// The password step of a device with profile `profile`.
[[nodiscard]] Result<PasswordStep> password_step_known(api::Api& api, Profile profile, std::string_view email,
                                                       core::SecretBuffer password);
// The password step after the server named other parameters than the profile's. `keys`: the profile opened
// with this password. A refused proof is WrongPassword (with the changed-elsewhere text when `keys` is set).
[[nodiscard]] Result<PasswordStep> password_step_changed(api::Api& api, Profile profile, std::string_view email,
                                                         core::SecretBuffer password, core::Bytes kdf_params,
                                                         std::optional<Unlocked> keys);

// The whole start: checks the home (absolute), normalises the e-mail (contacts::normalize_email), connects, loads the
// profile (one of another account or server: OtherAccount before anything is sent) and runs the password step of its
// form.
[[nodiscard]] Result<PendingLogin> start(StartRequest request, Environment env = {});

}  // namespace kestrove::client::account::login
