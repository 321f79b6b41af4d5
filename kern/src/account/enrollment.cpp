/*
 * Carries an enrollment across the binding to the core: accept() waits for a core handle and wraps
 * it, and the other methods run against that handle. Calls that may be refused go through
 * async::call_family, where a start step lowers the arguments and launches the export and a lift
 * step turns the raw answer into a C++ value. The two recovery accessors are synchronous and stop
 * the process on failure. Methods pass a cloned reference, so the one in handle_ stays owned until
 * the destructor frees it.
 */
#include "kestrove/kern/account/enrollment.h"

#include <utility>

#include "account/common.h"
#include "async/call_async.h"
#include "call/call.h"
#include "call/core_buffer.h"
#include "handles/object.h"

namespace kestrove::kern::account {

using records::Bytes;
using records::SecretText;
using records::Session;

using detail::lift_secret_text;
using detail::widened;

Result<std::shared_ptr<Enrollment>> Enrollment::accept(const std::string& server, const SecretText& link,
                                                       const SecretText& password) {
  // Borrowing the parameters by reference works because call_family returns the finished Result,
  // not a future, so they outlive the start step.
  auto start = [&] {
    CoreBuffer a = call::lower_text(server);
    CoreBuffer b = call::lower_secret_text(link);
    CoreBuffer c = call::lower_secret_text(password);
    return kestrove_ffi_fn_constructor_enrollment_accept(a, b, c);
  };
  // The answer is a reference that already belongs to the caller, so it is adopted as it is;
  // cloning it here would leave one reference that nobody gives back.
  auto lift = [](std::uint64_t handle) { return std::make_shared<Enrollment>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<Enrollment>, async::U64Family>(start, lift);
}

// Gives back the one owned reference. References cloned for calls are consumed by the core and
// must not be freed here as well.
Enrollment::~Enrollment() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_enrollment, "Enrollment"); }

std::uint64_t Enrollment::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_enrollment, "Enrollment");
}

Bytes Enrollment::recovery_check() const {
  // Two separate checks: this or_die covers a failed call, the one below covers bytes that can't
  // be decoded.
  const CoreBuffer raw = call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                                        return kestrove_ffi_fn_method_enrollment_recovery_check(clone_handle(), status);
                                      }),
                                      "Enrollment.recovery_check");
  return call::or_die(widened(call::lift<Bytes>(raw)), "Enrollment.recovery_check");
}

SecretText Enrollment::recovery_code() const {
  const CoreBuffer raw = call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                                        return kestrove_ffi_fn_method_enrollment_recovery_code(clone_handle(), status);
                                      }),
                                      "Enrollment.recovery_code");
  // One or_die is enough here, as this lift has no error to report. It also frees the buffer, so
  // raw must not be touched afterwards.
  return lift_secret_text(raw);
}

namespace {
// Shared by both finish methods. An answer that can't be decoded becomes an Error in the Result
// and doesn't stop the process.
auto lift_session = [](CoreBuffer raw) -> Result<Session> { return widened(call::lift<Session>(raw)); };
}  // namespace

Result<Session> Enrollment::totp_finish(const std::string& home, const SecretText& code,
                                        const std::string& factor_name, const std::string& device_name) const {
  auto start = [&] {
    // The clone is for the core to consume. Passing handle_ itself would spend the reference that
    // the destructor frees later.
    const std::uint64_t self = clone_handle();
    CoreBuffer a = call::lower_text(home);
    CoreBuffer b = call::lower_secret_text(code);
    CoreBuffer c = call::lower_text(factor_name);
    CoreBuffer d = call::lower_text(device_name);
    return kestrove_ffi_fn_method_enrollment_totp_finish(self, a, b, c, d);
  };
  return async::call_family<Session, async::BufferFamily>(start, lift_session);
}

Result<SecretText> Enrollment::totp_start() const {
  auto start = [this] { return kestrove_ffi_fn_method_enrollment_totp_start(clone_handle()); };
  // Lifts straight into the wiping holder, so the text never passes through a plain std::string as
  // it does in webauthn_start().
  auto lift = [](CoreBuffer raw) -> Result<SecretText> { return lift_secret_text(raw); };
  return async::call_family<SecretText, async::BufferFamily>(start, lift);
}

Result<Session> Enrollment::webauthn_finish(const std::string& home, const SecretText& attestation_json,
                                            const std::string& factor_name, const std::string& device_name) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    CoreBuffer a = call::lower_text(home);
    CoreBuffer b = call::lower_secret_text(attestation_json);
    CoreBuffer c = call::lower_text(factor_name);
    CoreBuffer d = call::lower_text(device_name);
    return kestrove_ffi_fn_method_enrollment_webauthn_finish(self, a, b, c, d);
  };
  return async::call_family<Session, async::BufferFamily>(start, lift_session);
}

Result<std::string> Enrollment::webauthn_start() const {
  auto start = [this] { return kestrove_ffi_fn_method_enrollment_webauthn_start(clone_handle()); };
  auto lift = [](CoreBuffer raw) -> Result<std::string> { return call::lift_text(raw); };
  return async::call_family<std::string, async::BufferFamily>(start, lift);
}

}  // namespace kestrove::kern::account
