// PasswordChangeFlow: a new account password on a signed-in device. The passwords are checked here; the
// core begins the change behind a second-factor step-up; the one-time code or passkey answer completes it,
// and the new key-encryption key the core returns replaces the old one in the keychain. Around the
// completion the environment (the app) stops everything that uses the open core and, once the new key is
// stored, reopens it.
//
// States: Credentials → begin() → SecondFactor → a finish → Done. A refused code (WrongCode, NotLoggedIn)
// begins a fresh step-up (RetryCode); another failure drops the change object and the next finish begins
// anew. cancel() clears everything and returns to Credentials.
//
// The environment is resumed on every path that suspended it, before the flow returns. Storing the new key
// is tried three times, a short pause apart: the server and the profile already carry the new password,
// so a lost key would leave this device unable to open its profile until the next login. Only when all
// three fail does the flow end with ChangedButKeychainFailed (stage Done, the key wiped).
//
// Runs on the main loop; core and keychain calls run on a worker. Passwords, codes and keys live in wiping
// buffers and are wiped when the flow is destroyed. Requires: the flow outlives its Tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/flows/backend.h"
#include "kestrove/appshared/texts/reworded.h"
#include "kestrove/core/secret.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::flows {

// What the app does around the completion of a change.
class PasswordChangeEnvironment {
 public:
  virtual ~PasswordChangeEnvironment() = default;
  // Stops everything that uses the open core; fails when that cannot be done.
  virtual platform::loop::Task<FlowResult<void>> suspend() = 0;
  // Reopens the core with the key the keychain then holds and restarts syncing; its trouble is its own.
  virtual platform::loop::Task<void> resume() = 0;
};

namespace password_change_text {
inline constexpr std::string_view kChanged =
    "Je wachtwoord is gewijzigd. Op je andere apparaten log je opnieuw in met je nieuwe wachtwoord; daar vraagt "
    "Kestrove \u00e9\u00e9n keer ook je vorige wachtwoord.";
inline constexpr std::string_view kPreservedLeftover = texts::reworded::kPasswordChangePreservedLeftover;
}  // namespace password_change_text

class PasswordChangeFlow {
 public:
  enum class Stage : std::uint8_t { Credentials, SecondFactor, Done };

  struct Outcome {
    enum class Kind : std::uint8_t { Changed, SecondFactor, RetryCode };
    Kind kind = Kind::SecondFactor;
    core::SecretBuffer kek;  // the new key, for Changed
  };

  struct Options {
    int store_attempts = 3;
    std::chrono::milliseconds store_pause{250};
  };

  PasswordChangeFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
                     std::shared_ptr<account::SessionStore> store,
                     std::shared_ptr<PasswordChangeEnvironment> environment, const platform::clock::Clock& clock,
                     Options options);

  Stage stage() const { return stage_; }
  const std::vector<Factor>& factors() const { return factors_; }
  const std::optional<std::string>& passkey_request() const { return passkey_request_; }

  // Checks in this order: stage (NotReady), an empty current or new password (EmptyField), the rule
  // (PasswordTooShort), the repetition (PasswordsDiffer; canonically equivalent texts are equal), the
  // profile's writer id (NotLoggedIn without one). Then begins the change; on failure everything is cleared.
  platform::loop::Task<FlowResult<Outcome>> begin(core::SecretBuffer current, core::SecretBuffer new_password,
                                                  core::SecretBuffer repeated);
  // White space anywhere in the code is removed.
  platform::loop::Task<FlowResult<Outcome>> finish_code(core::SecretBuffer code);
  platform::loop::Task<FlowResult<Outcome>> finish_assertion(std::string assertion_json);
  void cancel();

 private:
  using Call = std::move_only_function<FlowResult<core::SecretBuffer>(PasswordChangeHandle&)>;
  platform::loop::Task<FlowResult<void>> start();
  platform::loop::Task<FlowResult<Outcome>> finish(Call call);
  void clear();

  // Constant after construction.
  FlowThreads threads_;
  std::shared_ptr<AccountBackend> backend_;
  std::filesystem::path home_;
  std::shared_ptr<account::SessionStore> store_;
  std::shared_ptr<PasswordChangeEnvironment> environment_;
  const platform::clock::Clock& clock_;
  Options options_;

  Stage stage_ = Stage::Credentials;
  std::vector<Factor> factors_;
  std::optional<std::string> passkey_request_;
  std::optional<core::SecretBuffer> current_;
  std::optional<core::SecretBuffer> new_;
  std::optional<std::string> writer_id_;
  std::shared_ptr<PasswordChangeHandle> change_;
};

}  // namespace kestrove::appshared::flows
