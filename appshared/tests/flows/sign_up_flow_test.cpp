/*
 * Runs a SignUpFlow from invitation link to confirmed recovery code against a scripted backend,
 * with a profile directory and a secret store behind it. Replies are queued on the backend before
 * the call that takes them, and the calls the backend recorded are checked afterwards. The stages
 * run Invitation, SecondFactor, Recovery, Done, with a detour to Resume when the enrolment can no
 * longer be finished but a login can still complete the sign-up. The tests also pin what a
 * refusal, a failing store or a cancel leaves behind, since the same flow object is used again
 * after it.
 */
#include "kestrove/appshared/flows/sign_up_flow.h"

#include <gtest/gtest.h>

#include "flows/fakes.h"

namespace kestrove::appshared::flows {
namespace {

using fakes::FakeEnrollment;
using fakes::FakeLogin;
using fakes::run;
using fakes::secret;
using SignUpKind = SignUpFlow::Outcome::Kind;
using SignUpStage = SignUpFlow::Stage;

constexpr const char* kLink = "https://kestrove.nl/uitnodiging#t0k3n";
// Already lower case, so a store that lower-cases the device mark gives back this same text and
// the comparison holds.
constexpr const char* kSignUpWriter = "0f8e1234-abcd-4ef0-9abc-def012345678";
// Twenty-one characters, long enough for the length check that refuses the nine of "negen-tkn".
constexpr const char* kPassword = "paard-batterij-nietje";

// Fixture with the world the flows run in. Replies are taken in the order they were queued, so a
// test that queues too few or leaves some over changes what a later call gets.
class SignUpFlowTest : public testing::Test, protected fakes::FlowWorld {
 protected:
  // The backend looks in this directory to record whether a profile was there at accept time. A
  // test that replaces the backend has to set it again.
  SignUpFlowTest() { backend->watched_home = home; }
  // Hands the flow the backend that is current at this moment, so a test that swaps the backend
  // must do so before calling this.
  std::unique_ptr<SignUpFlow> make_flow() {
    return std::make_unique<SignUpFlow>(threads(), backend, home, store, "Laptop van An", clock);
  }
  // Looks the link up and accepts it, leaving the flow at SecondFactor over `enrollment`.
  std::shared_ptr<FakeEnrollment> accepted(SignUpFlow& flow) {
    // The flow works on this same object, so a caller can still queue finishes and TOTP starts on
    // it after the function has returned.
    auto enrollment = std::make_shared<FakeEnrollment>();
    backend->invitations.push_back(Invitation{"u-1", "an@voorbeeld.nl", "user"});
    backend->enrollments.push_back(enrollment);
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion can stand only in a function
    // that returns void.
    EXPECT_TRUE(run(loop, flow.begin_sign_up(kLink)).has_value());
    EXPECT_TRUE(run(loop, flow.password(secret(kPassword))).has_value());
    EXPECT_EQ(flow.stage(), SignUpStage::SecondFactor);
    return enrollment;
  }
  // A flow at SecondFactor whose enrolment the server finds spent at its finish, which leads to Resume; `sessions`
  // counts the sessions it hands on.
  std::unique_ptr<SignUpFlow> flow_with_spent_enrollment(int& sessions) {
    auto flow = make_flow();
    // The callback holds a reference to the caller's counter, so callers declare the counter
    // before the flow and it outlives it.
    flow->set_on_session([&sessions](const Session&) { ++sessions; });
    accepted(*flow)->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::EnrollmentSpent)));
    return flow;
  }
  // Queues one resume login. `request` is what resume_passkey_request() reports while that login
  // is in use, which lets a test see which of several logins the flow holds.
  std::shared_ptr<FakeLogin> script_login(std::optional<std::string> request) {
    auto login = std::make_shared<FakeLogin>();
    login->request = std::move(request);
    backend->logins.push_back(login);
    return login;
  }
};

// The whole path without a detour. The refused steps on the way must leave the flow where it was,
// so the correct step after them still works.
TEST_F(SignUpFlowTest, SignsUpWithAOneTimeCode) {
  auto flow = make_flow();
  int sessions = 0;
  // The stage is already Recovery when the session is handed on, so a listener that looks at the
  // flow sees the signed-in state.
  flow->set_on_session([&](const Session& session) {
    ++sessions;
    EXPECT_EQ(flow->stage(), SignUpStage::Recovery);
    EXPECT_EQ(session.writer_id, kSignUpWriter);
  });
  // The password comes after the invitation.
  const auto early = run(loop, flow->password(secret("kort")));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().is(AccountFlowError::Kind::NotReady));

  auto enrollment = std::make_shared<FakeEnrollment>();
  backend->invitations.push_back(Invitation{"u-1", "an@voorbeeld.nl", "user"});
  backend->enrollments.push_back(enrollment);
  // The link arrives as it might be pasted, with a space, angle brackets and a newline around it.
  // The lookup below must receive the bare link.
  const auto invitation = run(loop, flow->begin_sign_up(std::string(" <") + kLink + ">\n"));
  ASSERT_TRUE(invitation.has_value());
  EXPECT_EQ(invitation->email, "an@voorbeeld.nl");
  EXPECT_EQ(backend->lookups, std::vector<std::string>{kLink});
  // Nine characters are too few. The refusal comes before the server is asked: accept_calls below
  // holds one entry, the one with the good password.
  const auto short_one = run(loop, flow->password(secret("negen-tkn")));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_TRUE(short_one.error().is(AccountFlowError::Kind::PasswordTooShort));
  ASSERT_TRUE(run(loop, flow->password(secret(kPassword))).has_value());
  ASSERT_EQ(backend->accept_calls.size(), 1u);
  EXPECT_EQ(backend->accept_calls[0], (std::pair<std::string, std::string>{kLink, kPassword}));
  EXPECT_TRUE(flow->holds_accepted_invitation());

  enrollment->totp_starts.push_back(std::string("otpauth://totp/x?secret=ABCD"));
  EXPECT_EQ(run(loop, flow->start_totp()), "otpauth://totp/x?secret=ABCD");
  enrollment->finishes.push_back(fakes::session(kSignUpWriter, "de-sleutel"));  // no check in the session
  // White space is taken out of the code inside as well as at the ends: " 123 456\n" reaches the
  // enrolment as "123456".
  ASSERT_EQ(run(loop, flow->finish_totp(secret(" 123 456\n"))), (SignUpFlow::Outcome{SignUpKind::SignedIn, {}}));
  ASSERT_EQ(enrollment->calls.size(), 1u);
  EXPECT_EQ(enrollment->calls[0].answer, "123456");
  EXPECT_EQ(enrollment->calls[0].home, home.string());
  // The flow supplies this factor name itself, as finish_totp is given just the code. A passkey
  // gets a different name.
  EXPECT_EQ(enrollment->calls[0].factor_name, "Telefoonapp");
  EXPECT_EQ(enrollment->calls[0].device, "Laptop van An");
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(flow->stage(), SignUpStage::Recovery);
  // The accepted invitation is held from the password step until the sign-in succeeds; after that
  // there is nothing left to resume.
  EXPECT_FALSE(flow->holds_accepted_invitation());
  EXPECT_EQ(stored("kek"), "de-sleutel");
  EXPECT_EQ(stored("herstelcontrole"), "inschrijf-controle");  // the enrolment's, as the session had none
  EXPECT_EQ(stored("apparaatmerk"), kSignUpWriter);
  ASSERT_TRUE(flow->recovery_code().has_value());
  EXPECT_EQ(flow->recovery_code()->text(), "ABCD-EFGH-JKMN-PQRS");

  // Confirming is what drops the recovery code. Until then it stays readable, so it can still be
  // shown at Recovery.
  flow->recovery_confirmed();
  EXPECT_EQ(flow->stage(), SignUpStage::Done);
  EXPECT_FALSE(flow->recovery_code().has_value());
}

// The same refusal from the server reads differently depending on what is on disk. A profile
// without a stored key is an unfinished sign-up, and the error then carries its address; with no
// profile, or with a profile and its key, the server's InvalidInvitation comes through unchanged.
TEST_F(SignUpFlowTest, NamesAnUnfinishedSignUpOnlyWhenOneIsThere) {
  struct Case {
    const char* name;
    bool profile;
    bool kek_stored;
    FlowError error;
  };
  const Case cases[] = {
      {"unfinished sign-up", true, false,
       AccountFlowError::invitation_used_with_unfinished_sign_up("oud@voorbeeld.nl")},
      {"no profile", false, false, FlowError::core(CoreError::Kind::InvalidInvitation)},
      {"signed-in profile", true, true, FlowError::core(CoreError::Kind::InvalidInvitation)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each begins by wiping the profile and the key of the one
    // before. Removing a key that is absent has to succeed for this to work.
    std::filesystem::remove_all(home);
    ASSERT_TRUE(secrets.remove("kek").has_value());
    if (c.profile) write_profile("oud@voorbeeld.nl", kSignUpWriter);
    if (c.kek_stored) {
      ASSERT_TRUE(secrets.save("kek", secret("k").view()).has_value());
    }
    auto flow = make_flow();
    backend->invitations.push_back(std::unexpected(FlowError::core(CoreError::Kind::InvalidInvitation)));
    const auto result = run(loop, flow->begin_sign_up(kLink));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(flow->invitation().has_value());
  }
  auto flow = make_flow();
  // A zero-width space counts as blank, so this link is empty after trimming. The lookup count
  // stays at three, one for each case above, which shows that the backend was not asked.
  const auto empty = run(loop, flow->begin_sign_up(" \u200B "));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is(AccountFlowError::Kind::EmptyField));
  EXPECT_EQ(backend->lookups.size(), 3u);
}

// What tells the two profiles apart is the stored key: with it the password step is refused,
// without it the old profile makes way for the new sign-up.
TEST_F(SignUpFlowTest, NeverReplacesASignedInProfileAndSetsAnUnfinishedOneAside) {
  write_profile("an@voorbeeld.nl", kSignUpWriter);
  ASSERT_TRUE(secrets.save("kek", secret("k").view()).has_value());
  auto flow = make_flow();
  backend->invitations.push_back(Invitation{"u-1", "an@voorbeeld.nl", "user"});
  ASSERT_TRUE(run(loop, flow->begin_sign_up(kLink)).has_value());
  const auto refused = run(loop, flow->password(secret(kPassword)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(AccountFlowError::Kind::AlreadySignedIn));
  // The refusal must come before the accept call, so that the invitation is not used up. The stage
  // stays Invitation, and the second password below works without a new lookup.
  EXPECT_TRUE(backend->accept_calls.empty());
  EXPECT_TRUE(std::filesystem::exists(home / "profiel.json"));
  EXPECT_EQ(flow->stage(), SignUpStage::Invitation);

  ASSERT_TRUE(secrets.remove("kek").has_value());  // now the profile is an unfinished sign-up
  backend->enrollments.push_back(std::make_shared<FakeEnrollment>());
  ASSERT_TRUE(run(loop, flow->password(secret(kPassword))).has_value());
  // One entry, false: accept was called once and the old profile had already left the home
  // directory by then. Its address is still known to the flow.
  EXPECT_EQ(backend->accept_saw_profile, std::vector<bool>{false});
  EXPECT_EQ(flow->unfinished_email(), "an@voorbeeld.nl");
}

TEST_F(SignUpFlowTest, FinishingFallsBackAsTheFailureDemands) {
  const std::string profile = std::string(R"({"email":"an@voorbeeld.nl","writer_id":")") + kSignUpWriter + "\"}";
  // One row for each way a finish can go wrong. Exactly one of `outcome` and `error` is set in a
  // row, and the loop dereferences `error` when `outcome` is empty.
  struct Case {
    const char* name;
    bool passkey;
    std::optional<CoreError::Kind> refusal;  // of the enrolment's finish; none: it succeeds
    bool writes_profile;
    int keychain_failures;
    std::optional<SignUpFlow::Outcome> outcome;
    std::optional<FlowError> error;
    SignUpStage stage;
  };
  using K = CoreError::Kind;
  // The written profile tips the balance. Offline without one gives the plain error and stays at
  // SecondFactor, so the step can be repeated; Offline with one moves to Resume. A wrong code
  // brings a new TOTP start, a refused passkey just another try. When the keychain fails without a
  // profile the stage is Resume too, but the caller gets the error.
  const Case cases[] = {
      {"wrong code", false, K::WrongCode, false, 0, SignUpFlow::Outcome{SignUpKind::NewTotp, "otpauth://nieuw"}, std::nullopt,
       SignUpStage::SecondFactor},
      {"passkey refused", true, K::WrongCode, false, 0, SignUpFlow::Outcome{SignUpKind::RetryPasskey, {}}, std::nullopt,
       SignUpStage::SecondFactor},
      {"enrolment spent", false, K::EnrollmentSpent, false, 0, SignUpFlow::Outcome{SignUpKind::ResumeNeeded, {}},
       std::nullopt, SignUpStage::Resume},
      {"offline, no profile", false, K::Offline, false, 0, std::nullopt, FlowError::core(K::Offline),
       SignUpStage::SecondFactor},
      {"offline after the profile was written", false, K::Offline, true, 0, SignUpFlow::Outcome{SignUpKind::ResumeNeeded, {}},
       std::nullopt, SignUpStage::Resume},
      {"keychain fails after the profile was written", false, std::nullopt, true, 1,
       SignUpFlow::Outcome{SignUpKind::ResumeNeeded, {}}, std::nullopt, SignUpStage::Resume},
      {"keychain fails, no profile", false, std::nullopt, false, 1, std::nullopt, FlowError(CoreError::storage("keychain")),
       SignUpStage::Resume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    // A new backend for each case, because replies that a case does not use would stay queued. The
    // "wrong code" row, for one, never takes its login, and the next resume would get it.
    backend = std::make_shared<fakes::FakeBackend>();
    backend->watched_home = home;
    store->store_failures = c.keychain_failures;
    auto flow = make_flow();
    int sessions = 0;
    flow->set_on_session([&](const Session&) { ++sessions; });
    auto enrollment = accepted(*flow);
    if (c.writes_profile) enrollment->writes_profile = profile;
    if (c.refusal) {
      enrollment->finishes.push_back(std::unexpected(FlowError::core(*c.refusal)));
    } else {
      enrollment->finishes.push_back(fakes::session(kSignUpWriter, "k"));
    }
    // Queued in each case, though just the "wrong code" row expects to see it, as the detail of
    // its NewTotp outcome.
    enrollment->totp_starts.push_back(std::string("otpauth://nieuw"));
    auto login = script_login("hervat-verzoek");
    login->factors_given = {Factor::WebAuthn};

    const auto result = c.passkey ? run(loop, flow->finish_passkey(R"({"att":1})"))
                                  : run(loop, flow->finish_totp(secret("123456")));
    if (c.outcome) {
      ASSERT_TRUE(result.has_value()) << result.error().describe();
      EXPECT_EQ(*result, *c.outcome);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(flow->stage(), c.stage);
    // No row ends signed in. That includes the two where the enrolment's finish succeeds: a
    // session that could not be stored is not handed on.
    EXPECT_EQ(sessions, 0);
    if (c.passkey) {
      EXPECT_EQ(enrollment->calls[0].factor_name, "YubiKey of passkey");
    }
    // Taken from the outcome and not from the stage: the last row also ends at Resume, but with an
    // error, and must not have started a login.
    const bool resumed = c.outcome && c.outcome->kind == SignUpKind::ResumeNeeded;
    EXPECT_EQ(backend->login_calls.size(), resumed ? 1u : 0u);
    if (resumed) {
      // The resume login is begun by the flow itself with the invitation's address and the
      // password it kept, so the user does not type them again.
      EXPECT_EQ(backend->login_calls[0].email, "an@voorbeeld.nl");
      EXPECT_EQ(backend->login_calls[0].password, kPassword);
      EXPECT_EQ(flow->resume_factors(), std::vector<Factor>{Factor::WebAuthn});
      EXPECT_EQ(flow->resume_passkey_request(), "hervat-verzoek");
      EXPECT_TRUE(flow->holds_accepted_invitation());
      // At Resume the enrolment's own steps are closed.
      const auto start = run(loop, flow->start_totp());
      ASSERT_FALSE(start.has_value());
      EXPECT_TRUE(start.error().is(AccountFlowError::Kind::NotReady));
    }
  }
}

TEST_F(SignUpFlowTest, ResumesByLoggingInAndStartsAFreshLoginWhenRefused) {
  int sessions = 0;
  auto flow = flow_with_spent_enrollment(sessions);
  // The logins are used in this order: "eerste" when the spent enrolment leads to Resume, "tweede"
  // after WrongCode and "derde" after NotLoggedIn. Both refusals are answered alike, with
  // RetryResume and a fresh login.
  auto first = script_login("eerste");
  first->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::WrongCode)));
  auto second = script_login("tweede");
  second->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::NotLoggedIn)));
  auto third = script_login("derde");
  third->finishes.push_back(fakes::session(kSignUpWriter, "sleutel", "sessie-controle"));
  ASSERT_EQ(run(loop, flow->finish_totp(secret("123456")))->kind, SignUpKind::ResumeNeeded);

  ASSERT_EQ(run(loop, flow->resume_code(secret("111 111")))->kind, SignUpKind::RetryResume);
  EXPECT_EQ(first->calls[0].answer, "111111");
  // The passkey request belongs to the login in use, so after a refusal the caller must fetch it
  // again; the earlier one went with the dropped login.
  EXPECT_EQ(flow->resume_passkey_request(), "tweede");
  ASSERT_EQ(run(loop, flow->resume_assertion(R"({"a":1})"))->kind, SignUpKind::RetryResume);
  EXPECT_EQ(flow->resume_passkey_request(), "derde");
  ASSERT_EQ(run(loop, flow->resume_code(secret("333333")))->kind, SignUpKind::SignedIn);
  EXPECT_EQ(third->calls[0].old_password, std::nullopt);
  EXPECT_EQ(flow->stage(), SignUpStage::Recovery);
  EXPECT_EQ(sessions, 1);
  // This session brings its own recovery check, which is stored in preference to the enrolment's.
  EXPECT_EQ(stored("herstelcontrole"), "sessie-controle");
  EXPECT_EQ(stored("kek"), "sleutel");
}

TEST_F(SignUpFlowTest, AFailedSignInAtResumeDropsTheLoginAndTheNextResumeLogsInAfresh) {
  int sessions = 0;
  auto flow = flow_with_spent_enrollment(sessions);
  auto first = script_login("eerste");
  first->finishes.push_back(fakes::session(kSignUpWriter, "sleutel"));
  ASSERT_EQ(run(loop, flow->finish_totp(secret("123456")))->kind, SignUpKind::ResumeNeeded);

  // The core's login succeeds, the keychain refuses: the error is the caller's, the stage stays Resume and
  // the spent login is let go.
  store->store_failures = 1;
  const auto refused = run(loop, flow->resume_code(secret("111111")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), FlowError(CoreError::storage("keychain")));
  EXPECT_EQ(flow->stage(), SignUpStage::Resume);
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(stored("kek"), "<none>");
  // The one remaining reference is the test's own, so neither the flow nor the backend still holds
  // the spent login.
  EXPECT_EQ(first.use_count(), 1);

  // The next attempt begins a new resume login with the saved password before it finishes.
  auto second = script_login("tweede");
  second->finishes.push_back(fakes::session(kSignUpWriter, "sleutel"));
  ASSERT_EQ(run(loop, flow->resume_code(secret("222222")))->kind, SignUpKind::SignedIn);
  // The first login was begun on entering Resume, the second inside the resume_code call just
  // above, as no login was left to finish.
  ASSERT_EQ(backend->login_calls.size(), 2u);
  EXPECT_EQ(backend->login_calls[1].password, kPassword);
  EXPECT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(flow->resume_passkey_request(), "tweede");
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(stored("kek"), "sleutel");
}

TEST_F(SignUpFlowTest, ASecondLookupReplacesTheLinkAndTheInvitation) {
  auto flow = make_flow();
  const std::string other = "https://kestrove.nl/uitnodiging#ander";
  backend->invitations.push_back(Invitation{"u-1", "an@voorbeeld.nl", "user"});
  backend->invitations.push_back(Invitation{"u-2", "bo@voorbeeld.nl", "user"});
  ASSERT_TRUE(run(loop, flow->begin_sign_up(kLink)).has_value());
  ASSERT_TRUE(run(loop, flow->begin_sign_up(other)).has_value());
  EXPECT_EQ(flow->invitation(), (Invitation{"u-2", "bo@voorbeeld.nl", "user"}));
  EXPECT_EQ(flow->stage(), SignUpStage::Invitation);
  // A failed third lookup keeps what the second found.
  backend->invitations.push_back(std::unexpected(FlowError::core(CoreError::Kind::Offline)));
  ASSERT_FALSE(run(loop, flow->begin_sign_up(kLink)).has_value());
  EXPECT_EQ(flow->invitation(), (Invitation{"u-2", "bo@voorbeeld.nl", "user"}));

  backend->enrollments.push_back(std::make_shared<FakeEnrollment>());
  ASSERT_TRUE(run(loop, flow->password(secret(kPassword))).has_value());
  ASSERT_EQ(backend->accept_calls.size(), 1u);
  // The last link asked for was kLink, but its lookup failed. Accept must use the link that goes
  // with the invitation still held, or the password would go to a different invitation than the
  // one shown.
  EXPECT_EQ(backend->accept_calls[0].first, other);
  // Before the sign-in, confirming the recovery code does nothing.
  flow->recovery_confirmed();
  EXPECT_EQ(flow->stage(), SignUpStage::SecondFactor);
  // The recovery code already exists at SecondFactor, so an early confirmation must not throw it
  // away before it was shown.
  EXPECT_TRUE(flow->recovery_code().has_value());
}

TEST_F(SignUpFlowTest, CancelKeepsTheUnfinishedAddressAndTheCallback) {
  // A profile with no key beside it, under another address than the invitation's, so the check on
  // unfinished_email() cannot pass by mistaking one for the other.
  write_profile("oud@voorbeeld.nl", kSignUpWriter);
  auto flow = make_flow();
  flow->set_on_session([](const Session&) {});
  accepted(*flow);
  ASSERT_EQ(flow->unfinished_email(), "oud@voorbeeld.nl");
  // Cancelling clears what belongs to this attempt: the invitation, the acceptance and the
  // recovery code. The older unfinished address and the session callback outlast it, so the flow
  // can begin again without being set up anew.
  flow->cancel();
  EXPECT_EQ(flow->stage(), SignUpStage::Invitation);
  EXPECT_FALSE(flow->invitation().has_value());
  EXPECT_FALSE(flow->holds_accepted_invitation());
  EXPECT_FALSE(flow->recovery_code().has_value());
  EXPECT_EQ(flow->unfinished_email(), "oud@voorbeeld.nl");
  EXPECT_TRUE(flow->has_on_session());
  flow->recovery_confirmed();  // not at Recovery: nothing
  EXPECT_EQ(flow->stage(), SignUpStage::Invitation);
}

}  // namespace
}  // namespace kestrove::appshared::flows
