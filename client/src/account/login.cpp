/*
 * Carries a login from the typed email and password up to the point where the second factor is
 * asked. start checks the input, connects and loads the profile, then takes one of two paths:
 * without a profile the server's key parameters are used directly, with one the password is first
 * tried on the profile itself. When the server's parameters differ from the profile's, the second
 * path turns into the changed-password step. The outcome is a PendingLogin holding the connection,
 * the challenge and a Mode that records which path was taken.
 */
#include "kestrove/client/account/login.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrove/client/account/password.h"
#include "kestrove/client/contacts.h"
#include "kestrove/core/clock.h"

namespace kestrove::client::account::login {
namespace {

inline constexpr std::string_view kHomeNotAbsolute = "De profielmap moet een absoluut pad zijn.";

bool refused_with(const ApiFailure& failure, std::string_view code) {
  const auto* refused = failure.server();
  return refused != nullptr && refused->code == code;
}

bool same_bytes(core::ByteView a, core::ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

// now_ms, when set, replaces the system clock, so a caller can fix the time.
std::uint64_t Environment::now() const {
  if (now_ms) return now_ms();
  return static_cast<std::uint64_t>(core::system_clock().now_ms());
}

// The server URL is returned in its checked form, and start compares that form with the profile's
// server.
Result<Connected> connect(std::string_view server_url) {
  auto checked = api::check_server_url(server_url);
  if (!checked) return std::unexpected(Failure{AccountError::protocol(code::kServerUrl), std::move(checked.error())});
  auto made = api::Api::create(*checked);
  if (!made) return std::unexpected(Failure::from(std::move(made.error())));
  return Connected{std::move(*made), std::move(*checked)};
}

// Takes the password by value and wipes it on the worker as soon as the keys exist. Parameters
// that cannot be decoded and parameters that derivation rejects give different protocol errors.
Result<core::PasswordKeys> derive_keys(core::SecretBuffer password, core::ByteView kdf_params) {
  const auto params = core::KdfParams::decode(kdf_params);
  if (!params) return std::unexpected(Failure::protocol(code::kKdfUnreadable));
  auto derived = off_worker([&] {
    auto keys = core::password::derive_password_keys(password.text(), *params);
    password.wipe();
    return keys;
  });
  if (!derived) return std::unexpected(std::move(derived.error()));
  if (!*derived) return std::unexpected(Failure::protocol(code::kKdfUnusable));
  return std::move(**derived);
}

// Unknown names are dropped, while order and duplicates are kept: "totp", "sms", "webauthn" gives
// Totp, Webauthn. The result can be empty.
std::vector<FactorKind> factor_kinds(const std::vector<std::string>& names) {
  std::vector<FactorKind> kinds;
  for (const auto& name : names) {
    if (name == "totp") kinds.push_back(FactorKind::Totp);
    if (name == "webauthn") kinds.push_back(FactorKind::Webauthn);
  }
  return kinds;
}

Result<PasswordStep> password_step_new(api::Api& api, std::string_view email, core::SecretBuffer password) {
  auto params = api::prelogin(api, email);
  if (!params) return std::unexpected(Failure::from(params.error()));
  auto keys = derive_keys(std::move(password), *params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto reply = api::password(api, email, keys->auth.view());
  if (!reply) {
    if (refused_with(reply.error(), "unauthorized")) {
      return std::unexpected(Failure::with(AccountError::of(AccountError::Kind::WrongPassword), reply.error()));
    }
    return std::unexpected(Failure::from(reply.error()));
  }
  return PasswordStep{std::move(*reply), Mode{Mode::New{std::move(*params), std::move(keys->kek)}}};
}

// Tries the password on the local profile before any proof of it goes to the server. If it opens
// and the parameters match, the login is Known. If the parameters differ, the changed step
// follows, with the unlocked keys when the password opened the profile and without them when it
// did not.
Result<PasswordStep> password_step_known(api::Api& api, Profile profile, std::string_view email,
                                         core::SecretBuffer password) {
  auto unlocked = off_worker([&] { return keys::unlock_with_auth(profile, password.text()); });
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  if (!*unlocked) {
    // A failure other than a wrong password says nothing about the password, so asking the server
    // for parameters would not help.
    if ((*unlocked).error().kind() != ClientError::Kind::WrongPassword) {
      return std::unexpected(Failure::from((*unlocked).error()));
    }
    auto params = api::prelogin(api, email);
    if (!params) return std::unexpected(Failure::from(params.error()));
    // The server still names the parameters this profile was sealed with: the password is simply wrong, and
    // the server never sees a proof of it.
    if (same_bytes(*params, profile.kdf_params)) {
      return std::unexpected(Failure::of(AccountError::of(AccountError::Kind::WrongPassword)));
    }
    return password_step_changed(api, std::move(profile), email, std::move(password), std::move(*params), std::nullopt);
  }
  auto opened = std::move(**unlocked);
  auto params = api::prelogin(api, email);
  if (!params) return std::unexpected(Failure::from(params.error()));
  if (!same_bytes(*params, profile.kdf_params)) {
    return password_step_changed(api, std::move(profile), email, std::move(password), std::move(*params),
                                 std::move(opened.unlocked));
  }
  // Both branches that still need the password have returned by now; the derived auth key is
  // enough for the request.
  password.wipe();
  auto reply = api::password(api, email, opened.auth.view());
  if (!reply) return std::unexpected(Failure::from(reply.error()));
  return PasswordStep{std::move(*reply), Mode{Mode::Known{std::move(profile), std::move(opened.unlocked)}}};
}

// Derives keys from the server's parameters, since the profile's no longer fit the account. Here
// keys tells whether the typed password opened the profile: if it did and the server refuses it,
// the user hears that the password was changed elsewhere; if it did not, it is an ordinary wrong
// password.
Result<PasswordStep> password_step_changed(api::Api& api, Profile profile, std::string_view email,
                                           core::SecretBuffer password, core::Bytes kdf_params,
                                           std::optional<Unlocked> keys) {
  auto derived = derive_keys(std::move(password), kdf_params);
  if (!derived) return std::unexpected(std::move(derived.error()));
  auto reply = api::password(api, email, derived->auth.view());
  if (!reply) {
    if (refused_with(reply.error(), "unauthorized")) {
      // The typed password opens this profile, yet the account no longer takes it: it was changed elsewhere.
      if (keys) {
        return std::unexpected(Failure{AccountError::of(AccountError::Kind::WrongPassword),
                                       ClientError::user(std::string(kChangedElsewhere))});
      }
      return std::unexpected(Failure::with(AccountError::of(AccountError::Kind::WrongPassword), reply.error()));
    }
    return std::unexpected(Failure::from(reply.error()));
  }
  return PasswordStep{std::move(*reply), Mode{Mode::Changed{std::move(profile), std::move(kdf_params), std::move(keys),
                                                            std::move(derived->kek)}}};
}

// Local checks come before the connection, and the profile is loaded before the password is used,
// because its presence decides the path.
Result<PendingLogin> start(StartRequest request, Environment env) {
  if (!request.home.is_absolute()) {
    return std::unexpected(
        Failure{AccountError::profile_storage(code::kProfileIo), ClientError::user(std::string(kHomeNotAbsolute))});
  }
  if (auto usable = check_password(request.password.text()); !usable) return std::unexpected(std::move(usable.error()));
  std::string email = contacts::normalize_email(request.email);
  auto connected = connect(request.server_url);
  if (!connected) return std::unexpected(std::move(connected.error()));
  auto profile = Profile::load(request.home);
  if (!profile) return std::unexpected(Failure::storage(std::move(profile.error())));

  // Result needs a starting value; both branches below replace it or return.
  Result<PasswordStep> step = std::unexpected(Failure::protocol(code::kIntegrity));
  if (!*profile) {
    step = password_step_new(connected->api, email, std::move(request.password));
  } else {
    // A home belongs to one account on one server. The email compared is the normalised one, so a
    // difference that normalising removes does not count as another account.
    if ((*profile)->email != email || (*profile)->server != connected->server) {
      return std::unexpected(Failure{AccountError::of(AccountError::Kind::OtherAccount),
                                     ClientError::user(std::string(kOtherProfile))});
    }
    step = password_step_known(connected->api, std::move(**profile), email, std::move(request.password));
  }
  if (!step) return std::unexpected(std::move(step.error()));

  std::optional<std::string> webauthn_request;
  if (step->reply.webauthn_options) {
    // The replace handler swaps invalid UTF-8 for a replacement character, where the default
    // handler would throw.
    webauthn_request = step->reply.webauthn_options->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return PendingLogin{std::move(connected->api),
                      std::move(request.home),
                      std::move(connected->server),
                      std::move(email),
                      std::move(request.device_name),
                      std::move(step->reply.challenge_token),
                      factor_kinds(step->reply.factors),
                      std::move(webauthn_request),
                      std::move(step->mode),
                      std::move(env)};
}

// True when the typed password was accepted by the server but did not open the profile, whose
// contents are still sealed under the earlier password.
bool PendingLogin::needs_old_password() const {
  const auto* changed = std::get_if<Mode::Changed>(&mode.value);
  return changed != nullptr && !changed->keys.has_value();
}

// Checks the form of a WebAuthn answer without contacting the server; a TOTP answer passes
// unchecked.
std::expected<void, AccountError> PendingLogin::check_second_factor(const SecondFactor& answer) const {
  if (answer.kind() == FactorKind::Webauthn && !read_webauthn_answer(answer.answer())) {
    return std::unexpected(AccountError::protocol(code::kWebauthnAnswer));
  }
  return {};
}

}  // namespace kestrove::client::account::login
