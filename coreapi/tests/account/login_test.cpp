/*
 * Runs Login against the fixture's test server through its two steps: begin checks the home's
 * profile, asks the server for the password parameters and sends the password, and a finish call
 * sends the second factor and returns a Session. The profile kept in the home decides much of the
 * outcome: whether the device is new, whether an old password is needed, and whether begin is
 * refused before the server hears of it. Request counts show how far a refused attempt got. A
 * Login serves one completion, so the tests also fix which failures leave it usable and which
 * spend it.
 */
#include "kestrove/coreapi/account/login.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/client/unlock.h"

#include "account/account_fixture.h"

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

// Adds the login steps to the account fixture, which supplies the server, the enrolled account,
// the homes and the current TOTP code. The tests call enrol() first, so that there is an account
// to log in to.
class LoginTest : public AccountObjects {
 protected:
  std::expected<std::shared_ptr<Login>, CoreError> begin(const std::filesystem::path& home,
                                                         std::string_view password = kPassword,
                                                         std::string_view email = kEmail) {
    // The defaults describe the enrolled account, so a test passes just the argument it wants to
    // be different.
    return Login::begin(home.string(), server_->base_url(), std::string(email), secret(password), "laptop", env());
  }

  Session log_in(const std::filesystem::path& home, std::string_view password = kPassword) {
    auto login = begin(home, password);
    EXPECT_TRUE(login.has_value());
    auto session = (*login)->finish_totp(secret(code()), std::nullopt);
    // error() may be read only when there is no value, hence the check inside the message.
    EXPECT_TRUE(session.has_value()) << (session ? "" : std::string(session.error().code_text()));
    return std::move(*session);
  }

  // The profile of `home` opens with the session's key and names the session's account and device.
  void expect_profile_of(const std::filesystem::path& home, const Session& session) {
    // ASSERT_TRUE leaves a function with a bare return, so this helper must return void, and a
    // failure here ends the helper but not the test that called it.
    auto profile = profile_in(home);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->user_id.to_uuid_text(), session.user_id);
    EXPECT_EQ(profile->writer_id.to_uuid_text(), session.writer_id);
    EXPECT_TRUE(client::keys::unlock_with_kek(*profile, session.kek).has_value());
  }
};

TEST_F(LoginTest, NewThenKnownDevice) {
  enrol();
  // The address is typed with spaces around it and in mixed case; the session must still carry
  // kEmail as its address.
  auto login = begin(home_.path(), kPassword, "  Ans@Example.TEST ");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ((*login)->factors(), std::vector<Factor>{Factor::Totp});
  EXPECT_FALSE((*login)->needs_old_password());
  EXPECT_FALSE((*login)->webauthn_request().has_value());
  // The code has a leading space and a trailing newline, as a pasted one may have, and must be
  // accepted.
  auto first = (*login)->finish_totp(secret(" " + code() + "\n"), std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->new_device);
  EXPECT_EQ(first->email, kEmail);
  EXPECT_EQ(first->user_id, user_.to_uuid_text());
  EXPECT_FALSE(first->recovery_check.has_value());
  expect_profile_of(home_.path(), *first);

  // The same device again: the profile opens with the password, the server's parameters are the profile's.
  auto again = begin(home_.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->needs_old_password());
  auto second = (*again)->finish_totp(secret(code()), std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->new_device);
  // The second login reuses the writer id found in the home's profile instead of registering
  // another device.
  EXPECT_EQ(second->writer_id, first->writer_id);
  EXPECT_TRUE(core::equal(second->kek, first->kek));
}

TEST_F(LoginTest, PasswordChangedElsewhereWhileTheTypedOneStillOpensTheProfile) {
  enrol();
  const Session first = log_in(home_.path());
  // Same password, new parameters: the typed password opens the profile and proves under the server's ones.
  change_password_elsewhere(kPassword, 0x22);
  auto login = begin(home_.path());
  ASSERT_TRUE(login.has_value());
  EXPECT_FALSE((*login)->needs_old_password());
  // An old password is passed although none is needed. It opens nothing, and the finish must
  // succeed regardless.
  auto session = (*login)->finish_totp(secret(code()), secret("ignored old password"));
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->new_device);
  // The password is the same but the parameters are not, so the key differs. The check after this
  // one shows that the finish also left the stored profile opening with the new key.
  EXPECT_FALSE(core::equal(session->kek, first.kek));
  expect_profile_of(home_.path(), *session);
}

TEST_F(LoginTest, PasswordChangedElsewhereAsksForTheOldOneUntilItOpensTheProfile) {
  enrol();
  log_in(home_.path());
  change_password_elsewhere("nieuw-wachtwoord-7", 0x33);
  // log_in has sent a second factor of its own; without clearing, the count of zero below could
  // not hold.
  server_->http().clear_requests();
  auto login = begin(home_.path(), "nieuw-wachtwoord-7");
  ASSERT_TRUE(login.has_value());
  EXPECT_TRUE((*login)->needs_old_password());

  // The old password is checked against the profile before the code is sent. Both refusals
  // therefore leave the login pending, and the same object completes further down once the right
  // old password is given.
  auto none = (*login)->finish_totp(secret(code()), std::nullopt);
  EXPECT_EQ(none.error(), CoreError::of(K::OldPasswordNeeded));
  auto wrong = (*login)->finish_totp(secret(code()), secret("niet-het-oude-1"));
  EXPECT_EQ(wrong.error(), CoreError::of(K::OldPasswordNeeded));
  EXPECT_TRUE((*login)->needs_old_password());
  EXPECT_EQ(requests_to("/api/v1/auth/second-factor"), 0u);

  auto session = (*login)->finish_totp(secret(code()), secret(kPassword));
  ASSERT_TRUE(session.has_value()) << session.error().code_text();
  EXPECT_FALSE((*login)->needs_old_password());
  expect_profile_of(home_.path(), *session);
}

TEST_F(LoginTest, PasswordThatNoLongerOpensTheProfileWithUnchangedParametersIsWrong) {
  enrol();
  log_in(home_.path());
  server_->http().clear_requests();
  // The server's parameters still match the profile's, so a password that fails to open the
  // profile is wrong without asking further: the prelogin request is made, the password request is
  // not.
  auto login = begin(home_.path(), "een-ander-wachtwoord");
  EXPECT_EQ(login.error(), CoreError::of(K::WrongPassword));
  EXPECT_EQ(requests_to("/api/v1/auth/prelogin"), 1u);
  EXPECT_EQ(requests_to("/api/v1/auth/password"), 0u);
}

TEST_F(LoginTest, FailuresBeforeTheCompletionKeepTheLoginAndTheCompletionSpendsIt) {
  enrol();
  auto login = begin(home_.path());
  ASSERT_TRUE(login.has_value());
  // Not JSON: refused before anything is sent, the login still pending.
  EXPECT_EQ((*login)->finish_webauthn(secret("{niet json"), std::nullopt).error(), CoreError::internal("protocol"));
  EXPECT_EQ(requests_to("/api/v1/auth/second-factor"), 0u);
  // A wrong code reaches the completion: refused, and the login is spent.
  EXPECT_EQ((*login)->finish_totp(secret("000000"), std::nullopt).error(), CoreError::of(K::WrongCode));
  EXPECT_EQ((*login)->finish_totp(secret(code()), std::nullopt).error(), CoreError::of(K::NotLoggedIn));
  // Of the three finishes one reached the server, the wrong code. The malformed assertion stopped
  // before it and the last call found the login spent.
  EXPECT_EQ(requests_to("/api/v1/auth/second-factor"), 1u);
  // A refused completion must leave no profile behind, or the next login would take this home for
  // a known device.
  EXPECT_FALSE(profile_in(home_.path()).has_value());
  // The accessors still answer as begin left them.
  EXPECT_EQ((*login)->factors(), std::vector<Factor>{Factor::Totp});
}

TEST_F(LoginTest, AfterASuccessfulFinishEveryFinishIsNotLoggedIn) {
  enrol();
  auto login = begin(home_.path());
  ASSERT_TRUE(login.has_value());
  ASSERT_TRUE((*login)->finish_totp(secret(code()), std::nullopt).has_value());
  EXPECT_EQ((*login)->finish_totp(secret(code()), std::nullopt).error(), CoreError::of(K::NotLoggedIn));
}

TEST_F(LoginTest, ASecondFinishWaitsForTheFirst) {
  enrol();
  auto begun = begin(home_.path());
  ASSERT_TRUE(begun.has_value());
  std::shared_ptr<Login> login = *begun;

  // Taken once, before the two calls overlap, so that both finishes send the same code.
  const std::string first_code = code();
  // Both results start as Cancelled, an outcome the checks below do not accept, so they can pass
  // only if both calls really ran and stored their result.
  std::expected<Session, CoreError> first = std::unexpected(CoreError::of(K::Cancelled));
  std::expected<Session, CoreError> second = std::unexpected(CoreError::of(K::Cancelled));
  EXPECT_FALSE(second_returned_while_first_held(
      *server_, "/api/v1/auth/second-factor",
      [&] { first = login->finish_totp(secret(first_code), std::nullopt); },
      [&] { second = login->finish_totp(secret(first_code), std::nullopt); }));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(second.error(), CoreError::of(K::NotLoggedIn));
  EXPECT_EQ(requests_to("/api/v1/auth/second-factor"), 1u);
}

TEST_F(LoginTest, RefusedBeforeAnyRequest) {
  enrol();
  log_in(home_.path());
  server_->http().clear_requests();
  EXPECT_EQ(begin("relative/home").error(), CoreError::storage("path"));
  // The home holds the profile of another account.
  EXPECT_EQ(begin(home_.path(), kPassword, "bob@example.test").error(), CoreError::of(K::OtherAccount));
  // The home's profile is of another server.
  EXPECT_EQ(Login::begin(home_.path().string(), "https://127.0.0.1:1", std::string(kEmail), secret(kPassword),
                         "laptop", env())
                .error(),
            CoreError::of(K::OtherAccount));
  // Covers the three refusals above together; the login that succeeds must come after this count,
  // since it does send requests.
  EXPECT_EQ(request_count(), 0u);
  // The same server, written with trailing slashes: compared as the address check leaves it.
  EXPECT_TRUE(Login::begin(home_.path().string(), server_->base_url() + "//", std::string(kEmail), secret(kPassword),
                           "laptop", env())
                  .has_value());
}

// The password reply is scripted, so each case fixes what the server offers. Unknown factor names
// are dropped, while order and duplicates are kept: totp, sms, webauthn gives two factors, and
// webauthn listed twice stays twice. Missing and null options both mean no request.
TEST_F(LoginTest, TheOfferedFactorsAndTheWebauthnRequestComeFromThePasswordReply) {
  struct Case {
    std::string_view name;
    nlohmann::json reply;
    std::vector<Factor> factors;
    std::optional<std::string> request;
  };
  // In the last case the keys arrive as z, a and inside a as y, b; nlohmann::json keeps object
  // keys sorted, so the request text starts with a, has b before y, and holds no spaces.
  const std::vector<Case> cases = {
      {"unknown name between",
       {{"challenge_token", "c"}, {"factors", {"totp", "sms", "webauthn"}}},
       {Factor::Totp, Factor::WebAuthn},
       std::nullopt},
      {"none", {{"challenge_token", "c"}, {"factors", nlohmann::json::array()}}, {}, std::nullopt},
      {"options null",
       {{"challenge_token", "c"}, {"factors", {"webauthn"}}, {"webauthn_options", nullptr}},
       {Factor::WebAuthn},
       std::nullopt},
      {"options written again, keys sorted",
       {{"challenge_token", "c"},
        {"factors", {"webauthn", "webauthn"}},
        {"webauthn_options", nlohmann::json::parse(R"({"z": [1, 2], "a": {"y": true, "b": "x"}})")}},
       {Factor::WebAuthn, Factor::WebAuthn},
       R"({"a":{"b":"x","y":true},"z":[1,2]})"},
  };
  enrol();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before begin, because begin is the call that sends the password and reads the factors
    // from this reply.
    server_->http().script("POST", "/api/v1/auth/password", testserver::Reply::json(200, c.reply));
    auto login = begin(home_.path());
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ((*login)->factors(), c.factors);
    EXPECT_EQ((*login)->webauthn_request(), c.request);
  }
}

TEST_F(LoginTest, FinishWithAPasskey) {
  enrol(/*passkey=*/true);
  auto login = begin(home_.path());
  ASSERT_TRUE(login.has_value());
  ASSERT_TRUE((*login)->webauthn_request().has_value());
  // The assertion has to answer the challenge of this very login, so it is read from the request
  // text that begin produced.
  const std::string challenge = client::test::SoftAuthenticator::challenge_of(*(*login)->webauthn_request());
  auto session = (*login)->finish_webauthn(secret(authenticator_.assert_for(challenge)), std::nullopt);
  ASSERT_TRUE(session.has_value()) << session.error().code_text();
  expect_profile_of(home_.path(), *session);
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
