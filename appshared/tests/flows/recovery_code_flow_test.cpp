/*
 * Tests RecoveryCodeFlow, which makes a new recovery code after a step-up, using a key it is given
 * at construction. begin takes a reset from the backend, a finish turns it into a code, and the
 * flow then shows that code and stores its check value in the keychain. The tests queue resets on
 * the shared backend before the call that takes them, and afterwards read the keys and codes the
 * fakes recorded. A refused or failed finish uses up its reset, so the flow needs another from the
 * queue to go on.
 */
#include "kestrove/appshared/flows/recovery_code_flow.h"

#include <gtest/gtest.h>

#include "flows/fakes.h"

namespace kestrove::appshared::flows {
namespace {

using fakes::FakeReset;
using fakes::run;
using fakes::secret;
using CodeOutcome = RecoveryCodeFlow::Outcome;
using CodeStage = RecoveryCodeFlow::Stage;

class RecoveryCodeFlowTest : public testing::Test, protected fakes::FlowWorld {
 protected:
  // Queues a reset and hands it back, so a test can script its finishes and later see which codes
  // reached it.
  std::shared_ptr<FakeReset> script_reset(std::optional<std::string> request = std::nullopt) {
    auto reset = std::make_shared<FakeReset>();
    reset->request = std::move(request);
    backend->resets.push_back(reset);
    return reset;
  }
  // Base classes are built before members, so backend, home and store exist by the time this
  // initializer runs. A test that swaps the backend builds its own flow instead of using this one.
  RecoveryCodeFlow flow{threads(), backend, home, store, secret("de-sleutel")};
};

TEST_F(RecoveryCodeFlowTest, MakesANewCodeAndStoresItsCheck) {
  auto reset = script_reset("verzoek");
  reset->factors_given = {Factor::Totp, Factor::WebAuthn};
  reset->finishes.push_back(fakes::new_code("ABCD-EFGH-JKMN", "controle"));
  ASSERT_TRUE(run(loop, flow.begin()).has_value());
  EXPECT_EQ(backend->reset_keys, std::vector<std::string>{"de-sleutel"});
  EXPECT_EQ(flow.passkey_request(), "verzoek");
  EXPECT_EQ(flow.factors(), (std::vector<Factor>{Factor::Totp, Factor::WebAuthn}));

  // One finish does three things: it puts the code on show, stores the check value and lets go of
  // the key. The code is split at its hyphens, so "ABCD-EFGH-JKMN" gives three groups with "EFGH"
  // at index 1.
  ASSERT_EQ(run(loop, flow.finish_code(secret(" 123 456\n"))), CodeOutcome::Shown);
  EXPECT_EQ(reset->calls, std::vector<std::string>{"123456"});
  EXPECT_EQ(flow.stage(), CodeStage::Show);
  EXPECT_EQ(flow.code(), "ABCD-EFGH-JKMN");
  EXPECT_TRUE(flow.check_saved());
  EXPECT_FALSE(flow.holds_key());
  EXPECT_EQ(stored("herstelcontrole"), "controle");
  ASSERT_EQ(flow.groups().size(), 3u);
  EXPECT_EQ(flow.groups()[1].text(), "EFGH");
  // No way back from Show.
  const auto again = run(loop, flow.begin());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(AccountFlowError::Kind::NotReady));
}

TEST_F(RecoveryCodeFlowTest, ShowsTheCodeEvenWhenItsCheckCannotBeStored) {
  auto reset = script_reset();
  reset->finishes.push_back(fakes::new_code("ABCD-EFGH", "controle"));
  // A single failure is enough to lose the check value. The outcome must still be Shown, because
  // the core has already made the new code and the user has to see it; check_saved tells the
  // caller that the check is missing.
  store->check_failures = 1;
  ASSERT_TRUE(run(loop, flow.begin()).has_value());
  ASSERT_EQ(run(loop, flow.finish_assertion(R"({"id":"a"})")), CodeOutcome::Shown);
  EXPECT_EQ(reset->calls, std::vector<std::string>{R"({"id":"a"})"});
  EXPECT_FALSE(flow.check_saved());
  EXPECT_EQ(flow.code(), "ABCD-EFGH");
  EXPECT_EQ(stored("herstelcontrole"), "<none>");
}

TEST_F(RecoveryCodeFlowTest, BeginsAFreshStepUpWhenTheCodeIsRefused) {
  // Both refusals take the same path: the flow begins a second step-up on its own and reports
  // RetryCode instead of an error.
  for (const auto refusal : {CoreError::Kind::WrongCode, CoreError::Kind::NotLoggedIn}) {
    SCOPED_TRACE(CoreError::kind_name(refusal));
    // Replaced on each pass so that reset_keys starts empty; the count of two at the end is then
    // the first begin plus the automatic one.
    backend = std::make_shared<fakes::FakeBackend>();
    RecoveryCodeFlow fresh(threads(), backend, home, store, secret("k"));
    auto first = script_reset("eerste");
    first->finishes.push_back(std::unexpected(FlowError::core(refusal)));
    auto second = script_reset("tweede");
    second->factors_given = {Factor::WebAuthn};
    ASSERT_TRUE(run(loop, fresh.begin()).has_value());
    ASSERT_EQ(run(loop, fresh.finish_code(secret("111111"))), CodeOutcome::RetryCode);
    EXPECT_EQ(fresh.passkey_request(), "tweede");
    EXPECT_EQ(fresh.factors(), std::vector<Factor>{Factor::WebAuthn});
    // Neither a code nor a stored check may be left behind by a refused attempt.
    EXPECT_EQ(fresh.code(), std::nullopt);
    EXPECT_EQ(stored("herstelcontrole"), "<none>");
    EXPECT_EQ(backend->reset_keys.size(), 2u);
  }
}

TEST_F(RecoveryCodeFlowTest, AnotherFailureDropsTheResetAndTheNextFinishBeginsAnew) {
  auto first = script_reset();
  first->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::Offline)));
  auto second = script_reset();
  second->finishes.push_back(fakes::new_code("WXYZ", "c"));
  ASSERT_TRUE(run(loop, flow.begin()).has_value());
  // Unlike a wrong code, this failure is returned to the caller and no new step-up is started yet.
  // The stage stays at SecondFactor, so the user can simply try again.
  const auto offline = run(loop, flow.finish_code(secret("111111")));
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(offline.error().is(CoreError::Kind::Offline));
  EXPECT_EQ(flow.stage(), CodeStage::SecondFactor);
  // There is no begin in between: this finish first takes the second reset from the queue and then
  // sends its code there, as the recorded "222222" shows.
  ASSERT_EQ(run(loop, flow.finish_code(secret("222222"))), CodeOutcome::Shown);
  EXPECT_EQ(second->calls, std::vector<std::string>{"222222"});
}

TEST_F(RecoveryCodeFlowTest, ASecondBeginReplacesTheReset) {
  auto first = script_reset("eerste");
  auto second = script_reset("tweede");
  second->finishes.push_back(fakes::new_code("WXYZ", "c"));
  ASSERT_TRUE(run(loop, flow.begin()).has_value());
  // A begin during the second factor is allowed here and replaces the pending reset, so the later
  // code must go to "tweede" and leave the first without calls.
  ASSERT_TRUE(run(loop, flow.begin()).has_value());
  EXPECT_EQ(flow.passkey_request(), "tweede");
  ASSERT_EQ(run(loop, flow.finish_code(secret("123456"))), CodeOutcome::Shown);
  EXPECT_TRUE(first->calls.empty());
  EXPECT_EQ(second->calls.size(), 1u);
}

TEST_F(RecoveryCodeFlowTest, RefusesWithoutAKeyOrBeforeBegin) {
  const auto early = run(loop, flow.finish_code(secret("123456")));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().is(AccountFlowError::Kind::NotReady));
  // Forgetting also takes away the key, even with no code made yet. The begin after it is
  // therefore refused before the backend sees a key.
  flow.forget_code();
  const auto begun = run(loop, flow.begin());
  ASSERT_FALSE(begun.has_value());
  EXPECT_TRUE(begun.error().is(AccountFlowError::Kind::NotReady));
  EXPECT_TRUE(backend->reset_keys.empty());
  EXPECT_TRUE(flow.groups().empty());
}

}  // namespace
}  // namespace kestrove::appshared::flows
