// The custom actions the host hands over ("terugzetten", "lokaal", "online", "delen"), run by the change
// side's CustomActions on the extension's tasks, so dropping the core waits for an action in flight. An
// unknown action is "not supported" at once; without a bridge (after the core was dropped) a known one is
// "try again later".
#include <utility>

#include "actions/policy_ports.h"
#include "extension/change_side.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/policy/policy_action.h"
#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/fileprovider/hosting/host_seam.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::fileprovider::extension {

namespace provider = platform::provider;

namespace {

const platform::log::Log& action_log() {
  static const platform::log::Log log("extensie");
  return log;
}

}  // namespace

// Needs an open core: without one, or without an engine, it logs and returns, and the caller hears
// nothing. The outcome of the policy itself is discarded too, so a caller cannot tell from this
// method whether the policy took effect.
void ChangeSide::apply_policy(kern::records::Policy policy, const std::vector<std::string>& ids) {
  auto core = env_.bridge->core();
  if (!core) return action_log().error("regel: geen motor: " + errors::kind(core.error()));
  auto engine = (*core)->engine();
  if (!engine) return action_log().error("regel: geen motor");
  actions::PolicyCoreOver policy_core(std::move(engine));
  // Stays empty when there is no host manager, and apply then gets a null pointer. The wrapper
  // lives in this frame because apply is given its address.
  std::optional<actions::ManagerOver> manager;
  if (auto* host_manager = env_.manager()) manager.emplace(*host_manager);
  const auto container = env_.bridge->container();
  appshared::policy::PolicyEnv policy_env{
      .clock = env_.bridge->clock(),
      .deferred_file = container ? std::optional(*container / std::string(appshared::policy::kDeferredFile))
                                 : std::nullopt,
      .cancel = nullptr,
  };
  (void)appshared::policy::apply(policy, ids, policy_core, manager ? &*manager : nullptr, policy_env);
}

// Callers see one error, io, whether the container is absent or the write failed; only a failed
// write leaves its details in the log.
appshared::SharedResult<void> ChangeSide::write_request(const appshared::requests::FinderRequest& request) {
  const auto container = env_.bridge->container();
  if (!container) return std::unexpected(appshared::SharedError::io());
  const appshared::container::PathLayout layout(*container);
  auto written = appshared::requests::write(request, layout.requests(), env_.bridge->clock().wall_now());
  if (!written) {
    action_log().error("verzoek niet geschreven: " + written.error().describe());
    return std::unexpected(appshared::SharedError::io());
  }
  return {};
}

void FileProviderExtension::perform_action(std::string action, std::vector<std::string> ids,
                                           provider::ErrorDone done) {
  // Checked before the side is asked for, so an unknown name gets its final answer even after the
  // core was dropped, and the host is not told to retry something that can never work.
  if (!actions::is_known_action(action)) return done(hosting::to_host(actions::unsupported_action()));
  // Besides the side, the result holds a count on the extension's tasks until this method returns.
  // That covers the gap between finding the bridge and perform queueing its own job, in which
  // drop_core could otherwise see no work.
  auto side = change_side();
  if (!side) return done(hosting::to_host(*errors::retry_later()));
  side->actions().perform(action, std::move(ids), [done = std::move(done)](std::optional<errors::HostError> error) {
    // An empty optional means success in both callbacks; only a real error has to be translated
    // for the host.
    if (!error) return done(std::nullopt);
    done(hosting::to_host(*error));
  });
}

void FileProviderExtension::write_refused(std::string id) {
  (void)id;
  // Weak, so a queued notice does not keep the extension alive; if the extension is gone when the
  // job runs, the notice is dropped.
  std::weak_ptr<FileProviderExtension> weak = weak_from_this();
  run_task([weak] {
    auto self = weak.lock();
    if (!self) return;
    // The bridge is looked up when the job runs, not when it was queued: after drop_core the slot
    // is empty and no notice goes out.
    if (auto open = self->bridge()) open->notify_app(appshared::requests::ExtensionNotice::ReadOnlyRefused);
  });
}

}  // namespace kestrove::fileprovider::extension
