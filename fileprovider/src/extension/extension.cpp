/*
 * Runs the extension's life cycle and its lookups. The bridge sits in a slot that tasks and
 * enumerators share, so work finds out when it runs whether the bridge is still there. start()
 * records the host's manager and directory and begins opening the core; drop_core() empties the
 * slot, cancels fetches, waits for tasks and then releases the bridge. Separate mutexes guard the
 * directory and manager, the fetches in flight and the change side.
 */
#include "kestrove/fileprovider/extension/extension.h"

#include <utility>

#include "enumerate/enumerators.h"
#include "extension/change_side.h"
#include "work/tasks.h"
#include "kestrove/fileprovider/hosting/host_seam.h"
#include "kestrove/platform/log/log.h"
#include "reader/reader.h"

namespace kestrove::fileprovider::extension {

namespace provider = platform::provider;
using appshared::provider::ItemRef;

namespace {

platform::log::Log& log() {
  static platform::log::Log l{"extensie"};
  return l;
}

}  // namespace

FileProviderExtension::FileProviderExtension(std::shared_ptr<bridge::CoreBridge> bridge, AppHooks app)
    : slot_(std::make_shared<work::BridgeSlot>(std::move(bridge))),
      tasks_(std::make_shared<work::Tasks>()),
      app_(std::move(app)) {}

FileProviderExtension::~FileProviderExtension() { invalidate(); }

// The manager is kept by address, so it must outlive its use by this extension and the bridge.
void FileProviderExtension::start(provider::Manager& manager) {
  std::optional<std::filesystem::path> dir;
  // A failure leaves `dir` empty and does not stop the start; content fetches then answer "try
  // again later".
  if (auto named = manager.temporary_directory()) dir = *named;
  {
    std::scoped_lock lock(temp_mutex_);
    temp_dir_ = dir;
    manager_ = &manager;
  }
  log().info("init");
  auto bridge = slot_->get();
  if (!bridge) return;
  // Must precede the task below, so that the core is opened on a bridge that already has its
  // manager and directory.
  bridge->configure(std::make_shared<hosting::HostManager>(manager), dir);
  // The core starts opening now, before the first request; its outcome is only the bridge's to log.
  run_task([bridge] { (void)bridge->core(); });
}

void FileProviderExtension::invalidate() {
  std::map<std::string, std::shared_ptr<kern::cancel::CancelToken>> taken;
  {
    std::scoped_lock lock(fetches_mutex_);
    // The tokens are taken out under the lock but cancelled after it, so a cancellation that leads
    // to end_fetch cannot block on fetches_mutex_. end_fetch then finds no such key and erases
    // nothing; a second invalidate() finds an empty map.
    taken.swap(fetches_);
  }
  for (auto& [key, token] : taken) token->cancel();
}

// The order matters: emptying the slot first keeps new work from finding the bridge, and
// cancelling the fetches before the wait lets them end early. False means tasks were still running
// at the limit; those may hold the bridge, and with it the core, beyond this call.
bool FileProviderExtension::drop_core(std::chrono::milliseconds limit) {
  auto bridge = slot_->take();
  invalidate();
  const bool idle = tasks_->wait_idle(limit);
  {
    // The writer over the bridge goes first (a request still running past the limit keeps its own hold).
    std::scoped_lock lock(change_mutex_);
    change_side_.reset();
    change_side_bridge_ = nullptr;
  }
  // The last holder: destroying it stops its threads and lets go of the core.
  bridge.reset();
  log().info("motor losgelaten");
  return idle;
}

std::shared_ptr<bridge::CoreBridge> FileProviderExtension::bridge() const { return slot_->get(); }

std::optional<std::filesystem::path> FileProviderExtension::temp_dir() const {
  std::scoped_lock lock(temp_mutex_);
  return temp_dir_;
}

void FileProviderExtension::run_task(std::function<void()> job) { work::Tasks::spawn(tasks_, std::move(job)); }

std::size_t FileProviderExtension::fetches_in_flight() const {
  std::scoped_lock lock(fetches_mutex_);
  return fetches_.size();
}

void FileProviderExtension::item(std::string id, provider::ItemDone done) {
  auto ref = hosting::ref_of(id);
  // Captures the slot and not the extension, so the lookup needs nothing from an extension that
  // may be gone by then.
  run_task([slot = slot_, ref = std::move(ref), done = std::move(done)] {
    auto bridge = slot->get();
    auto fail = [&](const reader::ReadError& error) {
      auto mapped = reader::host_error_of(error);
      // Only an unreachable server is noted on the bridge; other failures go just to the caller.
      // The null test is needed because this lambda also answers when there is no bridge.
      if (bridge && mapped->domain == errors::kProviderDomain &&
          mapped->code == errors::provider_code::kServerUnreachable) {
        bridge->note_failure(*mapped, std::string(bridge::kItemKey));
      }
      done(std::unexpected(hosting::to_host(*mapped)));
    };
    if (!bridge) return fail(appshared::provider::ProviderFailure::RetryLater);
    auto core = reader::engine_of(*bridge);
    if (!core) return fail(core.error());
    auto found = reader::lookup(*bridge, **core, ref);
    if (!found) return fail(found.error());
    // A lookup yields either a fixed item or one from the core; whatever is not the first is read
    // as the second.
    if (const auto* fixed = std::get_if<items::FixedItem>(&*found)) return done(fixed->to_host());
    done(std::get<items::ProviderItem>(*found).to_host());
  });
}

std::expected<std::unique_ptr<provider::Enumerator>, provider::Error> FileProviderExtension::enumerator(
    std::string container) {
  work::Context context{slot_, tasks_};
  auto ref = hosting::ref_of(container);
  // Only the working set has its own enumerator. Root, trash and any other id get a
  // ContainerEnumerator, without a check here that the container exists.
  if (ref.kind() == ItemRef::Kind::WorkingSet) {
    return std::make_unique<enumerate::WorkingSetEnumerator>(std::move(context));
  }
  return std::make_unique<enumerate::ContainerEnumerator>(std::move(ref), std::move(context));
}

}  // namespace kestrove::fileprovider::extension
