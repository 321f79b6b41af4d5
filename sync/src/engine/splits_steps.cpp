/*
 * Runs the steps of a split against the engine: the unit is made only while its root is missing
 * from the local store, and the mount point, the children and the finish are handed to their own
 * functions.
 */
#include "kestrove/sync/engine/splits_steps.h"

#include <string>

#include "kestrove/sync/engine/engine.h"
#include "kestrove/sync/engine/facts.h"
#include "kestrove/sync/engine/log.h"
#include "kestrove/sync/engine/splits_children.h"
#include "kestrove/sync/engine/splits_finish.h"
#include "kestrove/sync/engine/splits_mount.h"

namespace kestrove::sync::engine {

Result<bool> EngineSplitSteps::root_known(const SplitRow& split) {
  auto root = engine_.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return root_node_of(connection, split.unit); });
  });
  if (!root) return std::unexpected(root.error());
  return root->has_value();
}

Result<bool> EngineSplitSteps::ensure_unit(const SplitRow& split) {
  auto known = root_known(split);
  // An error and a known root both end the step here, so repeating it makes nothing twice.
  if (!known || *known) return known;
  // Without a maker the step answers "not yet" instead of failing.
  if (!make_unit_) return false;
  if (auto made = make_unit_(split); !made) return std::unexpected(made.error());
  const Field fields[] = {{"split_id", std::to_string(split.id)}};
  emit(engine_.events(), Level::Info, "eenheid voor de afsplitsing gemaakt of nagekeken", fields);
  return root_known(split);
}

Result<split::Mount> EngineSplitSteps::ensure_mount(const SplitRow& split) {
  // Unqualified, the name would find this member and not the free function.
  return engine::ensure_mount(engine_, split);
}

Result<ChildMoves> EngineSplitSteps::move_children(const SplitRow& split, const CancelFlag& cancel) {
  return engine::move_children(engine_, split, cancel, fetch_);
}

Result<FinishStep> EngineSplitSteps::finish(const SplitRow& split) { return finish_split(engine_, *this, split); }

}  // namespace kestrove::sync::engine
