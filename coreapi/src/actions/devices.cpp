// The account's devices: the list as the server gives it, and the revocation of one device, first at the server,
// then in every unit this account owns (each in the unit frame, one after another).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/chain/devices/devices.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/sync/engine.h"

#include "actions/frame.h"
#include "actions/steps.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {

using client::ClientError;
namespace devices = client::chain::devices;

namespace {

// The server no longer knows the device: it counts as revoked.
constexpr std::string_view kUnknownDevice = "not_found";

std::int64_t ms_of(const client::UtcTime& time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

CoreResult<std::vector<actions::CoreDevice>> SyncCore::devices() {
  auto listed = devices::devices(sync::engine::session_api(state_->engine()));
  if (!listed) return std::unexpected(actions::action_failed(*state_, listed.error(), std::nullopt));
  std::vector<actions::CoreDevice> out;
  out.reserve(listed->size());
  for (auto& device : *listed) {
    // The server's list carries no last-seen time.
    out.push_back(actions::CoreDevice{ids::unit_id_text(device.writer_id), std::move(device.name),
                                      ms_of(device.created_at), std::nullopt, device.current});
  }
  return out;
}

CoreResult<actions::CoreRevokeReport> SyncCore::revoke_device(std::string_view writer_id) {
  const auto writer = ids::parse_uuid(writer_id);
  if (!writer) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  auto& engine = state_->engine();
  auto& api = sync::engine::session_api(engine);
  if (*writer == sync::engine::identity_of(engine).writer_id) {
    const auto refused =
        ClientError::refused(client::Refusal::LogOutInstead, std::string(client::chain::kLogOutInstead));
    return std::unexpected(actions::action_failed(*state_, refused, std::nullopt));
  }
  auto units = client::chain::list_folders(api);
  if (!units) return std::unexpected(actions::action_failed(*state_, units.error(), std::nullopt));
  if (auto revoked = api.revoke_device(*writer); !revoked) {
    const auto* server = revoked.error().server();
    if (server == nullptr || server->code != kUnknownDevice) {
      return std::unexpected(actions::action_failed(*state_, ClientError::from(revoked.error()), std::nullopt));
    }
  }

  // From here on the server's revocation stands; each unit is worked on, whatever became of the one before it.
  actions::CoreRevokeReport report;
  for (const auto& summary : *units) {
    const auto& unit = summary.folder_id;
    const actions::Step<bool> step = [&](client::api::FolderApi& unit_api, client::Unlocked& keys) {
      actions::Action action(unit_api, keys);
      return devices::retire_device_in_unit(action.steps, unit, core::WriterId{keys.user_id, *writer});
    };
    auto retired = actions::in_unit(*state_, unit, step);
    if (retired) continue;
    switch (retired.error().kind()) {
      case CoreError::Kind::DeviceRevoked:
        return std::unexpected(std::move(retired.error()));
      case CoreError::Kind::NeedsConfirmation:
        report.unconfirmed_folders.push_back(ids::unit_id_text(unit));
        break;
      default:
        report.failed_folders.push_back(ids::unit_id_text(unit));
        break;
    }
  }
  return report;
}

}  // namespace kestrove::coreapi::engine
