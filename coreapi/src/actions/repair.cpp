// The unit repair: the client's writer repair as the step of the unit frame, its report with saturated counts.
#include "kestrove/client/chain/share/share.h"
#include "kestrove/core/random.h"

#include "actions/frame.h"
#include "actions/reports.h"
#include "actions/steps.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {

namespace share = client::chain::share;

CoreResult<actions::CoreRepairReport> SyncCore::repair_unit(std::string_view folder_id) {
  const auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  const actions::Step<share::RepairReport> step = [&](client::api::FolderApi& api, client::Unlocked& keys) {
    client::chain::Views views;
    return share::repair_unit(share::ActionParts{api, keys, views, core::system_random(), actions::action_clock()},
                              *unit);
  };
  auto repaired = actions::in_unit(*state_, *unit, step);
  if (!repaired) return std::unexpected(std::move(repaired.error()));
  return actions::repair_report_of(*repaired);
}

}  // namespace kestrove::coreapi::engine
