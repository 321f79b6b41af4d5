/*
 * Runs the host's actions on items: each known action becomes one piece of work, on the
 * environment's runner or a thread of its own, which translates the host's identifiers, acts
 * through the environment's functions and reports once through the callback. A shared count of
 * running work ties it to its owner, whose destructor waits until the count is zero. The remaining
 * functions find and start the app program in the extension program's own directory.
 */
#include "kestrove/fileprovider/actions/custom_actions.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/fileprovider/hosting/host_seam.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/provider/domain_service.h"

namespace kestrove::fileprovider::actions {
namespace {

const platform::log::Log& action_log() {
  static const platform::log::Log log("extensie");
  return log;
}

}  // namespace

bool is_known_action(std::string_view action) {
  return action == kRestore || action == kKeepLocal || action == kOnlineOnly || action == kShare;
}

errors::HostError unsupported_action() {
  return errors::HostError{std::string(errors::kFileDomain), kFeatureUnsupported, std::nullopt, nullptr};
}

// Held by the owner and by each piece of work, so the mutex and the condition outlive the owner
// when the last work is still leaving its final block.
struct CustomActions::State {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;  // Guarded by mutex.
};

CustomActions::CustomActions(ActionEnv env) : state_(std::make_shared<State>()), env_(std::move(env)) {}

CustomActions::~CustomActions() { wait_idle(); }

void CustomActions::wait_idle() {
  std::unique_lock l(state_->mutex);
  state_->idle.wait(l, [&] { return state_->running == 0; });
}

// Turns the host's identifiers into the core's ids, in order and with duplicates kept. The root
// container becomes the id of the core's root item, or is left out while there is none; the trash
// and the working set are left out. With root id r, the list root, trash, a gives r, a. A failed
// lookup of the root ends the whole call with that error.
bridge::CoreResult<std::vector<std::string>> resolve_ids(const std::vector<std::string>& ids,
                                                         bridge::BridgeCore& core) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    const auto ref = hosting::ref_of(raw);
    switch (ref.kind()) {
      case appshared::provider::ItemRef::Kind::RootContainer: {
        auto root = core.root_item();
        if (!root) return std::unexpected(root.error());
        if (*root) out.push_back((*root)->id);
        break;
      }
      case appshared::provider::ItemRef::Kind::TrashContainer:
      case appshared::provider::ItemRef::Kind::WorkingSet:
        break;
      case appshared::provider::ItemRef::Kind::Item:
        out.push_back(ref.id());
        break;
    }
  }
  return out;
}

void CustomActions::perform(std::string_view action, std::vector<std::string> ids, ActionDone done) {
  // An unknown action is answered on the caller's own thread, before any work is counted.
  if (!is_known_action(action)) return done(unsupported_action());
  std::vector<appshared::provider::ItemRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) refs.push_back(hosting::ref_of(id));
  action_log().info("actie " + std::string(action) + ": " + std::to_string(refs.size()) + " onderdelen");
  {
    // Counted before the work is handed over, so a wait_idle that follows at once sees it. Only
    // the work lowers the count, so a runner must run what it is given or wait_idle does not
    // return.
    std::scoped_lock l(state_->mutex);
    ++state_->running;
  }
  auto work = [state = state_, env = env_, name = std::string(action), ids = std::move(ids), refs = std::move(refs),
               done = std::move(done)] {
    auto fail = [&](const writer::WriterError& error) {
      action_log().info("actie " + name + ": " + writer::kind(error));
      done(env.failure(error));
    };
    // An inner function, so that each early return still reaches the count below. The count falls
    // after done has returned; a done that calls wait_idle would therefore wait for itself.
    [&] {
      if (name == kRestore) {
        // The first failure ends the loop and is the one reported; items restored before it stay
        // restored.
        for (const auto& ref : refs) {
          if (ref.kind() != appshared::provider::ItemRef::Kind::Item) continue;
          if (auto restored = env.restore(ref.id()); !restored) return fail(restored.error());
        }
        return done(std::nullopt);
      }
      auto core = env.core();
      if (!core) return fail(core.error());
      auto resolved = resolve_ids(ids, **core);
      if (!resolved) return fail(resolved.error());
      if (name == kKeepLocal || name == kOnlineOnly) {
        env.apply_policy(name == kKeepLocal ? kern::records::Policy::AlwaysLocal : kern::records::Policy::OnlineOnly,
                         *resolved);
        return done(std::nullopt);
      }
      // Share: one request, for the first item only.
      if (resolved->empty()) return done(std::nullopt);
      if (auto written = env.write_request(appshared::requests::Share{resolved->front()}); !written) {
        return fail(written.error().kind() == appshared::SharedError::Kind::NotLoggedIn
                        ? kern::error::CoreError::of(kern::error::CoreError::Kind::NotLoggedIn)
                        : kern::error::CoreError::storage(written.error().storage_kind()));
      }
      // Only after the request is written, so that an app woken or started here can find it.
      env.notify_app();
      if (!env.app_running()) env.open_app();
      done(std::nullopt);
    }();
    std::scoped_lock l(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  };
  if (env_.run) {
    env_.run(std::move(work));
  } else {
    // Detached on purpose: the owner waits for state's count instead (wait_idle), and the thread holds state itself.
    std::thread(std::move(work)).detach();
  }
}

std::optional<std::filesystem::path> app_beside(const std::filesystem::path& extension_program) {
  const auto app = extension_program.parent_path() / kAppProgram;
  std::error_code ec;
  // The error code keeps a missing file from throwing; it simply counts as not found. A directory
  // of that name, or a file this user may not execute, gives none as well.
  if (!std::filesystem::is_regular_file(app, ec) || ::access(app.c_str(), X_OK) != 0) return std::nullopt;
  return app;
}

bool open_app_beside(const std::filesystem::path& extension_program) {
  const auto app = app_beside(extension_program);
  if (!app) {
    action_log().error("app starten: niet gevonden naast " + extension_program.parent_path().string());
    return false;
  }
  if (auto started = platform::provider::launch_detached(*app, {}); !started) {
    action_log().error("app starten: " + started.error().domain + "/" + std::to_string(started.error().code));
    return false;
  }
  return true;
}

void open_app_beside_this_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return action_log().error("app starten: geen eigen pad");
  (void)open_app_beside(self);
}

}  // namespace kestrove::fileprovider::actions
