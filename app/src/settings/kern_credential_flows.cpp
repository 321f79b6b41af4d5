/*
 * Builds the password-change and recovery-code flows when asked, handing each new flow the same
 * backend and session store that the constructor made once. The core's home folder is looked up
 * again for each request, and a failed lookup is returned before a flow exists. recovery_code()
 * takes the KEK from its caller, who can read it first with load_kek().
 */
#include "settings/kern_credential_flows.h"

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"

namespace kestrove::app::settings {

using appshared::flows::FlowError;
using appshared::flows::FlowResult;

KernCredentialFlows::KernCredentialFlows(appshared::flows::FlowThreads threads, const platform::clock::Clock& clock,
                                         appshared::account::Keychain& keychain)
    : threads_(threads),
      clock_(clock),
      keychain_(keychain),
      backend_(std::make_shared<appshared::flows::KernBackend>(appshared::container::server::url())),
      store_(std::make_shared<appshared::account::KeychainSessionStore>(
          appshared::account::KeychainSessionStore::for_this_user(keychain))) {}

FlowResult<std::filesystem::path> KernCredentialFlows::home() const {
  auto layout = appshared::container::paths::layout();
  if (!layout) return std::unexpected(FlowError::from_shared(layout.error()));
  return layout->home();
}

FlowResult<std::unique_ptr<appshared::flows::PasswordChangeFlow>> KernCredentialFlows::password_change(
    std::shared_ptr<appshared::flows::PasswordChangeEnvironment> environment) {
  // `this->` is needed: the local `home` is already in scope in its own initializer and would hide
  // the method.
  auto home = this->home();
  if (!home) return std::unexpected(home.error());
  return std::make_unique<appshared::flows::PasswordChangeFlow>(threads_, backend_, *home, store_,
                                                                std::move(environment), clock_,
                                                                appshared::flows::PasswordChangeFlow::Options{});
}

FlowResult<std::optional<core::SecretBuffer>> KernCredentialFlows::load_kek() {
  auto kek = keychain_.load_kek();
  // Whatever made the read fail, the caller sees one storage error named "keychain". An empty
  // optional is still a success, so callers must test for it separately.
  if (!kek) return std::unexpected(FlowError(kern::error::CoreError::storage("keychain")));
  return std::move(*kek);
}

FlowResult<std::unique_ptr<appshared::flows::RecoveryCodeFlow>> KernCredentialFlows::recovery_code(
    core::SecretBuffer kek) {
  auto home = this->home();
  if (!home) return std::unexpected(home.error());
  return std::make_unique<appshared::flows::RecoveryCodeFlow>(threads_, backend_, *home, store_, std::move(kek));
}

}  // namespace kestrove::app::settings
