/*
 * Checks what a login decides from a typed password, and what it sends before it stops. The first
 * four tests call helpers without a server; the others run on LoginTest, where enrol() must come
 * first because it makes the account. A completed log_in() leaves a profile in the home, so later
 * starts there can try the password on the device and end as Mode::Known or Mode::Changed instead
 * of Mode::New. The request log keeps growing, so tests clear it where earlier traffic would spoil
 * a count.
 */
#include "kestrove/client/account/login.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/client/profile.h"

#include "login_fixture.h"

namespace kestrove::client::account::login::test {
namespace {

using Kind = AccountError::Kind;

// Names are matched exactly and unknown ones dropped, so a factor this client doesn't know can't
// fail the login. The four names here give three kinds, in the order received.
TEST(LoginFactorKinds, KeepsKnownNamesInOrderWithDuplicates) {
  EXPECT_EQ(factor_kinds({"totp", "sms", "webauthn", "totp"}),
            (std::vector<FactorKind>{FactorKind::Totp, FactorKind::Webauthn, FactorKind::Totp}));
  EXPECT_TRUE(factor_kinds({"TOTP", ""}).empty());
}

TEST(LoginConnect, RefusedUrlIsProtocolWithTheCheckAsCause) {
  const auto refused = connect("ftp://example.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::protocol("server_url"));
  EXPECT_EQ(refused.error().cause.kind(), ClientError::Kind::User);
  // No server runs in this test, so a value here shows that connect() checks the URL and tidies
  // it, dropping the last slash, without needing a reply.
  const auto checked = connect("http://127.0.0.1:8/");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->server, "http://127.0.0.1:8");
}

TEST(LoginDeriveKeys, UnreadableParametersFailBeforeAnyDerivation) {
  const auto keys = derive_keys(secret_text("wachtwoord"), Bytes{1, 2, 3});
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().kind, AccountError::protocol("kdf_unreadable"));
  // Readable, but outside the bounds a derivation accepts.
  auto params = cheap_params(1);
  params.iterations = 1;
  // encode() does not check the bounds, so these bytes decode well and the refusal comes one stage
  // later than for the three loose bytes above.
  const auto unusable = derive_keys(secret_text("wachtwoord"), params.encode());
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().kind, AccountError::protocol("kdf_unusable"));
}

TEST(LoginOffWorker, RunsElsewhereAndTurnsAThrowIntoKdfUnusable) {
  const auto caller = std::this_thread::get_id();
  const auto ran_on = off_worker([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(ran_on.has_value());
  EXPECT_NE(*ran_on, caller);
  // An exception that leaves a thread's function ends the process, so it has to be caught on the
  // worker. A derivation that can't get its memory may throw bad_alloc.
  const auto thrown = off_worker([]() -> int { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, AccountError::protocol("kdf_unusable"));
}

TEST_F(LoginTest, NewDeviceStartNormalisesTheAddressAndOffersTheFactors) {
  enrol();
  auto pending = start(home_.path() / "a", kPassword, "  Ans@Example.TEST ");
  ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
  EXPECT_EQ(pending->email, "ans@example.test");
  EXPECT_EQ(pending->server, server_->base_url());
  EXPECT_EQ(pending->factors, std::vector<FactorKind>{FactorKind::Totp});
  EXPECT_FALSE(pending->webauthn_request.has_value());
  const auto* fresh = std::get_if<Mode::New>(&pending->mode.value);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->kdf_params, kdf_params_);
  EXPECT_FALSE(pending->needs_old_password());
  for (const auto& request : server_->http().requests()) {
    if (request.path == "/api/v1/auth/prelogin") {
      EXPECT_EQ(nlohmann::json::parse(request.body).at("email"), "ans@example.test");
    }
  }
}

TEST_F(LoginTest, RelativeHomeIsRefusedBeforeAnyRequest) {
  enrol();
  server_->http().clear_requests();
  const auto refused = start("relatief/pad", kPassword);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::profile_storage("profile_io"));
  EXPECT_TRUE(server_->http().requests().empty());
}

TEST_F(LoginTest, PasskeyAccountOffersItsRequestOptions) {
  enrol(/*passkey=*/true);
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
  // enrol(true) returns before it sets up TOTP, yet Totp is listed: the factors are what the
  // server offers, not proof of what the account has.
  EXPECT_EQ(pending->factors, (std::vector<FactorKind>{FactorKind::Totp, FactorKind::Webauthn}));
  ASSERT_TRUE(pending->webauthn_request.has_value());
  EXPECT_FALSE(client::test::SoftAuthenticator::challenge_of(*pending->webauthn_request).empty());
}

TEST_F(LoginTest, NewDeviceWrongPasswordIsWrongPassword) {
  enrol();
  const auto refused = start(home_.path(), "niet-het-wachtwoord");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::WrongPassword));
  // Without a profile there is nothing on the device to try the password on, so the refusal has to
  // come from the server.
  EXPECT_EQ(refused.error().cause.kind(), ClientError::Kind::Server);
}

TEST_F(LoginTest, APasswordThatCannotBeOneIsWrongBeforeAnyRequestOnANewOrKnownDevice) {
  enrol();
  const std::string ill_formed = "\xff\xfe" + std::string(kPassword);
  std::string long_text;
  // 1025 of them are 3,075 bytes as typed but 18,450 characters after NFKC.
  for (int i = 0; i < 1025; ++i) long_text += "\xef\xb7\xba";  // U+FDFA, which NFKC spells out in 18 characters
  const std::string too_long = long_text;
  // The order matters: log_in() writes the profile into home_, so the new device has to be tried
  // first.
  for (const bool known : {false, true}) {
    if (known) log_in(home_.path());
    for (const std::string* password : {&ill_formed, &too_long}) {
      SCOPED_TRACE(known ? "known device" : "new device");
      server_->http().clear_requests();
      const auto refused = start(home_.path(), *password);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind, AccountError::of(Kind::WrongPassword));
      EXPECT_EQ(refused.error().cause, ClientError::user(std::string(keys::kPasswordUnusable)));
      EXPECT_TRUE(server_->http().requests().empty());
    }
  }
}

TEST_F(LoginTest, UnreadableParametersFromTheServerStopBeforeTheProof) {
  enrol();
  auto material = material_for(kPassword, 0x11);
  ASSERT_TRUE(server_->change_password(kEmail, Bytes{0x00, 0x01}, material.auth.view(), material.wrapped));
  const auto refused = start(home_.path(), kPassword);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::protocol("kdf_unreadable"));
  EXPECT_EQ(requests_to("/api/v1/auth/password"), 0u);
}

TEST_F(LoginTest, ProfileOfAnotherAccountOrServerIsRefusedBeforeAnyRequest) {
  enrol();
  log_in(home_.path());
  struct Case {
    std::string_view name;
    std::string server;
    std::string_view email;
  };
  // The same port under another host name, so the profile's server is compared as text and not by
  // where it leads.
  const std::string other_server = "http://localhost:" + std::to_string(server_->http().port());
  const Case cases[] = {
      {"another address", server_->base_url(), "bert@example.test"},
      {"another server", other_server, kEmail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->http().clear_requests();
    const auto refused = login::start(
        StartRequest{home_.path(), c.server, std::string(c.email), secret_text(kPassword), "laptop"}, env_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AccountError::of(Kind::OtherAccount));
    EXPECT_EQ(refused.error().cause,
              ClientError::user("Dit profiel hoort bij een ander account of een andere server."));
    EXPECT_TRUE(server_->http().requests().empty());
  }
  // The same address typed differently is the same account.
  auto again = start(home_.path(), kPassword, " ANS@example.test");
  ASSERT_TRUE(again.has_value()) << again.error().cause.message();
  EXPECT_NE(std::get_if<Mode::Known>(&again->mode.value), nullptr);
}

TEST_F(LoginTest, KnownDeviceWrongPasswordSendsNoProof) {
  enrol();
  log_in(home_.path());
  server_->http().clear_requests();
  const auto refused = start(home_.path(), "niet-het-wachtwoord");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::WrongPassword));
  EXPECT_EQ(refused.error().cause, ClientError::wrong_password());
  // The pre-login is needed before the verdict: a password that does not open the profile may be a
  // new one set elsewhere. Here the parameters are unchanged, so the device can refuse without
  // sending a proof.
  EXPECT_EQ(requests_to("/api/v1/auth/prelogin"), 1u);
  EXPECT_EQ(requests_to("/api/v1/auth/password"), 0u);
}

TEST_F(LoginTest, TheThreeWaysAPasswordChangedElsewhereShowsUp) {
  enrol();
  log_in(home_.path());
  constexpr std::string_view kNewPassword = "zonnebloem-77";
  // Salt 0x22 instead of the 0x11 of enrol() makes the parameters differ from those in the
  // profile, which is how a start notices the change.
  auto changed = material_for(kNewPassword, 0x22);
  ASSERT_TRUE(server_->change_password(kEmail, changed.kdf_params, changed.auth.view(), changed.wrapped));

  // The old password opens the profile, but the account no longer takes it.
  const auto old_typed = start(home_.path(), kPassword);
  ASSERT_FALSE(old_typed.has_value());
  EXPECT_EQ(old_typed.error().kind, AccountError::of(Kind::WrongPassword));
  EXPECT_EQ(old_typed.error().cause, ClientError::user(std::string(kChangedElsewhere)));

  // The new password: the profile does not open with it, so the finish needs the old one.
  auto new_typed = start(home_.path(), kNewPassword);
  ASSERT_TRUE(new_typed.has_value()) << new_typed.error().cause.message();
  const auto* mode = std::get_if<Mode::Changed>(&new_typed->mode.value);
  ASSERT_NE(mode, nullptr);
  // No keys means that the profile did not open: the server takes the new password, but the
  // profile still needs the old one.
  EXPECT_FALSE(mode->keys.has_value());
  EXPECT_EQ(mode->kdf_params, changed.kdf_params);
  EXPECT_TRUE(new_typed->needs_old_password());

  // Same password, new parameters: the profile opens and nothing more is needed.
  auto same = material_for(kPassword, 0x33);
  // The starts above were not completed, so the profile still has the parameters with salt 0x11
  // while the server now has 0x33. The password opens the profile with the old ones.
  ASSERT_TRUE(server_->change_password(kEmail, same.kdf_params, same.auth.view(), same.wrapped));
  auto same_typed = start(home_.path(), kPassword);
  ASSERT_TRUE(same_typed.has_value()) << same_typed.error().cause.message();
  const auto* same_mode = std::get_if<Mode::Changed>(&same_typed->mode.value);
  ASSERT_NE(same_mode, nullptr);
  EXPECT_TRUE(same_mode->keys.has_value());
  EXPECT_FALSE(same_typed->needs_old_password());
}

TEST_F(LoginTest, CheckSecondFactorRefusesOnlyAWebauthnAnswerThatIsNotJson) {
  enrol();
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  // A TOTP answer passes unread and "null" is valid JSON, so judging the answer is left to the
  // finish. The check leaves the pending login usable, unlike complete(), which takes it over.
  EXPECT_TRUE(pending->check_second_factor(SecondFactor::totp("geen code")).has_value());
  EXPECT_TRUE(pending->check_second_factor(SecondFactor::webauthn("null")).has_value());
  const auto refused = pending->check_second_factor(SecondFactor::webauthn("{niet json"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AccountError::protocol("webauthn_answer"));
}

}  // namespace
}  // namespace kestrove::client::account::login::test
