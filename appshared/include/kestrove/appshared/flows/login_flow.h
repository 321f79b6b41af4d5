// LoginFlow: logging in on this computer. E-mail address and password; the previous password when the
// profile on this device needs it; the second factor (a one-time code, or a passkey or security key's
// answer); then the new key-encryption key, the recovery check and the device mark into the keychain.
//
// States (stage()):
//   Credentials   waiting for address and password. login() leaves it, to OldPassword when the core's
//                 login needs the previous password and none is known, else to SecondFactor.
//   OldPassword   old_password() moves on to SecondFactor.
//   SecondFactor  finish_code()/finish_assertion(): Done when the core and the keychain both succeed;
//                 WrongCode or NotLoggedIn start a fresh core login (RetryCode); DeviceRevoked with a profile
//                 sets the home aside and starts afresh; OldPasswordNeeded goes back to OldPassword.
//   Done          signed in; the password, the previous password and the login handle are gone.
// cancel() returns to Credentials from anywhere. login() may be called in any stage and replaces the attempt.
//
// The flow looks at the home when it is made: a profile there while no key is stored is the trace of an
// unfinished sign-up (its writer id is not this device's mark: unfinished_email()) or of an earlier
// sign-out of this device (signed_out_email()). A login never reuses the former: the home is set aside
// first. DeviceRevoked, or OtherAccount after this device's own sign-out, sets the home aside and tries
// once more.
//
// Runs on the main loop: every operation is called there, and the core's work and the keychain's run on a
// worker through on_core(). Operations do not exclude each other and do not look at the stage after a wait:
// a result that arrives after cancel() is still stored. Passwords and codes live in wiping buffers from the
// call to the core's; destroying the flow wipes them. Requires: the flow outlives the Tasks it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/flows/backend.h"
#include "kestrove/core/secret.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::flows {

class LoginFlow {
 public:
  enum class Stage : std::uint8_t { Credentials, OldPassword, SecondFactor, Done };
  enum class Outcome : std::uint8_t { SecondFactor, OldPasswordNeeded, SignedIn, RetryCode };

  // Probes the home (see above); a keychain that fails to answer, or a stored key, gives no hint.
  LoginFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
            std::shared_ptr<account::SessionStore> store, std::string device_name,
            const platform::clock::Clock& clock);

  Stage stage() const { return stage_; }
  const std::vector<Factor>& factors() const { return factors_; }
  const std::optional<std::string>& passkey_request() const { return passkey_request_; }
  const std::optional<std::string>& unfinished_email() const { return unfinished_email_; }
  const std::optional<std::string>& signed_out_email() const { return signed_out_email_; }
  const std::optional<std::filesystem::path>& set_aside_at() const { return set_aside_at_; }

  // SecondFactor or OldPasswordNeeded. The address is trimmed; the password is used as typed. An empty
  // one fails with EmptyField and changes nothing.
  platform::loop::Task<FlowResult<Outcome>> login(std::string email, core::SecretBuffer password);
  // Records the previous password; in OldPassword moves on to SecondFactor.
  void old_password(core::SecretBuffer password);
  // SignedIn, RetryCode or OldPasswordNeeded. White space anywhere in the code is removed.
  platform::loop::Task<FlowResult<Outcome>> finish_code(core::SecretBuffer code);
  // The same with the answer of the passkey ceremony run on passkey_request(), passed on unchanged.
  platform::loop::Task<FlowResult<Outcome>> finish_assertion(std::string assertion_json);
  void cancel();

 private:
  using Step = std::move_only_function<FlowResult<Session>(LoginHandle&, std::optional<std::string_view>)>;

  platform::loop::Task<FlowResult<void>> begin();
  Outcome after_begin();
  platform::loop::Task<FlowResult<Outcome>> finish(Step step);
  // Moves the home's contents aside and records where.
  FlowResult<void> set_aside();

  // Constant after construction.
  FlowThreads threads_;
  std::shared_ptr<AccountBackend> backend_;
  std::filesystem::path home_;
  std::shared_ptr<account::SessionStore> store_;
  std::string device_name_;
  const platform::clock::Clock& clock_;

  // What callers read.
  Stage stage_ = Stage::Credentials;
  std::vector<Factor> factors_;
  std::optional<std::string> passkey_request_;
  std::optional<std::string> unfinished_email_;
  std::optional<std::string> signed_out_email_;
  std::optional<std::filesystem::path> set_aside_at_;

  // The current attempt. Invariant: in Done, secret_, previous_secret_ and login_ are empty.
  std::optional<std::string> email_;
  std::optional<core::SecretBuffer> secret_;
  std::optional<core::SecretBuffer> previous_secret_;
  std::shared_ptr<LoginHandle> login_;
};

}  // namespace kestrove::appshared::flows
