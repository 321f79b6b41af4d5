// The enrolment and recovery operations against the loopback server.
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/enroll.h"
#include "kestrove/core/b64.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

using testserver::Reply;

// The values differ so that two fields swapped in a request show up in its body. One byte takes
// two base64 characters, written without padding.
const std::vector<std::uint8_t> k1 = {1}, k2 = {2}, k3 = {3}, k4 = {4};  // "AQ", "Ag", "Aw", "BA"
// A session reply with the account record nested in it, its byte fields left empty. It serves both
// enroll_finish rows and the reading test. kA comes from the header included above, so it is
// initialised before this string is built from it.
const std::string kEnrolledSession = R"({"access_token":"at","refresh_token":"rt","account":{"user_id":")" + kA +
                             R"(","account_public_keys":"","wrapped_account_secret":"","kdf_params":""}})";

// Runs the invitation, enrolment and recovery calls on the base fixture, with a new server and Api
// for each test. Tokens are plain arguments here, so no call depends on the outcome of an earlier
// one and the rows can stand in any order.
class EnrollEndpoints : public EndpointTest {};

TEST_F(EnrollEndpoints, SendExactlyTheRequestsOfTheInterface) {
  // An invitation token travels exactly as the link held it, even where it would not decode.
  const std::string invitation = "_-" + std::string(41, 'x');
  const NewDevice device{.name = "Mac", .writer_cert = {1, 2, 3}};
  // A fragment without outer braces, spliced into both enroll_finish bodies. Keys are sorted in
  // the body, so it follows "code" in the one-time code request but comes first in the passkey
  // request.
  const std::string device_json = R"("device":{"name":"Mac","writer_cert":"AQID"})";
  const std::string token_reply = R"({"enrollment_token":"e"})";
  // Bodies are compared as text, so each expected body has its keys in alphabetical order,
  // whatever the order of the call's arguments. The replies hold just enough for the call to read
  // them, as a row also fails when its call does.
  const std::vector<WireCase> cases = {
      {"invitation_lookup", [&](Api& a) { return invitation_lookup(a, invitation).has_value(); },
       json_reply(R"({"user_id":")" + kA + R"(","email":"e","role":"editor"})"), "POST", "/api/v1/invitations/lookup",
       "", R"({"token":")" + invitation + R"("})"},
      {"invitation_accept",
       [&](Api& a) {
         // Four fields carry the distinct bytes 1 to 4 and must arrive as "AQ", "Ag", "Aw" and
         // "BA" under their own keys. The invitation token is a separate argument and joins them
         // in the same flat object.
         const AcceptMaterial material{.kdf_params = k1,
                                       .auth_key = kKey,
                                       .account_public_keys = k2,
                                       .wrapped_account_secret = k3,
                                       .wrapped_recovery_secret = k4,
                                       .recovery_auth = kKey};
         return invitation_accept(a, "inv", material).has_value();
       },
       json_reply(token_reply), "POST", "/api/v1/invitations/accept", "",
       R"({"account_public_keys":"Ag","auth_key":")" + kKeyText + R"(","kdf_params":"AQ","recovery_auth":")" +
           kKeyText + R"(","token":"inv","wrapped_account_secret":"Aw","wrapped_recovery_secret":"BA"})"},
      {"enroll_totp_start", [](Api& a) { return enroll_totp_start(a, "e1").has_value(); },
       json_reply(R"({"registration_token":"r","otpauth_uri":"otpauth://totp/x"})"), "POST",
       "/api/v1/enroll/totp/start", "", R"({"enrollment_token":"e1"})"},
      {"enroll_webauthn_start", [](Api& a) { return enroll_webauthn_start(a, "e1").has_value(); },
       json_reply(R"({"registration_token":"r","options":{}})"), "POST", "/api/v1/enroll/webauthn/start", "",
       R"({"enrollment_token":"e1"})"},
      {"enroll_finish, one-time code as a string",
       [&](Api& a) {
         // The kind of proof decides both the path and the key: a Totp goes to the totp path under
         // "code", a Webauthn to the webauthn path under "response". "Telefoon" fills the outer
         // "name", while the device keeps its own name "Mac" inside "device".
         return enroll_finish(a, "e1", "r1", SecondFactorProof::Totp{"123456"}, "Telefoon", device).has_value();
       },
       json_reply(kEnrolledSession), "POST", "/api/v1/enroll/totp/finish", "",
       R"({"code":"123456",)" + device_json +
           R"(,"enrollment_token":"e1","name":"Telefoon","registration_token":"r1"})"},
      {"enroll_finish, passkey response as an object",
       [&](Api& a) {
         // The single pair in the braces makes the JSON object {"id":"k"}, which must be sent as
         // an object and not as a string.
         const SecondFactorProof proof = SecondFactorProof::Webauthn{{{"id", "k"}}};
         return enroll_finish(a, "e1", "r1", proof, "Sleutel", device).has_value();
       },
       json_reply(kEnrolledSession), "POST", "/api/v1/enroll/webauthn/finish", "",
       "{" + device_json +
           R"(,"enrollment_token":"e1","name":"Sleutel","registration_token":"r1","response":{"id":"k"}})"},
      {"recovery_start", [](Api& a) { return recovery_start(a, " Jan@x.nl", kKey).has_value(); },
       json_reply(R"({"recovery_token":"rt"})"), "POST", "/api/v1/recovery/start", "",
       R"({"email":" Jan@x.nl","recovery_auth":")" + kKeyText + R"("})"},
      {"recovery_webauthn_options", [](Api& a) { return recovery_webauthn_options(a, "rt").has_value(); },
       json_reply(R"({"webauthn_options":{}})"), "POST", "/api/v1/recovery/webauthn-options", "",
       R"({"recovery_token":"rt"})"},
      {"recovery_complete",
       [](Api& a) {
         // The token argument travels as "reset_token" here, whereas invitation_accept sends its
         // token as "token".
         return recovery_complete(a, "reset", {.kdf_params = k1, .auth_key = kKey, .wrapped_account_secret = k2})
             .has_value();
       },
       json_reply(token_reply), "POST", "/api/v1/recovery/complete", "",
       R"({"auth_key":")" + kKeyText + R"(","kdf_params":"AQ","reset_token":"reset","wrapped_account_secret":"Ag"})"},
  };
  expect_wire(cases);

  // The recovery proof body holds exactly the token and one proof key.
  const std::string factor_reply = R"({"user_id":")" + kA + R"(","wrapped_recovery_secret":"AQ","reset_token":"x"})";
  // One kind of recovery proof with the whole body it must produce. The kinds share a path and a
  // reply, so the rows for expect_wire are built from these in a loop.
  struct ProofCase {
    std::string name;
    RecoveryProofJson proof;
    std::string body;
  };
  // The key of the proof depends on its kind, and sorting puts email_code before recovery_token
  // but totp_code and webauthn_response after it. The passkey row uses the array [1] to show that
  // the response is passed on whatever its JSON type.
  const ProofCase proofs[] = {
      {"e-mail code", RecoveryProofJson::EmailCode{"ABC-123"}, R"({"email_code":"ABC-123","recovery_token":"rt"})"},
      {"one-time code", RecoveryProofJson::Totp{"000000"}, R"({"recovery_token":"rt","totp_code":"000000"})"},
      {"passkey", RecoveryProofJson::Webauthn{nlohmann::json::array({1})},
       R"({"recovery_token":"rt","webauthn_response":[1]})"},
  };
  std::vector<WireCase> proof_cases;
  for (const auto& p : proofs) {
    // The lambda keeps a pointer into the proofs array. That holds because p is a reference to the
    // array's element, not a copy, and because the array outlives the expect_wire call below.
    proof_cases.push_back({"recovery_second_factor, " + p.name,
                           [proof = &p.proof](Api& a) { return recovery_second_factor(a, "rt", *proof).has_value(); },
                           json_reply(factor_reply), "POST", "/api/v1/recovery/second-factor", "", p.body});
  }
  expect_wire(proof_cases);
}

TEST_F(EnrollEndpoints, ReadTheRepliesAsTheirRecordsSay) {
  // The keys come in another order than the record's members and "invited_by" is unknown, so the
  // reader must go by key and skip what it does not know.
  reply_json(R"({"role":"viewer","email":"jan@example.nl","user_id":")" + kA + R"(","invited_by":{"x":1}})");
  const auto invitation = invitation_lookup(api(), "t");
  ASSERT_TRUE(invitation.has_value());
  EXPECT_EQ(*invitation, (InvitationInfo{kFolderA, "jan@example.nl", "viewer"}));

  reply_json(R"({"enrollment_token":"e","expires":"later"})");
  // Empty material will do, because the server gives the scripted reply whatever the request holds
  // and only the reading of it is tested.
  const auto accepted = invitation_accept(api(), "t", {});
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->text(), "e");

  reply_json(R"({"registration_token":"r","otpauth_uri":"otpauth://totp/Kestrove:jan?secret=ABC"})");
  const auto totp = enroll_totp_start(api(), "e");
  ASSERT_TRUE(totp.has_value());
  EXPECT_EQ(totp->registration_token.text(), "r");
  EXPECT_EQ(totp->otpauth_uri.text(), "otpauth://totp/Kestrove:jan?secret=ABC");

  // "options" and "webauthn_options" are required but may be any JSON value; null is a value here.
  for (const std::string value : {"null", R"("tekst")", "[1,2]", R"({"challenge":"q"})"}) {
    SCOPED_TRACE(value);
    // The value is spliced in as raw JSON, without added quotes; the text case brings its own. So
    // null arrives as a JSON null and not as the word.
    reply_json(R"({"registration_token":"r","options":)" + value + "}");
    const auto webauthn = enroll_webauthn_start(api(), "e");
    ASSERT_TRUE(webauthn.has_value());
    // For "null" the expected value is a JSON null held in a successful result, which differs from
    // a missing key: that is refused in the table below.
    EXPECT_EQ(webauthn->options, nlohmann::json::parse(value));
    reply_json(R"({"webauthn_options":)" + value + "}");
    const auto options = recovery_webauthn_options(api(), "rt");
    ASSERT_TRUE(options.has_value());
    // This call returns the JSON value itself, where enroll_webauthn_start returns a record that
    // also holds the registration token.
    EXPECT_EQ(*options, nlohmann::json::parse(value));
  }

  reply_json(R"({"reset_token":"z","user_id":")" + kA + R"(","wrapped_recovery_secret":"AQID","n":null})");
  const auto factor = recovery_second_factor(api(), "rt", RecoveryProofJson::EmailCode{"c"});
  ASSERT_TRUE(factor.has_value());
  EXPECT_EQ(factor->user_id, kFolderA);
  EXPECT_EQ(factor->wrapped_recovery_secret, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(factor->reset_token.text(), "z");

  reply_json(kEnrolledSession);
  // The session is returned directly by enroll_finish, so its access token can be checked without
  // another request.
  const auto session = enroll_finish(api(), "e", "r", SecondFactorProof::Totp{"1"}, "n", NewDevice{});
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->access_token.text(), "at");

  struct Case {
    std::string name;
    std::string body;
    std::function<std::optional<ApiFailure>(Api&)> call;
  };
  // A generic lambda, since the calls below return different value types. Success gives nullopt,
  // which no failure equals, so a wrongly accepted reply is caught.
  const auto failure_of = [](const auto& result) -> std::optional<ApiFailure> {
    if (result) return std::nullopt;
    return result.error();
  };
  const auto lookup = [&](Api& a) { return failure_of(invitation_lookup(a, "t")); };
  const auto accept = [&](Api& a) { return failure_of(invitation_accept(a, "t", {})); };
  const auto recover = [&](Api& a) { return failure_of(recovery_second_factor(a, "r", RecoveryProofJson::Totp{"1"})); };
  const auto webauthn = [&](Api& a) { return failure_of(enroll_webauthn_start(a, "e")); };
  // Each reply breaks one rule: a required key is missing, a token is null, an id is not a UUID,
  // or base64 carries padding. "AQ==" is refused although "AQ", the same byte without padding, is
  // read in the wire test above.
  const Case cases[] = {
      {"invitation without role", R"({"user_id":")" + kA + R"(","email":"e"})", lookup},
      {"invitation user id not a UUID", R"({"user_id":"u","email":"e","role":"r"})", lookup},
      {"accept without enrollment_token", R"({"token":"e"})", accept},
      {"accept token null", R"({"enrollment_token":null})", accept},
      {"recovery secret padded", R"({"user_id":")" + kA + R"(","wrapped_recovery_secret":"AQ==","reset_token":"x"})",
       recover},
      {"recovery user id not a UUID", R"({"user_id":"x","wrapped_recovery_secret":"AQ","reset_token":"x"})", recover},
      {"recovery without reset_token", R"({"user_id":")" + kA + R"(","wrapped_recovery_secret":"AQ"})", recover},
      {"webauthn start without options", R"({"registration_token":"r"})", webauthn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_json(c.body);
    // One failure value covers all these rows; the scripted status is 200, so it comes from
    // reading the body and not from the status.
    EXPECT_EQ(c.call(api()), ApiFailure::unreadable());
  }

  reply_next(Reply::error(404, "not_found", "Deze uitnodiging bestaat niet."));
  const auto missing = invitation_lookup(api(), "t");
  ASSERT_FALSE(missing.has_value());
  // An error reply is reported with the server's own code, message and status, not as an
  // unreadable reply.
  EXPECT_EQ(missing.error(), (ApiFailure::Server{"not_found", "Deze uitnodiging bestaat niet.", std::nullopt, 404}));
}

}  // namespace
}  // namespace kestrove::client::api::test
