// The WebAuthn roads of the account objects through the bindings alone, with the fixture's software authenticator
// as the passkey: a login, an enrolment's registration, a recovery's confirmation, and the step-ups of a password
// change and of a recovery-code reset.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/account/enrollment.h"
#include "kestrove/kern/account/login.h"
#include "kestrove/kern/account/password_change.h"
#include "kestrove/kern/account/recovery.h"
#include "kestrove/kern/account/recovery_code_reset.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::kern {
namespace {

using records::Bytes;
using records::Factor;
using records::Secret;
using records::SecretText;

// Runs the account flows with a passkey instead of a one-time code. They share one pattern: an
// account object issues a request, the fixture's software authenticator answers it, and the answer
// goes back to the same object to complete the step. Registration differs in that the
// authenticator attests a new credential instead of asserting an existing one. Each test calls
// make first, because the account is created there and not in a SetUp, and the other helpers read
// from it.
class Passkey : public ::testing::Test {
 protected:
  // The pointer is null when a test never called make or when make failed, and then there is
  // nothing to free.
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  // With true the account already has a passkey to sign in with; with false it has none, which
  // suits the test that registers one for somebody else.
  void make(bool passkey) {
    fixture_ = passkey ? kestrove_test_account_new_with_passkey() : kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
  }
  std::string server() const { return kestrove_test_account_server(fixture_); }
  std::string home() const { return kestrove_test_account_home(fixture_); }
  std::string email() const { return kestrove_test_account_email(fixture_); }
  SecretText password() const { return SecretText::from_text(kestrove_test_account_password(fixture_)); }
  // In WebAuthn an answer is bound to the challenge in its request, so one made for one object
  // cannot complete another; each step therefore fetches its own.
  SecretText answer_to(const std::string& request) const {
    return SecretText::from_text(kestrove_test_account_passkey_assert(fixture_, request.c_str()));
  }

  static bool offers_passkey(const std::vector<Factor>& factors) {
    return std::find(factors.begin(), factors.end(), Factor::WebAuthn) != factors.end();
  }

  // Signs in at home() with the passkey: the profile's key.
  Secret sign_in() {
    // gtest's ASSERT macros work only in functions that return void, so this helper pairs EXPECT
    // with an early return. The empty Secret it then returns is caught by the caller's size check.
    auto login = account::Login::begin(home(), server(), email(), password(), "laptop");
    EXPECT_TRUE(login.has_value()) << login.error().describe();
    if (!login) return Secret();
    EXPECT_TRUE(offers_passkey((*login)->factors()));
    // The request is absent when the account has no passkey to ask for.
    const auto request = (*login)->webauthn_request();
    EXPECT_TRUE(request.has_value());
    if (!request) return Secret();
    auto session = (*login)->finish_webauthn(answer_to(*request), std::nullopt);
    EXPECT_TRUE(session.has_value()) << session.error().describe();
    return session ? std::move(session->kek) : Secret();
  }

  KestroveTestAccount* fixture_ = nullptr;
};

TEST_F(Passkey, ALoginAndTheStepUpsOfAPasswordChangeAndACodeReset) {
  make(true);
  const Secret kek = sign_in();
  // Stops the test if the sign-in failed, since everything below needs a real key.
  ASSERT_EQ(kek.size(), 32u);

  // The reset works on the signed-in profile and so takes its key; the passkey answer is what
  // releases the new code.
  auto reset = account::RecoveryCodeReset::begin(home(), kek);
  ASSERT_TRUE(reset.has_value()) << reset.error().describe();
  EXPECT_TRUE(offers_passkey((*reset)->factors()));
  const auto reset_request = (*reset)->webauthn_request();
  ASSERT_TRUE(reset_request.has_value());
  const auto fresh = (*reset)->finish_webauthn(answer_to(*reset_request));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().describe();
  // The new code and check already fit under the key from before the reset, so replacing the code
  // leaves the profile's key as it was.
  EXPECT_EQ(functions::verify_recovery_code(home(), kek, fresh->check, fresh->code), Result<bool>(true));

  // Takes the old and the new password instead of the key, and its finish returns a different key
  // for the same profile.
  auto change = account::PasswordChange::begin(home(), password(), SecretText::from_text("nieuw-wachtwoord-8"));
  ASSERT_TRUE(change.has_value()) << change.error().describe();
  const auto change_request = (*change)->webauthn_request();
  ASSERT_TRUE(change_request.has_value());
  const auto new_key = (*change)->finish_webauthn(answer_to(*change_request));
  ASSERT_TRUE(new_key.has_value()) << new_key.error().describe();
  // The code and check come from the reset above: a password change replaces the key but leaves
  // the recovery code valid.
  EXPECT_EQ(functions::verify_recovery_code(home(), *new_key, fresh->check, fresh->code), Result<bool>(true))
      << "the new key opens the profile";
}

TEST_F(Passkey, ARecoveryConfirmedWithThePasskey) {
  make(true);
  // Starts from the server, the address and the recovery code alone; no home or key is passed, as
  // for somebody who has lost the device.
  auto recovery = account::Recovery::begin(server(), email(),
                                           SecretText::from_text(kestrove_test_account_recovery_code(fixture_)));
  ASSERT_TRUE(recovery.has_value()) << recovery.error().describe();
  // Here the request is a result that can carry an error, where the login and step-up objects give
  // a plain optional.
  const auto request = (*recovery)->webauthn_request();
  ASSERT_TRUE(request.has_value()) << request.error().describe();
  const auto confirmed = (*recovery)->confirm_webauthn(answer_to(*request));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().describe();
  // The home directory is first named here, after the passkey has confirmed the recovery, and it
  // is a different one from home().
  auto enrollment = (*recovery)->set_password(kestrove_test_account_other_home(fixture_),
                                              SecretText::from_text("nieuw-wachtwoord-9"));
  ASSERT_TRUE(enrollment.has_value()) << enrollment.error().describe();
}

TEST_F(Passkey, AnEnrolmentRegistersAPasskey) {
  make(false);
  // The invitation text is passed bare here, while the one-time-code enrolment wraps it in a web
  // address; both forms are accepted.
  const SecretText link = SecretText::from_text(kestrove_test_account_invite(fixture_, "cor@example.test"));
  auto enrollment = account::Enrollment::accept(server(), link, SecretText::from_text("een-lang-wachtwoord"));
  ASSERT_TRUE(enrollment.has_value()) << enrollment.error().describe();
  // These are options for creating a credential, so they go to the attest function and not through
  // answer_to, which signs with an existing passkey.
  const auto options = (*enrollment)->webauthn_start();
  ASSERT_TRUE(options.has_value()) << options.error().describe();
  const std::string answer = kestrove_test_account_passkey_attest(fixture_, options->c_str());
  // An empty answer means that the authenticator produced nothing, so the options are printed to
  // show what it was given.
  ASSERT_FALSE(answer.empty()) << *options;
  const std::string at = kestrove_test_account_other_home(fixture_);
  const auto session = (*enrollment)->webauthn_finish(at, SecretText::from_text(answer), "sleutel", "laptop");
  ASSERT_TRUE(session.has_value()) << session.error().describe();
  EXPECT_TRUE(session->new_device);
  // The check can still be read from the enrolment after the finish and must equal the one the
  // session carries.
  EXPECT_EQ(session->recovery_check, std::optional<Bytes>((*enrollment)->recovery_check()));
}

}  // namespace
}  // namespace kestrove::kern
