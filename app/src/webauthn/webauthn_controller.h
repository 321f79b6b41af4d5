// WebAuthnController: the two WebAuthn ceremonies of the app with a security key on USB, registering a credential
// (sign-up, a recovery's enrolment) and asserting one (login, resume, recovery, a new recovery code, step-ups).
// Given the options text the server produced, it checks that they name our relying party, builds the client data
// JSON and its hash, finds a key (asking for one to be plugged in), asks for the key's PIN when the user must be
// verified and the key has one, waits for the touch in our own dialog, and hands the key's answer to the core's
// builder of the JSON the server reads. Only ES256 is asked for. There are no platform passkeys on this system.
//
// Failures are AccountFlowError: UnreadableOptions for options that do not parse or name another relying party
// (no key is touched for them) and for a registration without its parts; PasskeyCancelled when the user cancels
// (dialog or key) or a newer ceremony starts on the same instance; PasskeyUnavailable for anything else the key
// does, and for an assertion without a signature. Each failure of the key logs "passkey: fido/<code>".
//
// One ceremony at a time per instance: starting one while another waits ends the waiting caller with
// PasskeyCancelled, cancels the old one's key operation and makes the new one current. A report of a superseded
// ceremony is compared with the current one and dropped.
//
// Main thread only (the main loop's); the key's calls run on a worker. The instance may be destroyed while a
// ceremony runs: that ceremony stops, and nobody is answered any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kestrove/appshared/flows/error.h"
#include "kestrove/platform/fido/authenticator.h"
#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "settings/passkey_prompt.h"
#include "webauthn/answers.h"
#include "webauthn/ceremonies.h"
#include "webauthn/prompts.h"

namespace kestrove::app::webauthn {

using appshared::flows::FlowResult;

class WebAuthnController final : public Ceremonies, public settings::PasskeyPrompt {
 public:
  struct Setup {
    platform::loop::MainLoop& loop;
    platform::loop::WorkerPool& workers;
    std::shared_ptr<platform::fido::Authenticator> authenticator;
    std::shared_ptr<CeremonyPrompts> prompts;
    std::shared_ptr<AnswerBuilder> answers;
    // The relying party the options must name (relying_party_for the service's address).
    std::string relying_party;
    // How often the keys are listed again while none is plugged in.
    std::chrono::milliseconds key_poll = std::chrono::milliseconds(500);
  };

  explicit WebAuthnController(Setup setup);
  ~WebAuthnController() override;
  WebAuthnController(const WebAuthnController&) = delete;
  WebAuthnController& operator=(const WebAuthnController&) = delete;

  // The attestation answer JSON for creation options.
  platform::loop::Task<FlowResult<std::string>> register_credential(std::string creation_json) override;
  // The assertion answer JSON for request options.
  platform::loop::Task<FlowResult<std::string>> assert_credential(std::string request_json) override;
  // The settings window's step-ups: assert_credential.
  platform::loop::Task<FlowResult<std::string>> assertion(std::string request_json) override {
    return assert_credential(std::move(request_json));
  }
  // A ceremony is in flight.
  bool running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrove::app::webauthn
