/*
 * Wraps a cancel token that lives in the core: create obtains its handle, each operation sends a
 * clone of it, and the destructor frees the original. The methods have no error result, so a
 * failed call goes to or_die.
 */
#include "kestrove/kern/cancel/cancel_token.h"

#include "call/call.h"
#include "handles/object.h"

namespace kestrove::kern::cancel {

std::shared_ptr<CancelToken> CancelToken::create() {
  const std::uint64_t handle = call::or_die(
      call::make_core_call([](CoreCallStatus* status) { return kestrove_ffi_fn_constructor_canceltoken_new(status); }),
      "CancelToken.new");
  // From here the token owns the handle and will free it, so a handle may be given to one token
  // only.
  return std::make_shared<CancelToken>(UnsafeFromHandle{}, handle);
}

CancelToken::~CancelToken() { handles::free_or_die(handle_, &kestrove_ffi_fn_free_canceltoken, "CancelToken"); }

std::uint64_t CancelToken::clone_handle() const {
  return handles::clone_or_die(handle_, &kestrove_ffi_fn_clone_canceltoken, "CancelToken");
}

void CancelToken::cancel() const {
  call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                 kestrove_ffi_fn_method_canceltoken_cancel(clone_handle(), status);
               }),
               "CancelToken.cancel");
}

bool CancelToken::is_cancelled() const {
  const std::int8_t raw = call::or_die(call::make_core_call([this](CoreCallStatus* status) {
                                         return kestrove_ffi_fn_method_canceltoken_is_cancelled(clone_handle(), status);
                                       }),
                                       "CancelToken.is_cancelled");
  // The C interface carries the bool as an int8_t; a nonzero value counts as true.
  return raw != 0;
}

}  // namespace kestrove::kern::cancel
