#include "kestrove/appshared/policy/policy_action.h"

#include <map>
#include <utility>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::appshared::policy {
namespace {

using extension::RememberedIds;
using kern::records::Policy;

const platform::log::Log& rule_log() {
  static const platform::log::Log log("regel");
  return log;
}

void log_outcome(std::ptrdiff_t applied, std::size_t waiting) {
  rule_log().info("regel gezet: " + std::to_string(applied) + ", wacht: " + std::to_string(waiting));
}

// Evicts one item; true when done (evicted, or nothing to evict), false when it has to wait.
bool evict_one(const std::string& id, PolicyCore& core, ProviderManager& manager) {
  const auto item = core.item(id);
  if (!item || !*item) return true;
  const auto& found = **item;
  if (!found.is_folder) {
    if (!found.materialized) return true;
    const auto allowed = core.evictable(id);
    if (!allowed || !*allowed) return false;
  }
  if (const auto error = manager.evict(id)) {
    rule_log().debug("ontruimen later: " + error->domain + "/" + std::to_string(error->code));
    return false;
  }
  return true;
}

void remember(const std::vector<std::string>& waiting, const PolicyEnv& env) {
  if (!env.deferred_file) return;
  const auto now = env.clock.wall_now();
  // A failure loses at most the file's content; the user can ask again.
  (void)RememberedIds::update(*env.deferred_file, [&waiting, now](RememberedIds& ids) {
    for (const auto& id : waiting) ids.insert(id, now);
    return true;
  });
}

}  // namespace

std::optional<std::filesystem::path> deferred_file_of_this_user() {
  const auto layout = container::paths::layout();
  if (!layout) return std::nullopt;
  return layout->group() / std::string(kDeferredFile);
}

Outcome apply(Policy policy, const std::vector<std::string>& ids, PolicyCore& core, ProviderManager* manager,
              const PolicyEnv& env) {
  Outcome outcome;
  std::vector<std::string> applied;
  for (const auto& id : ids) {
    if (core.set_policy(id, policy)) {
      applied.push_back(id);
      ++outcome.applied;
    } else {
      ++outcome.failed;
    }
  }
  if (manager == nullptr || applied.empty()) return outcome;
  (void)manager->signal_working_set();  // the system enumerates again on its own later

  if (policy == Policy::AlwaysLocal) {
    for (const auto& id : applied) {
      const auto item = core.item(id);
      if (!item || !*item || (*item)->is_folder) continue;
      (void)manager->download(id);  // the system downloads it later anyway, under the new policy
    }
    log_outcome(outcome.applied, 0);
    return outcome;
  }

  // Give the system a moment to see the new policy before it is asked to evict.
  const core::CancelFlag never;
  (void)env.clock.sleep_for(kEvictionPause, env.cancel != nullptr ? *env.cancel : never);  // cut short: go on
  std::vector<std::string> waiting;
  for (const auto& id : applied) {
    if (!evict_one(id, core, *manager)) waiting.push_back(id);
  }
  if (!waiting.empty()) remember(waiting, env);
  outcome.deferred = static_cast<std::ptrdiff_t>(waiting.size());
  log_outcome(outcome.applied, waiting.size());
  return outcome;
}

void retry_deferred(PolicyCore& core, ProviderManager* manager, const PolicyEnv& env) {
  if (manager == nullptr || !env.deferred_file) return;
  const auto& file = *env.deferred_file;
  const auto loaded = RememberedIds::load(file);
  if (loaded.empty()) return;
  const auto cutoff = env.clock.wall_now() - kDeferredLifetime;
  auto current = loaded;
  current.prune(cutoff);

  // The ids to forget, with the time they were remembered at: the extension may refresh one while we work
  // (the user asked again), and that newer wish must stay.
  std::map<std::string, double, std::less<>> forget;
  for (const auto& [id, when] : current.entries()) {
    const auto forget_it = [&forget, &id, when] { forget.emplace(id, when); };
    const auto item = core.item(id);
    if (!item || !*item || (*item)->trashed) {
      forget_it();
      continue;
    }
    const auto policy = core.effective_policy(id);
    if (!policy || *policy == Policy::AlwaysLocal) {
      forget_it();
      continue;
    }
    if ((*item)->is_folder || (*item)->materialized) {
      if (evict_one(id, core, *manager)) forget_it();
      continue;
    }
    forget_it();  // a file that is no longer on this device: nothing left to evict
  }

  (void)RememberedIds::update(file, [&forget, cutoff](RememberedIds& ids) {
    ids.prune(cutoff);
    for (const auto& [id, when] : forget) {
      const auto found = ids.entries().find(id);
      if (found != ids.entries().end() && found->second == when) ids.remove(id);
    }
    return true;
  });
}

}  // namespace kestrove::appshared::policy
