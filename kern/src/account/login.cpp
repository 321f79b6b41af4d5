/*
 * Runs a login as a core object: begin() waits for its handle, the accessors tell the caller which
 * factors, request and old password are involved, and a finish call turns the answer into a
 * Session. Beginning and finishing wait in async::call_family and return refusals as Result; the
 * accessors are synchronous and stop the process if the call or the decoding fails. The object
 * isn't used up on this side by a finish call, since the core receives a cloned reference.
 */
#include "kestrove/kern/account/login.h"

#include <utility>

#include "account/common.h"
#include "async/call_async.h"
#include "call/call.h"
#include "call/core_buffer.h"
#include "handles/object.h"

namespace kestrove::kern::account {

using records::SecretText;
using records::Session;

using detail::widened;

Result<std::shared_ptr<Login>> Login::begin(const std::string& home, const std::string& server,
                                            const std::string& email, const SecretText& password,
                                            const std::string& device_name) {
  auto start = [&] {
    // Arguments lowered in their declared order.
    CoreBuffer a = call::lower_text(home);
    // Named locals fix the order, because C++ leaves the evaluation order of function arguments
    // open. Server, email and device name are lowered alike, so a swap would compile.
    CoreBuffer b = call::lower_text(server);
    CoreBuffer c = call::lower_text(email);
    CoreBuffer d = call::lower_secret_text(password);
    CoreBuffer e = call::lower_text(device_name);
    return kestrove_ffi_fn_constructor_login_begin(a, b, c, d, e);
  };
  // Adopts the reference the core returned without cloning it; ~Login() gives it back.
  auto lift = [](std::uint64_t handle) { return std::make_shared<Login>(UnsafeFromHandle{}, handle); };
  return async::call_family<std::shared_ptr<Login>, async::U64Family>(start, lift);
}

Login::~Login() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_login, "Login"); }

std::uint64_t Login::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_login, "Login");
}

std::vector<records::Factor> Login::factors() const {
  // A fresh clone goes in with the call. The outer or_die handles a failed call, the later one an
  // undecodable list, so an empty vector really is the core's answer.
  const CoreBuffer raw = call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                                        return kestrove_ffi_fn_method_login_factors(clone_handle(), status);
                                      }),
                                      "Login.factors");
  return call::or_die(widened(call::lift<std::vector<records::Factor>>(raw)), "Login.factors");
}

namespace {

// An old password as an optional text in the buffer encoding, lowered from its wiping holder.
CoreBuffer lower_old_password(const std::optional<SecretText>& old_password) { return call::lower(old_password); }

// Undecodable session bytes come back as an Error, the same channel as a refused login, so callers
// have one failure path.
auto lift_login_session = [](CoreBuffer raw) -> Result<Session> {
  auto session = call::lift<Session>(raw);
  if (!session) return std::unexpected(Error(session.error()));
  return std::move(*session);
};

}  // namespace

// Doesn't consult needs_old_password(): a nullopt old password is sent to the core as an absent
// value, and any refusal comes back in the Result. The caller has to ask beforehand.
Result<Session> Login::finish_totp(const SecretText& code, const std::optional<SecretText>& old_password) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    CoreBuffer a = call::lower_secret_text(code);
    CoreBuffer b = lower_old_password(old_password);
    return kestrove_ffi_fn_method_login_finish_totp(self, a, b);
  };
  return async::call_family<Session, async::BufferFamily>(start, lift_login_session);
}

// Takes the same path as finish_totp(), with a different export and the assertion as the answer.
Result<Session> Login::finish_webauthn(const SecretText& assertion_json,
                                       const std::optional<SecretText>& old_password) const {
  auto start = [&] {
    const std::uint64_t self = clone_handle();
    CoreBuffer a = call::lower_secret_text(assertion_json);
    CoreBuffer b = lower_old_password(old_password);
    return kestrove_ffi_fn_method_login_finish_webauthn(self, a, b);
  };
  return async::call_family<Session, async::BufferFamily>(start, lift_login_session);
}

bool Login::needs_old_password() const {
  const std::int8_t raw = call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                                         return kestrove_ffi_fn_method_login_needs_old_password(clone_handle(), status);
                                       }),
                                       "Login.needs_old_password");
  // The core's flag is an int8: 0 gives false and any other value, such as 1, gives true. It is no
  // buffer, so there is nothing to lift or free.
  return raw != 0;
}

std::optional<std::string> Login::webauthn_request() const {
  const CoreBuffer raw = call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                                        return kestrove_ffi_fn_method_login_webauthn_request(clone_handle(), status);
                                      }),
                                      "Login.webauthn_request");
  // nullopt is a valid answer here and must be told apart from a failure, which would have stopped
  // the process.
  return call::or_die(widened(call::lift<std::optional<std::string>>(raw)), "Login.webauthn_request");
}

}  // namespace kestrove::kern::account
