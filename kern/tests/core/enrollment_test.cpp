// An enrolment through the bindings alone, against the real core and the loopback server: an invitation looked up
// and accepted, a one-time-code factor set up and proved, the first Session carrying the recovery code's check,
// which the recovery code check then accepts.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/kern/account/enrollment.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::kern {
namespace {

using account::Enrollment;
using error::CoreError;
using error::Error;
using records::SecretText;

// Walks one enrolment from an invitation link to a signed-in device, with a server fixture made
// before the test and freed after it. The link yields the invitation, then, together with a
// password, an enrolment object that hands out the recovery code and its check and turns a proved
// factor into a session. The order matters: the one-time code is derived from the set-up link that
// totp_start returns, and the check is read before the finish so that it can be compared with the
// session's copy. The last checks use the session's key on the profile in the other home.
class EnrollmentThroughTheBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
  }
  // gtest calls this even when the assertion in SetUp failed, so the pointer can still be null
  // here.
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  std::string server() const { return kestrove_test_account_server(fixture_); }

  KestroveTestAccount* fixture_ = nullptr;
};

TEST_F(EnrollmentThroughTheBindings, AnInvitationBecomesASignedInDeviceWithItsRecoveryCode) {
  const SecretText link =
      SecretText::from_text("https://kestrove.nl/uitnodiging#" + std::string(kestrove_test_account_invite(fixture_, "bea@example.test")));
  const auto invitation = functions::lookup_invitation(server(), link);
  ASSERT_TRUE(invitation.has_value()) << invitation.error().describe();
  EXPECT_EQ(invitation->email, "bea@example.test");
  EXPECT_EQ(invitation->role, "member");

  // Four characters are too few for a password. The same link is accepted right after, so this
  // refusal must not use up the invitation.
  EXPECT_EQ(Enrollment::accept(server(), link, SecretText::from_text("kort")).error(),
            Error(CoreError::of(CoreError::Kind::PasswordTooShort)));
  auto enrollment = Enrollment::accept(server(), link, SecretText::from_text("een-lang-wachtwoord"));
  ASSERT_TRUE(enrollment.has_value()) << enrollment.error().describe();
  const SecretText code = (*enrollment)->recovery_code();
  const records::Bytes check = (*enrollment)->recovery_check();
  EXPECT_EQ(code.size(), 39u);
  EXPECT_EQ(check.size(), 32u);
  EXPECT_TRUE((*enrollment)->recovery_code() == code) << "the same for the object's life";

  const auto setup = (*enrollment)->totp_start();
  ASSERT_TRUE(setup.has_value()) << setup.error().describe();
  ASSERT_TRUE(setup->text().starts_with("otpauth://")) << "the set-up link";
  // The C function needs a terminated string, so the text is copied first; the temporary copy
  // lives until the call has returned.
  const std::string one_time = kestrove_test_account_code_for(fixture_, std::string(setup->text()).c_str());
  ASSERT_FALSE(one_time.empty());
  const std::string home = kestrove_test_account_other_home(fixture_);
  const auto session = (*enrollment)->totp_finish(home, SecretText::from_text(one_time), "app", "laptop");
  ASSERT_TRUE(session.has_value()) << session.error().describe();
  EXPECT_TRUE(session->new_device);
  EXPECT_EQ(session->email, "bea@example.test");
  // The account is the one the invitation already named, not a new one made at the finish.
  EXPECT_EQ(session->user_id, invitation->user_id);
  // The session's field is optional, hence the wrapped comparison; a plain login leaves it empty.
  EXPECT_EQ(session->recovery_check, std::optional<records::Bytes>(check));

  // The code verifies against the new profile; another text does not.
  EXPECT_EQ(functions::verify_recovery_code(home, session->kek, check, code), Result<bool>(true));
  EXPECT_EQ(functions::verify_recovery_code(home, session->kek, check, SecretText::from_text(" " + std::string(code.text()) + " ")),
            Result<bool>(true))
      << "as typed, with white space";
  EXPECT_EQ(functions::verify_recovery_code(home, session->kek, check, SecretText::from_text("geen herstelcode")),
            Result<bool>(false));

  // A spent enrolment starts nothing more.
  EXPECT_EQ((*enrollment)->totp_start().error(), Error(CoreError::of(CoreError::Kind::EnrollmentSpent)));
}

}  // namespace
}  // namespace kestrove::kern
