/*
 * Offers the core's free functions as C++ calls. Synchronous ones run the export inside
 * make_core_call; those returning a Result lift the core's error into it, and the others pass a
 * failure to or_die. Asynchronous ones give call_family a start closure that makes the call and a
 * function that lifts the finished value. Arguments are lowered inside the closures, so their
 * buffers are made right before the export that receives them.
 */
#include "kestrove/kern/functions/functions.h"

#include <utility>

#include "async/call_async.h"
#include "call/call.h"
#include "call/core_buffer.h"

namespace kestrove::kern::functions {

using records::Bytes;
using records::SecretText;

namespace {

// Wraps a BindingError from an unreadable buffer in Error, so the caller sees one error type
// whether the core failed or its answer could not be read.
template <class T>
Result<T> lifted(CoreBuffer raw) {
  auto value = call::lift<T>(raw);
  if (!value) return std::unexpected(Error(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

std::string core_version() {
  const CoreBuffer raw = call::or_die(
      call::make_core_call([](CoreCallStatus* status) { return kestrove_ffi_fn_func_core_version(status); }),
      "core_version");
  return call::lift_text(raw);
}

// The export returns no value; the status alone tells whether the name was accepted, and success
// is an empty Result.
Result<void> check_name(const std::string& name) {
  return call::make_core_call(
      [&](CoreCallStatus* status) { kestrove_ffi_fn_func_check_name(call::lower_text(name), status); },
      &call::lift_core_error);
}

Result<void> logout(const std::string& home, const std::string& db_path, const records::Secret& kek,
                    bool forget_device, bool discard_pending) {
  // Captures the arguments by reference, so it must not be run after logout returns. That holds
  // because call_family hands back the finished Result.
  auto start = [&] {
    CoreBuffer a = call::lower_text(home);
    CoreBuffer b = call::lower_text(db_path);
    CoreBuffer c = call::lower(kek);
    // Unlike the synchronous exports this one takes no status; failures are left to call_family.
    // The flags cross as 1 or 0.
    return kestrove_ffi_fn_func_logout(a, b, c, forget_device ? 1 : 0, discard_pending ? 1 : 0);
  };
  // VoidFamily brings no value back, so there is nothing to lift.
  return async::call_family<void, async::VoidFamily>(start, [] {});
}

Result<records::Invitation> lookup_invitation(const std::string& server, const SecretText& link) {
  auto start = [&] {
    CoreBuffer a = call::lower_text(server);
    // The link is a SecretText and has its own lowering; sending it through lower_text would first
    // need an ordinary string holding the secret.
    CoreBuffer b = call::lower_secret_text(link);
    return kestrove_ffi_fn_func_lookup_invitation(a, b);
  };
  return async::call_family<records::Invitation, async::BufferFamily>(start, &lifted<records::Invitation>);
}

Result<bool> verify_recovery_code(const std::string& home, const records::Secret& kek, const Bytes& check,
                                  const SecretText& input) {
  auto raw = call::make_core_call(
      [&](CoreCallStatus* status) {
        CoreBuffer a = call::lower_text(home);
        CoreBuffer b = call::lower(kek);
        CoreBuffer c = call::lower(check);
        CoreBuffer d = call::lower_secret_text(input);
        return kestrove_ffi_fn_func_verify_recovery_code(a, b, c, d, status);
      },
      &call::lift_core_error);
  // An error means the check itself failed. A code that was checked and refused is a successful
  // call with the value false, so callers must look at both.
  if (!raw) return std::unexpected(raw.error());
  return *raw != 0;
}

std::string webauthn_assertion_json(const Bytes& credential_id, const Bytes& client_data_json,
                                    const Bytes& authenticator_data, const Bytes& signature,
                                    const std::optional<Bytes>& user_handle) {
  const CoreBuffer raw = call::or_die(call::make_core_call([&](CoreCallStatus* status) {
                                        // The first four arguments share one type, so the compiler
                                        // cannot notice a swap: a to e must follow the export's
                                        // parameter order.
                                        CoreBuffer a = call::lower(credential_id);
                                        CoreBuffer b = call::lower(client_data_json);
                                        CoreBuffer c = call::lower(authenticator_data);
                                        CoreBuffer d = call::lower(signature);
                                        // The optional is lowered as a whole, so the core can tell
                                        // an absent user handle from an empty one.
                                        CoreBuffer e = call::lower(user_handle);
                                        return kestrove_ffi_fn_func_webauthn_assertion_json(a, b, c, d, e, status);
                                      }),
                                      "webauthn_assertion_json");
  return call::lift_text(raw);
}

std::string webauthn_attestation_json(const Bytes& credential_id, const Bytes& client_data_json,
                                      const Bytes& attestation_object, const std::vector<std::string>& transports) {
  const CoreBuffer raw = call::or_die(call::make_core_call([&](CoreCallStatus* status) {
                                        CoreBuffer a = call::lower(credential_id);
                                        CoreBuffer b = call::lower(client_data_json);
                                        CoreBuffer c = call::lower(attestation_object);
                                        // The whole list goes into a single buffer, also when it
                                        // is empty.
                                        CoreBuffer d = call::lower(transports);
                                        return kestrove_ffi_fn_func_webauthn_attestation_json(a, b, c, d, status);
                                      }),
                                      "webauthn_attestation_json");
  return call::lift_text(raw);
}

Result<SecretText> web_doorgeven(const std::string& home, const records::Secret& kek, const std::string& web_adres) {
  auto start = [&] {
    CoreBuffer a = call::lower_text(home);
    CoreBuffer b = call::lower(kek);
    CoreBuffer c = call::lower_text(web_adres);
    return kestrove_ffi_fn_func_web_doorgeven(a, b, c);
  };
  // The link carries a key: straight from the core's buffer into a wiping holder.
  auto lift = [](CoreBuffer raw) -> Result<SecretText> {
    // The view only points into the core's buffer, so the copy must be made before free_buffer.
    // Using lift_text here would put the key in an ordinary string that is not wiped. The buffer
    // is freed before the return, whatever from_bytes gave.
    auto link = SecretText::from_bytes(call::view(raw));
    call::free_buffer(raw);
    return link;
  };
  return async::call_family<SecretText, async::BufferFamily>(start, lift);
}

}  // namespace kestrove::kern::functions
