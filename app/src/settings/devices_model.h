// The devices pane of the settings window: the account's devices, and signing one off ("afmelden"), which
// revokes that device's writer in every folder it writes to. Signing off needs a recent second factor: when
// the core asks for one, the model starts a step-up, offers the answers the challenge allows (a code from
// the phone app, a passkey or security key) and runs the revoke again once it succeeded. When the core says
// a folder must be repaired first, every folder is repaired once and the revoke tried again.
//
// Steps (what the pane shows; d is the device a step holds):
//   List ─askRevoke→ Confirm(d) ─revoke→ List (done; hint) | Unfinished(d) (message) | SecondFactor(d) (step-up)
//   SecondFactor(d) ─code or passkey accepted→ the revoke again;  ─wrong code or failed passkey→ a fresh
//   challenge (SecondFactor, or List when fetching it fails);  Unfinished(d) ─"Opnieuw"→ the revoke again;
//   any ─cancel→ List.
// `busy` covers each revoke, repair pass and step-up call; `loading` each refresh; while one runs, a second
// of the same kind is refused. cancel() does not stop a running call: its outcome still lands.
//
// Every core call runs on a worker and its result is applied on the main loop. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/platform/loop/task.h"
#include "model/observable.h"
#include "settings/passkey_prompt.h"

namespace kestrove::app::settings {

struct Device {
  std::string writer_id;
  std::string name;  // may be empty
  std::int64_t created_at_ms = 0;
  bool this_device = false;
  friend bool operator==(const Device&, const Device&) = default;
};

struct RevokeReport {
  std::vector<std::string> failed_folders;
  std::vector<std::string> unconfirmed_folders;
  friend bool operator==(const RevokeReport&, const RevokeReport&) = default;
};

struct ReauthChallenge {
  std::vector<kern::records::Factor> factors;
  std::optional<std::string> webauthn_request_json;
};

// The core calls the pane needs; each blocks, and runs on a worker.
class DevicesCore {
 public:
  virtual ~DevicesCore() = default;
  virtual kern::Result<std::vector<Device>> devices() = 0;
  virtual kern::Result<RevokeReport> revoke_device(const std::string& writer_id) = 0;
  virtual kern::Result<std::vector<std::string>> folder_ids() = 0;
  virtual kern::Result<void> repair_unit(const std::string& folder_id) = 0;
  virtual kern::Result<ReauthChallenge> reauth_start() = 0;
  // The typed one-time code arrives in wiping storage.
  virtual kern::Result<void> reauth_finish_totp(const core::SecretBuffer& code) = 0;
  virtual kern::Result<void> reauth_finish_webauthn(const std::string& assertion_json) = 0;
};

class DevicesModel : public model::Observable {
 public:
  struct Confirm {
    Device device;
  };
  struct SecondFactor {
    Device device;
    bool has_passkey = false;
    bool has_totp = true;
  };
  struct Unfinished {
    Device device;
  };
  struct List {};
  using Step = std::variant<List, Confirm, SecondFactor, Unfinished>;

  // The open core, asked afresh at the start of every action; none when no core is open (the action then does
  // nothing). `passkeys` outlives the model.
  using CoreSource = std::function<std::shared_ptr<DevicesCore>()>;
  DevicesModel(platform::loop::MainLoop& loop, platform::loop::WorkerPool& pool, PasskeyPrompt& passkeys);

  void set_core(CoreSource core) { core_ = std::move(core); }

  // Published.
  const std::vector<Device>& devices() const { return read(devices_); }
  bool loading() const { return read(loading_); }
  bool busy() const { return read(busy_); }
  const Step& step() const { return read(step_); }
  const std::optional<std::string>& message() const { return read(message_); }
  const std::optional<std::string>& hint() const { return read(hint_); }
  const std::string& code() const { return read(code_); }
  void set_code(std::string value) { assign(code_, std::move(value)); }

  void refresh();
  // Forgets the list, the step and its lines, and drops every running call's answer: the account they were for
  // is gone (a sign-out) or another one is open.
  void clear();
  void ask_revoke(const Device& device);
  void revoke(const Device& device);
  void cancel();
  void finish_code();
  void use_passkey();

  // This device first, then the others from the earliest added; equal keys keep the core's order.
  static std::vector<Device> display_order(std::vector<Device> devices);
  // Whether the pane enables "Bevestigen": at least six characters of `code` are numerals.
  static bool code_complete(const std::string& code);

  static constexpr std::string_view kThisDevice = "Dit systeem zelf haal je uit je account met Uitloggen.";
  static constexpr std::string_view kWrongCode =
      "Die code klopt niet. Wacht op de volgende code in je telefoonapp en probeer het opnieuw.";

 private:
  platform::loop::Task<void> do_refresh(std::shared_ptr<DevicesCore> core);
  platform::loop::Task<void> run(Device device, bool repaired);
  platform::loop::Task<void> start_second_factor(Device device);
  platform::loop::Task<void> do_finish_code(std::shared_ptr<DevicesCore> core, Device device, core::SecretBuffer code);
  platform::loop::Task<void> do_use_passkey(std::shared_ptr<DevicesCore> core, Device device, std::string request);
  void show(const RevokeReport& report, const Device& device);
  void start(platform::loop::Task<void> task);

  platform::loop::MainLoop& loop_;
  platform::loop::WorkerPool& pool_;
  PasskeyPrompt& passkeys_;
  CoreSource core_ = [] { return std::shared_ptr<DevicesCore>(); };
  std::optional<std::string> passkey_request_;
  // The model's running tasks; destroying the model destroys them where they wait, so none resumes into it.
  std::vector<platform::loop::Task<void>> tasks_;

  std::vector<Device> devices_;
  bool loading_ = false;
  bool busy_ = false;
  Step step_ = List{};
  std::optional<std::string> message_;
  std::optional<std::string> hint_;
  std::string code_;
};

}  // namespace kestrove::app::settings
