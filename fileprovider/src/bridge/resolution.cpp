// Error resolution and the remembered-id files: the errors reported to the host that stop it from asking,
// their pause per container, and "prullenbak-weg.json" and "geweigerde-mappen.json", each changed under its
// file's lock (RememberedIds::update), never held across a core or manager call.
#include <algorithm>

#include "bridge/bridge_impl.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/provider/item_ref.h"

namespace kestrove::fileprovider::bridge {

namespace {

using appshared::extension::RememberedIds;

std::string bridge_working_set() { return appshared::provider::ItemRef::working_set().raw_identifier(); }

}  // namespace

// An error with the same key replaces the earlier one. An error that is not resolvable is not
// remembered, but it still starts the pause, after which the container is signalled.
void BridgeResolution::note_failure_on(const errors::HostError& error, const std::string& container) {
  if (errors::resolvable(error)) reported_[container].insert_or_assign(error.key(), error);
  schedule_resolve_on(container);
}

void BridgeResolution::schedule_resolve_on(const std::string& container) {
  // One pause at a time per container: failures during it join the running one and do not lengthen
  // the next.
  if (resolve_scheduled_.contains(container)) return;
  resolve_scheduled_.insert(container);
  auto found = backoff_.find(container);
  auto pause = found == backoff_.end() ? std::chrono::seconds(kFirstPause) : found->second;
  // Stores the pause for the next round, not this one: successive failures wait kFirstPause, then
  // twice and four times that, up to kLongestPause. note_success_on drops the entry, which starts
  // the row again.
  backoff_[container] = std::min<std::chrono::seconds>(pause * 2, kLongestPause);
  bridge_.spawn([this, container, pause] {
    (void)bridge_.env.clock.sleep_for(pause, bridge_.stop_flag());
    // A stop ends the sleep early, so without this check the errors would be resolved before their
    // pause was over.
    if (bridge_.stopping()) return;
    bridge_.executor.run([&] { resolve_after_pause_on(container); });
  });
}

void BridgeResolution::resolve_after_pause_on(const std::string& container) {
  // Lets the next failure of this container schedule a new pause.
  resolve_scheduled_.erase(container);
  resolve_reported_on(container, std::nullopt);
  // Errors kept under kItemKey are resolved, but no enumerator is signalled for them.
  if (container == kItemKey) return;
  signal_container_on(container);
  if (container != bridge_working_set()) signal_container_on(bridge_working_set());
}

void BridgeResolution::resolve_reported_on(std::optional<std::string> container,
                                           std::optional<std::int64_t> only_code) {
  // Without a manager the errors stay remembered for a later call.
  if (!bridge_.manager) return;
  std::vector<std::string> containers;
  if (container) {
    containers.push_back(*container);
  } else {
    // The names are copied first, because the loop below erases from reported_.
    for (const auto& [name, errors] : reported_) containers.push_back(name);
  }
  for (const auto& name : containers) {
    auto found = reported_.find(name);
    if (found == reported_.end()) continue;
    auto& errors = found->second;
    for (auto it = errors.begin(); it != errors.end();) {
      if (only_code && it->second.code != *only_code) {
        ++it;
        continue;
      }
      // Taken out before the manager is told; a refusal is logged and the error is not put back.
      auto error = std::move(it->second);
      it = errors.erase(it);
      if (auto refused = bridge_.manager->signal_error_resolved(error)) {
        bridge_.log.info("signalErrorResolved: " + errors::kind(*refused));
      }
    }
    if (errors.empty()) reported_.erase(found);
  }
}

void BridgeResolution::signal_container_on(const std::string& container) {
  if (!bridge_.manager) return;
  if (auto refused = bridge_.manager->signal_enumerator(container))
    bridge_.log.info("signalEnumerator: " + errors::kind(*refused));
}

std::optional<std::filesystem::path> BridgeResolution::file_on(std::string_view name) const {
  if (!bridge_.env.container) return std::nullopt;
  return *bridge_.env.container / name;
}

void BridgeResolution::resolve_refused_units_on() {
  if (!bridge_.core || !bridge_.manager) return;
  auto file = file_on(kRefusedUnitsFile);
  if (!file) return;
  auto remembered = RememberedIds::load(*file);
  if (remembered.empty()) return;
  std::vector<std::string> writable;
  for (const auto& unit : remembered.ids()) {
    auto read_only = bridge_.core->folder_read_only(unit);
    // A unit whose rights cannot be read stays remembered, to be tried again at a later call.
    if (read_only && !*read_only) writable.push_back(unit);
  }
  if (writable.empty()) return;
  // The core was asked before the file's lock was taken. Only the units found writable are removed
  // from the current contents, so ids added in the meantime stay.
  auto saved = RememberedIds::update(*file, [&writable](RememberedIds& ids) {
    for (const auto& unit : writable) ids.remove(unit);
    return true;
  });
  if (!saved) bridge_.log.error(kRememberFailed + saved.error().describe());
  bridge_.log.info("rechten terug: de wijziging wordt opnieuw gevraagd");
  // One error without a unit stands for all units that became writable, and it is signalled even
  // when saving the file failed.
  errors::HostError refused{std::string(errors::kProviderDomain), errors::provider_code::kCannotSynchronize,
                            std::nullopt, nullptr};
  if (auto failed = bridge_.manager->signal_error_resolved(refused))
    bridge_.log.info("signalErrorResolved: " + errors::kind(*failed));
}

void BridgeResolution::hide_trash_on(const std::vector<std::string>& ids) {
  auto file = file_on(appshared::extension::kHiddenTrashFile);
  if (!file) {
    bridge_.log.error(std::string(kRememberFailed) + "Storage");
    return;
  }
  auto now = bridge_.env.clock.wall_now();
  auto saved = RememberedIds::update(*file, [&](RememberedIds& hidden) {
    hidden.prune(now - kHiddenTrashLifetime);
    for (const auto& id : ids) hidden.insert(id, now);
    return true;
  });
  if (!saved) bridge_.log.error(kRememberFailed + saved.error().describe());
}

void BridgeResolution::hide_trash_tree_on(const std::string& id) {
  auto file = file_on(appshared::extension::kHiddenTrashFile);
  if (!file) {
    bridge_.log.error(std::string(kRememberFailed) + "Storage");
    return;
  }
  std::vector<kern::records::CoreItem> trashed;
  if (bridge_.core) {
    // Read before the file is locked. If the core is closed or the call fails, the list stays
    // empty and just `id` itself is hidden.
    if (auto all = bridge_.core->trash_all()) trashed = std::move(*all);
  }
  auto now = bridge_.env.clock.wall_now();
  auto saved = RememberedIds::update(*file, [&](RememberedIds& hidden) {
    hidden.prune(now - kHiddenTrashLifetime);
    hidden.insert(id, now);
    // Repeats until a pass adds nothing, because a child may be listed before its parent. With A
    // hidden and the list C (parent B), B (parent A), the first pass adds B, the second C, and the
    // third ends the loop. Skipping ids already hidden also makes it end if parents form a circle.
    for (bool added = true; added;) {
      added = false;
      for (const auto& item : trashed) {
        if (item.parent && hidden.contains(*item.parent) && !hidden.contains(item.id)) {
          hidden.insert(item.id, now);
          added = true;
        }
      }
    }
    return true;
  });
  if (!saved) bridge_.log.error(kRememberFailed + saved.error().describe());
}

void BridgeResolution::unhide_trash_on(const std::vector<std::string>& ids) {
  auto file = file_on(appshared::extension::kHiddenTrashFile);
  if (!file) return;
  auto saved = RememberedIds::update(*file, [&](RememberedIds& hidden) {
    // Must be worked out before the removal, after which none of the ids would be found.
    bool any = std::ranges::any_of(ids, [&](const std::string& id) { return hidden.contains(id); });
    for (const auto& id : ids) hidden.remove(id);
    return any;
  });
  if (!saved) bridge_.log.error(kRememberFailed + saved.error().describe());
}

void BridgeResolution::materialized_changed_on(std::set<std::string> ids) {
  if (!bridge_.core) return;
  // An id the core cannot mark yet (a creation it has not taken in yet) is not counted as marked: it is
  // marked after a later push, or at the next change of the set.
  std::set<std::string> marked;
  materialized_unmarked_.clear();
  for (const auto& id : ids) {
    // An id already marked is not sent to the core again. From {a, b} to {b, c}, b is kept, c is
    // marked and a is told as no longer present.
    if (materialized_.contains(id) || bridge_.core->mark_materialized(id, true)) {
      marked.insert(id);
    } else {
      materialized_unmarked_.insert(id);
    }
  }
  for (const auto& id : materialized_) {
    if (!ids.contains(id)) (void)bridge_.core->mark_materialized(id, false);
  }
  // Replaced last, since both loops above compare with the old set.
  materialized_ = std::move(marked);
}

void BridgeResolution::mark_unmarked_on() {
  if (!bridge_.core) return;
  for (auto it = materialized_unmarked_.begin(); it != materialized_unmarked_.end();) {
    if (!bridge_.core->mark_materialized(*it, true)) {
      ++it;
      continue;
    }
    // Copied into the marked set before the erase, which destroys the string `it` points to.
    materialized_.insert(*it);
    it = materialized_unmarked_.erase(it);
  }
}

}  // namespace kestrove::fileprovider::bridge
