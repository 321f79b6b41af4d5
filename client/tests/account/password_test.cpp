// The password change against the behaving server, and the rules of a new password.
#include "kestrove/client/account/password.h"

#include <fstream>
#include <iterator>

#include "kestrove/client/api/auth.h"

#include "account/account_fixture.h"

namespace kestrove::client::account {
namespace {

using testing::AccountFlows;
using testing::kPassword;
using Kind = AccountError::Kind;

// Fourteen ASCII characters, above the minimum of ten, so a test that uses it unchanged never
// fails on length.
constexpr std::string_view kNewPassword = "veilig-nieuw-7";

// The limit a user meets is in characters, so it must not depend on how many bytes a letter takes.
// Nine two-byte letters are 18 bytes and still too short, while ten of them are enough.
TEST(NewPassword, CountsUnicodeScalarValuesNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t chars;
  };
  // The literals are split after their hex escapes because an escape takes every hex digit that
  // follows: the digits of "12345678" would otherwise be read as part of it. The combining case is
  // "e", U+0301 and eight digits, which makes ten although a reader sees nine letters.
  const Case cases[] = {
      {"nine ASCII", "123456789", 9},
      {"ten ASCII", "1234567890", 10},
      {"nine two-byte letters", "ééééééééé", 9},
      {"ten two-byte letters", "éééééééééé", 10},
      {"ten four-byte symbols", "😀😀😀😀😀😀😀😀😀😀", 10},
      {"combining mark counts apart",
       "e\xcc\x81"
       "12345678",
       10},
      {"each ill-formed byte counts once",
       "\xff\xfe"
       "12345678",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(password_chars(c.text), c.chars);
    // The expectation follows from the count in the table, so the nine and ten rows fix the
    // boundary: ten passes, nine does not.
    EXPECT_EQ(long_enough(c.text), c.chars >= 10);
  }
}

// The upper limit also counts characters. 1024 symbols of four bytes each, 4096 bytes in all, are
// usable, while 1025 ASCII bytes are not. The ill-formed rows are all far below the limit, so only
// their encoding can refuse them.
TEST(NewPassword, OnlyWellFormedTextOfAtMost1024CharactersCanBeAPassword) {
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  std::string four_byte_1024;
  // U+1F600 in UTF-8, the longest form a character can take.
  for (int i = 0; i < 1024; ++i) four_byte_1024 += "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"plain", "1234567890", true},
      {"1024 four-byte characters", four_byte_1024, true},
      {"1025 characters", std::string(1025, 'a'), false},
      {"10 MB", std::string(10'000'000, 'a'), false},
      {"a stray continuation byte", "\x80" "123456789", false},
      {"a lone surrogate", "\xed\xa0\x80" "123456789", false},
      {"an overlong slash", "\xc0\xaf" "123456789", false},
      {"a truncated sequence at the end", "123456789\xe2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys::usable_password(c.text), c.usable);
    // The rule in keys and the check on a new password must agree on each row. A text that one
    // accepts and the other refuses could be set as a password and then never be used.
    const auto checked = check_new_password(c.text);
    EXPECT_EQ(checked.has_value(), c.usable);
    if (!c.usable) {
      EXPECT_EQ(checked.error().kind, AccountError::of(Kind::WrongPassword));
      EXPECT_EQ(checked.error().cause, ClientError::user(std::string(keys::kPasswordUnusable)));
    }
  }
  // Ill-formed bytes are refused before they could be counted as characters.
  EXPECT_EQ(check_new_password("\xff\xfe" "12345678").error().kind, AccountError::of(Kind::WrongPassword));
}

class PasswordChange : public AccountFlows {
 protected:
  // The raw bytes of the profile file. Comparing these instead of loaded fields also catches a
  // rewrite that stores the same values in other bytes. A file that cannot be opened reads as
  // empty text.
  std::string file_text() const {
    std::ifstream in(home_.path() / std::string(kProfileFileName), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Derives the wrong code from the current right one by raising its first digit, with 9 wrapping
  // to 0: 123456 becomes 223456 and 987654 becomes 087654. It keeps the length and stays all
  // digits, so it is refused for its value and not for its form.
  std::string wrong_code() {
    std::string code = totp_code();
    code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    return code;
  }
};

// Nine characters are one below the minimum. The current password is wrong as well, so the result
// also shows that length is judged before the current password.
TEST_F(PasswordChange, AShortNewPasswordFailsBeforeTheProfileIsRead) {
  // No profile at all: reading it would have failed with "profile_missing".
  const auto begun = password::begin_password_change(home_.path(), "kort", "123456789", random_);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().kind, AccountError::of(Kind::PasswordTooShort));
}

TEST_F(PasswordChange, WithoutAProfileTheUserIsNotLoggedIn) {
  const auto begun = password::begin_password_change(home_.path(), kPassword, kNewPassword, random_);
  ASSERT_FALSE(begun.has_value());
  // The kind carries the storage code, and the cause carries the text that tells the user to log
  // in. Both are checked because callers can depend on either.
  EXPECT_EQ(begun.error().kind, AccountError::profile_storage(code::kProfileMissing));
  EXPECT_EQ(begun.error().cause, ClientError::user(std::string(kNotLoggedIn)));
}

TEST_F(PasswordChange, AWrongCurrentPasswordIsRefusedBeforeTheServerHearsOfIt) {
  sign_in();
  // Signing in talks to the server too. Clearing here leaves only what begin_password_change
  // sends, and the empty list at the end shows that the stored profile alone is enough to refuse
  // the password.
  server_->http().clear_requests();
  const auto begun = password::begin_password_change(home_.path(), "niet-het-wachtwoord", kNewPassword, random_);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().kind, AccountError::of(Kind::WrongPassword));
  EXPECT_TRUE(server_->http().requests().empty());
}

TEST_F(PasswordChange, AnIllFormedPasswordIsWrongNotADamagedProfileOrAnUnusableServer) {
  sign_in();
  server_->http().clear_requests();
  // The byte 0xff occurs nowhere in UTF-8, so this prefix makes an otherwise good password
  // ill-formed without making it too short.
  const std::string ill_formed = "\xff" + std::string(kNewPassword);
  // The ill-formed text is tried once as the current and once as the new password. Both must give
  // the same kind and cause.
  for (const auto& [current, next] : {std::pair{ill_formed, std::string(kNewPassword)},
                                      std::pair{std::string(kPassword), ill_formed}}) {
    const auto begun = password::begin_password_change(home_.path(), current, next, random_);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error().kind, AccountError::of(Kind::WrongPassword));
    EXPECT_EQ(begun.error().cause, ClientError::user(std::string(keys::kPasswordUnusable)));
  }
  EXPECT_TRUE(server_->http().requests().empty());
}

TEST_F(PasswordChange, ASessionTheServerNoLongerRefreshesIsExpired) {
  sign_in();
  // Beginning a change refreshes the session, so the refusal has to be set up before that call. A
  // 401 on the refresh itself leaves no token to go on with, hence SessionExpired.
  server_->fail_next("POST", "/api/v1/auth/refresh", 401, "unauthorized");
  const auto begun = password::begin_password_change(home_.path(), kPassword, kNewPassword, random_);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().kind, AccountError::of(Kind::SessionExpired));
  EXPECT_EQ(begun.error().cause, ClientError::user(std::string(kSessionGone)));
}

TEST_F(PasswordChange, TheProfileAfterwardsOpensOnlyWithTheNewKeyAndKeepsEveryOtherField) {
  sign_in();
  auto pending = password::begin_password_change(home_.path(), kPassword, kNewPassword, random_);
  ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
  EXPECT_EQ(pending->step_up.factors(), std::vector<FactorKind>{FactorKind::Totp});
  // Moves the clock by the usual TOTP period, so that the codes below come from a later time
  // window than the one of sign_in().
  now_ += 30;
  // A wrong code first: WrongCode, and the step-up can still be proven.
  const auto refused = pending->step_up.finish(SecondFactor::totp(wrong_code()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::WrongCode));
  // The right code is accepted with the spaces and the line break that come along when it is
  // pasted.
  ASSERT_TRUE(pending->step_up.finish(SecondFactor::totp("  " + totp_code() + "\n")).has_value());

  // What the profile held just before the change (the step-up's refresh saved a new token pair).
  const Profile before = saved_profile();
  // These must be opened now: kek_ belongs to the old password and no longer opens the profile
  // once the change is complete.
  const Secrets secrets_before = before.open(kek_).value();

  auto new_kek = password::complete_password_change(*pending, random_);
  ASSERT_TRUE(new_kek.has_value()) << new_kek.error().cause.message();

  const Profile after = saved_profile();
  // Both halves matter. The old key must fail and the new one must work, or the profile would
  // still open with the old password or not open at all.
  EXPECT_FALSE(after.open(kek_).has_value());
  const auto secrets_after = after.open(*new_kek);
  ASSERT_TRUE(secrets_after.has_value());
  EXPECT_EQ(after.server, before.server);
  EXPECT_EQ(after.email, before.email);
  EXPECT_EQ(after.user_id, before.user_id);
  EXPECT_EQ(after.writer_id, before.writer_id);
  EXPECT_NE(after.kdf_params, before.kdf_params);
  EXPECT_TRUE(core::equal(secrets_after->writer_secret, secrets_before.writer_secret));
  EXPECT_EQ(secrets_after->writer_cert, secrets_before.writer_cert);
  // The tokens equal those of the snapshot, so the completion did not renew the session here. A
  // renewal would have stored another pair.
  EXPECT_EQ(secrets_after->refresh_token.text(), secrets_before.refresh_token.text());
  EXPECT_EQ(secrets_after->access_token.text(), secrets_before.access_token.text());
  EXPECT_EQ(secrets_after->pins, secrets_before.pins);
  EXPECT_EQ(secrets_after->known_heads, secrets_before.known_heads);
  EXPECT_EQ(secrets_after->root_folder, secrets_before.root_folder);

  // The new parameters are a new account's, the server has them, and the new password opens the new wrap.
  const auto params = core::KdfParams::decode(after.kdf_params).value();
  // The costs are written out here on purpose: changing them for new accounts has to be a visible
  // change in this test too.
  EXPECT_EQ(params.memory, 65'536U);
  EXPECT_EQ(params.iterations, 3U);
  EXPECT_EQ(params.lanes, 1U);
  api::Api api = anonymous();
  // A connection without a session asks for the parameters, as the next login will. If the server
  // and the profile differed here, the same password would give two different keys.
  EXPECT_EQ(api::prelogin(api, email_).value(), after.kdf_params);
  // Derived from the typed password and not taken from new_kek, which proves that the password
  // alone leads to the key that opens the wrap.
  const auto keys = core::password::derive_password_keys(kNewPassword, params).value();
  EXPECT_TRUE(core::equal(keys.kek, *new_kek));
  EXPECT_TRUE(core::account::unwrap_account_secret(after.wrapped_account_secret, user_, keys.kek).has_value());
}

// The clock jumps 31 seconds past the token's lifetime, so the step-up can only succeed by
// refreshing first. The code is made after the jump and is valid at that moment.
TEST_F(PasswordChange, ALapsedAccessTokenIsRenewedOnceAndTheRightCodeAndPasswordPass) {
  sign_in();
  auto pending = password::begin_password_change(home_.path(), kPassword, kNewPassword, random_);
  ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
  // The access token lapses (900 s) while the user fetches the code.
  now_ += 931;
  const auto stepped = pending->step_up.finish(SecondFactor::totp(totp_code()));
  ASSERT_TRUE(stepped.has_value()) << stepped.error().cause.message();
  // On a fresh token a wrong code is still wrong.
  EXPECT_EQ(pending->step_up.finish(SecondFactor::totp(wrong_code())).error().kind, AccountError::of(Kind::WrongCode));

  // The change request refused like an expired token: renewed once, then the right password passes.
  server_->http().clear_requests();
  // Only the next change request is refused. The client has to refresh and send the change again
  // for the completion to succeed.
  server_->fail_next("POST", "/api/v1/auth/password/change", 401, "unauthorized");
  auto new_kek = password::complete_password_change(*pending, random_);
  ASSERT_TRUE(new_kek.has_value()) << new_kek.error().cause.message();
  const auto requests = server_->http().requests();
  // The list was cleared after the step-up, so its own refresh is not counted. Exactly one means
  // that a refused request is not renewed in a loop.
  EXPECT_EQ(std::ranges::count_if(requests, [](const auto& r) { return r.path == "/api/v1/auth/refresh"; }), 1);
  EXPECT_TRUE(saved_profile().open(*new_kek).has_value());
}

TEST_F(PasswordChange, AStepUpWhoseSessionIsGoneIsExpiredNotAWrongCode) {
  sign_in();
  auto pending = password::begin_password_change(home_.path(), kPassword, kNewPassword, random_);
  ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
  now_ += 931;
  // The access token has lapsed and its renewal is refused, while the code itself is right.
  // Reporting WrongCode would make the user retype codes that can never pass.
  server_->fail_next("POST", "/api/v1/auth/refresh", 401, "unauthorized");
  const auto refused = pending->step_up.finish(SecondFactor::totp(totp_code()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountError::of(Kind::SessionExpired));
}

TEST_F(PasswordChange, AProfileReplacedByAnotherLoginIsLeftUntouched) {
  sign_in();
  auto pending = password::begin_password_change(home_.path(), kPassword, kNewPassword, random_);
  ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
  now_ += 30;
  ASSERT_TRUE(pending->step_up.finish(SecondFactor::totp(totp_code())).has_value());

  // Another login of this home wrote a profile of another device meanwhile.
  Profile other = saved_profile();
  Secrets other_secrets = other.open(kek_).value();
  // Only the writer id changes. The user, the server and the key stay the same, so the completion
  // must recognise the replacement by this id and not by a profile that fails to open.
  other.writer_id = core::Id16::random(random_);
  ASSERT_TRUE(other.save(home_.path(), kek_, other_secrets, random_).has_value());
  // Taken after the other login has saved and before the completion, so that any write by the
  // completion shows.
  const std::string untouched = file_text();

  const auto done = password::complete_password_change(*pending, random_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, AccountError::of(Kind::OtherAccount));
  EXPECT_EQ(done.error().cause, ClientError::user(std::string(kReplacedByOtherLogin)));
  EXPECT_EQ(file_text(), untouched);
}

TEST_F(PasswordChange, TheChangeWithoutAStepUpChangesNothingLocally) {
  sign_in();
  auto pending = password::begin_password_change(home_.path(), kPassword, kNewPassword, random_);
  ASSERT_TRUE(pending.has_value()) << pending.error().cause.message();
  // Taken after the beginning of the change, because its refresh can itself save a new token pair.
  const std::string untouched = file_text();
  const auto done = password::complete_password_change(*pending, random_);
  ASSERT_FALSE(done.has_value());
  // The step-up was never finished, so the server refuses the change. The local profile is left as
  // it was, since re-keying it then would lock out the password that the server still accepts.
  EXPECT_EQ(done.error().kind, AccountError::server_refused("reauth_required"));
  EXPECT_EQ(file_text(), untouched);
}

}  // namespace
}  // namespace kestrove::client::account
