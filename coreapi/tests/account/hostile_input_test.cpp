// The account objects under input nobody should send them: text that is not UTF-8 from the application, and
// server replies that are malformed, of the wrong shape, deeply nested or huge. Each gives a clear error, sends
// nothing it should not, and leaves the object usable where its flow allows a retry.
#include <gtest/gtest.h>

#include "kestrove/coreapi/account/enrollment.h"
#include "kestrove/coreapi/account/login.h"
#include "kestrove/coreapi/account/password_change.h"
#include "kestrove/coreapi/account/recovery.h"

#include "account/account_fixture.h"

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

// A malformed reply the server gives on one path.
struct ReplyCase {
  std::string_view name;
  // The POST path the reply is scripted on; the loops also pick by it which call to make.
  std::string path;
  testserver::Reply reply;
};

// The bytes 0xff and 0xfe occur in no UTF-8 text. A `\x` escape takes every hexadecimal digit that
// follows, so the text after one must not begin with such a digit; here "@" ends it.
constexpr std::string_view kNotUtf8 = "ans\xff\xfe@example.test";

// The body goes out as given, while `Reply::json` takes a JSON value and so cannot carry text that
// is cut off.
testserver::Reply raw(int status, std::string body) {
  testserver::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// nested(3) is "[[[]]]": well-formed JSON of twice `depth` bytes, so its depth or length is what a
// reader refuses, not its syntax.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileInputTest : public AccountObjects {};

TEST_F(HostileInputTest, AnEmailAddressThatIsNotUtf8IsRefusedBeforeItIsSent) {
  // The account exists and the password and recovery code are right, so the address is the only
  // thing left to refuse.
  enrol();
  server_->http().clear_requests();
  auto login = Login::begin(home_.path().string(), server_->base_url(), std::string(kNotUtf8), secret(kPassword),
                            "laptop", env());
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().kind(), K::Internal);
  auto recovery = Recovery::begin(server_->base_url(), kNotUtf8, secret(recovery_->to_display().text()), env());
  ASSERT_FALSE(recovery.has_value());
  EXPECT_EQ(recovery.error().kind(), K::Internal);
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(HostileInputTest, EnrolmentNamesThatAreNotUtf8AreRefusedBeforeTheFinishIsSent) {
  const auto invitation = server_->invite(std::string(kEmail));
  auto enrollment = Enrollment::accept(server_->base_url(), invitation.token, secret("lang-genoeg-1"), env());
  ASSERT_TRUE(enrollment.has_value());
  auto uri = (*enrollment)->totp_start();
  ASSERT_TRUE(uri.has_value());
  const auto factor = testserver::totp::secret_from_uri(uri->text()).value();
  // Cleared after the start, which does reach the server, so the count covers just the two refused
  // finishes.
  server_->http().clear_requests();
  EXPECT_EQ(
      (*enrollment)->totp_finish(home_.path().string(), secret(code_for(factor)), "app\xff", "laptop").error().kind(),
      K::Internal);
  EXPECT_EQ(
      (*enrollment)->totp_finish(home_.path().string(), secret(code_for(factor)), "app", "lap\xfftop").error().kind(),
      K::Internal);
  EXPECT_EQ(request_count(), 0u);
  // Nothing was sent, so nothing is in doubt: the same registration still finishes.
  auto session = (*enrollment)->totp_finish(home_.path().string(), secret(code_for(factor)), "app", "laptop");
  ASSERT_TRUE(session.has_value()) << session.error().code_text();
  // Pre-login is what a finish in doubt asks when its token is refused; no such request means the
  // local refusals left no doubt behind.
  EXPECT_EQ(requests_to("/api/v1/auth/prelogin"), 0u);
}

TEST_F(HostileInputTest, PasskeyAnswersThatAreTooDeepOrTooLargeAreRefusedWithoutARequest) {
  enrol();
  // The first two answers are well-formed JSON and fail on depth and size; 8 << 20 is 8,388,608
  // characters in one string. The third is small and shallow, with one bad byte.
  const std::vector<std::pair<std::string_view, std::string>> answers = {
      {"nested a million deep", nested(1'000'000)},
      {"8 MiB", "{\"id\":\"" + std::string(8 << 20, 'a') + "\"}"},
      {"not UTF-8", "{\"id\":\"\xff\"}"},
  };
  auto login = Login::begin(home_.path().string(), server_->base_url(), std::string(kEmail), secret(kPassword),
                            "laptop", env());
  ASSERT_TRUE(login.has_value());
  auto recovery = Recovery::begin(server_->base_url(), kEmail, secret(recovery_->to_display().text()), env());
  ASSERT_TRUE(recovery.has_value());
  const auto invitation = server_->invite("bob@example.test");
  auto enrollment = Enrollment::accept(server_->base_url(), invitation.token, secret("lang-genoeg-1"), env());
  ASSERT_TRUE(enrollment.has_value());
  // A passkey finish needs a passkey registration open, or the refusal could come from the missing
  // start instead of the answer.
  ASSERT_TRUE((*enrollment)->webauthn_start().has_value());
  server_->http().clear_requests();
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    const auto refused = CoreError::internal("protocol");
    EXPECT_EQ((*login)->finish_webauthn(secret(answer), std::nullopt).error(), refused);
    EXPECT_EQ((*recovery)->confirm_webauthn(secret(answer)).error(), refused);
    EXPECT_EQ((*enrollment)->webauthn_finish(other_home_.path().string(), secret(answer), "sleutel", "laptop").error(),
              refused);
  }
  EXPECT_EQ(request_count(), 0u);
  // Each flow is still where it was: the login finishes with a good code.
  EXPECT_TRUE((*login)->finish_totp(secret(code()), std::nullopt).has_value());
  // A password change spends itself on the first finish, but sends nothing for such an answer either.
  server_->http().clear_requests();
  auto change = PasswordChange::begin(home_.path().string(), secret(kPassword), secret("nieuw-en-lang-9"), env());
  ASSERT_TRUE(change.has_value()) << change.error().code_text();
  EXPECT_EQ((*change)->finish_webauthn(secret(nested(1'000'000))).error(), CoreError::internal("protocol"));
  // Only the finish route is counted, so requests made by `begin` do not matter.
  EXPECT_EQ(requests_to("/api/v1/auth/reauth/finish"), 0u);
}

TEST_F(HostileInputTest, HugeOrNotUtf8LinksAndCodesAreRefusedWithoutARequest) {
  enrol();
  const std::string huge(8 << 20, 'A');
  // 2 + 41 makes 43 characters, the length of 32 bytes in unpadded base64, so a check of length
  // alone would let this text through.
  const std::string not_utf8 = "\xff\xfe" + std::string(41, 'A');
  server_->http().clear_requests();
  // The same text serves as invitation link and as recovery code; the first two calls give the
  // invitation's error, the last the recovery's own.
  for (const std::string* link : {&huge, &not_utf8}) {
    EXPECT_EQ(lookup_invitation(server_->base_url(), *link).error(), CoreError::of(K::InvalidInvitation));
    EXPECT_EQ(Enrollment::accept(server_->base_url(), *link, secret("lang-genoeg-1"), env()).error(),
              CoreError::of(K::InvalidInvitation));
    EXPECT_EQ(Recovery::begin(server_->base_url(), kEmail, secret(*link), env()).error(),
              CoreError::of(K::RecoveryRefused));
  }
  EXPECT_EQ(request_count(), 0u);

  // A signed-in device checks typed codes against its profile: such text is simply not the code.
  auto login = Login::begin(home_.path().string(), server_->base_url(), std::string(kEmail), secret(kPassword),
                            "laptop", env());
  ASSERT_TRUE(login.has_value());
  // `verify_recovery_code` works from the home directory, so a finished sign-in must have put a
  // profile there first.
  auto session = (*login)->finish_totp(secret(code()), std::nullopt);
  ASSERT_TRUE(session.has_value());
  const core::SecretKey32 check = recovery_->recovery_auth();  // any 32 bytes
  for (const std::string* input : {&huge, &not_utf8}) {
    // Copied anew for each input, so a call that empties the buffer it is given, as `kek_from`
    // does, cannot spoil the next round.
    std::vector<std::uint8_t> kek(session->kek.view().begin(), session->kek.view().end());
    EXPECT_EQ(verify_recovery_code(home_.path().string(), kek, check.view(), secret(*input)), false);
  }
}

TEST_F(HostileInputTest, MalformedEnrolmentRepliesAreUnreadableAndTheSignUpGoesOn) {
  const auto invitation = server_->invite(std::string(kEmail));
  auto enrollment = Enrollment::accept(server_->base_url(), invitation.token, secret("lang-genoeg-1"), env());
  ASSERT_TRUE(enrollment.has_value());
  // Each reply has status 200, so the body alone must be found unreadable: cut off, lacking a
  // field, with a number for text, or nested 100,000 deep.
  const std::vector<ReplyCase> cases = {
      {"code start not JSON", "/api/v1/enroll/totp/start", raw(200, "{")},
      {"code start without link", "/api/v1/enroll/totp/start",
       testserver::Reply::json(200, {{"registration_token", "r"}})},
      {"code start token not text", "/api/v1/enroll/totp/start",
       testserver::Reply::json(200, {{"registration_token", 5}, {"otpauth_uri", "otpauth://totp/x?secret=AA"}})},
      {"passkey start options nested deep", "/api/v1/enroll/webauthn/start",
       raw(200, "{\"registration_token\":\"r\",\"options\":" + nested(100'000) + "}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scripted reply serves one request; the start after the loop gets the server's own answer
    // again.
    server_->http().script("POST", c.path, c.reply);
    if (c.path.ends_with("totp/start")) {
      EXPECT_EQ((*enrollment)->totp_start().error(), CoreError::of(K::Offline));
    } else {
      EXPECT_EQ((*enrollment)->webauthn_start().error(), CoreError::of(K::Offline));
    }
  }
  // After four unreadable replies a start still works, and the factor used from here on is this
  // one's.
  auto uri = (*enrollment)->totp_start();
  ASSERT_TRUE(uri.has_value());
  const auto factor = testserver::totp::secret_from_uri(uri->text()).value();
  // A finish reply that cannot be read leaves it open whether the server finished; it did not, and the same
  // registration finishes on the next try.
  server_->http().script("POST", "/api/v1/enroll/totp/finish", raw(200, "{\"access_token\":"));
  // Offline is also the error for a lost reply, since in both cases the device cannot tell what
  // the server did.
  EXPECT_EQ((*enrollment)->totp_finish(home_.path().string(), secret(code_for(factor)), "app", "laptop").error(),
            CoreError::of(K::Offline));
  // A finish in doubt must not write a profile, or the home would hold an account that may not
  // exist.
  EXPECT_FALSE(profile_in(home_.path()).has_value());
  auto session = (*enrollment)->totp_finish(home_.path().string(), secret(code_for(factor)), "app", "laptop");
  ASSERT_TRUE(session.has_value()) << session.error().code_text();
}

TEST_F(HostileInputTest, AMalformedPasswordReplyIsUnreadable) {
  enrol();
  struct Case {
    std::string_view name;
    testserver::Reply reply;
  };
  // The last reply has its fields in their proper form and fails on size: its token is 64 << 20,
  // or 67,108,864, characters long.
  const std::vector<Case> cases = {
      {"not JSON", raw(200, "{\"challenge_token\":")},
      {"not UTF-8", raw(200, "{\"challenge_token\":\"c\xff\",\"factors\":[\"totp\"]}")},
      {"factors not a list", testserver::Reply::json(200, {{"challenge_token", "c"}, {"factors", "totp"}})},
      {"a factor not text", testserver::Reply::json(200, {{"challenge_token", "c"}, {"factors", {"totp", 5}}})},
      {"no challenge", testserver::Reply::json(200, {{"factors", {"totp"}}})},
      {"challenge not text", testserver::Reply::json(200, {{"challenge_token", 7}, {"factors", {"totp"}}})},
      {"options nested deep",
       raw(200, "{\"challenge_token\":\"c\",\"factors\":[\"webauthn\"],\"webauthn_options\":" + nested(100'000) + "}")},
      {"64 MiB", raw(200, "{\"challenge_token\":\"" + std::string(64 << 20, 'c') + "\",\"factors\":[\"totp\"]}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The password route alone is scripted, so other requests of `begin` get the server's real
    // answers. A new login is begun for each case, because a failed `begin` gives no object to go
    // on with.
    server_->http().script("POST", "/api/v1/auth/password", c.reply);
    auto login = Login::begin(home_.path().string(), server_->base_url(), std::string(kEmail), secret(kPassword),
                              "laptop", env());
    EXPECT_EQ(login.error(), CoreError::of(K::Offline));
  }
  EXPECT_FALSE(profile_in(home_.path()).has_value());
}

TEST_F(HostileInputTest, AMalformedRecoveryReplyIsUnreadableAndTheRecoveryCanGoOn) {
  enrol();
  const std::vector<ReplyCase> cases = {
      {"start not JSON", "/api/v1/recovery/start", raw(200, "nee")},
      {"start token not text", "/api/v1/recovery/start", testserver::Reply::json(200, {{"recovery_token", 1}})},
      {"wrapped secret padded", "/api/v1/recovery/second-factor",
       testserver::Reply::json(
           200, {{"user_id", user_.to_uuid_text()}, {"wrapped_recovery_secret", "AAAA=="}, {"reset_token", "r"}})},
      {"user id no UUID", "/api/v1/recovery/second-factor",
       testserver::Reply::json(200,
                               {{"user_id", "geen-uuid"}, {"wrapped_recovery_secret", "AAAA"}, {"reset_token", "r"}})},
      {"options nested deep", "/api/v1/recovery/webauthn-options",
       raw(200, "{\"webauthn_options\":" + nested(100'000) + "}")},
  };
  const std::string code_text(recovery_->to_display().text());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad start reply fails `begin` itself, so there is no object left to try again with and the
    // case ends here.
    if (c.path == "/api/v1/recovery/start") {
      server_->http().script("POST", c.path, c.reply);
      EXPECT_EQ(Recovery::begin(server_->base_url(), kEmail, secret(code_text), env()).error(),
                CoreError::of(K::Offline));
      continue;
    }
    auto recovery = Recovery::begin(server_->base_url(), kEmail, secret(code_text), env());
    ASSERT_TRUE(recovery.has_value());
    // Scripted only once the recovery has begun with real replies, so the case strikes the later
    // step.
    server_->http().script("POST", c.path, c.reply);
    if (c.path == "/api/v1/recovery/webauthn-options") {
      EXPECT_EQ((*recovery)->webauthn_request().error(), CoreError::of(K::Offline));
    } else {
      // The code is a real one from the server, so only the scripted reply can cause the failure.
      EXPECT_EQ((*recovery)->confirm_email_code(secret(server_->email_code(kEmail).value())).error(),
                CoreError::of(K::Offline));
    }
    // The reply was unreadable, so no proof counts as accepted: the recovery goes on.
    EXPECT_TRUE((*recovery)->confirm_email_code(secret(server_->email_code(kEmail).value())).has_value());
  }
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
