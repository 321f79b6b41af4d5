// The recovery, password-change and recovery-code-reset objects through the bindings alone, against the real core
// and the loopback server, each checked by what the core then does with its result: a recovery ends in an
// enrolment whose code is the one used, a changed password's new key opens the profile and the old one no longer
// does, a new recovery code passes the recovery code check.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/account/login.h"
#include "kestrove/kern/account/password_change.h"
#include "kestrove/kern/account/recovery.h"
#include "kestrove/kern/account/recovery_code_reset.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::kern {
namespace {

using error::CoreError;
using error::Error;
using records::Bytes;
using records::Factor;
using records::Secret;
using records::SecretText;

class AccountObjectsThroughTheBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  std::string server() const { return kestrove_test_account_server(fixture_); }
  std::string home() const { return kestrove_test_account_home(fixture_); }
  std::string email() const { return kestrove_test_account_email(fixture_); }
  SecretText password() const { return SecretText::from_text(kestrove_test_account_password(fixture_)); }
  SecretText code() const { return SecretText::from_text(kestrove_test_account_code(fixture_)); }

  // Signs this device in at home(): the profile's key.
  Secret sign_in() {
    auto login = account::Login::begin(home(), server(), email(), password(), "laptop");
    EXPECT_TRUE(login.has_value());
    if (!login) return Secret();
    auto session = (*login)->finish_totp(code(), std::nullopt);
    EXPECT_TRUE(session.has_value()) << session.error().describe();
    return session ? std::move(session->kek) : Secret();
  }
  // Whether `kek` opens the profile at `at`: the recovery code check answers, or says why it could not.
  Result<bool> opens(const std::string& at, const Secret& kek) const {
    return functions::verify_recovery_code(at, kek, Bytes(32, 0x42), SecretText::from_text("geen herstelcode"));
  }

  KestroveTestAccount* fixture_ = nullptr;
};

TEST_F(AccountObjectsThroughTheBindings, ARecoveryEndsInAnEnrolmentWithTheCodeUsed) {
  const SecretText used = SecretText::from_text(kestrove_test_account_recovery_code(fixture_));
  EXPECT_EQ(account::Recovery::begin(server(), email(), SecretText::from_text("geen herstelcode")).error(),
            Error(CoreError::of(CoreError::Kind::RecoveryRefused)));
  auto recovery = account::Recovery::begin(server(), email(), used);
  ASSERT_TRUE(recovery.has_value()) << recovery.error().describe();
  EXPECT_EQ((*recovery)->factors(), (std::vector<Factor>{Factor::Totp, Factor::WebAuthn}));
  EXPECT_EQ((*recovery)->confirm_email_code(SecretText::from_text("123")).error(),
            Error(CoreError::of(CoreError::Kind::WrongCode)));
  const auto confirmed = (*recovery)->confirm_email_code(SecretText::from_text(kestrove_test_account_email_code(fixture_)));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().describe();

  const std::string at = kestrove_test_account_other_home(fixture_);
  auto enrollment = (*recovery)->set_password(at, SecretText::from_text("nieuw-wachtwoord-9"));
  ASSERT_TRUE(enrollment.has_value()) << enrollment.error().describe();
  EXPECT_TRUE((*enrollment)->recovery_code() == used) << "the code used for the recovery stays the account's";
  const Bytes check = (*enrollment)->recovery_check();
  const auto setup = (*enrollment)->totp_start();
  ASSERT_TRUE(setup.has_value()) << setup.error().describe();
  const std::string one_time = kestrove_test_account_code_for(fixture_, std::string(setup->text()).c_str());
  auto session = (*enrollment)->totp_finish(at, SecretText::from_text(one_time), "app", "laptop");
  ASSERT_TRUE(session.has_value()) << session.error().describe();
  EXPECT_EQ(session->recovery_check, std::optional<Bytes>(check));
  EXPECT_EQ(functions::verify_recovery_code(at, session->kek, check, used), Result<bool>(true));
}

TEST_F(AccountObjectsThroughTheBindings, ARecoveryConfirmedWithAOneTimeCode) {
  auto recovery =
      account::Recovery::begin(server(), email(), SecretText::from_text(kestrove_test_account_recovery_code(fixture_)));
  ASSERT_TRUE(recovery.has_value()) << recovery.error().describe();
  const auto confirmed = (*recovery)->confirm_totp(code());
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().describe();
  auto enrollment = (*recovery)->set_password(kestrove_test_account_other_home(fixture_),
                                              SecretText::from_text("nieuw-wachtwoord-9"));
  EXPECT_TRUE(enrollment.has_value()) << enrollment.error().describe();
}

TEST_F(AccountObjectsThroughTheBindings, APasswordChangesNewKeyOpensTheProfile) {
  const Secret old_key = sign_in();
  ASSERT_EQ(opens(home(), old_key), Result<bool>(false));
  EXPECT_EQ(account::PasswordChange::begin(home(), password(), SecretText::from_text("kort")).error(),
            Error(CoreError::of(CoreError::Kind::PasswordTooShort)));
  auto change = account::PasswordChange::begin(home(), password(), SecretText::from_text("nieuw-wachtwoord-8"));
  ASSERT_TRUE(change.has_value()) << change.error().describe();
  EXPECT_EQ((*change)->factors(), std::vector<Factor>{Factor::Totp});
  EXPECT_EQ((*change)->webauthn_request(), std::nullopt);
  auto new_key = (*change)->finish_totp(code());
  ASSERT_TRUE(new_key.has_value()) << new_key.error().describe();
  EXPECT_EQ(new_key->size(), 32u);
  EXPECT_FALSE(*new_key == old_key);
  EXPECT_EQ(opens(home(), *new_key), Result<bool>(false)) << "the new key opens the profile";
  EXPECT_EQ(opens(home(), old_key).error(), Error(CoreError::of(CoreError::Kind::WrongKek)));
}

TEST_F(AccountObjectsThroughTheBindings, APasswordChangeLetGoOfBeforeItsFinishChangesNothing) {
  const Secret kek = sign_in();
  {
    auto change = account::PasswordChange::begin(home(), password(), SecretText::from_text("nieuw-wachtwoord-8"));
    ASSERT_TRUE(change.has_value()) << change.error().describe();
  }
  EXPECT_EQ(opens(home(), kek), Result<bool>(false)) << "the profile still opens with its key";
  auto login = account::Login::begin(home(), server(), email(), password(), "laptop");
  ASSERT_TRUE(login.has_value()) << "the old password still holds: " << login.error().describe();
  EXPECT_FALSE((*login)->needs_old_password());
}

TEST_F(AccountObjectsThroughTheBindings, ANewRecoveryCodePassesTheCheck) {
  const Secret kek = sign_in();
  EXPECT_EQ(account::RecoveryCodeReset::begin(home(), Secret::from_bytes(Bytes(31, 1))).error(),
            Error(CoreError::internal("kek_length")));
  EXPECT_EQ(account::RecoveryCodeReset::begin("thuis", kek).error(), Error(CoreError::storage("path")));
  auto reset = account::RecoveryCodeReset::begin(home(), kek);
  ASSERT_TRUE(reset.has_value()) << reset.error().describe();
  EXPECT_EQ((*reset)->factors(), std::vector<Factor>{Factor::Totp});
  EXPECT_EQ((*reset)->webauthn_request(), std::nullopt);
  auto fresh = (*reset)->finish_totp(code());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().describe();
  EXPECT_EQ(fresh->code.size(), 39u);
  EXPECT_EQ(fresh->check.size(), 32u);
  EXPECT_EQ(functions::verify_recovery_code(home(), kek, fresh->check, fresh->code), Result<bool>(true));
  const SecretText previous = SecretText::from_text(kestrove_test_account_recovery_code(fixture_));
  EXPECT_EQ(functions::verify_recovery_code(home(), kek, fresh->check, previous), Result<bool>(false));
}

}  // namespace
}  // namespace kestrove::kern
