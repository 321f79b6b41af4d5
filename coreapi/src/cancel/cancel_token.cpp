/*
 * Wraps one shared cancel flag, created with the token, so that cancelling and asking reach the
 * same flag.
 */
#include "kestrove/coreapi/cancel/cancel_token.h"

#include "kestrove/core/cancel.h"

namespace kestrove::coreapi::cancel {

CancelToken::CancelToken() : flag_(std::make_shared<core::CancelFlag>()) {}

void CancelToken::cancel() { flag_->cancel(); }

bool CancelToken::is_cancelled() const { return flag_->is_cancelled(); }

}  // namespace kestrove::coreapi::cancel
