/*
 * Translates between the core's device calls and the records of the device pane, keeping nothing
 * but the shared core pointer, so no answer is cached between calls. Re-authentication takes two
 * steps: reauth_start() returns the possible factors and the WebAuthn request, after which one of
 * the two finish methods hands in the code or the assertion.
 */
#include "settings/kern_devices_core.h"

namespace kestrove::app::settings {

kern::Result<std::vector<Device>> KernDevicesCore::devices() {
  auto listed = core_->devices();
  if (!listed) return std::unexpected(listed.error());
  std::vector<Device> devices;
  devices.reserve(listed->size());
  // The loop variable is a non-const reference so that the strings can be moved out; `listed` is
  // not used again afterwards.
  for (auto& entry : *listed) {
    devices.push_back({std::move(entry.writer_id), std::move(entry.name), entry.created_at_ms, entry.this_device});
  }
  return devices;
}

kern::Result<RevokeReport> KernDevicesCore::revoke_device(const std::string& writer_id) {
  auto report = core_->revoke_device(writer_id);
  if (!report) return std::unexpected(report.error());
  // A successful result can still name folders that failed or stayed unconfirmed, so a caller that
  // only tests for an error would miss them.
  return RevokeReport{std::move(report->failed_folders), std::move(report->unconfirmed_folders)};
}

kern::Result<std::vector<std::string>> KernDevicesCore::folder_ids() {
  auto folders = core_->folders();
  if (!folders) return std::unexpected(folders.error());
  std::vector<std::string> ids;
  ids.reserve(folders->size());
  for (auto& folder : *folders) ids.push_back(std::move(folder.folder_id));
  return ids;
}

kern::Result<void> KernDevicesCore::repair_unit(const std::string& folder_id) {
  auto repaired = core_->repair_unit(folder_id);
  // Only success or failure is passed on, without any value from the core's answer.
  if (!repaired) return std::unexpected(repaired.error());
  return {};
}

kern::Result<ReauthChallenge> KernDevicesCore::reauth_start() {
  auto challenge = core_->reauth_start();
  if (!challenge) return std::unexpected(challenge.error());
  return ReauthChallenge{std::move(challenge->factors), std::move(challenge->webauthn_request_json)};
}

kern::Result<void> KernDevicesCore::reauth_finish_totp(const core::SecretBuffer& code) {
  return core_->reauth_finish_totp(kern::records::SecretText::from_text(code.text()));
}

kern::Result<void> KernDevicesCore::reauth_finish_webauthn(const std::string& assertion_json) {
  return core_->reauth_finish_webauthn(kern::records::SecretText::from_text(assertion_json));
}

}  // namespace kestrove::app::settings
