// The bridge's threads, its opening and core(), and the public calls, each a step on the executor.
#include "kestrove/fileprovider/bridge/core_bridge.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "bridge/bridge_impl.h"

namespace kestrove::fileprovider::bridge {

namespace {

using kern::error::CoreError;

// The opener's error type: the core's error, made from the container's own failures case for case.
struct OpenError {
  CoreError error;
  OpenError(CoreError e) : error(std::move(e)) {}  // NOLINT: implicit on purpose
  // A missing login keeps its own kind, because callers tell it apart by CoreError's kind; the
  // other container failures become a storage error that carries storage_kind().
  OpenError(const appshared::SharedError& e)       // NOLINT: implicit on purpose
      : error(e.kind() == appshared::SharedError::Kind::NotLoggedIn ? CoreError::of(CoreError::Kind::NotLoggedIn)
                                                                    : CoreError::storage(e.storage_kind())) {}
};

// Deletes the direct entries of `dir` last changed before `cutoff`; an entry whose time cannot be read stays,
// and every failure is ignored.
void clean_temp_dir(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& path = it->path();
    auto changed = std::filesystem::last_write_time(path, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    // The file system gives its time on the file clock and the cutoff is on the system clock, so
    // the time is converted before the two are compared. An entry changed exactly at the cutoff
    // stays.
    if (std::chrono::file_clock::to_sys(changed) < cutoff) {
      // A directory goes with everything in it, judged by its own change time and not by the times
      // of the files inside.
      std::filesystem::remove_all(path, ec);
      ec.clear();
    }
  }
}

}  // namespace

// The returned opener owns the layout, the key loader and the open function, so it can be called
// after this function's arguments are gone.
CoreOpener container_opener(appshared::container::PathLayout layout, appshared::container::KekLoader load_kek,
                            OpenCoreFn open_core) {
  return [layout = std::move(layout), load_kek = std::move(load_kek),
          open_core = std::move(open_core)](const std::filesystem::path& temp_dir)
             -> CoreResult<std::shared_ptr<BridgeCore>> {
    // Holds open_core by reference, so it must not be used after this call. It wraps the core's
    // error in OpenError, which lets failures of the container and of the core travel back through
    // open_now as one type; the CoreError is taken out again below.
    appshared::container::OpenCore<std::shared_ptr<BridgeCore>, OpenError> through =
        [&open_core](appshared::container::CoreConfig config) -> std::expected<std::shared_ptr<BridgeCore>, OpenError> {
      auto opened = open_core(std::move(config));
      if (!opened) return std::unexpected(OpenError(opened.error()));
      return std::move(*opened);
    };
    auto opened = appshared::container::open_now<std::shared_ptr<BridgeCore>, OpenError>(
        layout, appshared::container::kExtensionLabel, temp_dir, "", load_kek, through);
    if (!opened) return std::unexpected(opened.error().error);
    return std::move(*opened);
  };
}

// -- Threads.

BridgeState::BridgeState(BridgeEnv e) : env(std::move(e)) {}

// The threads must be joined first, since their work uses this object's members and executor. The
// empty step then passes through the executor before those members are destroyed.
BridgeState::~BridgeState() {
  stop();
  executor.run([] {});
}

// Called from executor steps such as start_opening_on, so it must not wait for running work: that
// work may itself be waiting for the executor. For that reason only threads whose done flag is set
// are joined here, and their join is short.
void BridgeState::spawn(std::function<void()> work) {
  std::scoped_lock lock(threads_mutex_);
  // After stop() has seen the last thread go, new work is dropped silently; a thread started now
  // would have nobody to join it.
  if (joined_) return;
  std::erase_if(threads_, [](Spawned& worker) {
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Spawned{core::Worker("bridge-work",
                                          [work = std::move(work), done] {
                                            work();
                                            // Set as the last act of the thread, after its final
                                            // executor step, so that a join in spawn() cannot
                                            // block on the work.
                                            done->store(true);
                                          }),
                             done});
}

// Must be called from outside the executor, because the threads joined here may still need it to
// finish a step. The flag is raised before the wake-ups, so whoever wakes already sees stopping()
// as true. A second call finds no threads and returns.
void BridgeState::stop() {
  stop_.cancel();
  executor.run([this] {
    background.wake_push_on();
    raise_changed_on();
  });
  // Work that is still finishing may spawn more, so the list is taken and joined until it is found
  // empty. joined_ is set under the same lock as that check, so no thread can slip in between.
  for (;;) {
    std::vector<Spawned> taken;
    {
      std::scoped_lock lock(threads_mutex_);
      if (threads_.empty()) {
        joined_ = true;
        return;
      }
      // The list is swapped out so that the joins happen without the mutex; a thread whose
      // executor step calls spawn() would otherwise wait for the lock while stop() waits for the
      // thread.
      taken.swap(threads_);
    }
    for (auto& worker : taken) worker.thread.join();
  }
}

// -- Opening.

void BridgeState::raise_changed_on() {
  // Waiters hold their own shared pointer to the old flag, so cancelling it wakes them even after
  // it is replaced. The new flag is needed because a cancelled one would end the next wait at
  // once.
  changed->cancel();
  changed = std::make_shared<core::CancelFlag>();
}

void BridgeState::configure_on(std::shared_ptr<DomainManager> new_manager,
                               std::optional<std::filesystem::path> new_temp_dir) {
  // The first manager and the first temp directory win; later values are ignored. Either may
  // arrive without the other.
  if (!manager && new_manager) manager = std::move(new_manager);
  if (!temp_dir && new_temp_dir) {
    temp_dir = std::move(new_temp_dir);
    clean_temp_dir(*temp_dir, env.clock.wall_now() - kTempMaxAge);
    // A core() call that came before the temp directory was known holds attempt 0; this wakes it
    // so that it can start the opening.
    raise_changed_on();
  }
}

// Returns the number of the attempt whose outcome the caller should wait for, or 0 when there is
// no temp directory yet. If attempt 3 failed a moment ago, the result is 3 and core() gives the
// stored failure at once; once that failure is older than kFailureKept, attempt 4 starts and
// clears it.
int BridgeState::start_opening_on() {
  if (core || opening) return attempt;
  // A failure this recent is the answer: the next attempt waits until it is older than kFailureKept.
  if (open_failure && env.clock.continuous_now() - failed_at < kFailureKept) return failed_attempt;
  if (!temp_dir) return 0;
  ++attempt;
  opening = true;
  open_failure.reset();
  int number = attempt;
  // The opening runs on its own thread so that the executor stays free for other steps. The number
  // and directory are copied, because the members may be read only on the executor.
  spawn([this, number, dir = *temp_dir] {
    auto opened = env.open(dir);
    // A success without a core would look the same as a closed bridge to every check of `core`, so
    // it is turned into a failure.
    if (opened && !*opened) opened = std::unexpected(CoreError::internal("open"));
    executor.run([&] { finish_opening_on(std::move(opened), number); });
  });
  return number;
}

void BridgeState::finish_opening_on(CoreResult<std::shared_ptr<BridgeCore>> result, int number) {
  opening = false;
  if (!result) {
    open_failure = result.error();
    failed_attempt = number;
    failed_at = env.clock.continuous_now();
    log.error("motor openen mislukt: " + errors::kind(result.error()));
    raise_changed_on();
    return;
  }
  core = std::move(*result);
  open_failure.reset();
  log.info("motor open");
  raise_changed_on();
  // Without a root item, or when reading it fails, the first sync is started; otherwise the root's
  // unit goes to the front of the list.
  auto root = core->root_item();
  if (root && *root) {
    background.add_unit_front_on(unit_of((*root)->id));
  } else {
    background.kick_initial_sync_on();
  }
  background.refresh_units_if_due_on(true);
  // No container and no code means every remembered error, so the host may ask again for what
  // failed while the core was closed.
  resolution.resolve_reported_on(std::nullopt, std::nullopt);
  background.kick_push_on();
}

// Blocks the calling thread for up to kCoreWait, so it must not be called on the executor, which
// the opening needs to deliver its result.
CoreResult<std::shared_ptr<BridgeCore>> CoreBridge::core() {
  auto& impl = *impl_;
  if (auto open = impl.executor.run([&impl] { return impl.core; })) return open;
  const auto deadline = impl.env.clock.continuous_now() + kCoreWait;
  int mine = impl.executor.run([&impl] { return impl.start_opening_on(); });
  for (;;) {
    struct Look {
      std::shared_ptr<BridgeCore> core;
      std::optional<CoreError> failure;
      std::shared_ptr<core::CancelFlag> changed;
    };
    // The state and the flag are read in one step. A change after this step cancels exactly the
    // flag returned here, so it cannot be missed between looking and sleeping.
    auto look = impl.executor.run([&impl, &mine]() -> Look {
      if (impl.core) return {impl.core, std::nullopt, nullptr};
      if (mine == 0) mine = impl.start_opening_on();
      // The failure of a later attempt answers too: a caller waiting for attempt 2 that misses its
      // failure because attempt 3 has cleared it keeps waiting, and accepts the failure of 3.
      if (mine != 0 && impl.open_failure && impl.failed_attempt >= mine) {
        return {nullptr, impl.open_failure, nullptr};
      }
      return {nullptr, std::nullopt, impl.changed};
    });
    if (look.core) return look.core;
    if (look.failure) return std::unexpected(*look.failure);
    auto now = impl.env.clock.continuous_now();
    if (now >= deadline || impl.stopping()) return std::unexpected(CoreError::busy(0));
    // The last sleep is cut to the time left, so the wait does not run past the deadline by a
    // whole poll.
    auto step = std::min<std::chrono::nanoseconds>(kCorePoll, deadline - now);
    (void)impl.env.clock.sleep_for(step, *look.changed);
  }
}

// -- Public calls.

CoreBridge::CoreBridge(BridgeEnv env)
    : memory_(env.clock, env.container), impl_(std::make_unique<BridgeState>(std::move(env))) {}
// Defined here because the unique_ptr needs the complete BridgeState to delete it.
CoreBridge::~CoreBridge() = default;

// Read without an executor step, since env does not change after construction.
const platform::clock::Clock& CoreBridge::clock() const { return impl_->env.clock; }

std::optional<std::filesystem::path> CoreBridge::container() const { return impl_->env.container; }

// The part before the first slash: "a/b/c" gives "a", and an id without a slash is returned whole.
std::string unit_of(std::string_view id) {
  auto slash = id.find('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(0, slash));
}

// This step and those below capture arguments by reference, which relies on run() returning only
// after the step has run.
void CoreBridge::configure(std::shared_ptr<DomainManager> manager, std::optional<std::filesystem::path> temp_dir) {
  impl_->executor.run([&] { impl_->configure_on(std::move(manager), std::move(temp_dir)); });
}
void CoreBridge::note_failure(const errors::HostError& error, const std::string& container) {
  impl_->executor.run([&] { impl_->resolution.note_failure_on(error, container); });
}
void CoreBridge::note_success(const std::string& container) {
  impl_->executor.run([&] { impl_->resolution.note_success_on(container); });
}
void CoreBridge::resolve_reported(std::optional<std::string> container, std::optional<std::int64_t> only_code) {
  impl_->executor.run([&] { impl_->resolution.resolve_reported_on(std::move(container), only_code); });
}
void CoreBridge::signal_container(const std::string& container) {
  impl_->executor.run([&] { impl_->resolution.signal_container_on(container); });
}
void CoreBridge::hide_trash(const std::vector<std::string>& ids) {
  impl_->executor.run([&] { impl_->resolution.hide_trash_on(ids); });
}
void CoreBridge::hide_trash_tree(const std::string& id) {
  impl_->executor.run([&] { impl_->resolution.hide_trash_tree_on(id); });
}
void CoreBridge::unhide_trash(const std::vector<std::string>& ids) {
  impl_->executor.run([&] { impl_->resolution.unhide_trash_on(ids); });
}
void CoreBridge::materialized_changed(std::set<std::string> ids) {
  impl_->executor.run([&] { impl_->resolution.materialized_changed_on(std::move(ids)); });
}
void CoreBridge::kick_initial_sync() {
  impl_->executor.run([&] { impl_->background.kick_initial_sync_on(); });
}
void CoreBridge::refresh_units_if_due(bool force) {
  impl_->executor.run([&] { impl_->background.refresh_units_if_due_on(force); });
}
void CoreBridge::note_mounts(const std::vector<kern::records::CoreItem>& items) {
  impl_->executor.run([&] { impl_->background.note_mounts_on(items); });
}
bool CoreBridge::start_pull_if_due(const std::string& unit) {
  return impl_->executor.run([&] { return impl_->background.start_pull_if_due_on(unit); });
}
std::size_t CoreBridge::start_all_pulls_if_due() {
  return impl_->executor.run([&] { return impl_->background.start_all_pulls_if_due_on(); });
}
void CoreBridge::kick_push() {
  impl_->executor.run([&] { impl_->background.kick_push_on(); });
}
void CoreBridge::check_pending_ops() {
  impl_->executor.run([&] { impl_->background.check_pending_ops_on(); });
}
void CoreBridge::notify_app(appshared::requests::ExtensionNotice notice) {
  impl_->executor.run([&] { impl_->background.notify_app_on(notice); });
}
std::vector<std::string> CoreBridge::units() {
  // The lambda returns by value, so the list is copied on the executor and the caller does not
  // hold a reference to state that later steps change.
  return impl_->executor.run([&] { return impl_->background.units_on(); });
}

}  // namespace kestrove::fileprovider::bridge
