// The bodies of the exports, one function per row of the declaration table, named <object>_<name> (or the free
// function's name). They see C++ values: the frame has decoded the arguments and encodes what they return.
#pragma once

#include <string>

#include "handles/handles.h"
#include "ops/objects.h"

namespace kestrove::ffi::ops {

// The core's version text.
std::string core_version();

handles::Ref<CancelToken> canceltoken_new();
void canceltoken_cancel(handles::Ref<CancelToken> self);
bool canceltoken_is_cancelled(handles::Ref<CancelToken> self);

}  // namespace kestrove::ffi::ops
