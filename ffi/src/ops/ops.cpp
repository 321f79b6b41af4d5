#include "ops/ops.h"

namespace kestrove::ffi::ops {

std::string core_version() { return "0.1.0"; }

handles::Ref<CancelToken> canceltoken_new() { return handles::Ref<CancelToken>::make(); }

void canceltoken_cancel(handles::Ref<CancelToken> self) { self->cancel(); }

bool canceltoken_is_cancelled(handles::Ref<CancelToken> self) { return self->is_cancelled(); }

}  // namespace kestrove::ffi::ops
