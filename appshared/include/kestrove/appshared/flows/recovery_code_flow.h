// RecoveryCodeFlow: a new recovery code for a signed-in device. With the device's key-encryption key the
// core begins a reset behind a second-factor step-up; the one-time code or passkey answer completes it, the
// new code's check value goes into the keychain (for the reminder's later check of the paper copy) and the
// code is held so the caller can show it once. From then on the previous code no longer works.
//
// States: Start → begin() → SecondFactor (begin() again replaces the reset in progress) → a finish → Show.
// A refused code (WrongCode, NotLoggedIn) begins a fresh step-up (RetryCode); another failure drops the
// reset, and the next finish begins anew. There is no way back from Show. forget_code() drops the code and
// the key: begin() then refuses.
//
// Runs on the main loop; core and keychain calls run on a worker (on_core). The key and the code live in
// wiping buffers and are wiped when the flow is destroyed. Requires: the flow outlives its Tasks.
#pragma once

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
#include "kestrove/core/secret.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::flows {

class RecoveryCodeFlow {
 public:
  enum class Stage : std::uint8_t { Start, SecondFactor, Show };
  enum class Outcome : std::uint8_t { Shown, RetryCode };

  RecoveryCodeFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
                   std::shared_ptr<account::SessionStore> store, core::SecretBuffer kek);

  Stage stage() const { return stage_; }
  const std::vector<Factor>& factors() const { return factors_; }
  const std::optional<std::string>& passkey_request() const { return passkey_request_; }
  // False when the new code's check value could not be stored (the reminder cannot test this code).
  bool check_saved() const { return check_saved_; }
  // The new code, once shown and until forgotten.
  std::optional<std::string_view> code() const;
  // The new code's groups; empty without a code.
  std::vector<core::SecretBuffer> groups() const;
  bool holds_key() const { return kek_.has_value(); }

  platform::loop::Task<FlowResult<void>> begin();
  // White space anywhere in the code is removed.
  platform::loop::Task<FlowResult<Outcome>> finish_code(core::SecretBuffer code);
  platform::loop::Task<FlowResult<Outcome>> finish_assertion(std::string assertion_json);
  void forget_code();

 private:
  using Call = std::move_only_function<FlowResult<NewRecoveryCode>(RecoveryCodeResetHandle&)>;
  platform::loop::Task<FlowResult<Outcome>> finish(Call call);

  // Constant after construction.
  FlowThreads threads_;
  std::shared_ptr<AccountBackend> backend_;
  std::filesystem::path home_;
  std::shared_ptr<account::SessionStore> store_;

  Stage stage_ = Stage::Start;
  std::vector<Factor> factors_;
  std::optional<std::string> passkey_request_;
  std::optional<core::SecretBuffer> code_;
  bool check_saved_ = true;
  // Invariant: in Show, kek_ and reset_ are empty.
  std::optional<core::SecretBuffer> kek_;
  std::shared_ptr<RecoveryCodeResetHandle> reset_;
};

}  // namespace kestrove::appshared::flows
