/*
 * Drives PasswordChangeFlow through fakes that stand for the core, the keychain store and the
 * environment, so that each answer is scripted before the call that uses it. A change goes from
 * begin, which checks the passwords and asks the core for a step-up, to finish_code or
 * finish_assertion, which yields the new key and stores it. The fixture's backend, store and
 * environment are shared between flow and test: results are queued on them first, and calls or
 * counters are read back afterwards. Queue order matters, because a refused code makes the flow
 * take the next scripted change by itself.
 */
#include "kestrove/appshared/flows/password_change_flow.h"

#include <gtest/gtest.h>

#include "flows/fakes.h"

namespace kestrove::appshared::flows {
namespace {

using fakes::FakeChange;
using fakes::run;
using fakes::secret;
using ChangeKind = PasswordChangeFlow::Outcome::Kind;
using ChangeStage = PasswordChangeFlow::Stage;

// The writer id put into the profile; after a successful change the tests expect this same value
// in the keychain under "apparaatmerk".
constexpr const char* kChangeWriter = "0f8e1234-abcd-4ef0-9abc-def012345678";

// Counts how often the flow suspends and resumes its surroundings. Both counters go up before
// anything else happens, so a suspend that is refused still counts as one call.
class FakeEnvironment : public PasswordChangeEnvironment {
 public:
  // While this is set, suspend gives back a copy of it; it is not cleared by use, so later
  // suspends fail too.
  std::optional<FlowError> suspend_fails;
  int suspends = 0;
  int resumes = 0;
  platform::loop::Task<FlowResult<void>> suspend() override {
    ++suspends;
    if (suspend_fails) co_return std::unexpected(*suspend_fails);
    co_return FlowResult<void>{};
  }
  platform::loop::Task<void> resume() override {
    ++resumes;
    co_return;
  }
};

// Gives every test a home with a written profile, because begin is refused with NotLoggedIn
// without one.
class PasswordChangeFlowTest : public testing::Test, protected fakes::FlowWorld {
 protected:
  PasswordChangeFlowTest() { write_profile("an@voorbeeld.nl", kChangeWriter); }
  // Queues a change for a later begin and returns it, so a test can still add finishes or factors
  // to it after queueing. The flow and the test then look at the same object.
  std::shared_ptr<FakeChange> script_change(std::optional<std::string> request = std::nullopt) {
    auto change = std::make_shared<FakeChange>();
    change->request = std::move(request);
    backend->changes.push_back(change);
    return change;
  }
  // Uses the backend and environment the fixture holds at this moment, so a test that replaces
  // them must do so before calling this. The options allow three attempts at the keychain, a
  // millisecond apart to keep the tests quick: two scripted store failures still end in Changed,
  // three do not.
  std::unique_ptr<PasswordChangeFlow> make_flow() {
    return std::make_unique<PasswordChangeFlow>(threads(), backend, home, store, environment,
                                                platform::clock::system_clock(),
                                                PasswordChangeFlow::Options{3, std::chrono::milliseconds(1)});
  }
  // Without a third argument the repetition equals the new password. An empty string is not the
  // same as leaving it out: "" is passed on as an empty repetition, which one of the rows below
  // relies on.
  FlowResult<PasswordChangeFlow::Outcome> begin(PasswordChangeFlow& flow, std::string_view current = "oud-wachtwoord",
                                                std::string_view next = "nieuw-wachtwoord",
                                                std::optional<std::string_view> repeated = std::nullopt) {
    return run(loop, flow.begin(secret(current), secret(next), secret(repeated.value_or(next))));
  }

  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
};

TEST_F(PasswordChangeFlowTest, ChecksThePasswordsInOrderBeforeTheCore) {
  struct Case {
    const char* name;
    const char* current;
    const char* next;
    const char* repeated;
    FlowError error;
  };
  // Several rows break two rules at once, and the expected error shows which is tested first. An
  // empty current password wins over the short "kort", and "negen-tkn", nine characters, is
  // reported as too short although "anders" differs as well. An empty repetition counts as
  // differing, not as an empty field. "lang-genoeg!" has twelve characters and passes the length
  // rule.
  const Case cases[] = {
      {"empty current, short new", "", "kort", "kort", FlowError::of(AccountFlowError::Kind::EmptyField)},
      {"empty new", "oud", "", "", FlowError::of(AccountFlowError::Kind::EmptyField)},
      {"short and differing", "oud", "negen-tkn", "anders", FlowError::of(AccountFlowError::Kind::PasswordTooShort)},
      {"empty repetition", "oud", "lang-genoeg!", "", FlowError::of(AccountFlowError::Kind::PasswordsDiffer)},
      {"other case", "oud", "lang-genoeg!", "LANG-GENOEG!", FlowError::of(AccountFlowError::Kind::PasswordsDiffer)},
  };
  // One flow serves all the rows, which also shows that a refused begin leaves it ready for
  // another.
  auto flow = make_flow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = begin(*flow, c.current, c.next, c.repeated);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(backend->change_calls.empty());
  // Canonically equivalent forms are the same password: é precomposed and e with a combining accent.
  script_change();
  // The first form has 14 code points and the second 17, since each accent is a separate mark
  // there. A comparison of bytes would call them different, so reaching SecondFactor needs the two
  // to be normalised first.
  ASSERT_EQ(begin(*flow, "oud", "caf\u00e9-caf\u00e9-caf\u00e9", "cafe\u0301-cafe\u0301-cafe\u0301")->kind, ChangeKind::SecondFactor);
  EXPECT_EQ(flow->stage(), ChangeStage::SecondFactor);
}

TEST_F(PasswordChangeFlowTest, NeedsTheProfilesWriterId) {
  // The fixture's constructor wrote this file; without it there is no writer id to go with the new
  // key, and begin must stop before the core is asked.
  std::filesystem::remove(home / "profiel.json");
  auto flow = make_flow();
  const auto result = begin(*flow);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(CoreError::Kind::NotLoggedIn));
  EXPECT_TRUE(backend->change_calls.empty());
}

TEST_F(PasswordChangeFlowTest, AFailedBeginClearsEverything) {
  auto flow = make_flow();
  // The refusal is queued in place of a change object, so the step-up itself fails and there is
  // nothing for a later finish to work on.
  backend->changes.push_back(std::unexpected(FlowError::core(CoreError::Kind::WrongPassword)));
  const auto result = begin(*flow);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(CoreError::Kind::WrongPassword));
  EXPECT_EQ(flow->stage(), ChangeStage::Credentials);
  EXPECT_TRUE(flow->factors().empty());
  EXPECT_EQ(flow->passkey_request(), std::nullopt);
  // Nothing was kept: a finish now is refused.
  const auto finish = run(loop, flow->finish_code(secret("123456")));
  ASSERT_FALSE(finish.has_value());
  EXPECT_TRUE(finish.error().is(AccountFlowError::Kind::NotReady));
}

TEST_F(PasswordChangeFlowTest, SuspendsAndResumesOnceOnEveryPath) {
  // One row is one full run of begin and finish_code. Exactly one of outcome and error is set, and
  // core_calls counts the finishes that reached the change object, which is zero when suspending
  // fails.
  struct Case {
    const char* name;
    bool suspend_fails;
    std::optional<CoreError::Kind> core_refusal;
    int keychain_failures;
    std::optional<ChangeKind> outcome;     // else the error below
    std::optional<FlowError> error;
    ChangeStage stage;
    std::size_t core_calls;
    std::string kek_after;
  };
  // The core has already accepted the new password at this point, so the stage is Done and not
  // SecondFactor, although the keychain still holds the old key.
  const auto changed_but = FlowError::of(AccountFlowError::Kind::ChangedButKeychainFailed);
  const Case cases[] = {
      {"changed", false, std::nullopt, 0, ChangeKind::Changed, std::nullopt, ChangeStage::Done, 1, "nieuwe-sleutel"},
      {"keychain fails once", false, std::nullopt, 1, ChangeKind::Changed, std::nullopt, ChangeStage::Done, 1, "nieuwe-sleutel"},
      {"keychain fails twice", false, std::nullopt, 2, ChangeKind::Changed, std::nullopt, ChangeStage::Done, 1, "nieuwe-sleutel"},
      {"keychain always fails", false, std::nullopt, 3, std::nullopt, changed_but, ChangeStage::Done, 1, "oude-sleutel"},
      {"wrong code", false, CoreError::Kind::WrongCode, 0, ChangeKind::RetryCode, std::nullopt, ChangeStage::SecondFactor, 1, "oude-sleutel"},
      {"offline", false, CoreError::Kind::Offline, 0, std::nullopt, FlowError::core(CoreError::Kind::Offline),
       ChangeStage::SecondFactor, 1, "oude-sleutel"},
      {"suspend fails", true, std::nullopt, 0, std::nullopt, FlowError(CoreError::busy(2)), ChangeStage::SecondFactor,
       0, "oude-sleutel"},
      {"wrong code, fresh step-up refused", false, CoreError::Kind::WrongCode, 0, std::nullopt,
       FlowError::core(CoreError::Kind::Offline), ChangeStage::SecondFactor, 1, "oude-sleutel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend and environment keep counters and unused scripts from leaking into the next
    // row: the second change queued below is taken only after a wrong code. The keychain is kept
    // across rows, so its key is put back to the old one each time.
    backend = std::make_shared<fakes::FakeBackend>();
    environment = std::make_shared<FakeEnvironment>();
    if (c.suspend_fails) environment->suspend_fails = FlowError(CoreError::busy(2));
    ASSERT_TRUE(secrets.save("kek", secret("oude-sleutel").view()).has_value());
    store->store_failures = c.keychain_failures;
    auto flow = make_flow();
    auto change = script_change();
    if (c.core_refusal) {
      change->finishes.push_back(std::unexpected(FlowError::core(*c.core_refusal)));
    } else {
      change->finishes.push_back(secret("nieuwe-sleutel"));
    }
    // The fresh step-up after a refused code: refused itself in the one row that says so.
    const bool restart_refused = c.core_refusal == CoreError::Kind::WrongCode && c.error.has_value();
    if (restart_refused) {
      backend->changes.push_back(std::unexpected(FlowError::core(CoreError::Kind::Offline)));
    } else {
      script_change("opnieuw");
    }
    ASSERT_EQ(begin(*flow)->kind, ChangeKind::SecondFactor);

    // The spaces and the line break must be gone by the time the core sees the code: the recorded
    // call is "123456".
    const auto result = run(loop, flow->finish_code(secret(" 123 456\n")));
    EXPECT_EQ(environment->suspends, 1);
    // Resume is expected even when suspend itself failed, so a half-done suspension is undone as
    // well.
    EXPECT_EQ(environment->resumes, 1);
    EXPECT_EQ(change->calls.size(), c.core_calls);
    if (c.core_calls > 0) {
      EXPECT_EQ(change->calls[0], "123456");
    }
    if (c.outcome) {
      ASSERT_TRUE(result.has_value()) << result.error().describe();
      EXPECT_EQ(result->kind, *c.outcome);
      if (*c.outcome == ChangeKind::Changed) {
        EXPECT_EQ(result->kek.text(), "nieuwe-sleutel");
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(flow->stage(), c.stage);
    EXPECT_EQ(stored("kek"), c.kek_after);
    if (c.kek_after == "nieuwe-sleutel") {
      EXPECT_EQ(stored("apparaatmerk"), kChangeWriter);
    }
  }
}

TEST_F(PasswordChangeFlowTest, AWrongCodeGivesAFreshChangeObject) {
  auto flow = make_flow();
  // The two changes differ in request and factors, so the checks after the refusal can tell which
  // one the flow is showing.
  auto first = script_change("eerste");
  first->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::WrongCode)));
  auto second = script_change("tweede");
  second->factors_given = {Factor::WebAuthn};
  second->finishes.push_back(secret("nieuwe-sleutel"));
  ASSERT_EQ(begin(*flow)->kind, ChangeKind::SecondFactor);
  ASSERT_EQ(run(loop, flow->finish_code(secret("111111")))->kind, ChangeKind::RetryCode);
  EXPECT_EQ(flow->passkey_request(), "tweede");
  EXPECT_EQ(flow->factors(), std::vector<Factor>{Factor::WebAuthn});
  ASSERT_EQ(backend->change_calls.size(), 2u);
  // The retry begins with the same two passwords, so the flow has to hold on to them until the
  // change is finished or cancelled; the user types only a new code.
  EXPECT_EQ(backend->change_calls[1], (std::pair<std::string, std::string>{"oud-wachtwoord", "nieuw-wachtwoord"}));
  ASSERT_EQ(run(loop, flow->finish_assertion(R"({"id":"b"})"))->kind, ChangeKind::Changed);
  EXPECT_EQ(second->calls, std::vector<std::string>{R"({"id":"b"})"});
  // Done until cancelled; then a new change may begin.
  const auto again = begin(*flow);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(AccountFlowError::Kind::NotReady));
  flow->cancel();
  script_change();
  EXPECT_EQ(begin(*flow)->kind, ChangeKind::SecondFactor);
}

}  // namespace
}  // namespace kestrove::appshared::flows
