/*
 * Changes a password in two steps: begin() sends the current and the new one and wraps the handle
 * the core answers with, then a finish call sends the factor's answer and yields a Secret. Both
 * finish methods share one template that differs just in the export it calls, and both accessors
 * go through detail::infallible. Waiting calls return refusals as Result, while a failing accessor
 * stops the process.
 */
#include "kestrove/kern/account/password_change.h"

#include <utility>

#include "account/common.h"
#include "async/call_async.h"
#include "handles/object.h"

namespace kestrove::kern::account {

using records::Secret;
using records::SecretText;

Result<std::shared_ptr<PasswordChange>> PasswordChange::begin(const std::string& home,
                                                              const SecretText& current_password,
                                                              const SecretText& new_password) {
  auto start = [&] {
    CoreBuffer a = call::lower_text(home);
    // Both passwords have the same type, so this order, current before new, is all that tells them
    // apart for the core.
    CoreBuffer b = call::lower_secret_text(current_password);
    CoreBuffer c = call::lower_secret_text(new_password);
    return kestrove_ffi_fn_constructor_passwordchange_begin(a, b, c);
  };
  auto lift = [](std::uint64_t handle) { return std::make_shared<PasswordChange>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<PasswordChange>, async::U64Family>(start, lift);
}

PasswordChange::~PasswordChange() {
  handles::free_or_die(handle_, &kestrove_ffi_fn_free_passwordchange, "PasswordChange");
}

std::uint64_t PasswordChange::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_passwordchange, "PasswordChange");
}

std::vector<records::Factor> PasswordChange::factors() const {
  // infallible() hands its handle straight to the export, which consumes it. It therefore has to
  // be given a clone, never handle_.
  return detail::infallible<std::vector<records::Factor>>(
      clone_handle(), &kestrove_ffi_fn_method_passwordchange_factors, "PasswordChange.factors");
}

namespace {

// The export is a template parameter so that one body serves both factors; it must accept a handle
// and one lowered secret and start a call answering with a buffer.
template <class Export>
Result<Secret> finish(const PasswordChange& self, Export finish_export, const SecretText& answer) {
  auto start = [&] {
    // Cloned in its own statement so that it happens before the secret is lowered; as two
    // arguments of one call, their order would be unspecified.
    const std::uint64_t handle = self.clone_handle();
    return finish_export(handle, call::lower_secret_text(answer));
  };
  // Lifts directly into a Secret, so the key material isn't held in an ordinary byte vector by
  // this code.
  auto lift = [](CoreBuffer raw) -> Result<Secret> { return detail::widened(call::lift<Secret>(raw)); };
  return async::call_family<Secret, async::BufferFamily>(start, lift);
}

}  // namespace

Result<Secret> PasswordChange::finish_totp(const SecretText& code) const {
  return finish(*this, &kestrove_ffi_fn_method_passwordchange_finish_totp, code);
}

Result<Secret> PasswordChange::finish_webauthn(const SecretText& assertion_json) const {
  return finish(*this, &kestrove_ffi_fn_method_passwordchange_finish_webauthn, assertion_json);
}

std::optional<std::string> PasswordChange::webauthn_request() const {
  return detail::infallible<std::optional<std::string>>(
      clone_handle(), &kestrove_ffi_fn_method_passwordchange_webauthn_request, "PasswordChange.webauthn_request");
}

}  // namespace kestrove::kern::account
