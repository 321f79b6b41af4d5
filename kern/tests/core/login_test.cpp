// The login object through the bindings alone, against the real core and the loopback server: a login with a
// one-time code on a new and then a known device, the refusals that reach the caller unchanged, and a device
// whose password was changed elsewhere.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/account/login.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::kern {
namespace {

using account::Login;
using error::CoreError;
using error::Error;
using records::Factor;
using records::SecretText;

// Drives the login object through its two steps: begin checks the password and tells which factors
// apply, and a finish turns the factor's answer into a session. SetUp only creates the account on
// the server; nothing is signed in until a test does so. The helpers fix all arguments but the
// password, so repeated logins within a test share one home directory. That is what makes a second
// login come from a known device, and what leaves an old profile behind when the password changes
// elsewhere.
class LoginThroughTheBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  // Returns the result unopened, so tests can check a refusal of begin as well as use the login.
  Result<std::shared_ptr<Login>> begin(const std::string& password) const {
    return Login::begin(kestrove_test_account_home(fixture_), kestrove_test_account_server(fixture_),
                        kestrove_test_account_email(fixture_), SecretText::from_text(password), "laptop");
  }
  SecretText code() const { return SecretText::from_text(kestrove_test_account_code(fixture_)); }
  std::string password() const { return kestrove_test_account_password(fixture_); }

  KestroveTestAccount* fixture_ = nullptr;
};

TEST_F(LoginThroughTheBindings, AOneTimeCodeSignsInANewThenAKnownDevice) {
  auto login = begin(password());
  ASSERT_TRUE(login.has_value()) << login.error().describe();
  // The fixture's account has a one-time code as its sole factor, which is why there is no
  // WebAuthn request to answer.
  EXPECT_EQ((*login)->factors(), std::vector<Factor>{Factor::Totp});
  EXPECT_FALSE((*login)->needs_old_password());
  EXPECT_EQ((*login)->webauthn_request(), std::nullopt);
  auto first = (*login)->finish_totp(code(), std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  EXPECT_TRUE(first->new_device);
  EXPECT_EQ(first->email, kestrove_test_account_email(fixture_));
  EXPECT_EQ(first->user_id, kestrove_test_account_user_id(fixture_));
  EXPECT_EQ(first->kek.size(), 32u);
  // A login brings no recovery check; the session that closes an enrolment does.
  EXPECT_FALSE(first->recovery_check.has_value());
  // The accessors still answer after the finish.
  EXPECT_EQ((*login)->factors(), std::vector<Factor>{Factor::Totp});

  // Same home as before, so the profile is found again: the writer id and key must be the earlier
  // ones, not newly made.
  auto again = begin(password());
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  auto second = (*again)->finish_totp(code(), std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().describe();
  EXPECT_FALSE(second->new_device);
  EXPECT_EQ(second->writer_id, first->writer_id);
  // With EXPECT_TRUE a failure prints the expression and not the key's bytes.
  EXPECT_TRUE(second->kek == first->kek) << "the profile's key";
}

TEST_F(LoginThroughTheBindings, TheCoresRefusalsArriveUnchanged) {
  // A wrong password already fails at begin, before a factor comes into play.
  EXPECT_EQ(begin("niet-het-wachtwoord").error(), Error(CoreError::of(CoreError::Kind::WrongPassword)));
  auto login = begin(password());
  ASSERT_TRUE(login.has_value());
  // An answer that is no JSON leaves the login usable, as the next call still gets as far as
  // judging its code. The wrong code does end it: after that even the right code yields
  // NotLoggedIn.
  EXPECT_EQ((*login)->finish_webauthn(SecretText::from_text("{niet json"), std::nullopt).error(),
            Error(CoreError::internal("protocol")));
  EXPECT_EQ((*login)->finish_totp(SecretText::from_text("000000"), std::nullopt).error(),
            Error(CoreError::of(CoreError::Kind::WrongCode)));
  EXPECT_EQ((*login)->finish_totp(code(), std::nullopt).error(), Error(CoreError::of(CoreError::Kind::NotLoggedIn)))
      << "a completion spends the login";
}

TEST_F(LoginThroughTheBindings, APasswordChangedElsewhereAsksForTheOldOne) {
  {
    // This first login creates the profile under the old password. The block drops the login
    // object before the password changes.
    auto login = begin(password());
    ASSERT_TRUE(login.has_value());
    ASSERT_TRUE((*login)->finish_totp(code(), std::nullopt).has_value());
  }
  ASSERT_EQ(kestrove_test_account_change_password_elsewhere(fixture_, "nieuw-wachtwoord-7"), 1);
  // The new password is right for the account, but the profile in this home dates from the old
  // one, so begin succeeds and reports that the old password is still needed.
  auto login = begin("nieuw-wachtwoord-7");
  ASSERT_TRUE(login.has_value()) << login.error().describe();
  EXPECT_TRUE((*login)->needs_old_password());
  // An absent and a wrong old password give the same error. Unlike a wrong code, neither spends
  // the login, so the third attempt on the same object can succeed.
  EXPECT_EQ((*login)->finish_totp(code(), std::nullopt).error(),
            Error(CoreError::of(CoreError::Kind::OldPasswordNeeded)));
  EXPECT_EQ((*login)->finish_totp(code(), SecretText::from_text("niet-het-oude-1")).error(),
            Error(CoreError::of(CoreError::Kind::OldPasswordNeeded)));
  // password() still returns the fixture's first password, which is the old one by now.
  auto session = (*login)->finish_totp(code(), SecretText::from_text(password()));
  ASSERT_TRUE(session.has_value()) << session.error().describe();
  EXPECT_FALSE((*login)->needs_old_password());
  EXPECT_FALSE(session->new_device);
}

}  // namespace
}  // namespace kestrove::kern
