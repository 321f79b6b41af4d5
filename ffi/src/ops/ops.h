// The bodies of the exports, one function per row of the declaration table, named <object>_<name> (or the free
// function's name). They see C++ values: the frame has decoded the arguments and encodes what they return.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "callback/callback.h"
#include "frame/failure.h"
#include "handles/handles.h"
#include "ops/objects.h"

namespace kestrove::ffi::ops {

// The core's version text.
std::string core_version();
// The engine's rule for a new item's name (InvalidName when the name breaks it).
std::expected<void, coreapi::CoreError> check_name(std::string name);

handles::Ref<CancelToken> canceltoken_new();
void canceltoken_cancel(handles::Ref<CancelToken> self);
bool canceltoken_is_cancelled(handles::Ref<CancelToken> self);

// The callback interfaces' own methods, on whatever the receiver handle names (each interface declares them, so
// that either side may implement it).
std::expected<void, coreapi::CoreError> changelistener_changed(std::shared_ptr<ChangeListener> self,
                                                                 std::optional<std::string> folder_id);
std::expected<void, coreapi::CoreError> changelistener_status_changed(std::shared_ptr<ChangeListener> self);
// A report that cannot be delivered ends the call as an unexpected failure with its text.
frame::Outcome<std::monostate> fetchprogress_progressed(std::shared_ptr<FetchProgress> self, std::uint64_t done,
                                                        std::uint64_t total);

}  // namespace kestrove::ffi::ops
