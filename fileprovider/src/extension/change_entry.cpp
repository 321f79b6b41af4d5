// The change requests of the host: create, modify, delete, and the notices that the pending and the
// materialized sets changed, handed to the change requests over the writer (extension/change_side.h). Each
// runs on the extension's tasks, so dropping the core waits for a write in flight. Without a bridge (after
// the core was dropped) a change is "try again later": it waits in the host's replica, nothing is lost.
#include <utility>

#include "extension/change_side.h"
#include "work/tasks.h"
#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/fileprovider/hosting/host_seam.h"

namespace kestrove::fileprovider::extension {

namespace provider = platform::provider;

// Builds the writer first, because the change requests take a reference to it and the custom
// actions call it through their callbacks. Those callbacks capture a plain `this`, which holds as
// long as their owners are members of this side; work that runs later must go through run(), which
// keeps the side alive.
ChangeSide::ChangeSide(ChangeSideEnv env) : env_(std::move(env)) {
  // The bridge must not be null. The reference stays valid because env_ shares ownership of the
  // bridge for as long as this side exists.
  auto& bridge = *env_.bridge;
  writer_ = std::make_unique<writer::Writer>(writer::WriterEnv{
      .bridge = bridge,
      .core = [this] { return writer_core(); },
      .clock = bridge.clock(),
      .container = bridge.container(),
      .add_pending_delete = [&bridge](const std::string& id) { bridge.memory().add_pending_deletes({id}); },
  });
  requests_ = std::make_unique<changes::ChangeRequests>(changes::ChangeEnv{
      .writer = *writer_,
      .bridge = bridge,
      .temp_dir = env_.temp_dir,
      .manager = env_.manager,
      .run = [this](std::function<void()> job) { run(std::move(job)); },
  });
  actions_ = std::make_unique<actions::CustomActions>(actions::ActionEnv{
      .core = [this] { return env_.bridge->core(); },
      .restore = [this](const std::string& id) { return writer_->restore_from_trash(id); },
      .failure = [this](const writer::WriterError& error) { return writer_->failure(error); },
      .apply_policy = [this](kern::records::Policy policy,
                             const std::vector<std::string>& ids) { apply_policy(policy, ids); },
      .write_request = [this](const appshared::requests::FinderRequest& request) { return write_request(request); },
      .notify_app =
          [this] {
            // The app's hooks may be empty: a missing notify_app or open_app does nothing, and a
            // missing app_running counts as "not running".
            if (env_.app.notify_app) env_.app.notify_app();
          },
      .app_running = [this] { return env_.app.app_running && env_.app.app_running(); },
      .open_app =
          [this] {
            if (env_.app.open_app) env_.app.open_app();
          },
      .run = [this](std::function<void()> job) { run(std::move(job)); },
  });
}

void ChangeSide::run(std::function<void()> job) {
  // The captured `keep` owns the side until the job is destroyed, so the writer and the bridge
  // outlast the work even if the extension has already let go of the side. self_ is set only by
  // make(); on a side constructed directly, `keep` would be null and protect nothing.
  env_.run([keep = self_.lock(), job = std::move(job)] { job(); });
}

std::shared_ptr<ChangeSide> ChangeSide::make(ChangeSideEnv env) {
  auto side = std::make_shared<ChangeSide>(std::move(env));
  // Can only be set once the shared pointer exists, so the constructor itself cannot rely on
  // self_.
  side->self_ = side;
  return side;
}

// Asks the bridge for its core at every call and wraps the engine anew only when it is a different
// object from last time. Failure to open is passed on as it came; a core without an engine becomes
// an internal error.
writer::CoreResult<std::shared_ptr<writer::WriterCore>> ChangeSide::writer_core() {
  auto core = env_.bridge->core();
  if (!core) return std::unexpected(core.error());
  auto engine = (*core)->engine();
  if (!engine) return std::unexpected(kern::error::CoreError::internal("engine"));
  // Taken only after the core has answered, so a slow opening does not happen under this lock. It
  // makes concurrent callers with the same engine share one wrapper.
  std::scoped_lock lock(core_mutex_);
  // Compares addresses. wrapped_ starts null and engine is not null here, so the first call always
  // wraps. A caller still holding an earlier wrapper keeps it alive through its own shared
  // pointer.
  if (engine != wrapped_) {
    wrapped_ = engine;
    writer_core_ = std::make_shared<writer::KernWriterCore>(engine, env_.stop_sharing);
  }
  return writer_core_;
}

// Gives the side for the current bridge, building it when there is none or when it belongs to
// another bridge. Without a bridge the side is null, and callers must test for that before using
// it.
FileProviderExtension::HeldSide FileProviderExtension::change_side() {
  // Counted before the slot is read: a call that still finds the bridge is one that letting go of the core
  // waits for. The bridge is read under the lock that letting go takes after emptying the slot: a writer made
  // over a bridge already taken would hold it, and the core, for good.
  HeldSide held{nullptr, work::Tasks::hold(tasks_)};
  std::scoped_lock lock(change_mutex_);
  auto bridge = slot_->get();
  if (!bridge) return held;
  // change_side_bridge_ serves only as an identity and is not dereferenced. The existing side owns
  // its bridge, so another bridge cannot turn up at the same address while that side is kept.
  if (!change_side_ || change_side_bridge_ != bridge.get()) {
    // The extension owns the side, so a strong pointer in the side's callbacks would form a cycle
    // and neither would be destroyed. Each callback locks the weak pointer and has its own answer
    // for a missing extension.
    std::weak_ptr<FileProviderExtension> self = weak_from_this();
    change_side_ = ChangeSide::make(ChangeSideEnv{
        .bridge = bridge,
        .temp_dir = [self]() -> std::optional<std::filesystem::path> {
          auto ext = self.lock();
          if (!ext) return std::nullopt;
          return ext->temp_dir();
        },
        .manager = [self]() -> provider::Manager* {
          auto ext = self.lock();
          if (!ext) return nullptr;
          // start() writes manager_ under this same mutex. The lock covers reading the pointer,
          // not the use the caller makes of it.
          std::scoped_lock temp(ext->temp_mutex_);
          return ext->manager_;
        },
        .run = [self](std::function<void()> job) {
          // With the extension gone, the job is dropped without running.
          if (auto ext = self.lock()) ext->run_task(std::move(job));
        },
        .stop_sharing = {},
        .app = app_,
    });
    change_side_bridge_ = bridge.get();
  }
  // The caller gets its own share of the side, so a drop_core that resets change_side_ does not
  // destroy it under a running request.
  held.side = change_side_;
  return held;
}

provider::ProgressPtr FileProviderExtension::create_item(provider::Item tmpl, provider::Fields fields,
                                                         std::optional<std::filesystem::path> contents,
                                                         std::uint32_t options, provider::ChangeDone done) {
  auto side = change_side();
  if (!side) {
    // `done` is called before this method returns, and the null progress says there is nothing to
    // follow or cancel.
    done(std::unexpected(hosting::to_host(*errors::retry_later())));
    return nullptr;
  }
  // `side` lives until the call has returned, so the task count is held while the request hands
  // its work to the tasks.
  return side->requests().create_item(std::move(tmpl), fields, std::move(contents), options, std::move(done));
}

std::vector<provider::ProgressPtr> FileProviderExtension::create_items(std::vector<provider::NewItem> items) {
  auto side = change_side();
  if (!side) {
    // Each item has its own completion, so each must be answered; the empty list returned means no
    // progress objects, not that no items were given.
    for (auto& n : items) n.done(std::unexpected(hosting::to_host(*errors::retry_later())));
    return {};
  }
  return side->requests().create_items(std::move(items));
}

provider::ProgressPtr FileProviderExtension::modify_item(provider::Item item, provider::ItemVersion base,
                                                         provider::Fields changed,
                                                         std::optional<std::filesystem::path> contents,
                                                         std::uint32_t options, provider::ChangeDone done) {
  auto side = change_side();
  if (!side) {
    done(std::unexpected(hosting::to_host(*errors::retry_later())));
    return nullptr;
  }
  return side->requests().modify_item(std::move(item), std::move(base), changed, std::move(contents), options,
                                      std::move(done));
}

provider::ProgressPtr FileProviderExtension::delete_item(std::string id, provider::ItemVersion base,
                                                         std::uint32_t options, provider::ErrorDone done) {
  auto side = change_side();
  if (!side) {
    // Here success and failure share one optional error, so the refusal is passed directly and not
    // as an unexpected value.
    done(hosting::to_host(*errors::retry_later()));
    return nullptr;
  }
  return side->requests().delete_item(std::move(id), std::move(base), options, std::move(done));
}

void FileProviderExtension::pending_items_changed(std::function<void()> done) {
  auto side = change_side();
  // The completion takes no error, so a notice without a bridge simply ends; `done` still has to
  // be called for the host to see it finished.
  if (!side) return done();
  side->requests().pending_items_changed(std::move(done));
}

void FileProviderExtension::materialized_items_changed(std::function<void()> done) {
  auto side = change_side();
  if (!side) return done();
  side->requests().materialized_items_changed(std::move(done));
}

}  // namespace kestrove::fileprovider::extension
