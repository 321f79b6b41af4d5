/*
 * Runs logins against the loopback server in two steps: start takes the password and gives a
 * pending login, and complete, or the finish helper, answers the second factor and sets up or
 * updates the profile in the home. Between the steps the tests change one thing, such as the
 * server's reply, the profile on disk, the clock or the profile lock, and then check the error
 * kind. Profiles are loaded from disk again to see what a login wrote or left alone. Completing
 * moves the pending login away, so another attempt begins with a new start.
 */
#include "kestrove/client/account/device_setup.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/client/account/password.h"
#include "kestrove/core/cancel.h"
#include "kestrove/client/pins.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"

#include "login_fixture.h"

namespace kestrove::client::account::login::test {
namespace {

using Kind = AccountError::Kind;

// Used both to make the server fail this one request and to find it in the request log.
constexpr std::string_view kSecondFactorPath = "/api/v1/auth/second-factor";

TEST_F(LoginTest, NewDeviceIsSetUpAndItsProfileOpensWithThePassword) {
  enrol();
  const auto done = log_in(home_.path());
  EXPECT_TRUE(done.new_device);
  EXPECT_EQ(done.email, kEmail);
  EXPECT_EQ(done.user_id, user_);

  // Loaded from disk rather than taken from the login's result, so the checks below cover what a
  // later program start would find.
  const auto profile = Profile::load(home_.path()).value();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->server, server_->base_url());
  EXPECT_EQ(profile->writer_id, done.writer_id);
  EXPECT_EQ(profile->kdf_params, kdf_params_);
  auto keys = keys::unlock(*profile, kPassword);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_FALSE(keys->trust_new_key);
  // The account's own keys are pinned, confirmed, under the login's address.
  const auto own = keys->secrets.pins.find(user_);
  ASSERT_NE(own, keys->secrets.pins.end());
  EXPECT_TRUE(own->second.confirmed);
  EXPECT_EQ(own->second.email, std::optional<std::string>(kEmail));
  EXPECT_EQ(own->second.account_public_keys, account_->public_keys(user_).encode());
  // The certificate is this account's, for this writer, issued at the login's time in milliseconds.
  const auto cert = core::WriterCert::decode(keys->secrets.writer_cert).value();
  EXPECT_TRUE(cert.verify(account_->public_keys(user_)).has_value());
  EXPECT_EQ(cert.writer, done.writer_id);
  // kStart is in seconds, so the bound is 1'800'000'000'000; a certificate stamped in seconds
  // would fall a thousandfold short.
  EXPECT_GE(cert.issued_at, kStart * 1000);
  EXPECT_FALSE(keys->secrets.refresh_token.empty());

  // Another device of the same account gets a writer id of its own.
  const auto second = log_in(home_.path() / "tweede");
  // The account and password are the same as before. The empty home is what makes this login a new
  // device.
  EXPECT_TRUE(second.new_device);
  EXPECT_NE(second.writer_id, done.writer_id);
}

TEST_F(LoginTest, KnownDeviceResumesWithFreshTokens) {
  enrol();
  const auto first = log_in(home_.path());
  // Has to be read before the second login, which replaces the tokens in the same file.
  const auto before = keys::unlock(*Profile::load(home_.path()).value(), kPassword).value();
  const std::string old_refresh(before.secrets.refresh_token.text());
  const auto again = log_in(home_.path());
  EXPECT_FALSE(again.new_device);
  // Resuming keeps the writer id and changes the refresh token, which is how it differs from
  // setting up a device again.
  EXPECT_EQ(again.writer_id, first.writer_id);
  const auto after = keys::unlock(*Profile::load(home_.path()).value(), kPassword).value();
  EXPECT_NE(after.secrets.refresh_token.text(), old_refresh);
}

TEST_F(LoginTest, TotpAnswerIsSentTrimmed) {
  enrol();
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  // Leading spaces and a trailing tab, so both ends of the input have to be trimmed.
  const std::string typed = "  " + code() + "\t";
  auto done = std::move(*pending).complete(SecondFactor::totp(typed), std::nullopt, Confirm{Confirm::Defer{}}, quiet_);
  ASSERT_TRUE(done.has_value()) << done.error().cause.message();
  for (const auto& request : server_->http().requests()) {
    if (request.path == kSecondFactorPath) {
      // code() is worked out again here and still matches the one typed, because the clock has not
      // moved since.
      EXPECT_EQ(nlohmann::json::parse(request.body).at("totp_code"), code());
    }
  }
}

TEST_F(LoginTest, PasskeyAnswerCompletesALogin) {
  enrol(/*passkey=*/true);
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  // The challenge comes out of this pending login's own request, so the answer can only be made
  // after start.
  const auto answer =
      authenticator_.assert_for(client::test::SoftAuthenticator::challenge_of(*pending->webauthn_request));
  auto done =
      std::move(*pending).complete(SecondFactor::webauthn(answer), std::nullopt, Confirm{Confirm::Defer{}}, quiet_);
  ASSERT_TRUE(done.has_value()) << done.error().cause.message();
  EXPECT_TRUE(done->new_device);
}

TEST_F(LoginTest, RefusedSecondFactorsGetTheirKinds) {
  enrol();
  // Gives "bekend" a profile for the known-device cases. Logins into "nieuw" are all refused, so
  // that home stays a new device throughout.
  log_in(home_.path() / "bekend");
  struct Case {
    std::string_view name;
    bool known;
    int status;
    std::string_view code;
    AccountError expected;
  };
  // The same 403 gives two results: with a profile in the home it means the device was refused,
  // without one it is passed on as the server's own code.
  const Case cases[] = {
      {"wrong code, new device", false, 401, "unauthorized", AccountError::of(Kind::WrongCode)},
      {"wrong code, known device", true, 401, "unauthorized", AccountError::of(Kind::WrongCode)},
      {"forbidden, known device", true, 403, "forbidden", AccountError::of(Kind::DeviceRefused)},
      {"forbidden, new device", false, 403, "forbidden", AccountError::server_refused("forbidden")},
      {"rate limited", true, 429, "too_many_attempts", AccountError::rate_limited(900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = c.known ? home_.path() / "bekend" : home_.path() / "nieuw";
    auto pending = start(home, kPassword);
    ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
    // Set after start, so the password step succeeds and the failure meets the second-factor
    // request.
    server_->fail_next("POST", std::string(kSecondFactorPath), c.status, std::string(c.code));
    const auto refused = finish(std::move(*pending));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, c.expected);
    // For a refused device the user's message is checked too, not just the kind.
    if (c.expected.kind == Kind::DeviceRefused) {
      EXPECT_EQ(refused.error().cause, ClientError::user(std::string(kDeviceRefused)));
    }
  }
  // A real wrong code, checked by the server.
  auto pending = start(home_.path() / "nieuw", kPassword);
  ASSERT_TRUE(pending.has_value());
  const auto wrong =
      std::move(*pending).complete(SecondFactor::totp("000000"), std::nullopt, Confirm{Confirm::Defer{}}, quiet_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, AccountError::of(Kind::WrongCode));
  // The refused attempts in this home, scripted and real, must not have left a profile behind.
  EXPECT_FALSE(Profile::load(home_.path() / "nieuw").value().has_value());
}

TEST_F(LoginTest, UnreadableDeviceSetUpReplyIsOffline) {
  enrol();
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  // The status is 200 but the body has none of the expected fields. A success that cannot be read
  // is reported like a lost connection, not as a refusal.
  server_->http().script("POST", std::string(kSecondFactorPath), testserver::Reply::json(200, {{"iets", "anders"}}));
  const auto refused = finish(std::move(*pending));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::Offline));
  EXPECT_EQ(refused.error().cause, ClientError::offline("onleesbaar antwoord van de server"));
}

// What the server says about the account in its second-factor replies is checked, never trusted.
TEST_F(LoginTest, NewDeviceRefusesEveryLieAboutTheAccount) {
  enrol();
  const auto other = core::AccountSecret::generate(client_random_);
  Bytes damaged = material_for(kPassword, 0x11).wrapped;
  // Flipping one bit in the middle keeps the length right, so the wrap fails on being opened and
  // not on its size.
  damaged[damaged.size() / 2] ^= 0x01;
  struct Case {
    std::string_view name;
    testserver::LoginLies lies;
    // Serves twice: as the expected protocol word and as the name of the case's home, so each case
    // starts without a profile.
    std::string_view word;
  };
  const Case cases[] = {
      {"other KDF parameters than the pre-login", {.kdf_params = cheap_params(0x44).encode()}, "kdf_changed"},
      {"a secret that does not open", {.wrapped_account_secret = damaged}, "secret_unopened"},
      {"public keys of another secret", {.account_public_keys = other.public_keys(user_).encode()}, "keys_mismatch"},
      {"a session of another account",
       {.user_id = core::Id16::random(client_random_), .sessions_only = true},
       "session_other_account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = home_.path() / std::string(c.word);
    auto pending = start(home, kPassword);
    ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
    // The lies begin after start, so the pre-login answer was honest and the second-factor reply
    // can contradict it.
    server_->set_login_lies(c.lies);
    const auto refused = finish(std::move(*pending));
    // Cleared before the checks, so that the next case's start gets honest answers again.
    server_->set_login_lies({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AccountError::protocol(c.word));
    // A refusal must come before anything is saved: a profile written from a lying reply would
    // outlast this login.
    EXPECT_FALSE(Profile::load(home).value().has_value());
  }
}

TEST_F(LoginTest, KnownDeviceRefusesASessionOfAnotherAccount) {
  enrol();
  log_in(home_.path());
  const auto other = core::AccountSecret::generate(client_random_);
  // A known device reports both lies as another account's session. On a new device, foreign public
  // keys are a keys_mismatch, found against the secret the server sent.
  const testserver::LoginLies cases[] = {
      {.user_id = core::Id16::random(client_random_)},
      {.account_public_keys = other.public_keys(user_).encode()},
  };
  for (const auto& lies : cases) {
    auto pending = start(home_.path(), kPassword);
    ASSERT_TRUE(pending.has_value());
    server_->set_login_lies(lies);
    const auto refused = finish(std::move(*pending));
    server_->set_login_lies({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AccountError::protocol("session_other_account"));
  }
}

TEST_F(LoginTest, ChangedPasswordReKeysTheProfile) {
  enrol();
  log_in(home_.path());
  constexpr std::string_view kNewPassword = "zonnebloem-77";
  auto changed = material_for(kNewPassword, 0x22);
  // Changes the password on the server alone. The profile on disk is still sealed under the old
  // one, which is what makes the old password necessary.
  ASSERT_TRUE(server_->change_password(kEmail, changed.kdf_params, changed.auth.view(), changed.wrapped));

  auto pending = start(home_.path(), kNewPassword);
  ASSERT_TRUE(pending.has_value());
  // Without the old password nothing is sent.
  server_->http().clear_requests();
  auto without =
      std::move(*pending).complete(SecondFactor::totp(code()), std::nullopt, Confirm{Confirm::Defer{}}, quiet_);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind, AccountError::of(Kind::OldPasswordNeeded));
  // The empty log shows the refusal came before any request, so the one-time code was not spent on
  // a login that could not finish.
  EXPECT_TRUE(server_->http().requests().empty());

  // The previous pending login was moved into complete, so a new one is needed.
  pending = start(home_.path(), kNewPassword);
  ASSERT_TRUE(pending.has_value());
  // A wrong old password does not use up the pending login: it still asks for the old password,
  // and the finish below continues with the same object.
  const auto wrong_old = pending->check_old_password(secret_text("ook-niet-goed"));
  ASSERT_FALSE(wrong_old.has_value());
  EXPECT_EQ(wrong_old.error().kind, AccountError::of(Kind::OldPasswordNeeded));
  EXPECT_TRUE(pending->needs_old_password());
  const auto done = finish(std::move(*pending), kPassword);
  ASSERT_TRUE(done.has_value()) << done.error().cause.message();
  // Re-keying keeps the device; it does not set up a new one.
  EXPECT_FALSE(done->new_device);

  const auto profile = Profile::load(home_.path()).value();
  ASSERT_TRUE(profile.has_value());
  // The profile now holds the server's new parameters and wrap, byte for byte.
  EXPECT_EQ(profile->kdf_params, changed.kdf_params);
  EXPECT_EQ(profile->wrapped_account_secret, changed.wrapped);
  EXPECT_TRUE(keys::unlock(*profile, kNewPassword).has_value());
  // The old password must stop working, or the profile would not have been sealed anew.
  const auto old = keys::unlock(*profile, kPassword);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error(), ClientError::wrong_password());
}

TEST_F(LoginTest, ChangedPasswordRefusesEveryLieAboutTheAccount) {
  enrol();
  log_in(home_.path());
  auto same = material_for(kPassword, 0x33);  // same password, new parameters: the profile opens
  // The password stays the same and only its parameters change, so the login has to update the
  // profile without asking for an old password.
  ASSERT_TRUE(server_->change_password(kEmail, same.kdf_params, same.auth.view(), same.wrapped));
  const auto other = core::AccountSecret::generate(client_random_);
  struct Case {
    std::string_view name;
    testserver::LoginLies lies;
    AccountError expected;
  };
  // Foreign public keys give OtherAccount here, where a plain resume reports
  // session_other_account.
  const Case cases[] = {
      {"another account",
       {.user_id = core::Id16::random(client_random_)},
       AccountError::protocol("session_other_account")},
      {"other parameters than the pre-login",
       {.kdf_params = cheap_params(0x55).encode()},
       AccountError::protocol("kdf_changed")},
      {"a secret that does not open",
       {.wrapped_account_secret = Bytes(154, 0x01)},
       AccountError::protocol("secret_unopened")},
      {"other public keys",
       {.account_public_keys = other.public_keys(user_).encode()},
       AccountError::of(Kind::OtherAccount)},
  };
  // Taken before the loop, so each refusal is compared with the profile as it was before any lie.
  const auto before = Profile::load(home_.path()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = start(home_.path(), kPassword);
    ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
    server_->set_login_lies(c.lies);
    const auto refused = finish(std::move(*pending));
    server_->set_login_lies({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, c.expected);
    // Unchanged parameters show that the refused login did not start re-keying the file.
    EXPECT_EQ(Profile::load(home_.path()).value()->kdf_params, before->kdf_params);
  }
  // A new account secret under the new password that holds other keys: the account is not this profile's.
  const auto lie = core::account::wrap(other, core::account::WrapLabel::AccountSecret, user_,
                                       core::password::derive_password_keys(kPassword, cheap_params(0x33)).value().kek,
                                       client_random_);
  // The lying wrap uses the same password and the same 0x33 as the account's current material, so
  // it opens. The mismatch shows only once the keys inside are compared, hence OtherAccount and
  // not secret_unopened.
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  server_->set_login_lies({.wrapped_account_secret = lie});
  const auto refused = finish(std::move(*pending));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::OtherAccount));
}

TEST_F(LoginTest, NewDeviceLeavesAProfileThatAppearedMeanwhileAlone) {
  enrol();
  // Begun while the home was still empty, so this login expects to create the profile.
  auto slow = start(home_.path(), kPassword);
  ASSERT_TRUE(slow.has_value());
  const auto other = log_in(home_.path());
  now_ += 30;  // a fresh TOTP step
  const auto refused = finish(std::move(*slow));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::OtherAccount));
  // The writer id tells whose profile is on disk: it must be that of the login that finished
  // first.
  EXPECT_EQ(Profile::load(home_.path()).value()->writer_id, other.writer_id);
}

TEST_F(LoginTest, AWaitingKnownDeviceLoginLeavesANewerOrRemovedProfileAlone) {
  enrol();
  const auto first = log_in(home_.path());
  const std::filesystem::path profile_file = home_.path() / std::string(kProfileFileName);

  // Meanwhile the profile is removed and a fresh login writes a new device's profile.
  auto waiting = start(home_.path(), kPassword);
  ASSERT_TRUE(waiting.has_value());
  // With the file gone, the next login into this home becomes a new device, while the waiting one
  // still remembers the first profile.
  std::filesystem::remove(profile_file);
  const auto newer = log_in(home_.path());
  // Guards the premise: with equal writer ids the check after the refusal could not tell the two
  // profiles apart.
  ASSERT_NE(newer.writer_id, first.writer_id);
  // Moves on one TOTP step, so the waiting login does not repeat the code the newer login just
  // used.
  now_ += 30;
  const auto refused = finish(std::move(*waiting));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::OtherAccount));
  EXPECT_EQ(Profile::load(home_.path()).value()->writer_id, newer.writer_id);

  // "Forget this device" removed the profile meanwhile: the waiting login does not bring it back.
  auto forgotten = start(home_.path(), kPassword);
  ASSERT_TRUE(forgotten.has_value());
  std::filesystem::remove(profile_file);
  now_ += 30;
  const auto gone = finish(std::move(*forgotten));
  ASSERT_FALSE(gone.has_value());
  // A missing profile has its own storage code, unlike a replaced one, which counts as another
  // account's.
  EXPECT_EQ(gone.error().kind, AccountError::profile_storage(code::kProfileMissing));
  // Finishing may update a profile but must not create one for a login that began on a known
  // device.
  EXPECT_FALSE(std::filesystem::exists(profile_file));
}

TEST_F(LoginTest, AWaitForTheProfileLockEndsOnTheCallersStop) {
  enrol();
  log_in(home_.path());
  auto pending = start(home_.path(), kPassword);
  ASSERT_TRUE(pending.has_value());
  auto stop = std::make_shared<core::CancelFlag>();
  // The flag is shared: the pending login watches it while the stopper thread below sets it.
  pending->env.stop = stop;
  auto held = ProfileLock::acquire(home_.path());  // the other program, for as long as it likes
  ASSERT_TRUE(held.has_value());
  now_ += 30;
  // The 200 milliseconds give the finish time to get to the lock before the stop comes.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop->cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  const auto stopped = finish(std::move(*pending));
  // Joined before the first ASSERT, because returning while the thread is still joinable would end
  // the whole program.
  stopper.join();
  // The finish's requests take their time too; without the stop it would wait for as long as the lock is held.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_FALSE(stopped.has_value());
  // A stopped wait is reported as a storage error on the profile, since the lock was never
  // obtained.
  EXPECT_EQ(stopped.error().kind, AccountError::profile_storage(code::kProfileIo));
}

}  // namespace
}  // namespace kestrove::client::account::login::test
