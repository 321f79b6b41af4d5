// The program's CredentialFlows: the settings window's password and recovery-code flows over the core's account
// objects (KernBackend) for the service's address, this user's keychain and the container's core home. In a
// source file of its own, so that only a program that makes one links the core.
#pragma once

#include <memory>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/flows/backend.h"
#include "kestrove/platform/clock/clock.h"
#include "settings/credentials_model.h"

namespace kestrove::app::settings {

class KernCredentialFlows final : public CredentialFlows {
 public:
  // Requires: `keychain`, `clock` and the threads outlive the flows and every flow they make.
  KernCredentialFlows(appshared::flows::FlowThreads threads, const platform::clock::Clock& clock,
                      appshared::account::Keychain& keychain);

  appshared::flows::FlowResult<std::unique_ptr<appshared::flows::PasswordChangeFlow>> password_change(
      std::shared_ptr<appshared::flows::PasswordChangeEnvironment> environment) override;
  appshared::flows::FlowResult<std::optional<core::SecretBuffer>> load_kek() override;
  appshared::flows::FlowResult<std::unique_ptr<appshared::flows::RecoveryCodeFlow>> recovery_code(
      core::SecretBuffer kek) override;

 private:
  appshared::flows::FlowResult<std::filesystem::path> home() const;

  appshared::flows::FlowThreads threads_;
  const platform::clock::Clock& clock_;
  appshared::account::Keychain& keychain_;
  std::shared_ptr<appshared::flows::AccountBackend> backend_;
  std::shared_ptr<appshared::account::SessionStore> store_;
};

}  // namespace kestrove::app::settings
