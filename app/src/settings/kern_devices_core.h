// The device pane's core calls over the bindings' engine object: one call each, results converted to the
// pane's records, the core's refusals unchanged. Blocks like the calls it makes; the model runs it on a worker.
#pragma once

#include <memory>

#include "kestrove/kern/synccore/sync_core.h"
#include "settings/devices_model.h"

namespace kestrove::app::settings {

class KernDevicesCore final : public DevicesCore {
 public:
  explicit KernDevicesCore(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core) : core_(std::move(core)) {}

  kern::Result<std::vector<Device>> devices() override;
  kern::Result<RevokeReport> revoke_device(const std::string& writer_id) override;
  kern::Result<std::vector<std::string>> folder_ids() override;
  kern::Result<void> repair_unit(const std::string& folder_id) override;
  kern::Result<ReauthChallenge> reauth_start() override;
  kern::Result<void> reauth_finish_totp(const core::SecretBuffer& code) override;
  kern::Result<void> reauth_finish_webauthn(const std::string& assertion_json) override;

 private:
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> core_;
};

}  // namespace kestrove::app::settings
