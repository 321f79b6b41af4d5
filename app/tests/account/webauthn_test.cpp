// The security-key ceremonies with the fake key, on a fake loop with one real worker: what the key is asked and
// what the core's builder is handed, the failures and how each is told, the PIN dialog, one ceremony at a time,
// and options that touch no key at all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/appshared/flows/account_text.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/fido/fake_authenticator.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "webauthn/webauthn_controller.h"

namespace kestrove::app::webauthn {
namespace {

using appshared::flows::AccountFlowError;
using platform::fido::FakeAuthenticator;
using platform::fido::FidoError;
using Kind = AccountFlowError::Kind;

std::string b64(const Bytes& bytes) { return base64url(bytes); }

// Options in the shape the controller expects, with everything under "publicKey". The user id {1,
// 2, 3, 4}, the names and the one excluded id {9, 9} are fixed, because the registration test
// looks for exactly these in what the key was asked; only the relying party and the challenge
// vary.
std::string creation(const std::string& rp, const Bytes& challenge) {
  return nlohmann::json{{"publicKey",
                         {{"rp", {{"id", rp}, {"name", "Kestrove"}}},
                          {"user", {{"id", b64({1, 2, 3, 4})}, {"name", "anna@example.nl"}, {"displayName", "Anna"}}},
                          {"challenge", b64(challenge)},
                          {"pubKeyCredParams", {{{"type", "public-key"}, {"alg", -7}}}},
                          {"excludeCredentials", {{{"type", "public-key"}, {"id", b64({9, 9})}}}}}}}
      .dump();
}

// Assertion options. The text holds "rpId" where creation() writes "rp" with an "id" inside, and
// the test of refused options tells the two apart by that.
std::string request(const std::string& rp, const Bytes& challenge, const std::vector<Bytes>& allowed) {
  // Starts as an explicit array, so an empty `allowed` is written as [] and not as null, which is
  // what an untouched json value would give.
  nlohmann::json allow = nlohmann::json::array();
  for (const auto& id : allowed) allow.push_back({{"type", "public-key"}, {"id", b64(id)}});
  return nlohmann::json{{"publicKey", {{"rpId", rp}, {"challenge", b64(challenge)}, {"allowCredentials", allow}}}}.dump();
}

// Writes down every dialog call as a short text in `shown`, in order, and keeps the callbacks so
// that a test can play the user. PINs put in `pins` beforehand are answered within ask_pin itself;
// with none queued the question stays open in `pin_answer`.
class RecordingPrompts final : public CeremonyPrompts {
 public:
  void show_key(Purpose purpose, KeyStage stage, std::function<void()> cancel_action) override {
    shown.push_back(std::string(purpose == Purpose::Register ? "register " : "assert ") +
                    (stage == KeyStage::Insert ? "insert" : "touch"));
    cancel = std::move(cancel_action);
  }
  void ask_pin(bool wrong, std::function<void(std::optional<core::SecretBuffer>)> answer) override {
    shown.push_back(wrong ? "pin wrong" : "pin");
    pin_answer = std::move(answer);
    if (!pins.empty()) {
      // The PIN leaves the queue and `pin_answer` is emptied before the answer is given. The
      // answer may lead straight to another ask_pin or to close, and those must find the next PIN
      // and no leftover callback.
      auto next = std::move(pins.front());
      pins.erase(pins.begin());
      auto give = std::exchange(pin_answer, nullptr);
      // An empty entry in `pins` stands for the user closing the PIN dialog, and is handed on as
      // nullopt.
      give(next ? std::optional<core::SecretBuffer>(core::SecretBuffer::from_text(*next)) : std::nullopt);
    }
  }
  // Drops both callbacks, so a test cannot press a button of a dialog that is already gone.
  void close() override {
    shown.push_back("close");
    cancel = nullptr;
    pin_answer = nullptr;
  }
  std::vector<std::string> shown;
  std::function<void()> cancel;
  std::function<void(std::optional<core::SecretBuffer>)> pin_answer;
  std::vector<std::optional<std::string>> pins;  // answered at once, in order
};

// Keeps the arguments of the last call and counts the calls. The two methods return different
// fixed words, so a result also tells which of them produced it, and an unchanged counter proves
// that nothing was built.
class RecordingAnswers final : public AnswerBuilder {
 public:
  std::string attestation(const Bytes& id, const Bytes& client_data, const Bytes& object,
                          const std::vector<std::string>& transports) override {
    last_id = id;
    // Kept as text, so that tests can compare the client data with the literal JSON, member order
    // included.
    last_client_data = std::string(client_data.begin(), client_data.end());
    last_object = object;
    last_transports = transports;
    ++attestations;
    return "attestatie";
  }
  std::string assertion(const Bytes& id, const Bytes& client_data, const Bytes& authenticator_data,
                        const Bytes& signature, const std::optional<Bytes>& user_handle) override {
    last_id = id;
    last_client_data = std::string(client_data.begin(), client_data.end());
    last_authenticator_data = authenticator_data;
    last_signature = signature;
    last_user_handle = user_handle;
    ++assertions;
    return "bewijs";
  }
  Bytes last_id;
  std::string last_client_data;
  Bytes last_object;
  std::vector<std::string> last_transports;
  Bytes last_authenticator_data;
  Bytes last_signature;
  std::optional<Bytes> last_user_handle;
  int assertions = 0;
  int attestations = 0;
};

// Owns all the parts of a ceremony around the fake key. The loop's time moves only when a test
// advances `clock`, while the key's operations run on real worker threads; that is why some waits
// go through the loop alone and others through wait_for.
class Ceremonies : public ::testing::Test {
 protected:
  Ceremonies() {
    platform::log::set_sink([this](platform::log::Level, std::string_view, std::string_view line) {
      log.emplace_back(line);
    });
  }
  // The sink captures `this`. The destructor's body runs before the members are destroyed, so the
  // sink is replaced while `log` still exists.
  ~Ceremonies() override { platform::log::set_sink(nullptr); }

  template <class T>
  T finish(platform::loop::Task<T>& task) {
    // Moves the result out of the task, so call this once per task; a test that wants to look at a
    // result in place uses task.result() itself.
    EXPECT_TRUE(loop.run_until([&] { return task.done(); }));
    return std::move(task.result());
  }
  // Runs the loop until `count` of the key's operations wait for a touch (they start on a worker, so the loop
  // alone does not see them arrive).
  bool key_waits(std::size_t count) {
    return wait_for([&] { return key->waiters() == count; });
  }
  // Polls in real time, because the fake clock says nothing about how far a worker thread has
  // come. Each round first runs what has been posted to the loop and then tests the condition.
  // After ten seconds it returns false without failing the test, so callers wrap it in an
  // assertion.
  bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      loop.run_ready();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // True only for a failure of exactly this kind. The check for a value comes first, since a
  // successful result has no error to ask for.
  static bool refused(const FlowResult<std::string>& result, Kind kind) {
    return !result && result.error().is(kind);
  }
  // Goes through a whole registration so that the key holds a credential for later assertions. It
  // leaves its traces: one attestation counted, one registration seen by the key, and its dialog
  // texts in `shown`.
  Bytes registered() {
    key->plug();
    auto registering = controller->register_credential(creation("localhost", {7, 7, 7}));
    auto result = finish(registering);
    EXPECT_TRUE(result.has_value());
    return key->credential_id();
  }

  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  // More than one, because a superseded operation that ignores its cancel keeps waiting for a
  // touch while the next ceremony's operation has to start beside it.
  platform::loop::WorkerPool workers{2};
  std::shared_ptr<FakeAuthenticator> key = std::make_shared<FakeAuthenticator>();
  std::shared_ptr<RecordingPrompts> prompts = std::make_shared<RecordingPrompts>();
  std::shared_ptr<RecordingAnswers> answers = std::make_shared<RecordingAnswers>();
  std::unique_ptr<WebAuthnController> controller = std::make_unique<WebAuthnController>(
      WebAuthnController::Setup{loop, workers, key, prompts, answers, "localhost", std::chrono::milliseconds(500)});
  std::vector<std::string> log;
};

TEST_F(Ceremonies, ARegistrationBuildsTheClientDataAndTheAttestationObjectFromTheKeysAnswer) {
  key->plug();
  // The last byte is 250 so that the encoding shows its alphabet: {1, 2, 3, 250} becomes "AQID-g",
  // where plain base64 would give "AQID+g==".
  auto registering = controller->register_credential(creation("localhost", {1, 2, 3, 250}));
  const auto result = finish(registering);
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(*result, "attestatie");
  // Compared as text and not as parsed JSON, because the key gets a hash over these exact bytes;
  // other spacing or member order would give another hash.
  EXPECT_EQ(answers->last_client_data,
            R"({"type":"webauthn.create","challenge":"AQID-g","origin":"https://localhost"})");
  const auto seen = key->seen();
  ASSERT_EQ(seen.registrations.size(), 1u);
  const auto& asked = seen.registrations[0];
  EXPECT_EQ(asked.rp_id, "localhost");
  EXPECT_EQ(asked.client_data_hash, client_data_hash(answers->last_client_data)) << "the key signs our client data";
  EXPECT_EQ(asked.user_id, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(asked.user_name, "anna@example.nl");
  EXPECT_EQ(asked.display_name, "Anna");
  EXPECT_EQ(asked.excluded, std::vector<Bytes>{Bytes({9, 9})});
  EXPECT_TRUE(asked.user_verification);
  EXPECT_EQ(answers->last_id, key->credential_id());
  EXPECT_EQ(answers->last_transports, std::vector<std::string>{"usb"});
  // {"fmt": "none", "attStmt": {}, "authData": …}
  const Bytes head = {0xa3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't', 'S', 't', 'm', 't',
                      0xa0, 0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x58};
  // Must stop the test when it fails: the next line copies head.size() bytes from the object and
  // would read past its end. Only this fixed start is compared, not the data that follows it.
  ASSERT_GT(answers->last_object.size(), head.size());
  EXPECT_EQ(Bytes(answers->last_object.begin(), answers->last_object.begin() + static_cast<long>(head.size())), head);
  // No "pin" in the list: a key plugged in with the defaults goes straight to the touch.
  EXPECT_EQ(prompts->shown, (std::vector<std::string>{"register touch", "close"}));
  EXPECT_FALSE(controller->running());
}

TEST_F(Ceremonies, AnAssertionHandsAMissingUserHandleOnAsNothingAndAMissingSignatureFails) {
  const auto credential = registered();
  auto asking = controller->assert_credential(request("localhost", {5, 5}, {credential}));
  auto result = finish(asking);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "bewijs");
  // The handle is the user id that creation() gave at registration, returned by the key.
  EXPECT_EQ(answers->last_user_handle, std::optional<Bytes>(Bytes{1, 2, 3, 4}));
  EXPECT_EQ(answers->last_client_data, R"({"type":"webauthn.get","challenge":"BQU","origin":"https://localhost"})");
  EXPECT_EQ(key->seen().assertions.back().allowed, std::vector<Bytes>{credential});

  // Holds for one assertion only; the step-up below is an ordinary one again.
  key->next_assertion_without_user_handle();
  auto without_handle = controller->assert_credential(request("localhost", {5, 5}, {credential}));
  result = finish(without_handle);
  ASSERT_TRUE(result.has_value()) << "a missing user handle is no failure";
  EXPECT_EQ(answers->last_user_handle, std::nullopt);

  // The settings window's step-ups reach the same ceremony.
  settings::PasskeyPrompt& step_up = *controller;
  auto stepping_up = step_up.assertion(request("localhost", {6}, {credential}));
  ASSERT_TRUE(finish(stepping_up).has_value());
  EXPECT_EQ(answers->last_client_data, R"({"type":"webauthn.get","challenge":"Bg","origin":"https://localhost"})");

  key->next_assertion_without_signature();
  // The counter stands at 3 here, from the three successful assertions above, so the check
  // compares with this number and not with zero.
  const int built = answers->assertions;
  auto unsigned_answer = controller->assert_credential(request("localhost", {5, 5}, {credential}));
  result = finish(unsigned_answer);
  EXPECT_TRUE(refused(result, Kind::PasskeyUnavailable));
  EXPECT_EQ(answers->assertions, built) << "nothing is built from an unsigned answer";
}

// Seven failures in a row on the same controller, which also shows that a failed ceremony leaves
// nothing behind that blocks the next. Only the key's own Cancelled is told as a cancel; the other
// six become PasskeyUnavailable.
TEST_F(Ceremonies, TheKeysFailuresAreCancelledOrUnavailableAndEachIsLogged) {
  struct Case {
    FidoError error;
    Kind kind;
  };
  const std::vector<Case> cases{{FidoError::Cancelled, Kind::PasskeyCancelled},
                                {FidoError::PinBlocked, Kind::PasskeyUnavailable},
                                {FidoError::NoCredentials, Kind::PasskeyUnavailable},
                                {FidoError::Excluded, Kind::PasskeyUnavailable},
                                {FidoError::Unsupported, Kind::PasskeyUnavailable},
                                {FidoError::Timeout, Kind::PasskeyUnavailable},
                                {FidoError::Device, Kind::PasskeyUnavailable}};
  key->plug();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.error));
    // Emptied per case, so that the comparison below proves exactly one line per failure, the
    // cancel included.
    log.clear();
    key->fail_next(c.error);
    auto registering = controller->register_credential(creation("localhost", {1}));
    const auto result = finish(registering);
    EXPECT_TRUE(refused(result, c.kind));
    EXPECT_EQ(log, std::vector<std::string>{"passkey: fido/" + std::to_string(static_cast<int>(c.error))});
    EXPECT_FALSE(controller->running()) << "ready for the next one";
  }
  // A key that cannot verify its user (no PIN, no reader) is not asked at all.
  key->plug(false, false);
  auto registering = controller->register_credential(creation("localhost", {1}));
  EXPECT_TRUE(refused(finish(registering), Kind::PasskeyUnavailable));
  // The seven failing registrations did reach the key and were counted; the eighth, with a key
  // that has neither PIN nor reader, must not add to them.
  EXPECT_EQ(key->seen().registrations.size(), cases.size() + 0);
}

TEST_F(Ceremonies, TheDialogsCancelEndsTheCeremonyAndTheKeysLateAnswerIsDropped) {
  key->plug(false, true);
  key->hold_touch(true);
  auto registering = controller->register_credential(creation("localhost", {1}));
  // The cancel is pressed only once the operation really waits on its worker. Pressed earlier, it
  // could come before the key was asked, and the count of cancels below would not show that a wait
  // was broken off.
  ASSERT_TRUE(key_waits(1));
  // Calling an empty std::function throws, so a missing callback is reported here first.
  ASSERT_TRUE(prompts->cancel);
  prompts->cancel();
  const auto result = finish(registering);
  EXPECT_TRUE(refused(result, Kind::PasskeyCancelled));
  EXPECT_EQ(key->seen().cancels, 1u) << "the key's wait was cancelled";
  EXPECT_EQ(prompts->shown.back(), "close");
  EXPECT_EQ(appshared::flows::message(result.error()), "De YubiKey of passkey is niet gebruikt. Probeer het nog eens.");
}

TEST_F(Ceremonies, ASecondCeremonyEndsTheFirstCallerAndAStaleReportNeverReachesTheNewOne) {
  key->plug(false, true);
  key->hold_touch(true);
  auto first = controller->register_credential(creation("localhost", {1}));
  ASSERT_TRUE(key_waits(1));
  auto second = controller->assert_credential(request("localhost", {2}, {}));
  // The first caller is ended at once, before its key answers.
  EXPECT_TRUE(loop.run_until([&] { return first.done(); }));
  EXPECT_TRUE(refused(first.result(), Kind::PasskeyCancelled));
  EXPECT_FALSE(second.done());
  // One waiter alone could still be the first ceremony's registration. Only together with a
  // recorded assertion does it mean that the second operation is the one waiting, so that the
  // touch below goes to it.
  ASSERT_TRUE(wait_for([&] { return key->waiters() == 1 && key->seen().assertions.size() == 1; }));
  key->hold_touch(false);
  key->touch();
  const auto result = finish(second);
  ASSERT_FALSE(result.has_value()) << "the fake holds no credential yet: the assertion is refused by the key";
  EXPECT_TRUE(result.error().is(Kind::PasskeyUnavailable));
  // `last_object` is filled only by attestation(), so it is still empty if no registration was
  // built.
  EXPECT_EQ(answers->last_object, Bytes{}) << "the first ceremony's registration was never built";
}

TEST_F(Ceremonies, ACredentialThatArrivesForASupersededCeremonyIsDropped) {
  key->plug(false, true);
  key->hold_touch(true);
  key->ignore_cancel(true);  // this key answers after all
  auto first = controller->register_credential(creation("localhost", {1, 1}));
  ASSERT_TRUE(key_waits(1));
  auto second = controller->register_credential(creation("localhost", {2, 2}));
  // Two waiters at once: the first operation was told to stop but holds on, and the second has
  // started beside it. Both must be waiting before the touch, or there would be no late answer to
  // drop.
  ASSERT_TRUE(key_waits(2));
  ASSERT_TRUE(loop.run_until([&] { return first.done(); }));
  EXPECT_TRUE(refused(first.result(), Kind::PasskeyCancelled));
  key->touch();  // both keys' operations answer, the superseded one too
  const auto result = finish(second);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(key_waits(0));
  // No waiters left means that the operations ended, not that their results were posted. Nothing
  // visible marks the arrival of a dropped answer, hence a short real pause and one more run of
  // the loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the late answer's post reaches the loop
  loop.run_ready();
  EXPECT_EQ(answers->attestations, 1) << "only the current ceremony's answer is built";
  // "AgI" is the second challenge, {2, 2}; the first one's {1, 1} would read "AQE". Together with
  // the count of 1 this shows whose answer was built.
  EXPECT_EQ(answers->last_client_data,
            R"({"type":"webauthn.create","challenge":"AgI","origin":"https://localhost"})");
}

TEST_F(Ceremonies, OptionsThatDoNotParseOrNameAnotherRelyingPartyTouchNoKey) {
  key->plug();
  const std::vector<std::string> refused_options{
      "niet eens json",
      R"({"rp":{"id":"localhost"}})",                 // not under "publicKey"
      creation("kestrove.example", {1}),              // another site
      creation("LOCALHOST.evil", {1}),
      request("evil.example", {1}, {}),
  };
  for (const auto& options : refused_options) {
    SCOPED_TRACE(options);
    // Only the text made by request() contains "rpId", so the last entry goes to the assertion and
    // the other four to the registration, the unparsable one included.
    auto registering = options.find("rpId") == std::string::npos ? controller->register_credential(options)
                                                                  : controller->assert_credential(options);
    const auto result = finish(registering);
    EXPECT_TRUE(refused(result, Kind::UnreadableOptions));
  }
  const auto seen = key->seen();
  // Zero listings means that the options are refused before the controller even looks for a key,
  // not just before it opens one.
  EXPECT_EQ(seen.list_calls, 0u);
  EXPECT_EQ(seen.opens, 0u);
  EXPECT_TRUE(prompts->shown.empty()) << "no dialog either";
}

TEST_F(Ceremonies, AKeyWithAPinIsAskedForItAgainAfterAWrongOne) {
  // A key with a PIN but no reader of its own, so the user can be verified by PIN only.
  key->plug(true, false);
  // The failure meets the first registration attempt, which is the one made with "1111"; the retry
  // with "2468" finds no failure waiting.
  key->fail_next(FidoError::PinInvalid);
  prompts->pins = {std::string("1111"), std::string("2468")};
  auto registering = controller->register_credential(creation("localhost", {1}));
  const auto result = finish(registering);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(key->seen().pins, (std::vector<std::optional<std::string>>{"1111", "2468"}));
  // The PIN is asked before the touch, both times. There is one "close", at the very end: between
  // the two attempts the dialog stays up and changes its contents.
  EXPECT_EQ(prompts->shown,
            (std::vector<std::string>{"pin", "register touch", "pin wrong", "register touch", "close"}));

  // Cancelling the PIN dialog cancels the ceremony without asking the key.
  prompts->pins = {std::nullopt};
  auto asking = controller->assert_credential(request("localhost", {1}, {}));
  EXPECT_TRUE(refused(finish(asking), Kind::PasskeyCancelled));
  // The registration above used its own list, so an empty list of assertions proves that the key
  // was never asked after the PIN dialog was cancelled.
  EXPECT_TRUE(key->seen().assertions.empty());
}

TEST_F(Ceremonies, WithoutAKeyTheDialogAsksForOneUntilItIsPluggedIn) {
  auto registering = controller->register_credential(creation("localhost", {1}));
  // Only the state of the dialog is waited for. The registration itself cannot finish yet, as
  // there is no key.
  EXPECT_TRUE(loop.run_until([&] { return !prompts->shown.empty(); }));
  EXPECT_EQ(prompts->shown, std::vector<std::string>{"register insert"});
  // The keys are listed again every half second.
  for (int look = 0; look < 3; ++look) {
    clock.advance(std::chrono::milliseconds(500));
    loop.run_ready();
    // The first look took place at the start, so after the first advance there must be 2 listings,
    // then 3, then 4. The loop has to run on here, because advancing the clock does not by itself
    // wait for the listing to be made.
    EXPECT_TRUE(loop.run_until([&, look] { return key->seen().list_calls >= static_cast<std::size_t>(look + 2); }));
  }
  key->plug();
  // The plugged-in key is noticed only at the next look, so time has to pass once more before the
  // ceremony goes on.
  clock.advance(std::chrono::milliseconds(500));
  const auto result = finish(registering);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(prompts->shown, (std::vector<std::string>{"register insert", "register touch", "close"}));

  // Destroying the controller while it waits for a key ends its wait quietly.
  auto waiting = controller->assert_credential(request("localhost", {1}, {}));
  key->unplug();
  controller.reset();
  clock.advance(std::chrono::seconds(5));
  loop.run_ready();
  // Five seconds are ten pauses of 500 ms. The task is still open after them: the caller gets
  // neither a result nor an error from a controller that is gone, and no timer left behind acts on
  // it.
  EXPECT_FALSE(waiting.done());
}

// The host is lowercased and loses its port and path. Loopback addresses become "localhost",
// because WebAuthn wants a domain as relying party and takes no IP address. A URL without a scheme
// or without a host gives nothing.
TEST(RelyingParty, IsTheServicesHostAndLocalhostForALoopbackAddress) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://kestrove.nl", "kestrove.nl"},
      {"https://Kestrove.NL/", "kestrove.nl"},
      {"https://kestrove.nl:8443/api", "kestrove.nl"},
      {"http://127.0.0.1:5123", "localhost"},
      {"http://[::1]:5123/", "localhost"},
      {"http://localhost:80", "localhost"},
      {"kestrove.nl", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& [url, rp] : cases) EXPECT_EQ(relying_party_for(url), rp) << url;
}

}  // namespace
}  // namespace kestrove::app::webauthn
