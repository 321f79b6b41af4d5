/*
 * Reads the server's event stream on a worker thread and hands its events as hints to callers
 * through a bounded queue. run() turns each event into a hint and deliver() queues it, waiting
 * while the queue is full; next() and next_for() take hints out in order. One mutex and one
 * condition variable serve both sides, and stop_ ends the waits of both. A stream error is queued
 * as the last item, after which ended_ tells readers that nothing more will come.
 */
#include "kestrove/sync/watch.h"

#include <string>
#include <utility>

#include "kestrove/client/session_api.h"

#include "engine/core/engine.h"

namespace kestrove::sync::engine {

// Maps an ended session and a refused renewal to the same "unauthorized" code, so a caller needs
// one test for a lost login. The order matters: both are picked out before the last line, which
// would give them the general events code.
SyncError event_task_error(const client::ClientError& error) {
  if (const auto* user = error.get_if<client::ClientError::User>();
      user != nullptr && !user->io && user->text == client::events::kSessionEnded) {
    return SyncError::api("unauthorized", user->text);
  }
  // A renewal the server refused means the same: the session is gone and a new login is needed.
  if (const auto* server = error.get_if<client::ClientError::Server>();
      server != nullptr && !server->local && server->code == "unauthorized") {
    return SyncError::api("unauthorized", error.message());
  }
  if (const auto* offline = error.get_if<client::ClientError::Offline>()) return SyncError::offline(offline->reason);
  return SyncError::api(std::string(kCodeEvents), error.message());
}

// A unit is stale when it is unknown here or announced with a higher number: with 5 known, 6 is
// stale and 5 or 4 is not.
std::vector<core::Id16> stale_heads(const std::vector<client::events::FolderData>& announced,
                                    const std::map<core::Id16, std::uint64_t>& known) {
  std::vector<core::Id16> stale;
  for (const auto& unit : announced) {
    const auto found = known.find(unit.folder_id);
    if (found == known.end() || unit.seq > found->second) stale.push_back(unit.folder_id);
  }
  return stale;
}

std::unique_ptr<StreamSource> StreamSource::start(Engine& engine, Options options) {
  return start(client::events::source_of(engine.api_handle()), std::move(options));
}

std::unique_ptr<StreamSource> StreamSource::start(client::events::EventSource source, Options options) {
  std::unique_ptr<StreamSource> started(new StreamSource());
  // The thread keeps a bare pointer to the object. It stays valid because the destructor calls
  // stop(), which joins the thread before the members are destroyed.
  StreamSource* self = started.get();
  std::scoped_lock lock(self->join_mutex_);
  self->thread_ = core::Worker(
      "engine-events",
      [self, source = std::move(source), options = std::move(options)]() mutable {
        self->run(std::move(source), std::move(options));
      });
  return started;
}

StreamSource::~StreamSource() { stop(); }

void StreamSource::run(client::events::EventSource source, Options options) {
  client::events::EventStream::Options stream_options;
  if (options.sleep) {
    // The caller's sleep is given the stop flag, so it can cut a delay short; stop() has to wait
    // for the thread to finish.
    stream_options.sleep = [this, sleep = std::move(options.sleep)](std::chrono::seconds delay) {
      sleep(delay, stop_);
    };
  }
  client::events::EventStream stream(std::move(source), stop_, std::move(stream_options));
  for (;;) {
    auto event = stream.next();
    if (!event) {
      (void)deliver(std::unexpected(event_task_error(event.error())));
      break;
    }
    if (!event->has_value()) break;  // stopped
    auto& value = **event;
    if (std::holds_alternative<client::events::Expired>(value)) continue;  // renewed; the reopening says Resync
    EventHint hint;
    if (auto* folder = std::get_if<client::events::FolderData>(&value)) {
      hint = *folder;
    } else if (auto* hello = std::get_if<client::events::HelloData>(&value)) {
      hint = std::move(*hello);
    } else {
      hint = client::events::Resync{};
    }
    if (!deliver(std::move(hint))) break;
  }
  std::scoped_lock lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

// Returns false only once stopped. The flag is tested before the space on every round, so a stop
// also ends a wait on a full queue.
bool StreamSource::deliver(Result<EventHint> item) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_.is_cancelled()) return false;
    if (queue_.size() < kHintQueueCapacity) break;
    // The stop wakes this wait through stop(), which notifies under the mutex after raising the flag.
    changed_.wait(lock);
  }
  queue_.push_back(std::move(item));
  changed_.notify_all();
  return true;
}

Result<EventHint> StreamSource::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty() || ended_ || stop_.is_cancelled(); });
  // Checked after the queue on purpose: items queued before the stream ended, its final error
  // among them, are handed out first, and only then does the stopped error come, on every further
  // call.
  if (queue_.empty()) return std::unexpected(SyncError::api(std::string(kCodeEvents), std::string(kEventsStopped)));
  auto item = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return item;
}

// An empty optional means that the time ran out with the stream still open; an error inside it is
// either a queued stream error or the end of the stream.
std::optional<Result<EventHint>> StreamSource::next_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, wait, [&] { return !queue_.empty() || ended_ || stop_.is_cancelled(); })) {
    return std::nullopt;
  }
  if (queue_.empty()) return std::unexpected(SyncError::api(std::string(kCodeEvents), std::string(kEventsStopped)));
  auto item = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return item;
}

// The flag is raised before the notification, so a woken waiter sees it. mutex_ is let go before
// the join because the thread needs it in deliver() and at the end of run(); holding it would
// deadlock. A second call finds nothing to join.
void StreamSource::stop() {
  stop_.cancel();
  {
    std::scoped_lock lock(mutex_);
    changed_.notify_all();
  }
  {
    std::scoped_lock lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }
  std::scoped_lock lock(mutex_);
  // Cleared only after the join: a deliver() that had passed its flag test could still add an item
  // before the thread ended.
  queue_.clear();
  changed_.notify_all();
}

std::size_t StreamSource::queued() const {
  std::scoped_lock lock(mutex_);
  return queue_.size();
}

}  // namespace kestrove::sync::engine
