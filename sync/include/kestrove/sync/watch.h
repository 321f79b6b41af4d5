// The event-stream task: one thread that keeps the server's event stream open (client/events.h does the
// reading, reconnecting, back-off and session renewal) and turns what it yields into hints for the watch loop,
// which takes them with StreamSource::next and decides what to pull.
//
// Hints. Folder: one unit changed (its new seq). Hello: the current seq of every unit the account reaches, the
// first thing a connection sends. Resync: the server said so, or the stream was opened again after having been
// open before: events may have been missed, everything should be looked at again. A renewal of the session
// after "expired" sends nothing of its own; the connection that follows it sends Resync.
//
// The queue holds at most kHintQueueCapacity items. When it is full the task waits for room before it reads on,
// so no hint is ever dropped or merged: a slow watch loop slows the reading of the stream (the server keeps
// what is not read yet). An error ends the task and is always the last item; after it, and after stop, next
// gives kEventsStopped.
//
// States of the task (the stream's own are in client/events.h): reading (EventStream::next: opening, back-off
// pauses, renewals, reading body pieces) -> delivering (waiting for room) -> reading; reading -> ending on an
// error (the error is delivered, waiting for room too) -> ended; any state -> ended on stop. Every wait
// (back-off, reading a body piece, waiting for room, waiting for the refresh lease) ends when the stop flag is
// raised, so stop returns promptly also while a read stalls. A session refresh request that is already sent is
// not cut short: the session layer only gives up its wait for the lease on a stop, never a refresh in flight.
//
// A StreamSource is owned by the watch loop; next and stop may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kestrove/core/cancel.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/events.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/worker.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"

namespace kestrove::sync::engine {

inline constexpr std::size_t kHintQueueCapacity = 64;
inline constexpr std::string_view kCodeEvents = "events";
inline constexpr std::string_view kEventsStopped = "De seintjes van de server zijn gestopt.";

using EventHint = std::variant<client::events::FolderData, client::events::HelloData, client::events::Resync>;

// The task's error from the stream's: the session-ended text, and a renewal the server refused with
// "unauthorized", as Api "unauthorized" with the error's text; no connection as Offline with its reason;
// everything else as Api "events" with the error's display text.
SyncError event_task_error(const client::ClientError& error);

// The announced units whose seq is above the known one, or that are not known, in the announced order
// (duplicates kept).
std::vector<core::Id16> stale_heads(const std::vector<client::events::FolderData>& announced,
                                    const std::map<core::Id16, std::uint64_t>& known);

class StreamSource {
 public:
  struct Options {
    // Waits one back-off pause; must return early when `stop` is raised. Default: a wait on `stop`.
    std::function<void(std::chrono::seconds delay, const core::CancelFlag& stop)> sleep;
  };

  // Starts the task over the engine's session (its event operations).
  [[nodiscard]] static std::unique_ptr<StreamSource> start(Engine& engine, Options options = {});
  // Starts the task over any event source (the engine's, or a test's).
  [[nodiscard]] static std::unique_ptr<StreamSource> start(client::events::EventSource source, Options options = {});

  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;
  // Stops the task and waits for its end.
  ~StreamSource();

  // The next hint or the error that ended the task, waiting until one is there; once the task has ended and
  // nothing is left, Api "events" with kEventsStopped.
  [[nodiscard]] Result<EventHint> next();
  // As next, waiting at most `wait`: none when nothing came in that time.
  [[nodiscard]] std::optional<Result<EventHint>> next_for(std::chrono::milliseconds wait);
  // Raises the stop, waits until the thread has ended, and drops what is queued. Safe to call more than once
  // and from several threads.
  void stop();
  // How many items wait in the queue now.
  std::size_t queued() const;

 private:
  StreamSource() = default;
  void run(client::events::EventSource source, Options options);
  // Waits for room and queues `item`; false when the stop was raised first.
  bool deliver(Result<EventHint> item);

  core::CancelFlag stop_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Invariant: at most kHintQueueCapacity items; an error is the last item ever queued.
  std::deque<Result<EventHint>> queue_;
  bool ended_ = false;

  // Guarded by join_mutex_.
  std::mutex join_mutex_;
  core::Worker thread_;
};

}  // namespace kestrove::sync::engine
