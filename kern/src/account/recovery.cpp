/*
 * Walks an account recovery through the core: begin() opens it with the recovery code, the confirm
 * methods send a factor's answer, and set_password() answers with a new Enrollment object on which
 * the caller continues. The three confirm methods share one template and yield success or a
 * refusal without a value. Apart from factors(), which is synchronous and stops the process on
 * failure, the operations wait in async::call_family and report refusals as Result.
 */
#include "kestrove/kern/account/recovery.h"

#include <utility>

#include "account/common.h"
#include "async/call_async.h"
#include "handles/object.h"

namespace kestrove::kern::account {

using records::SecretText;

Result<std::shared_ptr<Recovery>> Recovery::begin(const std::string& server, const std::string& email,
                                                  const SecretText& recovery_code) {
  auto start = [&] {
    CoreBuffer a = call::lower_text(server);
    CoreBuffer b = call::lower_text(email);
    CoreBuffer c = call::lower_secret_text(recovery_code);
    return kestrove_ffi_fn_constructor_recovery_begin(a, b, c);
  };
  // The returned handle becomes the wrapper's own reference, given back in ~Recovery().
  auto lift = [](std::uint64_t handle) { return std::make_shared<Recovery>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<Recovery>, async::U64Family>(start, lift);
}

Recovery::~Recovery() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_recovery, "Recovery"); }

std::uint64_t Recovery::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_recovery, "Recovery");
}

namespace {

// Common body for the three confirmations. The answer is passed on as given, so the export chosen
// by the caller is what decides how the core reads it.
template <class Export>
Result<void> confirm(const Recovery& self, Export confirm_export, const SecretText& answer) {
  auto start = [&] {
    const std::uint64_t handle = self.clone_handle();
    return confirm_export(handle, call::lower_secret_text(answer));
  };
  // VoidFamily answers carry no value, hence the empty lift; a refusal still arrives through the
  // Result.
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

}  // namespace

Result<void> Recovery::confirm_email_code(const SecretText& code) const {
  return confirm(*this, &kestrove_ffi_fn_method_recovery_confirm_email_code, code);
}

Result<void> Recovery::confirm_totp(const SecretText& code) const {
  return confirm(*this, &kestrove_ffi_fn_method_recovery_confirm_totp, code);
}

Result<void> Recovery::confirm_webauthn(const SecretText& assertion_json) const {
  return confirm(*this, &kestrove_ffi_fn_method_recovery_confirm_webauthn, assertion_json);
}

std::vector<records::Factor> Recovery::factors() const {
  // Passes a clone because the export consumes the handle it gets; handle_ has to survive for
  // later calls and the destructor.
  return detail::infallible<std::vector<records::Factor>>(clone_handle(), &kestrove_ffi_fn_method_recovery_factors,
                                                          "Recovery.factors");
}

// The Enrollment owns its own core reference, so it may outlive this Recovery, and this object
// still has to give back its own.
Result<std::shared_ptr<Enrollment>> Recovery::set_password(const std::string& home,
                                                           const SecretText& new_password) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    CoreBuffer a = call::lower_text(home);
    CoreBuffer b = call::lower_secret_text(new_password);
    return kestrove_ffi_fn_method_recovery_set_password(self, a, b);
  };
  // The tag needs the Enrollment:: prefix: inside a Recovery member the bare name means Recovery's
  // own tag, which Enrollment's constructor doesn't take.
  auto lift = [](std::uint64_t handle) { return std::make_shared<Enrollment>(Enrollment::UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<Enrollment>, async::U64Family>(start, lift);
}

// Waits and can be refused, unlike the synchronous accessor of the same name in Login and
// PasswordChange, and it answers a plain string and not an optional one.
Result<std::string> Recovery::webauthn_request() const {
  auto start = [this] { return kestrove_ffi_fn_method_recovery_webauthn_request(clone_handle()); };
  auto lift = [](CoreBuffer raw) -> Result<std::string> { return call::lift_text(raw); };
  return async::call_family<std::string, async::BufferFamily>(start, lift);
}

}  // namespace kestrove::kern::account
