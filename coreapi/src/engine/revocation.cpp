// The shared rules of SyncCore's methods (core_state.h): failure mapping, the refused session, created.
#include <utility>

#include "kestrove/sync/items.h"

#include "engine/convert.h"
#include "engine/core_state.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {
namespace {

constexpr std::string_view kRefusedSession = "unauthorized";

}  // namespace

// A listener's failure is logged and goes no further, so one failing listener does not keep the
// next from being called.
void call_listener(const sync::engine::EventSink& events, std::string_view what,
                   const std::function<std::expected<void, CoreError>()>& call) {
  auto told = call();
  if (told) return;
  const sync::engine::Field fields[] = {{"what", std::string(what)}, {"kind", std::string(told.error().code_text())}};
  sync::engine::emit(events, sync::engine::Level::Warning, "de luisteraar gaf een fout", fields);
}

CoreError SyncCore::State::failed(const sync::SyncError& error) {
  // Both parts must match: the same code under another error kind stays an ordinary failure and
  // leaves the core unrevoked.
  if (error.kind() == sync::SyncError::Kind::Api && error.code() == kRefusedSession) {
    note_revoked();
    return CoreError::of(CoreError::Kind::DeviceRevoked);
  }
  return CoreError::from(error);
}

void SyncCore::State::note_revoked() {
  // exchange returns the old value, so when several threads meet the refusal together, one of them
  // logs and notifies.
  if (revoked.exchange(true)) return;
  sync::engine::emit(events, sync::engine::Level::Warning, "de server aanvaardt de sessie van dit apparaat niet meer");
  // Listeners are called from this copy with the mutex released, so a callback may itself call
  // unregister. One unregistered meanwhile can still get this call.
  std::vector<std::shared_ptr<callbacks::ChangeListener>> snapshot;
  {
    std::scoped_lock lock(listeners_mutex);
    snapshot.reserve(listeners.size());
    for (const auto& entry : listeners) snapshot.push_back(entry.second);
  }
  for (auto& listener : snapshot) {
    call_listener(events, "status_changed", [&] { return listener->status_changed(); });
    listener.reset();
  }
}

CoreResult<CoreCreated> SyncCore::State::created(std::int64_t op_id) {
  auto item = sync::engine::item_by_op(engine(), op_id);
  if (!item) return std::unexpected(CoreError::from(item.error()));
  // The op exists but its item was not found: the caller gets Busy, without the op id.
  if (!item->has_value()) return std::unexpected(CoreError::busy(0));
  return CoreCreated{ids::op_id_text(op_id), item_of(std::move(**item))};
}

}  // namespace kestrove::coreapi::engine
