/*
 * Drives sign-up by invitation against a loopback server and checks the errors, the requests sent
 * and the profile left on disk. A sign-up has a fixed order: accept an invitation, start a second
 * factor, then finish with a proof of that factor, which writes the profile to a home. The tests
 * disturb this order with refused input, a lost reply, a wrong code and two threads. Clearing the
 * request log before a call and counting afterwards tells a refusal on the device from one by the
 * server.
 */
#include "kestrove/coreapi/account/enrollment.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/core/b64.h"
#include "kestrove/client/unlock.h"
#include "kestrove/coreapi/account/login.h"

#include "account/account_fixture.h"

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

// Ten characters of two bytes each: long enough, though a byte count would pass nine of them too.
constexpr std::string_view kTenWide = "éééééééééé";
constexpr std::string_view kNineWide = "ééééééééé";

class EnrollmentTest : public AccountObjects {
 protected:
  // Invites `email` and accepts with a good password. A failure is recorded without ending the
  // test and gives null, so callers assert on the pointer before using it.
  std::shared_ptr<Enrollment> accept(std::string_view email = kEmail) {
    const auto invitation = server_->invite(std::string(email));
    auto enrollment = Enrollment::accept(server_->base_url(), invitation.token, secret(kTenWide), env());
    EXPECT_TRUE(enrollment.has_value()) << (enrollment ? "" : std::string(enrollment.error().code_text()));
    return enrollment ? *enrollment : nullptr;
  }

  // Starts TOTP and gives the factor's secret.
  std::vector<std::uint8_t> start_totp(Enrollment& enrollment) {
    auto uri = enrollment.totp_start();
    EXPECT_TRUE(uri.has_value());
    return testserver::totp::secret_from_uri(uri->text()).value();
  }

  // Each call moves the shared time on by 30 seconds through `code_for`, so a repeated finish
  // carries a new code and its refusal is not due to a reused one.
  std::expected<Session, CoreError> finish_totp(Enrollment& enrollment, const std::vector<std::uint8_t>& factor,
                                                const std::filesystem::path& home) {
    return enrollment.totp_finish(home.string(), secret(code_for(factor)), "app", "laptop");
  }
};

TEST_F(EnrollmentTest, InvitationLinksAndTokens) {
  const auto invitation = server_->invite("Ans@Example.TEST");
  const std::string& token = invitation.token;
  const std::string prefix = "https://kestrove.nl/uitnodiging#";
  const auto encoded = [](std::size_t size) { return core::b64::encode(std::vector<std::uint8_t>(size, 0x5a)); };
  struct Case {
    std::string_view name;
    std::string link;
    bool valid;
  };
  // A well-formed token is the unpadded text of exactly 32 bytes, so the neighbours at 31 and 33
  // are both refused. White space around a link is tolerated, but the prefix must match in case.
  const std::vector<Case> cases = {
      {"link with white space", " \t" + prefix + token + "\n", true},
      {"bare token", token, true},
      {"padded", token + "=", false},
      {"31 bytes", encoded(31), false},
      {"33 bytes", encoded(33), false},
      {"prefix in capitals", "HTTPS://KESTROVE.NL/UITNODIGING#" + token, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count below tells a link refused on the device from one the
    // server did not know: the error is the same for both.
    server_->http().clear_requests();
    auto found = lookup_invitation(server_->base_url(), c.link);
    if (c.valid) {
      ASSERT_TRUE(found.has_value());
      // As the server wrote it: the enrolment normalises, the lookup does not.
      EXPECT_EQ(*found, (Invitation{invitation.user_id.to_uuid_text(), "Ans@Example.TEST", "member"}));
    } else {
      EXPECT_EQ(found.error(), CoreError::of(K::InvalidInvitation));
      EXPECT_EQ(request_count(), 0u);
    }
  }
  // Well formed but unknown to the server.
  EXPECT_EQ(lookup_invitation(server_->base_url(), encoded(32)).error(), CoreError::of(K::InvalidInvitation));
  EXPECT_EQ(lookup_invitation("ftp://example.test", token).error(), CoreError::internal("protocol"));
}

TEST_F(EnrollmentTest, TheInvitationIsLookedUpBeforeThePasswordIsCounted) {
  const std::string unknown = core::b64::encode(std::vector<std::uint8_t>(32, 0x01));
  // Both arguments are bad: the token is unknown and "kort" has four characters. The invitation's
  // error is the one reported, which shows the order.
  EXPECT_EQ(Enrollment::accept(server_->base_url(), unknown, secret("kort"), env()).error(),
            CoreError::of(K::InvalidInvitation));
  const auto invitation = server_->invite(std::string(kEmail));
  EXPECT_EQ(Enrollment::accept(server_->base_url(), invitation.token, secret(kNineWide), env()).error(),
            CoreError::of(K::PasswordTooShort));
  // One lookup for each of the two calls: the password refusal also comes after a request, but
  // before the invitation is used up.
  EXPECT_EQ(requests_to("/api/v1/invitations/lookup"), 2u);
  EXPECT_EQ(requests_to("/api/v1/invitations/accept"), 0u);
}

TEST_F(EnrollmentTest, SignUpWithTotp) {
  auto enrollment = accept("  Ans@Example.TEST ");
  ASSERT_NE(enrollment, nullptr);
  const std::string code_text(enrollment->recovery_code().text());
  const auto check = enrollment->recovery_check();
  EXPECT_EQ(code_text.size(), 39u);

  // Two starts: the second registration is the one the finish proves.
  start_totp(*enrollment);
  const auto factor = start_totp(*enrollment);

  // A damaged profile file in the home: refused before any request, and the enrolment stays usable.
  std::ofstream(other_home_ / "profiel.json") << "{}";
  server_->http().clear_requests();
  EXPECT_EQ(finish_totp(*enrollment, factor, other_home_.path()).error(), CoreError::of(K::WrongKek));
  EXPECT_EQ(request_count(), 0u);

  auto session = finish_totp(*enrollment, factor, home_.path());
  ASSERT_TRUE(session.has_value()) << session.error().code_text();
  EXPECT_TRUE(session->new_device);
  EXPECT_EQ(session->email, kEmail);
  ASSERT_TRUE(session->recovery_check.has_value());
  EXPECT_TRUE(core::equal(*session->recovery_check, check));
  auto profile = profile_in(home_.path());
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(client::keys::unlock_with_kek(*profile, session->kek).has_value());

  // Spent; the code and its check are what they were.
  EXPECT_EQ(enrollment->totp_start().error(), CoreError::of(K::EnrollmentSpent));
  // other_home_ still holds the damaged profile, yet the answer is EnrollmentSpent: a spent
  // enrolment is reported before the profile is read. The relative path in the next call is
  // refused earlier still.
  EXPECT_EQ(finish_totp(*enrollment, factor, other_home_.path()).error(), CoreError::of(K::EnrollmentSpent));
  EXPECT_EQ(enrollment->totp_finish("relatief", secret("123456"), "app", "laptop").error(), CoreError::storage("path"));
  EXPECT_EQ(enrollment->recovery_code().text(), code_text);
  EXPECT_TRUE(core::equal(enrollment->recovery_check(), check));

  // The home now holds this account's profile: another sign-up there is refused without a request, and can
  // still finish in another home.
  auto second = accept("bob@example.test");
  ASSERT_NE(second, nullptr);
  const auto second_factor = start_totp(*second);
  server_->http().clear_requests();
  EXPECT_EQ(finish_totp(*second, second_factor, home_.path()).error(), CoreError::of(K::OtherAccount));
  EXPECT_EQ(request_count(), 0u);
  std::filesystem::remove(other_home_ / "profiel.json");
  auto other = finish_totp(*second, second_factor, other_home_.path());
  ASSERT_TRUE(other.has_value()) << other.error().code_text();
  EXPECT_NE(other->user_id, session->user_id);
}

TEST_F(EnrollmentTest, AFinishOfAnotherKindThanTheStartIsAWrongCodeAndChangesNothing) {
  auto enrollment = accept();
  ASSERT_NE(enrollment, nullptr);
  server_->http().clear_requests();
  // No factor has been started, so there is no registration to prove; that is reported as a wrong
  // code.
  EXPECT_EQ(enrollment->totp_finish(home_.path().string(), secret("123456"), "app", "laptop").error(),
            CoreError::of(K::WrongCode));
  auto options = enrollment->webauthn_start();
  ASSERT_TRUE(options.has_value());
  server_->http().clear_requests();
  EXPECT_EQ(enrollment->totp_finish(home_.path().string(), secret("123456"), "app", "laptop").error(),
            CoreError::of(K::WrongCode));
  // This is the kind that was started, so the answer itself is read, and text that is not JSON
  // gives a protocol error. Neither refusal drops the passkey registration: the finish below
  // answers the same options.
  EXPECT_EQ(enrollment->webauthn_finish(home_.path().string(), secret("geen json"), "sleutel", "laptop").error(),
            CoreError::internal("protocol"));
  EXPECT_EQ(request_count(), 0u);

  const std::string answer = authenticator_.attest(client::test::SoftAuthenticator::challenge_of(*options));
  auto session = enrollment->webauthn_finish(home_.path().string(), secret(answer), "sleutel", "laptop");
  ASSERT_TRUE(session.has_value()) << session.error().code_text();
  EXPECT_TRUE(session->new_device);
}

TEST_F(EnrollmentTest, AFinishTheServerCarriedOutUnseenIsFoundSpent) {
  auto enrollment = accept();
  ASSERT_NE(enrollment, nullptr);
  const auto factor = start_totp(*enrollment);
  // The server completes the sign-up but its reply is lost, so the device sees Offline and cannot
  // know that the enrolment is spent.
  server_->drop_reply_after_next("POST", "/api/v1/enroll/totp/finish");
  EXPECT_EQ(finish_totp(*enrollment, factor, home_.path()).error(), CoreError::of(K::Offline));
  server_->http().clear_requests();
  // The server refuses the spent enrolment token; the pre-login names this enrolment's parameters.
  EXPECT_EQ(finish_totp(*enrollment, factor, home_.path()).error(), CoreError::of(K::EnrollmentSpent));
  // One pre-login request settles the doubt after the refused token. The result is remembered, so
  // the later start is refused without a request.
  EXPECT_EQ(requests_to("/api/v1/auth/prelogin"), 1u);
  server_->http().clear_requests();
  EXPECT_EQ(enrollment->totp_start().error(), CoreError::of(K::EnrollmentSpent));
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(EnrollmentTest, AWrongCodeDropsTheRegistration) {
  auto enrollment = accept();
  ASSERT_NE(enrollment, nullptr);
  const auto factor = start_totp(*enrollment);
  EXPECT_EQ(enrollment->totp_finish(home_.path().string(), secret("000000"), "app", "laptop").error(),
            CoreError::of(K::WrongCode));
  server_->http().clear_requests();
  // A correct code for the old factor is refused on the device, since the server's refusal already
  // dropped the registration; a new start is needed to get one that can finish.
  EXPECT_EQ(finish_totp(*enrollment, factor, home_.path()).error(), CoreError::of(K::WrongCode));
  EXPECT_EQ(request_count(), 0u);
  const auto again = start_totp(*enrollment);
  EXPECT_TRUE(finish_totp(*enrollment, again, home_.path()).has_value());
}

TEST_F(EnrollmentTest, TwoFinishesAtOnceRunOneAfterTheOther) {
  auto enrollment = accept();
  ASSERT_NE(enrollment, nullptr);
  const auto factor = start_totp(*enrollment);

  std::expected<Session, CoreError> first = std::unexpected(CoreError::of(K::Cancelled));
  std::expected<Session, CoreError> second = std::unexpected(CoreError::of(K::Cancelled));
  // The first finish is held at the server for up to 300 ms after the second is called; false
  // means the second was still waiting then. Both threads are joined before the call returns, so
  // the results can be read without a lock.
  EXPECT_FALSE(second_returned_while_first_held(
      *server_, "/api/v1/enroll/totp/finish", [&] { first = finish_totp(*enrollment, factor, home_.path()); },
      [&] { second = finish_totp(*enrollment, factor, other_home_.path()); }));
  ASSERT_TRUE(first.has_value()) << first.error().code_text();
  // The second finish goes on only after the first has spent the enrolment, so it ends without a
  // finish request and leaves its own home without a profile.
  EXPECT_EQ(second.error(), CoreError::of(K::EnrollmentSpent));
  EXPECT_EQ(requests_to("/api/v1/enroll/totp/finish"), 1u);
  EXPECT_FALSE(profile_in(other_home_.path()).has_value());
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
