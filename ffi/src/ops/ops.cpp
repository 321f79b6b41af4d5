/*
 * Forwards the C surface's free functions, cancel token calls and callback methods to the core or
 * to the object behind the handle. Nothing is kept here between calls. Listener errors pass
 * through as CoreError, while a failed progress report is rewrapped as a message.
 */
#include "ops/ops.h"

#include "kestrove/coreapi/engine/names.h"

namespace kestrove::ffi::ops {

std::string core_version() { return "0.1.0"; }

std::expected<void, coreapi::CoreError> check_name(std::string name) { return coreapi::engine::check_name(name); }

handles::Ref<CancelToken> canceltoken_new() { return handles::Ref<CancelToken>::make(); }

void canceltoken_cancel(handles::Ref<CancelToken> self) { self->cancel(); }

bool canceltoken_is_cancelled(handles::Ref<CancelToken> self) { return self->is_cancelled(); }

std::expected<void, coreapi::CoreError> changelistener_changed(std::shared_ptr<ChangeListener> self,
                                                                 std::optional<std::string> folder_id) {
  return self->changed(std::move(folder_id));
}

std::expected<void, coreapi::CoreError> changelistener_status_changed(std::shared_ptr<ChangeListener> self) {
  return self->status_changed();
}

frame::Outcome<std::monostate> fetchprogress_progressed(std::shared_ptr<FetchProgress> self, std::uint64_t done,
                                                        std::uint64_t total) {
  // The report's value is not needed, only whether it was delivered; its error is moved out as the
  // failure's text, and success becomes an empty monostate.
  if (auto sent = self->progressed(done, total); !sent) {
    return std::unexpected(frame::Failure::message(std::move(sent.error())));
  }
  return std::monostate{};
}

}  // namespace kestrove::ffi::ops
