// The login, second-factor and credential operations against the loopback server.
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/auth.h"
#include "kestrove/core/b64.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

using testserver::Reply;

// The three byte fields are unpadded base64 of one byte apiece: "AQ" is 1, "Ag" is 2 and "Aw" is
// 3. They differ so that a reader which mixes up two fields fails the comparison with {1}, {2},
// {3} further down.
const std::string kAccount =
    R"({"user_id":")" + kA + R"(","account_public_keys":"AQ","wrapped_account_secret":"Ag","kdf_params":"Aw"})";
// Built from kAccount, so it has to stay below it: these strings are initialized in the order they
// stand in.
const std::string kSession = R"({"access_token":"at","refresh_token":"rt","account":)" + kAccount + "}";

class AuthEndpoints : public EndpointTest {};

// The expected bodies list their keys alphabetically, the order in which a default nlohmann::json
// object writes them. The prelogin address keeps its capitals in the expected body, so folding its
// case on the way out would fail here.
TEST_F(AuthEndpoints, SendExactlyTheRequestsOfTheInterface) {
  const NewDevice device{.name = "Werkplek", .writer_cert = {1, 2, 3}};
  // The code is text, not a number: read as a number, "0042" would lose its leading zeros.
  const SecondFactorProof totp = SecondFactorProof::Totp{"0042"};
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
  // is {"rawId":"abc","response":{"x":1}}. The expected body holds it as a nested object, not as a
  // string of escaped JSON.
  const SecondFactorProof passkey = SecondFactorProof::Webauthn{{{"rawId", "abc"}, {"response", {{"x", 1}}}}};
  // A bare member without outer braces, because it is spliced into two bodies: between
  // challenge_token and totp_code for the second factor, and before device_token for the
  // registration. The bytes 1, 2, 3 encode to exactly four characters, "AQID".
  const std::string device_json = R"("device":{"name":"Werkplek","writer_cert":"AQID"})";
  const std::vector<WireCase> cases = {
      {"prelogin", [](Api& a) { return prelogin(a, "Jan@Example.nl").has_value(); },
       json_reply(R"({"kdf_params":"AQ"})"), "POST", "/api/v1/auth/prelogin", "", R"({"email":"Jan@Example.nl"})"},
      {"password", [](Api& a) { return password(a, "jan@example.nl", kKey).has_value(); },
       json_reply(R"({"challenge_token":"c","factors":["totp"]})"), "POST", "/api/v1/auth/password", "",
       R"({"auth_key":")" + kKeyText + R"(","email":"jan@example.nl"})"},
      {"second_factor, one-time code", [&](Api& a) { return second_factor(a, "ch", totp).has_value(); },
       json_reply(R"({"device_token":"d","account":)" + kAccount + "}"), "POST", "/api/v1/auth/second-factor", "",
       R"({"challenge_token":"ch","totp_code":"0042"})"},
      {"second_factor, passkey response embedded as JSON",
       [&](Api& a) { return second_factor(a, "ch", passkey).has_value(); },
       json_reply(R"({"device_token":"d","account":)" + kAccount + "}"), "POST", "/api/v1/auth/second-factor", "",
       R"({"challenge_token":"ch","webauthn_response":{"rawId":"abc","response":{"x":1}}})"},
      {"second_factor_with_device",
       [&](Api& a) { return second_factor_with_device(a, "ch", totp, device).has_value(); }, json_reply(kSession),
       "POST", "/api/v1/auth/second-factor", "",
       R"({"challenge_token":"ch",)" + device_json + R"(,"totp_code":"0042"})"},
      {"register_device", [&](Api& a) { return register_device(a, "dt", device).has_value(); }, json_reply(kSession),
       "POST", "/api/v1/auth/device", "", "{" + device_json + R"(,"device_token":"dt"})"},
      {"logout", [](Api& a) { return logout(a).has_value(); }, Reply::empty(204), "POST", "/api/v1/auth/logout", "",
       "{}"},
      {"change_password",
       [](Api& a) {
         // 7 encodes to "Bw" and 8 to "CA", and the new key is 32 bytes of 0x22 while the current
         // one is kKey. With four different values, two swapped byte arguments show up under the
         // wrong key in the body.
         const std::vector<std::uint8_t> kdf = {7}, wrapped = {8};
         return change_password(a, kKey, kdf, std::vector<std::uint8_t>(32, 0x22), wrapped).has_value();
       },
       Reply::empty(200), "POST", "/api/v1/auth/password/change", "",
       R"({"auth_key":")" + kKeyText + R"(","kdf_params":"Bw","new_auth_key":")" +
           core::b64::encode(std::vector<std::uint8_t>(32, 0x22)) + R"(","wrapped_account_secret":"CA"})"},
      {"replace_recovery_code",
       [](Api& a) {
         const std::vector<std::uint8_t> wrapped = {9};
         return replace_recovery_code(a, kKey, wrapped).has_value();
       },
       Reply::empty(200), "POST", "/api/v1/auth/recovery-code", "",
       R"({"recovery_auth":")" + kKeyText + R"(","wrapped_recovery_secret":"CQ"})"},
  };
  // Several calls hold references to totp, passkey and device, so the cases must run while those
  // locals are alive.
  expect_wire(cases);
}

TEST_F(AuthEndpoints, ReadTheRepliesAsTheirRecordsSay) {
  // 59 bytes are 19 groups of three plus two left over: 19 * 4 + 3 = 79 characters without
  // padding, where padded base64 would give 80. The length thus shows that the encoder leaves the
  // padding off.
  const std::vector<std::uint8_t> record(59, 0x5a);
  const std::string record_text = core::b64::encode(record);
  ASSERT_EQ(record_text.size(), 79u);
  // A member the reader does not know, with nesting of its own, stands before the wanted one and
  // has to be skipped whole.
  reply_json(R"({"other":{"a":[1,2]},"kdf_params":")" + record_text + R"("})");
  const auto params = prelogin(api(), "a");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, record);

  // Absent and null webauthn_options mean the same, no options. A required member is stricter: a
  // null kdf_params is refused in the cases below.
  for (const std::string body :
       {R"({"challenge_token":"c","factors":[]})", R"({"challenge_token":"c","factors":[],"webauthn_options":null})"}) {
    SCOPED_TRACE(body);
    reply_json(body);
    const auto reply = password(api(), "a", kKey);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->factors.empty());
    EXPECT_EQ(reply->webauthn_options, std::nullopt);
  }
  // The members come in another order than above, a factor name is passed on as it came, and the
  // options are an array: they are kept as whatever JSON the server sent, without demanding an
  // object.
  reply_json(R"({"factors":["totp","sms"],"webauthn_options":[1,"x"],"challenge_token":"c"})");
  const auto factors = password(api(), "a", kKey);
  ASSERT_TRUE(factors.has_value());
  EXPECT_EQ(factors->factors, (std::vector<std::string>{"totp", "sms"}));
  EXPECT_EQ(factors->webauthn_options, nlohmann::json::parse(R"([1,"x"])"));
  EXPECT_EQ(factors->challenge_token.text(), "c");

  reply_json(kSession);
  // An empty device will do, since the scripted reply does not depend on what was sent.
  const auto session = register_device(api(), "dt", NewDevice{});
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->access_token.text(), "at");
  EXPECT_EQ(session->refresh_token.text(), "rt");
  // The extra parentheses keep the commas between the braces from splitting the macro's arguments.
  // The user id arrives as the text kA and has to parse to the same id as kFolderA.
  EXPECT_EQ(
      session->account,
      (AccountInfo{.user_id = kFolderA, .account_public_keys = {1}, .wrapped_account_secret = {2}, .kdf_params = {3}}));

  // Without a device in the request the reply carries a device_token in place of the two session
  // tokens; register_device then takes such a token.
  reply_json(R"({"device_token":"d","account":)" + kAccount + "}");
  const auto setup = second_factor(api(), "c", SecondFactorProof::Totp{"1"});
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->device_token.text(), "d");

  struct Case {
    std::string name;
    std::string body;
    std::function<std::optional<ApiFailure>(Api&)> call;
  };
  // The calls return results with different value types; this reduces them to one type so they fit
  // in one table. Success becomes nullopt, which differs from any failure, so a bad body that is
  // accepted fails the comparison in the loop.
  const auto failure_of = [](const auto& result) -> std::optional<ApiFailure> {
    if (result) return std::nullopt;
    return result.error();
  };
  const auto pre = [&](Api& a) { return failure_of(prelogin(a, "a")); };
  const auto pass = [&](Api& a) { return failure_of(password(a, "a", kKey)); };
  const auto sess = [&](Api& a) { return failure_of(register_device(a, "d", NewDevice{})); };
  const Case cases[] = {
      {"prelogin without kdf_params", R"({"kdf":"AQ"})", pre},
      {"prelogin kdf_params null", R"({"kdf_params":null})", pre},
      {"prelogin padded", R"({"kdf_params":"AQ=="})", pre},
      {"prelogin empty 2xx body", "", pre},
      {"password without factors", R"({"challenge_token":"c"})", pass},
      {"password factors not strings", R"({"challenge_token":"c","factors":[1]})", pass},
      {"session account without kdf_params",
       R"({"access_token":"a","refresh_token":"r","account":{"user_id":")" + kA +
           R"(","account_public_keys":"","wrapped_account_secret":""}})",
       sess},
      {"session user id not a UUID",
       R"({"access_token":"a","refresh_token":"r","account":{"user_id":"1","account_public_keys":"",)"
       R"("wrapped_account_secret":"","kdf_params":""}})",
       sess},
      {"session without refresh token", R"({"access_token":"a","account":)" + kAccount + "}", sess},
      {"session access token twice",
       R"({"access_token":"a","access_token":"b","refresh_token":"r","account":)" + kAccount + "}", sess},
      // A token that could not travel in a header line would break every later call as a connection failure.
      {"session access token with a header in it",
       R"({"access_token":"a\r\nX-Evil: 1","refresh_token":"r","account":)" + kAccount + "}", sess},
      {"session refresh token with a control character",
       R"({"access_token":"a","refresh_token":"r\u0001","account":)" + kAccount + "}", sess},
      {"session access token empty", R"({"access_token":"","refresh_token":"r","account":)" + kAccount + "}", sess},
      {"session refresh token empty", R"({"access_token":"a","refresh_token":"","account":)" + kAccount + "}", sess},
      {"second factor with device, access token with DEL",
       R"({"access_token":"a\u007f","refresh_token":"r","account":)" + kAccount + "}",
       [&](Api& a) {
         // This reply is a session too, so its tokens must pass the same checks as those from
         // register_device.
         return failure_of(second_factor_with_device(a, "c", SecondFactorProof::Totp{"1"}, NewDevice{}));
       }},
      {"password challenge token empty", R"({"challenge_token":"","factors":[]})", pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_json(c.body);
    EXPECT_EQ(c.call(api()), ApiFailure::unreadable());
  }

  // The empty calls take any 2xx reply as success without reading it.
  reply_next(Reply{.status = 200, .body = ""});
  EXPECT_TRUE(logout(api()).has_value());
  reply_next(Reply{.status = 202, .body = "<html>"});
  // kKey also serves as the wrapped secret here, because only the handling of the reply matters.
  EXPECT_TRUE(replace_recovery_code(api(), kKey, kKey).has_value());

  reply_next(Reply::error(401, "unauthorized", "Onjuist wachtwoord."));
  const auto wrong = password(api(), "a", kKey);
  ASSERT_FALSE(wrong.has_value());
  // The server's own code and message come through unchanged next to the status, so a refusal with
  // a readable error body stays distinct from unreadable().
  EXPECT_EQ(wrong.error(), (ApiFailure::Server{"unauthorized", "Onjuist wachtwoord.", std::nullopt, 401}));
}

TEST_F(AuthEndpoints, ASmallRecordsReplyIsReadOnlyUpToAFewKibibytes) {
  // The same record, once within the limit and once padded past it: the second is not read to its end.
  const std::string within = kSession + std::string(core::kSmallRecordText - kSession.size(), ' ');
  // The padded text is exactly kSmallRecordText long. Trailing spaces are valid JSON, so the one
  // space added next changes nothing but the length, and the refusal can only come from the limit.
  // kSession must stay shorter than the limit, or the unsigned subtraction for the padding wraps
  // around.
  reply_json(within);
  EXPECT_TRUE(register_device(api(), "dt", NewDevice{}).has_value());
  reply_json(within + " ");
  EXPECT_EQ(register_device(api(), "dt", NewDevice{}).error(), ApiFailure::unreadable());
  // Four mebibytes of spaces after a valid record: the bound holds for prelogin as well as for
  // sessions.
  reply_json(R"({"kdf_params":"AQ"})" + std::string(std::size_t{4} << 20, ' '));
  EXPECT_EQ(prelogin(api(), "a").error(), ApiFailure::unreadable());
}

// No server is needed, so this is a plain TEST without the fixture. The spaces in " 12 34" must
// survive in both the proof body and the enrolment: the code is sent as given, not trimmed.
TEST(SecondFactorProofs, BuildTheProofBodyAndTheEnrolmentFinish) {
  const SecondFactorProof totp = SecondFactorProof::Totp{" 12 34"};
  EXPECT_EQ(totp.body("t").value().text(), R"({"challenge_token":"t","totp_code":" 12 34"})");
  const auto totp_finish = totp.enroll_finish();
  EXPECT_EQ(totp_finish.path, "/api/v1/enroll/totp/finish");
  EXPECT_EQ(totp_finish.key, "code");
  // The code is a pointer that is null for a passkey, so this has to stop the test before the next
  // line dereferences it.
  ASSERT_NE(totp_finish.code, nullptr);
  EXPECT_EQ(totp_finish.code->text(), " 12 34");

  const SecondFactorProof passkey = SecondFactorProof::Webauthn{{{"id", "k"}}};
  EXPECT_EQ(passkey.body("t").value().text(), R"({"challenge_token":"t","webauthn_response":{"id":"k"}})");
  const auto passkey_finish = passkey.enroll_finish();
  EXPECT_EQ(passkey_finish.path, "/api/v1/enroll/webauthn/finish");
  EXPECT_EQ(passkey_finish.key, "response");
  // A null code tells the caller that the proof lies in response instead; key names the member it
  // belongs under, "code" or "response".
  EXPECT_EQ(passkey_finish.code, nullptr);
  EXPECT_EQ(passkey_finish.response, (nlohmann::json{{"id", "k"}}));
}

}  // namespace
}  // namespace kestrove::client::api::test
