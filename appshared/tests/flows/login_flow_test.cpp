/*
 * Tests the login flow: an address and password lead to a second factor, sometimes by way of a
 * previous password, and a finished second factor stores the session in the keychain. A scripted
 * backend answers on a worker thread while the test drives a fake loop until the task is done. The
 * tests follow the flow's stage, what the home held at each call and what ended up stored. Setting
 * the home aside recurs: it happens before a login when an unfinished sign-up is found, and before
 * a retry after certain refusals.
 */
#include "kestrove/appshared/flows/login_flow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "flows/fakes.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::flows {
namespace {

using fakes::FakeBackend;
using fakes::FakeLogin;
using fakes::run;
using fakes::secret;
using platform::keychain::MemorySecretStore;
using Outcome = LoginFlow::Outcome;
using Stage = LoginFlow::Stage;

// The letters in this id matter: the probe test stores it in upper case and expects it to match
// all the same.
constexpr const char* kWriter = "0f8e1234-abcd-4ef0-9abc-def012345678";
constexpr const char* kOtherWriter = "11111111-2222-4333-8444-555555555555";

std::string text_of(const platform::keychain::KeychainResult<std::optional<core::SecretBuffer>>& loaded) {
  if (!loaded || !*loaded) return "<none>";
  return std::string((*loaded)->text());
}

// flow is the last member and so is destroyed first, while the loop, workers and stores it uses
// still exist. login() and finish() dereference it, so make_flow() has to come first, and the home
// and keychain have to be prepared before that for the flow to find them.
class LoginFlowTest : public testing::Test {
 protected:
  void write_profile(std::optional<std::string> email, const std::string& writer = kWriter) {
    std::filesystem::create_directories(home);
    std::ofstream out(home / "profiel.json");
    // Without an address the profile is still valid JSON with a writer_id, so the probe can
    // compare the mark but has no address to read.
    out << "{" << (email ? "\"email\":\"" + *email + "\"," : "") << "\"writer_id\":\"" << writer << "\"}";
  }
  std::shared_ptr<FakeLogin> login_handle(std::optional<std::string> request = std::nullopt) {
    auto login = std::make_shared<FakeLogin>();
    login->request = std::move(request);
    return login;
  }
  void script_login(std::shared_ptr<FakeLogin> login) { backend->logins.push_back(std::move(login)); }
  void script_login_error(CoreError::Kind kind) {
    backend->logins.push_back(std::unexpected(FlowError::core(kind)));
  }
  LoginFlow& make_flow() {
    // Replaces any earlier flow and passes on the backend of this moment, so a test that swaps the
    // backend has to call this again.
    flow.emplace(FlowThreads{workers, loop}, backend, home, store, "Laptop van An", clock);
    return *flow;
  }
  FlowResult<Outcome> login(std::string email = "an@voorbeeld.nl", std::string_view password = "paard-batterij") {
    return run(loop, flow->login(std::move(email), secret(password)));
  }
  FlowResult<Outcome> finish(std::string_view code) { return run(loop, flow->finish_code(secret(code))); }

  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  platform::loop::WorkerPool workers{1};
  test::TempDir dir{"login"};
  std::filesystem::path home = dir / "home";
  MemorySecretStore secrets;
  account::Keychain keychain{secrets};
  std::shared_ptr<account::SessionStore> store = std::make_shared<account::KeychainSessionStore>(keychain, std::nullopt);
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::optional<LoginFlow> flow;
};

// Given a profile and no stored kek, the device mark decides: a mark equal to the profile's
// writer_id, in whatever case, means that this device signed out, while another mark or none means
// an unfinished sign-up. A stored kek, a keychain that fails or a missing profile gives neither.
TEST_F(LoginFlowTest, ProbesTheHomeForAnUnfinishedSignUpOrAnEarlierSignOut) {
  enum class Mark { None, Same, SameUpperCase, Other };
  struct Case {
    const char* name;
    bool profile;
    std::optional<std::string> email;
    Mark mark;
    bool kek_stored;
    bool keychain_fails;
    std::optional<std::string> unfinished;
    std::optional<std::string> signed_out;
  };
  const Case cases[] = {
      {"this device signed out", true, "an@voorbeeld.nl", Mark::Same, false, false, std::nullopt, "an@voorbeeld.nl"},
      {"mark in other case", true, "an@voorbeeld.nl", Mark::SameUpperCase, false, false, std::nullopt, "an@voorbeeld.nl"},
      {"another device's profile", true, "an@voorbeeld.nl", Mark::Other, false, false, "an@voorbeeld.nl", std::nullopt},
      {"no mark", true, "an@voorbeeld.nl", Mark::None, false, false, "an@voorbeeld.nl", std::nullopt},
      {"address unreadable", true, std::nullopt, Mark::None, false, false, "", std::nullopt},
      {"address unreadable, own mark", true, std::nullopt, Mark::Same, false, false, std::nullopt, ""},
      {"signed in", true, "an@voorbeeld.nl", Mark::Other, true, false, std::nullopt, std::nullopt},
      {"keychain fails", true, "an@voorbeeld.nl", Mark::Other, false, true, std::nullopt, std::nullopt},
      {"no profile", false, std::nullopt, Mark::Other, false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home and one keychain, so each begins by clearing them. heal() lifts the
    // load failure that an earlier case may have set, and removing an item that is absent counts
    // as success, which the first case relies on.
    std::filesystem::remove_all(home);
    secrets.heal();
    ASSERT_TRUE(secrets.remove("kek").has_value());
    ASSERT_TRUE(secrets.remove("apparaatmerk").has_value());
    if (c.profile) write_profile(c.email);
    if (c.mark == Mark::Same) {
      ASSERT_TRUE(store->store_device_mark(kWriter).has_value());
    }
    if (c.mark == Mark::SameUpperCase) {
      // Saved directly instead of through store_device_mark(), so the upper case reaches the
      // keychain whatever that method does with its input.
      ASSERT_TRUE(secrets.save("apparaatmerk", secret("0F8E1234-ABCD-4EF0-9ABC-DEF012345678").view()).has_value());
    }
    if (c.mark == Mark::Other) {
      ASSERT_TRUE(store->store_device_mark(kOtherWriter).has_value());
    }
    if (c.kek_stored) {
      ASSERT_TRUE(secrets.save("kek", secret("k").view()).has_value());
    }
    // Profile and mark are otherwise those of an unfinished sign-up. Expecting neither address
    // shows that the flow does not assume one when it cannot tell whether a kek is stored.
    if (c.keychain_fails) secrets.fail(MemorySecretStore::Op::Load, "kek");
    auto& probed = make_flow();
    EXPECT_EQ(probed.unfinished_email(), c.unfinished);
    EXPECT_EQ(probed.signed_out_email(), c.signed_out);
    EXPECT_EQ(probed.stage(), Stage::Credentials);
  }
}

TEST_F(LoginFlowTest, RefusesEmptyInputWithoutTouchingAnything) {
  // With no mark and no kek this counts as an unfinished sign-up, which an accepted login attempt
  // would set aside. The checks at the end show that refused input leaves it in place.
  write_profile("oud@voorbeeld.nl", kOtherWriter);
  make_flow();
  ASSERT_EQ(flow->unfinished_email(), "oud@voorbeeld.nl");
  struct Case {
    const char* name;
    std::string email;
    std::string password;
  };
  // The no-break space counts as white space too, so the second address is empty once trimmed.
  const Case cases[] = {{"empty address", "", "paard-batterij"},
                        {"address of white space", " \t\u00A0\n", "paard-batterij"},
                        {"empty password", "an@voorbeeld.nl", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = login(c.email, c.password);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(AccountFlowError::Kind::EmptyField));
  }
  EXPECT_TRUE(backend->login_calls.empty());
  EXPECT_EQ(flow->unfinished_email(), "oud@voorbeeld.nl");
  EXPECT_FALSE(flow->set_aside_at().has_value());
  EXPECT_TRUE(std::filesystem::exists(home / "profiel.json"));
}

TEST_F(LoginFlowTest, SetsAnUnfinishedSignUpAsideBeforeTheCoreIsAsked) {
  write_profile("oud@voorbeeld.nl", kOtherWriter);
  make_flow();
  script_login_error(CoreError::Kind::WrongPassword);
  // The address is trimmed at both ends before it goes to the core; the password goes unchanged.
  const auto result = login("  an@voorbeeld.nl\n", "   ");  // a password of spaces is a password
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(CoreError::Kind::WrongPassword));
  ASSERT_EQ(backend->login_calls.size(), 1u);
  const auto& call = backend->login_calls[0];
  // The fake looked at the home during the call, so false proves that the move came before the
  // core was asked.
  EXPECT_FALSE(call.home_had_profile);
  EXPECT_EQ(call.home, home.string());
  EXPECT_EQ(call.email, "an@voorbeeld.nl");
  EXPECT_EQ(call.password, "   ");
  EXPECT_EQ(call.device, "Laptop van An");
  EXPECT_NE(backend->threads[0], std::this_thread::get_id());  // the core is asked on a worker
  // The profile is moved and not deleted: it can still be found under set_aside_at(), even though
  // this login failed.
  ASSERT_TRUE(flow->set_aside_at().has_value());
  EXPECT_TRUE(std::filesystem::exists(*flow->set_aside_at() / "profiel.json"));
  EXPECT_FALSE(flow->unfinished_email().has_value());
  EXPECT_EQ(flow->stage(), Stage::Credentials);
}

// DeviceRevoked sets a home with a profile aside and asks the core again; OtherAccount does so
// only when the profile was this device's own sign-out. A second refusal is final: its error is
// returned and the home stays aside. Without a profile there is nothing to move, so there is no
// second try.
TEST_F(LoginFlowTest, SetsTheHomeAsideAndTriesOnceMore) {
  struct Case {
    const char* name;
    bool profile;
    bool own_mark;  // the profile is this device's: signed_out_email is set
    std::vector<CoreError::Kind> refusals;  // of the successive begins; a begin past them succeeds
    std::size_t begins;
    std::optional<CoreError::Kind> error;
    bool set_aside;
  };
  using K = CoreError::Kind;
  const Case cases[] = {
      {"revoked, retry works", true, true, {K::DeviceRevoked}, 2, std::nullopt, true},
      {"revoked twice", true, true, {K::DeviceRevoked, K::DeviceRevoked}, 2, K::DeviceRevoked, true},
      {"revoked without a profile", false, false, {K::DeviceRevoked}, 1, K::DeviceRevoked, false},
      {"other account after own sign-out", true, true, {K::OtherAccount}, 2, std::nullopt, true},
      {"other account, retry refused", true, true, {K::OtherAccount, K::WrongPassword}, 2, K::WrongPassword, true},
      {"other account without own sign-out", true, false, {K::OtherAccount}, 1, K::OtherAccount, false},
      {"wrong password", true, true, {K::WrongPassword}, 1, K::WrongPassword, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole temporary directory and not just home, so whatever an earlier case left
    // beside it goes too.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    backend = std::make_shared<FakeBackend>();
    ASSERT_TRUE(secrets.remove("kek").has_value());
    if (c.profile) write_profile("an@voorbeeld.nl", c.own_mark ? kWriter : kOtherWriter);
    // Without an own mark the profile counts as signed in here, so it is not an unfinished sign-up either.
    if (c.profile && !c.own_mark) {
      ASSERT_TRUE(secrets.save("kek", secret("k").view()).has_value());
    }
    // The mark is kWriter in every case; own_mark changes the profile's writer instead, which
    // makes the two match or differ.
    ASSERT_TRUE(store->store_device_mark(kWriter).has_value());
    make_flow();
    for (const auto refusal : c.refusals) script_login_error(refusal);
    // Queues a success when the refusals do not use up the begins: one refusal and two begins get
    // one, two refusals and two begins do not. In "revoked twice" a third begin would find the
    // queue empty and fail the test.
    if (c.refusals.size() < c.begins || !c.error) script_login(login_handle());
    const auto result = login();
    EXPECT_EQ(backend->login_calls.size(), c.begins);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is(*c.error));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().describe();
      EXPECT_EQ(*result, Outcome::SecondFactor);
      EXPECT_EQ(flow->stage(), Stage::SecondFactor);
      EXPECT_FALSE(flow->signed_out_email().has_value());
      // The retry ran against the emptied home.
      EXPECT_FALSE(backend->login_calls.back().home_had_profile);
    }
    EXPECT_EQ(flow->set_aside_at().has_value(), c.set_aside);
  }
}

TEST_F(LoginFlowTest, LogsInWithACodeAndStoresTheSession) {
  make_flow();
  auto handle = login_handle(R"({"publicKey":{}})");
  handle->factors_given = {Factor::Totp, Factor::WebAuthn};
  handle->finishes.push_back(fakes::session(kWriter, "kek-bytes", "check-bytes"));
  script_login(handle);
  ASSERT_EQ(login(), Outcome::SecondFactor);
  EXPECT_EQ(flow->factors(), (std::vector<Factor>{Factor::Totp, Factor::WebAuthn}));
  EXPECT_EQ(flow->passkey_request(), R"({"publicKey":{}})");

  // White space goes from the middle of the code as well as the end, including the no-break space,
  // so the core receives 123456.
  ASSERT_EQ(finish("123 4\u00A056\n"), Outcome::SignedIn);
  ASSERT_EQ(handle->calls.size(), 1u);
  EXPECT_EQ(handle->calls[0].answer, "123456");
  EXPECT_EQ(handle->calls[0].old_password, std::nullopt);
  EXPECT_NE(handle->threads[0], std::this_thread::get_id());
  EXPECT_EQ(flow->stage(), Stage::Done);
  // The three items come from the session's kek, recovery_check and writer_id. The last is the
  // mark by which a later flow recognises this device's own sign-out.
  EXPECT_EQ(text_of(secrets.load("kek")), "kek-bytes");
  EXPECT_EQ(text_of(secrets.load("herstelcontrole")), "check-bytes");
  EXPECT_EQ(text_of(secrets.load("apparaatmerk")), kWriter);
  // The flow let go of the core's login.
  EXPECT_EQ(handle.use_count(), 1);

  flow->cancel();
  EXPECT_EQ(flow->stage(), Stage::Credentials);
  // next_of would answer NotReady as well, but it also marks the test as failed. A pass therefore
  // means that the flow refused without asking the core.
  const auto again = finish("123456");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(AccountFlowError::Kind::NotReady));
}

// After either refusal the flow does not use the same core login again. It begins a new one with
// the address and password it kept, so the user only has to give a new code, and the factors and
// passkey request are those of the new login.
TEST_F(LoginFlowTest, StartsAFreshLoginWhenTheCodeIsRefused) {
  for (const auto refusal : {CoreError::Kind::WrongCode, CoreError::Kind::NotLoggedIn}) {
    SCOPED_TRACE(CoreError::kind_name(refusal));
    // A new backend for each round keeps the call counts apart; make_flow() has to follow, or the
    // flow would still hold the old one.
    backend = std::make_shared<FakeBackend>();
    make_flow();
    auto first = login_handle("eerste");
    first->finishes.push_back(std::unexpected(FlowError::core(refusal)));
    auto second = login_handle("tweede");
    second->factors_given = {Factor::WebAuthn};
    second->finishes.push_back(fakes::session(kWriter, "kek"));
    script_login(first);
    script_login(second);
    ASSERT_EQ(login(), Outcome::SecondFactor);

    ASSERT_EQ(finish("111111"), Outcome::RetryCode);
    ASSERT_EQ(backend->login_calls.size(), 2u);
    EXPECT_EQ(backend->login_calls[1].password, "paard-batterij");
    EXPECT_EQ(flow->passkey_request(), "tweede");
    EXPECT_EQ(flow->factors(), std::vector<Factor>{Factor::WebAuthn});
    EXPECT_EQ(flow->stage(), Stage::SecondFactor);

    ASSERT_EQ(run(loop, flow->finish_assertion(R"({"id":"x"})")), Outcome::SignedIn);
    // The first login saw only the refused code; the assertion went to the second.
    EXPECT_EQ(first->calls.size(), 1u);
    ASSERT_EQ(second->calls.size(), 1u);
    EXPECT_EQ(second->calls[0].answer, R"({"id":"x"})");
  }
}

// The code is refused and the new login that should follow fails as well. The flow stays at
// SecondFactor, and the next finish begins the third login before it hands over its own code:
// 222222 goes to the third handle, and 111111 is not sent again.
TEST_F(LoginFlowTest, AFailedRestartIsRetriedByTheNextFinish) {
  make_flow();
  auto first = login_handle();
  first->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::WrongCode)));
  script_login(first);
  script_login_error(CoreError::Kind::Offline);
  auto third = login_handle();
  third->finishes.push_back(fakes::session(kWriter, "kek"));
  script_login(third);
  ASSERT_EQ(login(), Outcome::SecondFactor);
  const auto offline = finish("111111");
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(offline.error().is(CoreError::Kind::Offline));
  EXPECT_EQ(flow->stage(), Stage::SecondFactor);
  ASSERT_EQ(finish("222222"), Outcome::SignedIn);
  EXPECT_EQ(backend->login_calls.size(), 3u);
  ASSERT_EQ(third->calls.size(), 1u);
  EXPECT_EQ(third->calls[0].answer, "222222");
}

TEST_F(LoginFlowTest, AsksForThePreviousPasswordAndPassesItOn) {
  make_flow();
  flow->old_password(secret("vroeger"));  // recorded, but the stage stays
  EXPECT_EQ(flow->stage(), Stage::Credentials);

  auto handle = login_handle();
  // The fake goes on saying true after a password is given, so the step to SecondFactor below must
  // come from the flow having one, not from a changed answer.
  handle->needs_old = true;
  handle->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::OldPasswordNeeded)));
  handle->finishes.push_back(fakes::session(kWriter, "kek"));
  script_login(handle);
  // login() forgets a previous password given before it.
  ASSERT_EQ(login(), Outcome::OldPasswordNeeded);
  EXPECT_EQ(flow->stage(), Stage::OldPassword);
  // Refused while the previous password is missing. The code does not reach the core, as the two
  // recorded calls further down confirm.
  const auto early = finish("123456");
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().is(AccountFlowError::Kind::NotReady));

  flow->old_password(secret("oud wachtwoord"));
  EXPECT_EQ(flow->stage(), Stage::SecondFactor);
  // The core still says it needs the old one (say it was wrong): back to asking, without it.
  ASSERT_EQ(finish("123456"), Outcome::OldPasswordNeeded);
  EXPECT_EQ(flow->stage(), Stage::OldPassword);
  flow->old_password(secret("echt oud"));
  ASSERT_EQ(finish("654321"), Outcome::SignedIn);
  ASSERT_EQ(handle->calls.size(), 2u);
  EXPECT_EQ(handle->calls[0].old_password, "oud wachtwoord");
  EXPECT_EQ(handle->calls[1].old_password, "echt oud");
  EXPECT_EQ(backend->login_calls.size(), 1u);  // the same core login throughout
}

// The core accepts the code, but the kek cannot be saved. The flow returns the storage error and
// stays at SecondFactor, and neither the recovery check nor the device mark is left behind without
// its kek.
TEST_F(LoginFlowTest, AKeychainFailureAfterTheCoreFinishLeavesTheStage) {
  make_flow();
  auto handle = login_handle();
  handle->finishes.push_back(fakes::session(kWriter, "kek", "check"));
  script_login(handle);
  ASSERT_EQ(login(), Outcome::SecondFactor);
  secrets.fail(MemorySecretStore::Op::Save, "kek");
  const auto result = finish("123456");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), FlowError(CoreError::storage("keychain")));
  EXPECT_EQ(flow->stage(), Stage::SecondFactor);
  secrets.heal();
  EXPECT_EQ(text_of(secrets.load("kek")), "<none>");
  EXPECT_EQ(text_of(secrets.load("herstelcontrole")), "<none>");
  EXPECT_EQ(text_of(secrets.load("apparaatmerk")), "<none>");
}

TEST_F(LoginFlowTest, ARevokedFinishSetsTheHomeAsideAndStartsAgain) {
  write_profile("an@voorbeeld.nl");
  // The stored kek makes this home count as signed in, so login() leaves it alone. The move seen
  // later can then only come from the revoked finish.
  ASSERT_TRUE(secrets.save("kek", secret("k").view()).has_value());
  make_flow();
  auto first = login_handle();
  first->finishes.push_back(std::unexpected(FlowError::core(CoreError::Kind::DeviceRevoked)));
  script_login(first);
  script_login(login_handle());
  ASSERT_EQ(login(), Outcome::SecondFactor);
  EXPECT_FALSE(flow->set_aside_at().has_value());
  ASSERT_EQ(finish("123456"), Outcome::RetryCode);
  EXPECT_TRUE(flow->set_aside_at().has_value());
  // The second call is the new login, and the profile has to be gone before the core is asked
  // again.
  EXPECT_FALSE(backend->login_calls[1].home_had_profile);
}

TEST_F(LoginFlowTest, ALoginThatAnswersAfterCancelIsStillStored) {
  make_flow();
  std::promise<void> release;
  // Set before login(), because the worker looks at the gate as soon as begin_login starts. It
  // holds the call open, so cancel() is certain to fall in the middle.
  backend->gate = release.get_future().share();
  auto handle = login_handle("verzoek");
  script_login(handle);
  // run() would drive the loop to the end and leave no moment for cancel(), so the task is kept
  // and awaited by hand.
  auto waiting = flow->login("an@voorbeeld.nl", secret("paard-batterij"));
  EXPECT_FALSE(waiting.done());
  flow->cancel();  // while the core works
  EXPECT_EQ(flow->stage(), Stage::Credentials);
  release.set_value();
  ASSERT_TRUE(loop.run_until([&] { return waiting.done(); }));
  // The flow does not look at its stage after the wait: the core's login and its stage stand.
  EXPECT_EQ(waiting.result(), Outcome::SecondFactor);
  EXPECT_EQ(flow->stage(), Stage::SecondFactor);
  EXPECT_EQ(flow->passkey_request(), "verzoek");
  EXPECT_EQ(handle.use_count(), 2);  // the test's and the flow's
}

TEST_F(LoginFlowTest, AFlowDestroyedWhileTheCoreWorksLetsTheCallFinishAndDropsItsResult) {
  make_flow();
  std::promise<void> release;
  backend->gate = release.get_future().share();
  auto handle = login_handle();
  script_login(handle);
  {
    auto waiting = flow->login("an@voorbeeld.nl", secret("paard-batterij"));
    EXPECT_FALSE(waiting.done());
  }  // the awaiting Task goes first, then its flow
  // The worker is still held at the gate, so the flow is gone before the core answers. Its
  // destructor must not wait for that call: the release comes only afterwards, and the test would
  // hang.
  flow.reset();
  release.set_value();
  // The call runs to its end; the worker's hand-back finds nobody waiting and drops the result, so the
  // core's login is held by nothing but the test.
  // The worker lets go of its job after the hand-back without posting anything more, so poll briefly rather
  // than wait for a post that never comes.
  const auto settled = [&] { return backend->logins_answered.load() == 1 && handle.use_count() == 1; };
  bool dropped = false;
  // Stops at the first success; the fixed number of tries makes a result that is never dropped
  // fail the test instead of hanging it.
  for (int i = 0; i < 1000 && !dropped; ++i) dropped = loop.run_until(settled, std::chrono::milliseconds(10));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(text_of(secrets.load("kek")), "<none>");
}

}  // namespace
}  // namespace kestrove::appshared::flows
