// What an open SyncCore holds, and the rules every method shares: the one way to the engine, the mapping of
// engine failures for the methods that queue or cancel operations (`failed`), the refused-session mark
// (`note_revoked`) and the answer of a method that has just queued an operation (`created`).
//
// Threads: the fields below the first block are safe from any thread as their comments say; the listener list
// is copied under its mutex and its listeners are called after the mutex is released, so a listener may
// register or unregister listeners, or call back into the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/key_store.h"
#include "kestrove/core/secret.h"
#include "kestrove/coreapi/callbacks/callbacks.h"
#include "kestrove/coreapi/engine/records.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"

#include "engine/watch_ops.h"
#include "lock/db_lock.h"

namespace kestrove::coreapi::engine {

// Calls one listener method and waits for it; an error it answers is reported as a warning event naming the
// method (`what`: "changed" or "status_changed") and the error's code text, and is otherwise dropped.
void call_listener(const sync::engine::EventSink& events, std::string_view what,
                   const std::function<std::expected<void, CoreError>()>& call);

// The re-authentication a core waits to finish: the server's challenge token, for one finish (actions/reauth.cpp).
struct PendingReauth {
  core::SecretBuffer token;
};

struct SyncCore::State {
  State(lock::DbLock held, std::shared_ptr<client::ProfileKeyStore> store,
        std::shared_ptr<sync::engine::Engine> opened, std::string holder, sync::engine::EventSink sink)
      : db_lock(std::move(held)),
        key_store(std::move(store)),
        engine_(std::move(opened)),
        identity(std::move(holder)),
        events(std::move(sink)) {}

  // The way every method reaches the engine. It counts its uses so that tests can see a method that reads
  // before it has checked its arguments.
  sync::engine::Engine& engine() {
    engine_uses.fetch_add(1, std::memory_order_relaxed);
    return *engine_;
  }
  std::uint64_t engine_use_count() const { return engine_uses.load(std::memory_order_relaxed); }

  // The mapping of the methods that queue or cancel operations and of the engine's asynchronous work: the
  // server code "unauthorized" (exactly) means this device's session is refused: note_revoked, DeviceRevoked.
  // Anything else converts as usual.
  CoreError failed(const sync::SyncError& error);
  // Marks the core revoked; the first call only emits the event and calls every listener's status_changed, from
  // the calling thread, outside the list's lock.
  void note_revoked();
  // The operation just queued with the item it creates or changes: `Busy` (0) when the engine has no item for it
  // (the operation stays queued); a read failure converts as usual.
  CoreResult<CoreCreated> created(std::int64_t op_id);

  // Constant after construction. Destroyed in reverse order: the engine first, the hold on the lock file last.
  lock::DbLock db_lock;
  std::shared_ptr<client::ProfileKeyStore> key_store;
  std::shared_ptr<sync::engine::Engine> engine_;
  const std::string identity;
  const sync::engine::EventSink events;

  std::atomic<std::uint64_t> engine_uses{0};
  std::atomic<bool> revoked{false};
  std::atomic<std::uint64_t> next_listener_id{1};

  // Guarded by listeners_mutex: (id, listener) in registration order.
  std::mutex listeners_mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<callbacks::ChangeListener>>> listeners;

  // What a watch started from now on reaches of the engine; set before the first watch (tests replace it).
  WatchOps watch_ops = engine_watch_ops();

  // Guarded by reauth_mutex, which is held only to put a token in or take it out, never across a request.
  std::mutex reauth_mutex;
  std::optional<PendingReauth> pending_reauth;
};

}  // namespace kestrove::coreapi::engine
