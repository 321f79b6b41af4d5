/*
 * Reads the list of open splits once and advances them one after another through advance_by_id, so
 * a split that opens during the loop is not in this call's list.
 */
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/engine/engine.h"
#include "kestrove/sync/engine/pass.h"
#include "kestrove/sync/engine/splits.h"
#include "kestrove/sync/engine/splits_advance.h"
#include "pass_internal.h"

namespace kestrove::sync::engine {

Result<SplitPass> advance_open_splits(Engine& engine, SplitSteps& steps) {
  auto open = engine.with_store(
      [](store::Store& store) { return store.with_read([](store::Connection& c) { return splits::open_splits(c); }); });
  if (!open) return std::unexpected(open.error());
  SplitPass pass;
  CancelFlag cancel;  // nothing raises it: a pass runs to its end
  for (const auto& split : *open) {
    auto advanced = advance_by_id(engine, steps, split.id, cancel, true);
    if (advanced) {
      // A later advance that adds nothing must not clear the flag an earlier one set.
      pass.changed = pass.changed || advanced->outbox_changed;
      continue;
    }
    pass.failures.push_back(advanced.error());
    if (ends_pass(advanced.error())) break;
  }
  return pass;
}

}  // namespace kestrove::sync::engine
