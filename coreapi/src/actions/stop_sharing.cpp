// Ending the sharing of a unit; a retirement the server refuses for writers of revoked devices ends in the
// unit's repair.
#include <string_view>

#include "kestrove/client/chain/share/share.h"
#include "kestrove/core/random.h"

#include "actions/frame.h"
#include "actions/steps.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {

CoreResult<void> SyncCore::stop_sharing(std::string_view folder_id) {
  const auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  const actions::Step<void> step = [&](client::api::FolderApi& api, client::Unlocked& keys) {
    client::chain::Views views;
    return client::chain::share::stop_sharing(
        client::chain::share::ActionParts{api, keys, views, core::system_random(), actions::action_clock()}, *unit);
  };
  return actions::in_unit(*state_, *unit, step);
}

}  // namespace kestrove::coreapi::engine
