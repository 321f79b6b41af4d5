// KernBackend: the account flows' road into the core in the programs, over the bindings' account objects and
// free functions. Each member is one call of the bindings; the core's refusal passes unchanged, a fault of the
// bindings becomes a LowerFault (FlowError::from_bindings, the one conversion of this seam). The handles it
// returns wrap the core's objects and forward each member to the method of the same name.
//
// A value: copy it to any thread. Every member blocks while the core works and belongs on a worker (the flows
// call it through on_core()). Secrets go over as the bindings' wiping holders, made from the caller's views.
//
// `server` is the service's base address. Lookup, acceptance, login and recovery reach the server through it;
// a password change and a code reset work on the profile in `home`, which records its own server, and do not
// use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kestrove/appshared/flows/backend.h"
#include "kestrove/kern/account/enrollment.h"
#include "kestrove/kern/account/login.h"
#include "kestrove/kern/account/password_change.h"
#include "kestrove/kern/account/recovery.h"
#include "kestrove/kern/account/recovery_code_reset.h"

namespace kestrove::appshared::flows {

class KernBackend final : public AccountBackend {
 public:
  explicit KernBackend(std::string server) : server_(std::move(server)) {}

  const std::string& server() const { return server_; }

  FlowResult<Invitation> lookup_invitation(std::string_view link) override;
  FlowResult<std::shared_ptr<EnrollmentHandle>> accept(std::string_view link, std::string_view password) override;
  FlowResult<std::shared_ptr<LoginHandle>> begin_login(std::string_view home, std::string_view email,
                                                       std::string_view password,
                                                       std::string_view device_name) override;
  FlowResult<std::shared_ptr<PasswordChangeHandle>> begin_password_change(std::string_view home,
                                                                          std::string_view current,
                                                                          std::string_view new_password) override;
  FlowResult<std::shared_ptr<RecoveryHandle>> begin_recovery(std::string_view email, std::string_view code) override;
  FlowResult<std::shared_ptr<RecoveryCodeResetHandle>> begin_recovery_code_reset(
      std::string_view home, std::span<const std::uint8_t> kek) override;

 private:
  std::string server_;
};

// The handles over the bindings' objects (through their protocols, so any conformer will do).
std::shared_ptr<LoginHandle> kern_login(std::shared_ptr<kern::account::LoginProtocol> inner);
std::shared_ptr<EnrollmentHandle> kern_enrollment(std::shared_ptr<kern::account::EnrollmentProtocol> inner);
std::shared_ptr<PasswordChangeHandle> kern_password_change(std::shared_ptr<kern::account::PasswordChangeProtocol> inner);
std::shared_ptr<RecoveryCodeResetHandle> kern_recovery_code_reset(
    std::shared_ptr<kern::account::RecoveryCodeResetProtocol> inner);

// KernRecovery: a RecoveryHandle over the core's Recovery; set_password hands back the core's Enrollment.
class KernRecovery final : public RecoveryHandle {
 public:
  explicit KernRecovery(std::shared_ptr<kern::account::RecoveryProtocol> inner) : inner_(std::move(inner)) {}

  std::vector<Factor> factors() const override;
  FlowResult<std::string> webauthn_request() override;
  FlowResult<void> confirm_email_code(std::string_view code) override;
  FlowResult<void> confirm_totp(std::string_view code) override;
  FlowResult<void> confirm_webauthn(std::string_view assertion_json) override;
  FlowResult<std::shared_ptr<EnrollmentHandle>> set_password(std::string_view home,
                                                             std::string_view new_password) override;

 private:
  std::shared_ptr<kern::account::RecoveryProtocol> inner_;
};

}  // namespace kestrove::appshared::flows
