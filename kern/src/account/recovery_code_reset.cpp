/*
 * Drives a recovery code reset that lives in the core. begin starts it and wraps the core's
 * handle, a finish method sends one answer and returns a new recovery code, and the destructor
 * frees the handle. begin and the finish methods block the calling thread on a core future through
 * call_family. Methods pass the core a clone, so the object keeps its own handle until
 * destruction.
 */
#include "kestrove/kern/account/recovery_code_reset.h"

#include <utility>

#include "account/common.h"
#include "async/call_async.h"
#include "handles/object.h"

namespace kestrove::kern::account {

using records::NewRecoveryCode;
using records::SecretText;

Result<std::shared_ptr<RecoveryCodeReset>> RecoveryCodeReset::begin(const std::string& home,
                                                                    const records::Secret& kek) {
  auto start = [&] {
    // home crosses as bare text, while lower puts a 32-bit count before the bytes of kek.
    CoreBuffer a = call::lower_text(home);
    CoreBuffer b = call::lower(kek);
    return kestrove_ffi_fn_constructor_recoverycodereset_begin(a, b);
  };
  // The future completes with a bare handle and wrapping it has no error to report, so this lift
  // returns the pointer itself, not an expected.
  auto lift = [](std::uint64_t handle) { return std::make_shared<RecoveryCodeReset>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<RecoveryCodeReset>, async::U64Family>(start, lift);
}

RecoveryCodeReset::~RecoveryCodeReset() {
  handles::free_or_die(handle_, &kestrove_ffi_fn_free_recoverycodereset, "RecoveryCodeReset");
}

std::uint64_t RecoveryCodeReset::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_recoverycodereset, "RecoveryCodeReset");
}

std::vector<records::Factor> RecoveryCodeReset::factors() const {
  return detail::infallible<std::vector<records::Factor>>(
      clone_handle(), &kestrove_ffi_fn_method_recoverycodereset_factors, "RecoveryCodeReset.factors");
}

namespace {

// Both finish methods share this path and differ only in the export, which takes a handle and a
// text buffer and gives a future that completes with a buffer.
template <class Export>
Result<NewRecoveryCode> finish(const RecoveryCodeReset& self, Export finish_export, const SecretText& answer) {
  auto start = [&] {
    const std::uint64_t handle = self.clone_handle();
    return finish_export(handle, call::lower_secret_text(answer));
  };
  auto lift = [](CoreBuffer raw) -> Result<NewRecoveryCode> {
    // call::lift frees raw whether or not decoding succeeds; widened carries its BindingError over
    // to the error type of Result.
    return detail::widened(call::lift<NewRecoveryCode>(raw));
  };
  return async::call_family<NewRecoveryCode, async::BufferFamily>(start, lift);
}

}  // namespace

Result<NewRecoveryCode> RecoveryCodeReset::finish_totp(const SecretText& code) const {
  return finish(*this, &kestrove_ffi_fn_method_recoverycodereset_finish_totp, code);
}

Result<NewRecoveryCode> RecoveryCodeReset::finish_webauthn(const SecretText& assertion_json) const {
  return finish(*this, &kestrove_ffi_fn_method_recoverycodereset_finish_webauthn, assertion_json);
}

std::optional<std::string> RecoveryCodeReset::webauthn_request() const {
  return detail::infallible<std::optional<std::string>>(clone_handle(),
                                                        &kestrove_ffi_fn_method_recoverycodereset_webauthn_request,
                                                        "RecoveryCodeReset.webauthn_request");
}

}  // namespace kestrove::kern::account
