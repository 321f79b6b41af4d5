// The account backend over the bindings. Its own source file: a program that never makes a KernBackend does
// not link the core.
#include "kestrove/appshared/flows/kern_backend.h"

#include <optional>
#include <utility>

#include "kestrove/kern/functions/functions.h"

namespace kestrove::appshared::flows {
namespace {

using kern::records::SecretText;

// Wraps text for the core at the moment of the call, so the handles and the backend can take plain
// views from their callers.
SecretText secret(std::string_view text) { return SecretText::from_text(text); }

// Keeps "no old password" apart from an empty one: nullopt stays nullopt, while empty text becomes
// a SecretText.
std::optional<SecretText> secret(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return SecretText::from_text(*text);
}

// The one conversion of this seam.
template <class T, class Convert>
auto convert(kern::Result<T> result, Convert to) -> FlowResult<decltype(to(std::move(*result)))> {
  // On failure the callback does not run; the binding error is translated and returned.
  if (!result) return std::unexpected(FlowError::from_bindings(result.error()));
  // The callback's return type also fixes the value type of the FlowResult, so what a lambda is
  // declared to return matters to the caller.
  return to(std::move(*result));
}

// Overload for steps that yield no value: there is nothing to hand to a callback, only the error
// to translate.
FlowResult<void> convert(kern::Result<void> result) {
  if (!result) return std::unexpected(FlowError::from_bindings(result.error()));
  return {};
}

// For results whose value type is the same on both sides of the seam; only the error type changes.
template <class T>
FlowResult<T> same(kern::Result<T> result) {
  if (!result) return std::unexpected(FlowError::from_bindings(result.error()));
  // std::in_place selects the constructor that builds the value from its argument, so T is moved
  // straight into the result without a choice among the converting constructors.
  return FlowResult<T>(std::in_place, std::move(*result));
}

// For steps that end in a key: unwraps the binding's Secret into a SecretBuffer, so callers need
// not know the binding type.
FlowResult<core::SecretBuffer> key_of(kern::Result<kern::records::Secret> result) {
  // Checked here rather than through convert's lambda: GCC's optimiser took the lambda's read of the key for a read
  // of an unset vector once this file compiled in a batch.
  if (!result) return std::unexpected(FlowError::from_bindings(result.error()));
  const kern::records::Secret& key = *result;
  // The Secret belongs to the local result and ends with this function, so the caller gets a clone
  // of its own.
  return key.buffer().clone();
}

// Adapter from the core's login to LoginHandle. It holds no state besides the shared core object,
// so the order of the calls is governed by that object. Both finishing steps take the old
// password, which LoginFlow passes only when it has one.
class KernLogin final : public LoginHandle {
 public:
  explicit KernLogin(std::shared_ptr<kern::account::LoginProtocol> inner) : inner_(std::move(inner)) {}
  std::vector<Factor> factors() const override { return inner_->factors(); }
  FlowResult<Session> finish_totp(std::string_view code, std::optional<std::string_view> old_password) override {
    return same(inner_->finish_totp(secret(code), secret(old_password)));
  }
  // The assertion is wrapped as a secret, just like a typed code.
  FlowResult<Session> finish_webauthn(std::string_view assertion_json,
                                      std::optional<std::string_view> old_password) override {
    return same(inner_->finish_webauthn(secret(assertion_json), secret(old_password)));
  }
  bool needs_old_password() const override { return inner_->needs_old_password(); }
  std::optional<std::string> webauthn_request() const override { return inner_->webauthn_request(); }

 private:
  std::shared_ptr<kern::account::LoginProtocol> inner_;
};

// Adapter for setting up the second factor of an account. It serves both accept() and
// KernRecovery::set_password(), which end in the same handle. A factor is set up through a start
// and a finish call, and the finish yields the Session.
class KernEnrollment final : public EnrollmentHandle {
 public:
  explicit KernEnrollment(std::shared_ptr<kern::account::EnrollmentProtocol> inner) : inner_(std::move(inner)) {}
  core::SecretBuffer recovery_check() const override {
    // The named local keeps the bytes alive while the buffer is built from a span over them.
    const auto check = inner_->recovery_check();
    return core::SecretBuffer(std::span<const std::uint8_t>(check.data(), check.size()));
  }
  // The clone is taken within this one expression, before a temporary returned by recovery_code()
  // would end.
  core::SecretBuffer recovery_code() const override { return inner_->recovery_code().buffer().clone(); }
  FlowResult<Session> totp_finish(std::string_view home, std::string_view code, std::string_view factor_name,
                                  std::string_view device_name) override {
    return same(inner_->totp_finish(std::string(home), secret(code), std::string(factor_name),
                                    std::string(device_name)));
  }
  FlowResult<std::string> totp_start() override {
    // Copies the text into a string, because a view into link would dangle once the lambda
    // returns.
    return convert(inner_->totp_start(), [](SecretText link) { return std::string(link.text()); });
  }
  FlowResult<Session> webauthn_finish(std::string_view home, std::string_view attestation_json,
                                      std::string_view factor_name, std::string_view device_name) override {
    return same(inner_->webauthn_finish(std::string(home), secret(attestation_json), std::string(factor_name),
                                        std::string(device_name)));
  }
  // The request is already a plain string in the bindings, so unlike totp_start() no conversion is
  // needed.
  FlowResult<std::string> webauthn_start() override { return same(inner_->webauthn_start()); }

 private:
  std::shared_ptr<kern::account::EnrollmentProtocol> inner_;
};

// Adapter for a password change. Its finishing steps yield a key instead of a Session, hence
// key_of rather than same.
class KernPasswordChange final : public PasswordChangeHandle {
 public:
  explicit KernPasswordChange(std::shared_ptr<kern::account::PasswordChangeProtocol> inner)
      : inner_(std::move(inner)) {}
  std::vector<Factor> factors() const override { return inner_->factors(); }
  FlowResult<core::SecretBuffer> finish_totp(std::string_view code) override {
    return key_of(inner_->finish_totp(secret(code)));
  }
  FlowResult<core::SecretBuffer> finish_webauthn(std::string_view assertion_json) override {
    return key_of(inner_->finish_webauthn(secret(assertion_json)));
  }
  std::optional<std::string> webauthn_request() const override { return inner_->webauthn_request(); }

 private:
  std::shared_ptr<kern::account::PasswordChangeProtocol> inner_;
};

// Adapter for replacing the recovery code. Either finishing step, by code or by assertion, yields
// the NewRecoveryCode unchanged.
class KernRecoveryCodeReset final : public RecoveryCodeResetHandle {
 public:
  explicit KernRecoveryCodeReset(std::shared_ptr<kern::account::RecoveryCodeResetProtocol> inner)
      : inner_(std::move(inner)) {}
  std::vector<Factor> factors() const override { return inner_->factors(); }
  FlowResult<NewRecoveryCode> finish_totp(std::string_view code) override {
    return same(inner_->finish_totp(secret(code)));
  }
  FlowResult<NewRecoveryCode> finish_webauthn(std::string_view assertion_json) override {
    return same(inner_->finish_webauthn(secret(assertion_json)));
  }
  std::optional<std::string> webauthn_request() const override { return inner_->webauthn_request(); }

 private:
  std::shared_ptr<kern::account::RecoveryCodeResetProtocol> inner_;
};

}  // namespace

// This and the next three factories take the protocol interface, not the concrete core class, so
// another implementation of the protocol can be wrapped too. The adapter classes themselves stay
// private to this file.
std::shared_ptr<LoginHandle> kern_login(std::shared_ptr<kern::account::LoginProtocol> inner) {
  return std::make_shared<KernLogin>(std::move(inner));
}
std::shared_ptr<EnrollmentHandle> kern_enrollment(std::shared_ptr<kern::account::EnrollmentProtocol> inner) {
  return std::make_shared<KernEnrollment>(std::move(inner));
}
std::shared_ptr<PasswordChangeHandle> kern_password_change(std::shared_ptr<kern::account::PasswordChangeProtocol> inner) {
  return std::make_shared<KernPasswordChange>(std::move(inner));
}
std::shared_ptr<RecoveryCodeResetHandle> kern_recovery_code_reset(
    std::shared_ptr<kern::account::RecoveryCodeResetProtocol> inner) {
  return std::make_shared<KernRecoveryCodeReset>(std::move(inner));
}

// A single question to the server: the answer is plain data, with no handle to continue on.
FlowResult<Invitation> KernBackend::lookup_invitation(std::string_view link) {
  return same(kern::functions::lookup_invitation(server_, secret(link)));
}

// The password is given here, before a second factor exists; the returned handle goes on with
// setting up that factor.
FlowResult<std::shared_ptr<EnrollmentHandle>> KernBackend::accept(std::string_view link, std::string_view password) {
  return convert(kern::account::Enrollment::accept(server_, secret(link), secret(password)),
                 [](std::shared_ptr<kern::account::Enrollment> made) { return kern_enrollment(std::move(made)); });
}

// Only starts the login. The Session comes from the handle's finishing step, which needs a second
// factor.
FlowResult<std::shared_ptr<LoginHandle>> KernBackend::begin_login(std::string_view home, std::string_view email,
                                                                  std::string_view password,
                                                                  std::string_view device_name) {
  return convert(kern::account::Login::begin(std::string(home), server_, std::string(email), secret(password),
                                             std::string(device_name)),
                 [](std::shared_ptr<kern::account::Login> made) { return kern_login(std::move(made)); });
}

// Works from the home directory alone: unlike a login or a recovery, it is not given server_.
FlowResult<std::shared_ptr<PasswordChangeHandle>> KernBackend::begin_password_change(std::string_view home,
                                                                                     std::string_view current,
                                                                                     std::string_view new_password) {
  return convert(kern::account::PasswordChange::begin(std::string(home), secret(current), secret(new_password)),
                 [](std::shared_ptr<kern::account::PasswordChange> made) {
                   return kern_password_change(std::move(made));
                 });
}

// Takes no home directory yet; that is first needed in set_password(), at the end of the recovery.
FlowResult<std::shared_ptr<RecoveryHandle>> KernBackend::begin_recovery(std::string_view email,
                                                                       std::string_view code) {
  // The lambda spells out its return type because convert derives the result type from it;
  // otherwise that would be a pointer to KernRecovery instead of to the RecoveryHandle interface.
  return convert(kern::account::Recovery::begin(server_, std::string(email), secret(code)),
                 [](std::shared_ptr<kern::account::Recovery> made) -> std::shared_ptr<RecoveryHandle> {
                   return std::make_shared<KernRecovery>(std::move(made));
                 });
}

// Authorised with the key bytes rather than a typed password. They are wrapped in a Secret for the
// core, and the home directory is the only other input.
FlowResult<std::shared_ptr<RecoveryCodeResetHandle>> KernBackend::begin_recovery_code_reset(
    std::string_view home, std::span<const std::uint8_t> kek) {
  return convert(kern::account::RecoveryCodeReset::begin(std::string(home), kern::records::Secret::from_bytes(kek)),
                 [](std::shared_ptr<kern::account::RecoveryCodeReset> made) {
                   return kern_recovery_code_reset(std::move(made));
                 });
}

std::vector<Factor> KernRecovery::factors() const { return inner_->factors(); }
// Asking for the request can fail here, unlike in the login, password change and code reset
// handles, which return an optional.
FlowResult<std::string> KernRecovery::webauthn_request() { return same(inner_->webauthn_request()); }
FlowResult<void> KernRecovery::confirm_email_code(std::string_view code) {
  // The result carries no value, so this picks the convert overload without a callback. The other
  // confirm steps do the same.
  return convert(inner_->confirm_email_code(secret(code)));
}
FlowResult<void> KernRecovery::confirm_totp(std::string_view code) { return convert(inner_->confirm_totp(secret(code))); }
FlowResult<void> KernRecovery::confirm_webauthn(std::string_view assertion_json) {
  return convert(inner_->confirm_webauthn(secret(assertion_json)));
}
// Ends the recovery in an EnrollmentHandle, so the caller goes on with the same factor setup as
// after accept().
FlowResult<std::shared_ptr<EnrollmentHandle>> KernRecovery::set_password(std::string_view home,
                                                                         std::string_view new_password) {
  return convert(inner_->set_password(std::string(home), secret(new_password)),
                 [](std::shared_ptr<kern::account::Enrollment> made) { return kern_enrollment(std::move(made)); });
}

}  // namespace kestrove::appshared::flows
