// End to end through the real Api calls against the behaving loopback server: sessions and refresh, login
// refusals, step-up and secret changes, recovery, devices and contacts, links and app keys, the web hand-over,
// a lost enrolment reply, and passkeys.
#include <gtest/gtest.h>
#include <sodium.h>

#include "end_to_end_fixture.h"

namespace kestrove::client::api::e2e {
namespace {

using namespace std::chrono_literals;

// The challenge of WebAuthn options as the server writes them: under "publicKey".
std::string challenge_in(const nlohmann::json& options) {
  // at() throws when either level is missing, so badly shaped options fail the calling test
  // instead of yielding an empty challenge. It serves both the enrolment options and the login and
  // recovery options.
  return options.at("publicKey").at("challenge").get<std::string>();
}

TEST_F(EndToEnd, RefreshTokensRotateAndASpentOneIsRefusedAndRecorded) {
  Device laptop = enrol();
  Api api = anonymous();
  // Kept for the whole test because the same token is presented twice: once while valid, once
  // after it was spent.
  const auto first = core::SecretBuffer::from_text(laptop.refresh_token);
  auto pair = api.refresh_with_token(first);
  ASSERT_TRUE(pair.has_value());
  // The result is nested: the outer value says the call itself went through, the inner one whether
  // the server accepted the token. A refused token is therefore a successful call with an empty
  // inner value, as the second attempt shows.
  ASSERT_TRUE(pair->has_value());
  // The spent token no longer works, and the server noted that it was tried.
  auto again = api.refresh_with_token(first);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  // The whole list is compared, so the first, accepted use must not have been recorded and the
  // second must appear exactly once.
  EXPECT_EQ(server_->refused_refresh_tokens(), std::vector<std::string>{laptop.refresh_token});
  // The new access token works; an expired one is refused until refreshed.
  EXPECT_TRUE(list_folders(api).has_value());
  // This ends the access token only; the rotated refresh token must survive it, or the renewal
  // below could not succeed.
  server_->expire_access_tokens();
  const auto expired = list_folders(api);
  ASSERT_FALSE(expired.has_value());
  // server() can be null, so it is checked before the code is read through it.
  ASSERT_NE(expired.error().server(), nullptr);
  EXPECT_EQ(expired.error().server()->code, "unauthorized");
  // The token has to come from the last pair, since the one from the enrolment is already spent.
  // The api takes up the new access token itself: the next folder listing works without any
  // further step.
  auto renewed = api.refresh_with_token((*pair)->refresh_token);
  ASSERT_TRUE(renewed.has_value() && renewed->has_value());
  EXPECT_TRUE(list_folders(api).has_value());
}

TEST_F(EndToEnd, LoginRefusesAWrongPasswordAndAWrongCode) {
  (void)enrol();
  Api api = anonymous();
  // The key is a well-formed 32 bytes but the wrong one, so the refusal is "unauthorized" and not
  // the "bad_request" of the malformed bodies further down.
  const auto wrong = password(api, "ans@example.test", Bytes(32, 0x99));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().server()->code, "unauthorized");
  auto challenge = password(api, "ans@example.test", auth_key_).value();
  // Read once and kept, so that the wrong code is chosen against the very code that is sent later.
  const std::string good = code();
  // The wrong code must differ from the current one: if that happens to be 000000, 111111 is sent;
  // for any other value, such as 123456, 000000 is.
  const std::string bad = good == "000000" ? "111111" : "000000";
  const auto refused = second_factor(api, challenge.challenge_token.text(), SecondFactorProof::Totp{bad});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "unauthorized");
  // A device-less second factor gives a device token; the device then registers with it.
  auto setup = second_factor(api, challenge.challenge_token.text(), SecondFactorProof::Totp{good}).value();
  EXPECT_EQ(setup.account.user_id, user_);
  Device device = make_device(user_);
  // Registering succeeds yet leaves this api without a session, which is why the logout that
  // follows is refused.
  EXPECT_TRUE(register_device(api, setup.device_token.text(), new_device(device, "tablet")).has_value());
  // Logging out needs a session.
  EXPECT_FALSE(logout(api).has_value());
  // Bodies of the wrong form are refused as such, whatever field is off.
  for (const auto& body :
       {nlohmann::json{{"email", 5}}, nlohmann::json{{"email", "ans@example.test"}, {"auth_key", "!"}},
        nlohmann::json{{"token", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    // The path follows from the fields present. The second body holds both an email and an
    // auth_key, so auth_key is tested before falling through to prelogin; {"email": 5} has neither
    // token nor auth_key and ends up there.
    const std::string path = body.contains("token")      ? "/api/v1/invitations/lookup"
                             : body.contains("auth_key") ? "/api/v1/auth/password"
                                                         : "/api/v1/auth/prelogin";
    // The raw call is used because these bodies carry values of the wrong type, such as a number
    // for the email, to the server as they stand.
    const auto malformed = api.call_empty(Method::Post, path, body);
    ASSERT_FALSE(malformed.has_value());
    ASSERT_NE(malformed.error().server(), nullptr);
    EXPECT_EQ(malformed.error().server()->code, "bad_request");
  }
}

TEST_F(EndToEnd, SecretsChangeOnlyAfterAFreshSecondFactor) {
  Device laptop = enrol();
  Api& api = *laptop.api;
  const Bytes new_key(32, 0x31);
  const Bytes new_kdf(59, 0x43);
  // Without a step-up, and with a wrong current key after one, nothing changes.
  const auto early = change_password(api, auth_key_, new_kdf, new_key, Bytes(154, 1));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().server()->code, "reauth_required");
  auto start = reauth_start(api).value();
  // A refused code does not use up the challenge: the next line finishes the step-up with the same
  // token.
  EXPECT_FALSE(reauth_finish(api, start.challenge_token.text(), SecondFactorProof::Totp{"12345"}).has_value());
  ASSERT_TRUE(reauth_finish(api, start.challenge_token.text(), SecondFactorProof::Totp{code()}).has_value());
  // With the step-up done, the code changes from "reauth_required" to "unauthorized", which tells
  // a wrong key from a missing step-up. The failure does not cancel the step-up, since the change
  // below succeeds without a new one.
  const auto wrong = change_password(api, Bytes(32, 0x00), new_kdf, new_key, Bytes(154, 1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().server()->code, "unauthorized");
  ASSERT_TRUE(change_password(api, auth_key_, new_kdf, new_key, Bytes(154, 1)).has_value());
  // One step-up covers several changes while it lasts, so the recovery code is replaced without
  // another second factor.
  ASSERT_TRUE(replace_recovery_code(api, Bytes(32, 0x7d), Bytes(154, 2)).has_value());

  // The next login sees the new parameters and needs the new key.
  Api fresh = anonymous();
  EXPECT_EQ(prelogin(fresh, "ans@example.test").value(), new_kdf);
  EXPECT_FALSE(password(fresh, "ans@example.test", auth_key_).has_value());
  EXPECT_TRUE(password(fresh, "ans@example.test", new_key).has_value());

  // The step-up lapses with time.
  now_ += 600;
  // The current key is new_key by now. Passing it correctly leaves the lapsed step-up as the only
  // reason to refuse.
  EXPECT_EQ(change_password(api, new_key, new_kdf, auth_key_, Bytes(154, 1)).error().server()->code, "reauth_required");
}

TEST_F(EndToEnd, RecoveryByEmailedCodeEndsInANewEnrolment) {
  (void)enrol();
  Api api = anonymous();
  EXPECT_EQ(recovery_start(api, "ans@example.test", Bytes(32, 0x00)).error().server()->code, "unauthorized");
  // These bytes must match the recovery value that enrol() registered; the all-zero one above is
  // refused before any token is given.
  auto started = recovery_start(api, "ans@example.test", Bytes(32, 0x7c));
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  auto token = std::move(*started);
  const auto mailed = server_->email_code("ans@example.test");
  ASSERT_TRUE(mailed.has_value());
  EXPECT_EQ(mailed->size(), 8u);
  // A wrong code leaves the recovery token usable, so the mailed code can follow on the same
  // token.
  EXPECT_FALSE(recovery_second_factor(api, token.text(), RecoveryProofJson::EmailCode{"0"}).has_value());
  auto second = recovery_second_factor(api, token.text(), RecoveryProofJson::EmailCode{*mailed});
  ASSERT_TRUE(second.has_value()) << second.error().describe();
  auto proven = std::move(*second);
  EXPECT_EQ(proven.user_id, user_);
  EXPECT_EQ(proven.wrapped_recovery_secret, Bytes(154, 0x6b));
  const Bytes new_key(32, 0x55);
  const Bytes new_kdf(59, 0x56);
  // This gives an enrolment token, not a session: the account has new secrets but still needs a
  // second factor and a device. The same call is repeated below with identical arguments, so only
  // the spent token can explain its refusal.
  auto enrollment =
      recovery_complete(
          api, proven.reset_token.text(),
          RecoveryMaterial{.kdf_params = new_kdf, .auth_key = new_key, .wrapped_account_secret = Bytes(154, 3)})
          .value();
  // The reset token is spent.
  EXPECT_FALSE(
      recovery_complete(
          api, proven.reset_token.text(),
          RecoveryMaterial{.kdf_params = new_kdf, .auth_key = new_key, .wrapped_account_secret = Bytes(154, 3)})
          .has_value());
  auto start = enroll_totp_start(api, enrollment.text()).value();
  // The new secret must be in the fixture before code() is called for the finish, because recovery
  // sets up a new authenticator.
  totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
  Device device = make_device(user_);
  auto session = enroll_finish(api, enrollment.text(), start.registration_token.text(), SecondFactorProof::Totp{code()},
                               "nieuwe telefoon", new_device(device, "nieuw"))
                     .value();
  EXPECT_EQ(session.account.kdf_params, new_kdf);
  // Recovery replaces the KDF parameters, the auth key and the wrapped secret, but the account's
  // public keys stay those of the first enrolment.
  EXPECT_EQ(session.account.account_public_keys, keys_.encode());
}

TEST_F(EndToEnd, ARevokedDeviceLosesItsSessionAndCannotComeBack) {
  Device laptop = enrol();
  now_ += 60;
  Device desk = log_in_second_device();
  auto listed = devices(*laptop.api).value();
  ASSERT_EQ(listed.size(), 2u);
  // "Current" is relative to the session that asks, so a list fetched through the laptop's api
  // must mark the laptop and not the device that logged in last.
  const auto current = std::ranges::find_if(listed, [](const OwnDevice& d) { return d.current; });
  ASSERT_NE(current, listed.end());
  EXPECT_EQ(current->writer_id, laptop.writer);
  EXPECT_TRUE(current->created_at.has_value());

  const PushRegistration push{std::string(64, 'a'), "sandbox", "app", "mac"};
  EXPECT_TRUE(register_push(*desk.api, desk.writer, push).has_value());
  EXPECT_TRUE(unregister_push(*desk.api, desk.writer).has_value());

  ASSERT_TRUE(revoke_device(*laptop.api, desk.writer).has_value());
  // The desk's api made calls successfully just before, so this shows that revoking ends a running
  // session at once.
  EXPECT_EQ(list_folders(*desk.api).error().server()->code, "unauthorized");
  // A revoked device drops out of the list, unlike revoked links and app keys, which stay listed
  // with a flag.
  EXPECT_EQ(devices(*laptop.api).value().size(), 1u);
  // Logging in again with the revoked writer is refused as "forbidden".
  now_ += 60;
  Api api = anonymous();
  auto challenge = password(api, "ans@example.test", auth_key_).value();
  // Password and code are both right; only the writer carried by desk is at fault, hence
  // "forbidden" and not "unauthorized". The clock moved 60 seconds just before, two steps of the
  // usual 30-second TOTP period, so code() is worked out for a later step.
  const auto refused = second_factor_with_device(api, challenge.challenge_token.text(), SecondFactorProof::Totp{code()},
                                                 new_device(desk, "werkstation"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "forbidden");

  // Others find the account and its remaining device.
  const auto contact = lookup_contact(*laptop.api, "ans@example.test").value();
  EXPECT_EQ(contact.user_id, user_);
  ASSERT_EQ(contact.devices.size(), 1u);
  EXPECT_EQ(contact.devices[0].writer_id, laptop.writer);
  EXPECT_EQ(lookup_contact(*laptop.api, "niemand@example.test").error().server()->code, "not_found");
  // Logging out ends the session.
  ASSERT_TRUE(logout(*laptop.api).has_value());
  EXPECT_EQ(list_folders(*laptop.api).error().server()->code, "unauthorized");
}

TEST_F(EndToEnd, LinksAndAppKeysFollowTheirLifecycle) {
  Device laptop = enrol();
  // The folder has to exist first, since the links and app keys below are all created under it.
  ASSERT_TRUE(create_folder(*laptop.api, genesis(laptop)).has_value());
  NewLink link;
  link.link_id = core::Id16::random(random_);
  link.kind = "file";
  link.owner_copy = Bytes(80, 1);
  link.node_id = core::Id16::random(random_);
  link.link_blob = Bytes(40, 2);
  link.key_generation = 1;
  ASSERT_TRUE(create_link(*laptop.api, folder_, link).has_value());
  EXPECT_FALSE(create_link(*laptop.api, folder_, link).has_value());  // the id is taken
  // Only the generation is given. The listing after the revocation must still show 2, so revoking
  // may not undo the update.
  ASSERT_TRUE(update_link(*laptop.api, folder_, link.link_id, LinkUpdate{.key_generation = 2}).has_value());
  ASSERT_TRUE(revoke_link(*laptop.api, folder_, link.link_id).has_value());
  const auto listed = links(*laptop.api, folder_).value();
  // One entry proves two things: the refused duplicate left nothing behind, and the revoked link
  // was kept.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].link_id, link.link_id);
  EXPECT_EQ(listed[0].key_generation, 2u);
  EXPECT_TRUE(listed[0].revoked);

  NewAppKey key{.app_key_id = core::Id16::random(random_), .name = "scanner", .scope = "append"};
  auto token = create_app_key(*laptop.api, folder_, key).value();
  EXPECT_GT(token.size(), 0u);
  ASSERT_TRUE(revoke_app_key(*laptop.api, folder_, key.app_key_id).has_value());
  const auto keys = app_keys(*laptop.api, folder_).value();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "scanner");
  EXPECT_TRUE(keys[0].revoked);
  EXPECT_TRUE(purged(*laptop.api, folder_).value().empty());
}

// The device's side runs through the Api, the browser's through the server's hooks and the core's records.
TEST_F(EndToEnd, WebHandOverRelaysTheBrowserKeyAndTheBundle) {
  Device laptop = enrol();
  core::SecretKey32 geheim;
  random_.fill(geheim.fill());
  const auto pas = core::Doorgeefpas::uit_geheim(geheim);
  ASSERT_TRUE(web_doorgeven_aanmaken(*laptop.api, pas.pas()).has_value());
  // No answer yet is a successful call with an empty value, so a polling device can tell it from a
  // lapsed pass, which gives "not_found".
  EXPECT_EQ(web_doorgeven_peilen(*laptop.api, pas.pas()).value(), std::nullopt);

  // The browser deposits its key with the MAC of the pass.
  core::SecretKey32 browser_secret;
  random_.fill(browser_secret.fill());
  std::array<std::uint8_t, 32> browser_public{};
  crypto_scalarmult_base(browser_public.data(), browser_secret.view().data());
  // The MAC ties the public key to this pass, so the device can check the key although it arrives
  // through the server.
  ASSERT_TRUE(server_->browser_answer(pas.pas(), browser_public, pas.mac(browser_public)));
  const auto peil = web_doorgeven_peilen(*laptop.api, pas.pas()).value();
  ASSERT_TRUE(peil.has_value());
  // This check must come before sealing: without it, a key swapped on the way would receive the
  // account secret.
  ASSERT_TRUE(pas.controleer_mac(peil->browser_sleutel, peil->mac).has_value());

  // The device seals its account secret to that key; the browser checks and opens it.
  const auto bundle = core::web::verzegel_doorgeefbundel(pas, peil->browser_sleutel, user_, *account_, random_).value();
  ASSERT_TRUE(web_doorgeven_bundel(*laptop.api, pas.pas(), bundle).has_value());
  const auto received = server_->browser_bundle(pas.pas());
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(*received, bundle);
  // The bundle is the sealed part of kSealedBundelSize bytes followed directly by its MAC, with no
  // length field between them.
  const core::ByteView sealed = core::ByteView(*received).first(core::web::kSealedBundelSize);
  const auto mac = pas.bundel_mac(browser_public, user_, sealed);
  // The comparison also covers length, so the tail must be exactly the MAC and nothing more.
  EXPECT_TRUE(std::ranges::equal(mac, core::ByteView(*received).subspan(core::web::kSealedBundelSize)));
  // Opening needs the same label and the same pass and user as the sealing; a bundle made for
  // another pass or user would not open.
  EXPECT_TRUE(
      core::hpke::hpke_open(browser_secret, core::labels::kWebBundel, core::web::doorgeef_aad(pas.pas(), user_), sealed)
          .has_value());

  // The pass lapses after two minutes.
  now_ += 121;
  EXPECT_EQ(web_doorgeven_peilen(*laptop.api, pas.pas()).error().server()->code, "not_found");
  // Key and MAC are the ones accepted earlier, so the age of the pass alone causes the refusal, on
  // the browser's side as well.
  EXPECT_FALSE(server_->browser_answer(pas.pas(), browser_public, pas.mac(browser_public)));
}

TEST_F(EndToEnd, AnEnrolmentWhoseReplyWasLostIsFinishedOnTheServer) {
  const auto invitation = server_->invite("cas@example.test");
  Api api = anonymous();
  // The lookup gives the user id before the account exists, and the public keys below are made for
  // that id.
  const auto user = invitation_lookup(api, invitation.token).value().user_id;
  account_.emplace(core::AccountSecret::generate(random_));
  const Bytes public_keys = account_->public_keys(user).encode();
  const Bytes filler(154, 9);
  const Bytes recovery(32, 8);
  const AcceptMaterial material{.kdf_params = kdf_,
                                .auth_key = auth_key_,
                                .account_public_keys = public_keys,
                                .wrapped_account_secret = filler,
                                .wrapped_recovery_secret = filler,
                                .recovery_auth = recovery};
  auto enrollment = invitation_accept(api, invitation.token, material).value();
  // The invitation is spent.
  EXPECT_EQ(invitation_lookup(api, invitation.token).error().server()->code, "not_found");
  auto start = enroll_totp_start(api, enrollment.text()).value();
  totp_secret_ = testserver::totp::secret_from_uri(start.otpauth_uri.text()).value();
  Device device = make_device(user);
  // Set right before the finish because it applies to the next matching request. The server
  // handles that request in full and only its reply is lost.
  server_->drop_reply_after_next("POST", "/api/v1/enroll/totp/finish");
  const auto lost = enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                  SecondFactorProof::Totp{code()}, "telefoon", new_device(device, "laptop"));
  ASSERT_FALSE(lost.has_value());
  // With no reply there is no server code to read, so the client cannot tell from this error
  // whether the enrolment took effect.
  EXPECT_EQ(lost.error().kind(), ApiFailure::Kind::Connection);
  // What the client then sees: the enrolment token is spent, and the pre-login answers the sent parameters.
  EXPECT_EQ(enroll_totp_start(api, enrollment.text()).error().server()->code, "unauthorized");
  EXPECT_EQ(prelogin(api, "cas@example.test").value(), kdf_);
}

TEST_F(EndToEnd, APasskeyEnrolsAndAnswersTheLoginChallenge) {
  const auto invitation = server_->invite("dirk@example.test");
  Api api = anonymous();
  user_ = invitation_lookup(api, invitation.token).value().user_id;
  account_.emplace(core::AccountSecret::generate(random_));
  keys_ = account_->public_keys(user_);
  const Bytes public_keys = keys_.encode();
  const Bytes filler(154, 9);
  const Bytes recovery(32, 8);
  const AcceptMaterial material{.kdf_params = kdf_,
                                .auth_key = auth_key_,
                                .account_public_keys = public_keys,
                                .wrapped_account_secret = filler,
                                .wrapped_recovery_secret = filler,
                                .recovery_auth = recovery};
  auto enrollment = invitation_accept(api, invitation.token, material).value();
  auto start = enroll_webauthn_start(api, enrollment.text()).value();
  const std::string challenge = challenge_in(start.options);
  Device laptop = make_device(user_);
  // An answer to another challenge, or of the wrong ceremony, is refused; the right one enrols.
  for (const auto& wrong : {passkey_answer("webauthn.create", "bm9wZQ"), passkey_answer("webauthn.get", challenge)}) {
    EXPECT_FALSE(enroll_finish(api, enrollment.text(), start.registration_token.text(),
                               SecondFactorProof::Webauthn{wrong}, "sleutel", new_device(laptop, "laptop"))
                     .has_value());
  }
  ASSERT_TRUE(enroll_finish(api, enrollment.text(), start.registration_token.text(),
                            SecondFactorProof::Webauthn{passkey_answer("webauthn.create", challenge)}, "sleutel",
                            new_device(laptop, "laptop"))
                  .has_value());

  // The login offers the passkey with fresh options; the answer must name a registered credential.
  auto login = password(api, "dirk@example.test", auth_key_).value();
  // The factors include "totp" although this account enrolled with a passkey alone.
  EXPECT_EQ(login.factors, (std::vector<std::string>{"totp", "webauthn"}));
  ASSERT_TRUE(login.webauthn_options.has_value());
  const std::string get_challenge = challenge_in(*login.webauthn_options);
  // The type and challenge are right and only the credential named by the third argument is
  // unknown. The calls that omit it use the credential that was enrolled.
  EXPECT_FALSE(second_factor(api, login.challenge_token.text(),
                             SecondFactorProof::Webauthn{passkey_answer("webauthn.get", get_challenge, "b3RoZXI")})
                   .has_value());
  EXPECT_TRUE(second_factor(api, login.challenge_token.text(),
                            SecondFactorProof::Webauthn{passkey_answer("webauthn.get", get_challenge)})
                  .has_value());

  // Recovery offers the same passkey.
  auto token = recovery_start(api, "dirk@example.test", recovery).value();
  const auto options = recovery_webauthn_options(api, token.text()).value();
  ASSERT_TRUE(options.is_object());
  // The answer is built from the challenge in the recovery options, not from the one of the login
  // or the enrolment.
  const auto proven = recovery_second_factor(
      api, token.text(),
      RecoveryProofJson::Webauthn{passkey_answer("webauthn.get", challenge_in(options))});
  EXPECT_TRUE(proven.has_value());
}

}  // namespace
}  // namespace kestrove::client::api::e2e
