// The devices pane's model over a scripted core: the order, the revoke with its step-up, repair and texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "settings/devices_model.h"

namespace kestrove::app::settings {
namespace {

using kern::error::CoreError;
using Kind = CoreError::Kind;
using kern::records::Factor;

// Wraps a bare kind in the general error type, so a scripted refusal reads as one word at the call
// site.
kern::Error refused(Kind kind) { return kern::Error(CoreError::of(kind)); }

// Each call takes the next scripted answer of its kind (a default success when none is left) and is recorded.
struct ScriptedCore : DevicesCore {
  // The model calls the core from the pool's worker while the test reads on its own thread, so
  // this guards `calls` and the answer queues. `listed`, `folders` and `devices_error` are read
  // without it, so set them only while no call is running.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Device> listed;
  std::deque<kern::Result<RevokeReport>> revokes;
  std::deque<kern::Result<ReauthChallenge>> challenges;
  std::deque<kern::Result<void>> totp_answers;
  std::deque<kern::Result<void>> webauthn_answers;
  std::vector<std::string> folders = {"f1", "f2"};
  std::optional<kern::Error> devices_error;

  void note(std::string call) {
    std::scoped_lock lock(mutex);
    calls.push_back(std::move(call));
  }
  // `otherwise` answers when the queue is empty, so a test scripts only the calls it cares about.
  // The lock is taken anew here, after `note` has released it; the mutex is not recursive, so
  // calling `note` while holding it would be an error.
  template <class T>
  kern::Result<T> next(std::deque<kern::Result<T>>& queue, kern::Result<T> otherwise) {
    std::scoped_lock lock(mutex);
    if (queue.empty()) return otherwise;
    auto answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }
  kern::Result<std::vector<Device>> devices() override {
    note("devices");
    // The error is copied, not used up: unlike the queued answers, it fails every later listing
    // until a test resets it.
    if (devices_error) return std::unexpected(*devices_error);
    return listed;
  }
  kern::Result<RevokeReport> revoke_device(const std::string& id) override {
    // Noted before the answer is taken, so refused calls show up in `calls` as well. The other
    // calls do the same.
    note("revoke " + id);
    return next(revokes, kern::Result<RevokeReport>(RevokeReport{}));
  }
  kern::Result<std::vector<std::string>> folder_ids() override {
    note("folders");
    return folders;
  }
  kern::Result<void> repair_unit(const std::string& id) override {
    note("repair " + id);
    return std::unexpected(refused(Kind::Offline));  // a failed repair is not reported
  }
  kern::Result<ReauthChallenge> reauth_start() override {
    note("reauth");
    // The default challenge offers only a code, with no passkey request. A test that needs the
    // passkey has to queue its own challenge.
    return next(challenges, kern::Result<ReauthChallenge>(ReauthChallenge{{Factor::Totp}, std::nullopt}));
  }
  kern::Result<void> reauth_finish_totp(const core::SecretBuffer& code) override {
    // The code is written into the record as received, which lets a test see that "123 456"
    // reaches the core as "123456".
    note("totp " + std::string(code.text()));
    return next(totp_answers, kern::Result<void>());
  }
  kern::Result<void> reauth_finish_webauthn(const std::string& assertion) override {
    note("webauthn " + assertion);
    return next(webauthn_answers, kern::Result<void>());
  }
};

// The request is recorded before a failure is returned, so a cancelled prompt still counts as
// asked. The assertion contains its request, which shows in the core's record which challenge was
// answered.
struct DevicesPasskeys : PasskeyPrompt {
  std::optional<appshared::flows::FlowError> fails;
  std::vector<std::string> requests;
  platform::loop::Task<appshared::flows::FlowResult<std::string>> assertion(std::string request) override {
    requests.push_back(request);
    if (fails) co_return std::unexpected(*fails);
    co_return std::string("assertion-of-") + request;
  }
};

struct DevicesFixture : ::testing::Test {
  // The order of these members matters: the loop needs the clock, and the model is built from the
  // loop, the pool and the passkeys. Members are destroyed in reverse, so the model goes before
  // the things it was given.
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  // One worker runs the jobs one after another, which keeps the recorded order of calls the same
  // from run to run.
  platform::loop::WorkerPool pool{1};
  DevicesPasskeys passkeys;
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
  DevicesModel model{loop, pool, passkeys};
  Device laptop{"w-laptop", "Laptop", 2000, false};
  Device self{"w-self", "Dit", 3000, true};

  DevicesFixture() {
    // The model gets a function, not a core. It reads the `core` member at the moment it is
    // called.
    model.set_core([this] { return core; });
  }
  // Runs the loop until nothing of the model is running.
  void settle() {
    // Both flags are needed, because a finished revoke starts a refresh of the list. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(loop.run_until([this] { return !model.busy() && !model.loading(); }));
    loop.run_ready();
  }
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, so the comparison in the test does not race with the
    // worker.
    std::scoped_lock lock(core->mutex);
    return core->calls;
  }
};

TEST_F(DevicesFixture, ThisDeviceFirstThenByWhenAddedAndAFailedRefreshKeepsTheList) {
  // This device leads although its 3000 is the latest time; the others follow as 100, 100, 500.
  // The tied "a" and "c" stay in the order they were listed, which is also the order of their ids.
  core->listed = {{"b", "B", 500, false}, {"a", "A", 100, false}, self, {"c", "C", 100, false}};
  model.refresh();
  model.refresh();  // one refresh at a time
  settle();
  std::vector<std::string> order;
  for (const auto& device : model.devices()) order.push_back(device.writer_id);
  EXPECT_EQ(order, (std::vector<std::string>{"w-self", "a", "c", "b"}));
  // Two refreshes but one recorded call: the second found the first still running and was not
  // queued behind it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"devices"}));

  core->devices_error = refused(Kind::Offline);
  model.refresh();
  settle();
  EXPECT_EQ(model.devices().size(), 4u);
  EXPECT_TRUE(model.message().has_value());

  // Without an open core nothing happens.
  model.set_core([] { return std::shared_ptr<DevicesCore>(); });
  // No settle is needed here: with a null core the refresh must not even begin, so `loading` is
  // already false when the call returns.
  model.refresh();
  EXPECT_FALSE(model.loading());
}

// After a sign-out, or with another account open, nothing of the earlier account's list stays: not its devices,
// not a question about one of them, and not an answer that was still on its way.
TEST_F(DevicesFixture, ClearingForgetsTheEarlierAccountAndDropsItsLateAnswer) {
  core->listed = {self, laptop};
  model.refresh();
  settle();
  model.ask_revoke(laptop);
  ASSERT_TRUE(std::holds_alternative<DevicesModel::Confirm>(model.step()));

  // A refresh of the earlier account still waits on its worker when the account changes.
  struct SlowCore : ScriptedCore {
    // Atomic because the test's thread sets it while the worker polls it.
    std::atomic<bool> go{false};
    kern::Result<std::vector<Device>> devices() override {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ScriptedCore::devices();
    }
  };
  auto slow = std::make_shared<SlowCore>();
  slow->listed = {self, laptop};
  model.set_core([slow] { return slow; });
  model.refresh();
  // The worker stays inside `devices` until `go` is set, so the refresh is certain to be under way
  // when `clear` is called.
  ASSERT_TRUE(model.loading());
  model.clear();
  EXPECT_TRUE(model.devices().empty());
  EXPECT_TRUE(std::holds_alternative<DevicesModel::List>(model.step()));
  // `clear` ends the loading state at once, although the worker is still inside the old core's
  // call.
  EXPECT_FALSE(model.loading());
  slow->go = true;
  // The condition is never true, so the loop runs up to its limit and the late answer has its
  // chance to arrive. Waiting for `loading` to end would prove nothing, since `clear` has already
  // reset it.
  loop.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(model.devices().empty());

  // A new refresh has to work after the clearing: only the old answer is dropped, not the ones
  // that follow.
  auto next = std::make_shared<ScriptedCore>();
  next->listed = {{"w-ander", "Ander", 100, true}};
  model.set_core([next] { return next; });
  model.refresh();
  settle();
  ASSERT_EQ(model.devices().size(), 1u);
  EXPECT_EQ(model.devices().front().writer_id, "w-ander");
}

TEST_F(DevicesFixture, RevokeOutcomes) {
  // Done: the list, the revoked text, and a refresh.
  model.ask_revoke(laptop);
  ASSERT_TRUE(std::holds_alternative<DevicesModel::Confirm>(model.step()));
  model.revoke(laptop);
  model.revoke(laptop);  // refused while busy
  settle();
  EXPECT_TRUE(std::holds_alternative<DevicesModel::List>(model.step()));
  EXPECT_TRUE(model.hint()->starts_with("Laptop is afgemeld."));
  // The second `revoke` left no call behind, and the refresh comes after the revoke has succeeded.
  EXPECT_EQ(calls(), (std::vector<std::string>{"revoke w-laptop", "devices"}));

  // Unfinished: the step and its text; "Opnieuw" runs the revoke again for the same device.
  core->revokes.push_back(RevokeReport{{"f1"}, {}});
  model.ask_revoke(laptop);
  // Asking about a device removes the hint left by the revoke before it.
  EXPECT_FALSE(model.hint().has_value());
  model.revoke(laptop);
  settle();
  ASSERT_TRUE(std::holds_alternative<DevicesModel::Unfinished>(model.step()));
  EXPECT_EQ(model.message(),
            "Het apparaat is afgemeld, maar bij 1 map is het afsluiten nog niet af. Kies daarna Opnieuw, dan maakt "
            "Kestrove het af.");

  // ThisDevice.
  core->revokes.push_back(std::unexpected(refused(Kind::ThisDevice)));
  // Called straight from the unfinished step, without `ask_revoke`: this is the path that
  // "Opnieuw" takes.
  model.revoke(laptop);
  settle();
  EXPECT_TRUE(std::holds_alternative<DevicesModel::List>(model.step()));
  EXPECT_EQ(model.message(), std::string(DevicesModel::kThisDevice));

  // Another error keeps the confirmation, with its text.
  core->revokes.push_back(std::unexpected(refused(Kind::Offline)));
  model.ask_revoke(laptop);
  model.revoke(laptop);
  settle();
  EXPECT_TRUE(std::holds_alternative<DevicesModel::Confirm>(model.step()));
  EXPECT_TRUE(model.message().has_value());
}

TEST_F(DevicesFixture, RepairNeededRepairsEveryFolderOnceAndRetriesOnce) {
  // Exactly two refusals are queued. A third attempt would get the default success and end in the
  // list, so finding the confirmation at the end proves that the model retried only once.
  core->revokes = {std::unexpected(refused(Kind::RepairNeeded)), std::unexpected(refused(Kind::RepairNeeded))};
  model.ask_revoke(laptop);
  model.revoke(laptop);
  settle();
  // Both repairs are answered with Offline, yet the second folder is still repaired and the revoke
  // still tried again.
  EXPECT_EQ(calls(), (std::vector<std::string>{"revoke w-laptop", "folders", "repair f1", "repair f2",
                                               "revoke w-laptop"}));
  EXPECT_TRUE(std::holds_alternative<DevicesModel::Confirm>(model.step()));
  EXPECT_TRUE(model.message().has_value());
}

TEST_F(DevicesFixture, StepUpWithACodeAWrongCodeAndThePasskey) {
  // The offered answers follow the challenge.
  struct Case {
    // One row: the factors and whether a request comes with the challenge, then the two answers
    // the step should offer.
    std::vector<Factor> factors;
    bool request;
    bool passkey;
    bool totp;
  };
  // A passkey is offered only when the factor and a request are both there. Without a usable
  // passkey the code is offered even if Totp is not listed, so the second and third rows still
  // leave the user a way on.
  for (const auto& c : std::vector<Case>{{{Factor::WebAuthn}, true, true, false},
                                         {{Factor::WebAuthn}, false, false, true},
                                         {{}, false, false, true},
                                         {{Factor::Totp, Factor::WebAuthn}, true, true, true}}) {
    core->revokes.push_back(std::unexpected(refused(Kind::StepUpRequired)));
    core->challenges.push_back(ReauthChallenge{c.factors, c.request ? std::optional<std::string>("req") : std::nullopt});
    model.ask_revoke(laptop);
    model.revoke(laptop);
    settle();
    // The pointer looks into the model's own step, so it must not be used after the model moves
    // on. The last round leaves the model in this step, and the code entry below carries on from
    // there.
    const auto* step = std::get_if<DevicesModel::SecondFactor>(&model.step());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->has_passkey, c.passkey);
    EXPECT_EQ(step->has_totp, c.totp);
  }

  // A wrong code: its text, and a fresh challenge; then the right code, sent without spaces, runs the revoke.
  core->calls.clear();
  core->totp_answers.push_back(std::unexpected(refused(Kind::WrongCode)));
  model.set_code("123 456");
  // Only the digits count: "123 456" and "12-34-56" both hold six, while "12345" is one short.
  EXPECT_TRUE(DevicesModel::code_complete(model.code()));
  EXPECT_FALSE(DevicesModel::code_complete("12345"));
  EXPECT_TRUE(DevicesModel::code_complete("12-34-56"));
  model.finish_code();
  settle();
  EXPECT_EQ(model.message(), std::string(DevicesModel::kWrongCode));
  EXPECT_TRUE(std::holds_alternative<DevicesModel::SecondFactor>(model.step()));
  // The refused code is emptied, so the next try starts from a blank field.
  EXPECT_EQ(model.code(), "");
  model.set_code("654321\n");
  model.finish_code();
  settle();
  // The refused code leads to a new `reauth` and no revoke. The accepted one goes straight on to
  // the revoke, whose queue is empty by then, so it succeeds and refreshes the list.
  EXPECT_EQ(calls(), (std::vector<std::string>{"totp 123456", "reauth", "totp 654321", "revoke w-laptop", "devices"}));
  EXPECT_TRUE(std::holds_alternative<DevicesModel::List>(model.step()));

  // A cancelled passkey: the account flows' text and a fresh challenge; then an accepted one.
  core->revokes.push_back(std::unexpected(refused(Kind::StepUpRequired)));
  core->challenges.push_back(ReauthChallenge{{Factor::WebAuthn}, "req-1"});
  // The first challenge serves the step-up itself, this one the renewal after the cancelled
  // prompt.
  core->challenges.push_back(ReauthChallenge{{Factor::WebAuthn}, "req-2"});
  model.ask_revoke(laptop);
  model.revoke(laptop);
  settle();
  passkeys.fails = appshared::flows::FlowError::of(appshared::flows::AccountFlowError::Kind::PasskeyCancelled);
  model.use_passkey();
  settle();
  EXPECT_EQ(model.message(), "De YubiKey of passkey is niet gebruikt. Probeer het nog eens.");
  passkeys.fails.reset();
  // Cleared after the cancelled round, so that the comparison below holds only the accepted
  // passkey's calls.
  core->calls.clear();
  model.use_passkey();
  settle();
  // The second prompt gets the renewed request; the one that was cancelled is not used again.
  EXPECT_EQ(passkeys.requests, (std::vector<std::string>{"req-1", "req-2"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"webauthn assertion-of-req-2", "revoke w-laptop", "devices"}));
}

TEST_F(DevicesFixture, CancelWhileARevokeRunsReturnsAtOnceAndTheOutcomeStillLands) {
  model.ask_revoke(laptop);
  model.revoke(laptop);
  // Cancelling closes the question but does not call the revoke back, so its outcome is still told
  // as a hint.
  model.cancel();
  EXPECT_TRUE(std::holds_alternative<DevicesModel::List>(model.step()));
  settle();
  EXPECT_TRUE(model.hint()->starts_with("Laptop is afgemeld."));
}

}  // namespace
}  // namespace kestrove::app::settings
