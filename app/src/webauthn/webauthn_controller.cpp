/*
 * Runs one security-key ceremony at a time on the loop thread, with the key's own calls on
 * workers. A public method parses the options, checks the relying party and builds a plan;
 * perform() ends any earlier ceremony, takes a new id, detaches run_ceremony() and waits on a
 * Pending. Both coroutines and the controller share State, whose `current` id decides who may
 * still act: after each co_await the ceremony compares its id and leaves when it has been
 * replaced. Results go through finish(), which closes the dialogs and wakes the caller.
 */
#include "webauthn/webauthn_controller.h"

#include <coroutine>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "kestrove/appshared/webauthn/options.h"
#include "kestrove/platform/log/log.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::webauthn {

using appshared::flows::AccountFlowError;
using appshared::flows::FlowError;
using platform::fido::FidoError;
using platform::loop::Task;

namespace prompt_text {
std::string_view purpose(Purpose purpose) { return purpose == Purpose::Register ? kRegister : kAssert; }
std::string_view stage(KeyStage stage) { return stage == KeyStage::Insert ? kInsert : kTouch; }
}  // namespace prompt_text

namespace {

using Outcome = FlowResult<std::string>;

FlowError refusal(AccountFlowError::Kind kind) { return FlowError::of(kind); }

// The caller waiting for the current ceremony. Loop thread only.
struct Pending {
  // Null until the caller really suspends; an outcome that arrives earlier is picked up by
  // await_ready, and the posted resume then finds no handle and does nothing.
  std::coroutine_handle<> handle;
  std::optional<Outcome> outcome;
  bool abandoned = false;  // the caller's coroutine was destroyed
};

// Lets a coroutine wait for a Pending. Its destructor runs when the waiting coroutine is destroyed
// and marks the Pending, so that a dead handle is not resumed. A moved-from WaitFor holds a null
// pointer and marks nothing.
struct WaitFor {
  std::shared_ptr<Pending> pending;
  WaitFor(std::shared_ptr<Pending> p) : pending(std::move(p)) {}  // NOLINT
  WaitFor(WaitFor&&) = default;
  ~WaitFor() {
    if (pending) pending->abandoned = true;
  }
  bool await_ready() const noexcept { return pending->outcome.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) noexcept { pending->handle = handle; }
  // The outcome is set by now: answer() stores it before it posts the resume.
  Outcome await_resume() { return std::move(*pending->outcome); }
};

// `client_data` is the exact text whose hash is in `request`. It travels with the plan because the
// answer must carry the same bytes; writing it again differently would break the signature check.
struct Registration {
  platform::fido::CredentialRequest request;
  std::string client_data;
};
struct Asking {
  platform::fido::AssertionRequest request;
  std::string client_data;
};
using Plan = std::variant<Registration, Asking>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Held by shared_ptr, so a detached ceremony can still read it after the controller is gone.
// `next_id` only rises, so a late report from an old ceremony does not match a newer one.
// `session` is kept here so that cancel() can reach a key that a worker is waiting on.
struct WebAuthnController::State {
  explicit State(Setup s) : setup(std::move(s)) {}
  Setup setup;
  std::uint64_t next_id = 0;
  std::uint64_t current = 0;  // the ceremony in flight; 0: none
  std::shared_ptr<Pending> waiting;
  std::shared_ptr<platform::fido::KeySession> session;
  platform::log::Log log{"app"};
};

namespace {

using State = WebAuthnController::State;

void answer(State& state, const std::shared_ptr<Pending>& pending, Outcome outcome) {
  if (!pending) return;
  pending->outcome = std::move(outcome);
  // Posted, not resumed in place: the caller's code would otherwise run inside finish(), and so
  // inside a dialog's callback or the ceremony itself. `abandoned` is read when the post runs,
  // because the caller may be destroyed in between.
  state.setup.loop.post([pending] {
    if (!pending->abandoned && pending->handle) pending->handle.resume();
  });
}

// Ends ceremony `id` with `outcome`, when it is still the current one; a report of any other is dropped.
void finish(State& state, std::uint64_t id, Outcome outcome) {
  // Ids start at 1, so 0 can only mean that no ceremony runs.
  if (id == 0 || state.current != id) return;
  // Cleared before the dialogs close and the caller is answered, so whatever those steps set off
  // finds no ceremony in flight, and a second finish() for this id does nothing.
  state.current = 0;
  state.session.reset();
  state.setup.prompts->close();
  answer(state, std::exchange(state.waiting, nullptr), std::move(outcome));
}

// Only a cancel by the key keeps its meaning for the caller; the other key errors become
// PasskeyUnavailable, and their number goes to the log.
void fail_by_key(State& state, std::uint64_t id, FidoError error) {
  if (state.current != id) return;
  state.log.info("passkey: fido/" + std::to_string(static_cast<int>(error)));
  finish(state, id,
         std::unexpected(refusal(error == FidoError::Cancelled ? AccountFlowError::Kind::PasskeyCancelled
                                                               : AccountFlowError::Kind::PasskeyUnavailable)));
}

void cancel(State& state, std::uint64_t id) {
  if (state.current != id) return;
  // Before finish(), which drops the session from the state. A worker still busy with the key has
  // its own copy, and its late result fails the id check.
  if (state.session) state.session->cancel();
  finish(state, id, std::unexpected(refusal(AccountFlowError::Kind::PasskeyCancelled)));
}

// Shared by the waiting coroutine and the dialog's callback, so either may go first.
struct PinReply {
  std::optional<core::SecretBuffer> pin;
  bool answered = false;
  std::coroutine_handle<> handle;
  bool abandoned = false;
};

// Waits for the PIN dialog in the way WaitFor waits for an outcome, with the same mark on
// destruction. An empty result means that the user cancelled.
struct AskPin {
  State& state;
  bool wrong;
  std::shared_ptr<PinReply> reply = std::make_shared<PinReply>();
  AskPin(State& s, bool w) : state(s), wrong(w) {}
  AskPin(AskPin&&) = default;
  ~AskPin() {
    if (reply) reply->abandoned = true;
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    // Stored before the dialog is asked for, since the callback may come at once.
    reply->handle = handle;
    state.setup.prompts->ask_pin(wrong, [reply = reply, &loop = state.setup.loop](std::optional<core::SecretBuffer> pin) {
      // A second answer is ignored: resuming the same coroutine twice is undefined behaviour.
      if (reply->answered) return;
      reply->answered = true;
      reply->pin = std::move(pin);
      loop.post([reply] {
        if (!reply->abandoned && reply->handle) reply->handle.resume();
      });
    });
  }
  std::optional<core::SecretBuffer> await_resume() { return std::move(reply->pin); }
};

// Asked after each wait in run_ceremony(), because a cancel, a newer ceremony or the controller's
// destructor may have changed `current` meanwhile.
bool current(const State& state, std::uint64_t id) { return state.current == id; }

// The ceremony itself, detached: it reports through finish(), and stops as soon as it is no longer current.
Task<void> run_ceremony(std::shared_ptr<State> state, std::uint64_t id, Purpose purpose, Plan plan) {
  // The cancel button holds the state weakly, so a callback kept by a dialog does not keep the
  // state alive, and the id makes a late press harmless to a newer ceremony.
  const std::weak_ptr<State> weak = state;
  const auto on_cancel = [weak, id] {
    if (auto alive = weak.lock()) cancel(*alive, id);
  };
  auto authenticator = state->setup.authenticator;

  std::optional<platform::fido::KeyInfo> key;
  bool asked_to_insert = false;
  // Lists the keys again after each `key_poll` pause until one is there; only a cancel, a
  // replacement or an error ends the wait otherwise.
  for (;;) {
    auto listing = platform::loop::on_worker(state->setup.workers, state->setup.loop,
                                             [authenticator] { return authenticator->keys(); });
    auto listed = co_await listing;
    if (!current(*state, id)) co_return;
    if (!listed) {
      fail_by_key(*state, id, listed.error());
      co_return;
    }
    if (!listed->empty()) {
      // With several keys plugged in, the first one listed is used.
      key = listed->front();
      break;
    }
    // The insert dialog is asked for once, at the first empty listing. A key already plugged in
    // goes on without it.
    if (!asked_to_insert) {
      state->setup.prompts->show_key(purpose, KeyStage::Insert, on_cancel);
      asked_to_insert = true;
    }
    auto pause = platform::loop::after(state->setup.loop, state->setup.key_poll);
    co_await pause;
    if (!current(*state, id)) co_return;
  }

  auto opening = platform::loop::on_worker(state->setup.workers, state->setup.loop,
                                           [authenticator, key = *key] { return authenticator->open(key); });
  auto opened = co_await opening;
  if (!current(*state, id)) co_return;
  if (!opened) {
    fail_by_key(*state, id, opened.error());
    co_return;
  }
  auto session = *opened;
  // From here on cancel() and the destructor can interrupt the key.
  state->session = session;
  const bool verify = std::visit([](const auto& p) { return p.request.user_verification; }, plan);
  if (verify && !session->has_pin() && !session->has_built_in_verification()) {
    // The key cannot tell who uses it: a PIN must be set on it first.
    fail_by_key(*state, id, FidoError::Unsupported);
    co_return;
  }
  // A key with built-in verification is first tried without a PIN, even when it has one; the loop
  // below turns to the PIN if the key then demands it.
  bool use_pin = verify && session->has_pin() && !session->has_built_in_verification();
  bool wrong = false;

  using Answer = std::variant<platform::fido::FidoResult<platform::fido::MadeCredential>,
                              platform::fido::FidoResult<platform::fido::Assertion>>;
  std::optional<Answer> got;
  // One attempt per pass. A wrong PIN leads to another question and a demand for a PIN turns
  // `use_pin` on, which can happen once since nothing turns it off; other errors end the ceremony.
  // Tries are not counted here: the loop goes on as long as the key answers PinInvalid.
  for (;;) {
    // Declared inside the loop, so a PIN that was wrong is not carried into the next pass.
    std::shared_ptr<core::SecretBuffer> pin;
    if (use_pin) {
      AskPin asking(*state, wrong);
      auto typed = co_await asking;
      if (!current(*state, id)) co_return;
      if (!typed) {
        finish(*state, id, std::unexpected(refusal(AccountFlowError::Kind::PasskeyCancelled)));
        co_return;
      }
      // Shared, so the worker's lambda refers to this one buffer and the secret is not copied.
      pin = std::make_shared<core::SecretBuffer>(std::move(*typed));
    }
    // Asked for on each pass, because the PIN question closed the key dialog.
    state->setup.prompts->show_key(purpose, KeyStage::Touch, on_cancel);
    // The lambda owns copies of all it uses, since the worker may still be running after the
    // ceremony has been replaced. `given` is a view into the PIN buffer, which the captured `pin`
    // keeps alive during the call.
    auto working = platform::loop::on_worker(state->setup.workers, state->setup.loop, [session, plan, pin]() -> Answer {
      const std::optional<std::string_view> given = pin ? std::optional<std::string_view>(pin->text()) : std::nullopt;
      if (const auto* made = std::get_if<Registration>(&plan)) return session->make_credential(made->request, given);
      return session->get_assertion(std::get<Asking>(plan).request, given);
    });
    got = co_await working;
    if (!current(*state, id)) co_return;
    // Null on success; otherwise it points into `got` and holds until the next pass assigns that.
    const FidoError* error = std::visit([](const auto& r) { return r ? nullptr : &r.error(); }, *got);
    if (error != nullptr && *error == FidoError::PinInvalid && use_pin) {
      wrong = true;
      continue;
    }
    if (error != nullptr && *error == FidoError::PinRequired && !use_pin && session->has_pin()) {
      use_pin = true;  // the key would not verify by itself this time
      continue;
    }
    if (error != nullptr) {
      fail_by_key(*state, id, *error);
      co_return;
    }
    break;
  }

  auto& answers = *state->setup.answers;
  if (const auto* made = std::get_if<Registration>(&plan)) {
    // The plan's kind decided which call the worker made, so a Registration has its result at
    // index 0, and the loop is left only on success, so it holds a value.
    const auto& credential = *std::get<0>(*got);
    // The statement is not tested here, because attestation_object() writes an empty one as an
    // empty map.
    if (credential.credential_id.empty() || credential.format.empty() || credential.authenticator_data.empty()) {
      finish(*state, id, std::unexpected(refusal(AccountFlowError::Kind::UnreadableOptions)));
      co_return;
    }
    const auto object =
        attestation_object(credential.format, credential.attestation_statement, credential.authenticator_data);
    finish(*state, id,
           answers.attestation(credential.credential_id, bytes_of(made->client_data), object, credential.transports));
    co_return;
  }
  const auto& assertion = *std::get<1>(*got);
  const auto& client_data = std::get<Asking>(plan).client_data;
  if (assertion.credential_id.empty() || assertion.authenticator_data.empty()) {
    finish(*state, id, std::unexpected(refusal(AccountFlowError::Kind::UnreadableOptions)));
    co_return;
  }
  if (assertion.signature.empty()) {
    // A completed assertion always carries a signature; without one there is nothing the server could check.
    state->log.info("passkey: fido/geen-handtekening");
    finish(*state, id, std::unexpected(refusal(AccountFlowError::Kind::PasskeyUnavailable)));
    co_return;
  }
  // A key may leave the user handle out; an empty one is passed on as missing, not as a handle of
  // length zero.
  const std::optional<Bytes> handle =
      assertion.user_handle.empty() ? std::nullopt : std::optional<Bytes>(assertion.user_handle);
  finish(*state, id,
         answers.assertion(assertion.credential_id, bytes_of(client_data), assertion.authenticator_data,
                           assertion.signature, handle));
}

Task<Outcome> perform(std::shared_ptr<State> state, Purpose purpose, Plan plan) {
  // Has to come before the new id and Pending are stored: cancel() acts only on the current id,
  // and finish() takes whatever is in `waiting`.
  if (state->current != 0) cancel(*state, state->current);  // the earlier caller ends with PasskeyCancelled
  const std::uint64_t id = ++state->next_id;
  state->current = id;
  auto pending = std::make_shared<Pending>();
  // Set before the ceremony starts, so that even one that ends at once finds its caller.
  state->waiting = pending;
  auto ceremony = run_ceremony(state, id, purpose, std::move(plan));
  // Detached, the ceremony does not depend on the caller's coroutine: if that is destroyed, the
  // ceremony still runs to its end and its outcome is dropped.
  ceremony.detach();
  WaitFor waiting(pending);
  auto outcome = co_await waiting;
  co_return outcome;
}

}  // namespace

WebAuthnController::WebAuthnController(Setup setup) : state_(std::make_shared<State>(std::move(setup))) {}

// Does not use finish(), which would post an answer to the caller. Setting `current` to 0 makes
// the id checks fail in a ceremony that still holds the state.
WebAuthnController::~WebAuthnController() {
  // The ceremony in flight stops at its next step; its caller is answered no more.
  if (state_->session) state_->session->cancel();
  if (state_->current != 0) state_->setup.prompts->close();
  state_->current = 0;
  state_->session.reset();
  state_->waiting.reset();
}

bool WebAuthnController::running() const { return state_->current != 0; }

Task<FlowResult<std::string>> WebAuthnController::register_credential(std::string creation_json) {
  auto parsed = appshared::webauthn::creation(creation_json);
  if (!parsed) co_return std::unexpected(parsed.error());
  // The server names the relying party; the app signs only for its own (no key is touched otherwise).
  if (parsed->rp_id != state_->setup.relying_party) co_return std::unexpected(refusal(AccountFlowError::Kind::UnreadableOptions));
  Registration plan;
  // The text comes first and the hash is taken from it, so the key signs over what the server will
  // read.
  plan.client_data = client_data_json("webauthn.create", parsed->challenge, parsed->rp_id);
  plan.request.rp_id = parsed->rp_id;
  plan.request.client_data_hash = client_data_hash(plan.client_data);
  plan.request.user_id = parsed->user_id;
  plan.request.user_name = parsed->user_name;
  plan.request.display_name = parsed->display_name;
  plan.request.excluded = parsed->excluded;
  // Makes run_ceremony() insist on a PIN or built-in verification; a key with neither ends in
  // Unsupported.
  plan.request.user_verification = true;
  auto running = perform(state_, Purpose::Register, std::move(plan));
  auto outcome = co_await running;
  co_return outcome;
}

// Takes the same path as a registration, with the "webauthn.get" type and the credentials the
// server allows in place of the user's details. Options that cannot be parsed or that name another
// relying party return before perform(), so they leave a ceremony in flight alone.
Task<FlowResult<std::string>> WebAuthnController::assert_credential(std::string request_json) {
  auto parsed = appshared::webauthn::request(request_json);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->rp_id != state_->setup.relying_party) co_return std::unexpected(refusal(AccountFlowError::Kind::UnreadableOptions));
  Asking plan;
  plan.client_data = client_data_json("webauthn.get", parsed->challenge, parsed->rp_id);
  plan.request.rp_id = parsed->rp_id;
  plan.request.client_data_hash = client_data_hash(plan.client_data);
  plan.request.allowed = parsed->allowed;
  plan.request.user_verification = true;
  auto running = perform(state_, Purpose::Assert, std::move(plan));
  auto outcome = co_await running;
  co_return outcome;
}

}  // namespace kestrove::app::webauthn

#pragma GCC diagnostic pop
