/*
 * Takes an account through recovery without its password and checks what each stage allows. A
 * recovery begins with the recovery code, is confirmed by a mailed code, a TOTP code or a passkey,
 * and then accepts a new password, which yields an enrolment for a new second factor. The helpers
 * build on each other to bring a recovery to a given stage, so a test can start where its subject
 * begins. The last test uses a finished recovery to check a typed code against the value the
 * session holds for it.
 */
#include "kestrove/coreapi/account/recovery.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "kestrove/client/unlock.h"
#include "kestrove/coreapi/account/login.h"

#include "account/account_fixture.h"

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

// Nine two-byte letters and two ASCII characters: eleven characters in 20 bytes. It passes where
// the nine characters used further down are refused.
constexpr std::string_view kRecoveredPassword = "ééééééééé-x";

// Unlike a fixture that signs in beforehand, this one leaves enrolment to each test, because some
// need a passkey or a different recovery code.
class RecoveryTest : public AccountObjects {
 protected:
  std::string recovery_text() const { return std::string(recovery_->to_display().text()); }

  std::expected<std::shared_ptr<Recovery>, CoreError> begin(std::string_view code_text) {
    return Recovery::begin(server_->base_url(), kEmail, secret(code_text), env());
  }

  std::shared_ptr<Recovery> started() {
    auto recovery = begin(recovery_text());
    EXPECT_TRUE(recovery.has_value()) << (recovery ? "" : std::string(recovery.error().code_text()));
    return recovery ? *recovery : nullptr;
  }

  std::expected<void, CoreError> confirm_by_mail(Recovery& recovery) {
    // Without a mail the code is empty, which the recovery refuses as a wrong code, so the caller
    // sees an ordinary error and no exception.
    return recovery.confirm_email_code(secret(server_->email_code(kEmail).value_or("")));
  }

  // Passes on the nullptr of a failed start, so callers test for it once.
  std::shared_ptr<Recovery> confirmed() {
    auto recovery = started();
    if (recovery == nullptr) return nullptr;
    EXPECT_TRUE(confirm_by_mail(*recovery).has_value());
    return recovery;
  }

  // A recovery through to its enrolment, signed in at `home` with a new TOTP factor.
  Session recover_into(const std::filesystem::path& home) {
    auto recovery = confirmed();
    auto enrollment = recovery->set_password(home.string(), secret(kRecoveredPassword));
    EXPECT_TRUE(enrollment.has_value()) << (enrollment ? "" : std::string(enrollment.error().code_text()));
    auto uri = (*enrollment)->totp_start();
    // The enrolment creates a new TOTP secret, so the code must come from the URI it hands out;
    // the fixture's own secret belongs to the factor from before the recovery.
    const auto factor = testserver::totp::secret_from_uri(uri->text()).value();
    auto session = (*enrollment)->totp_finish(home.string(), secret(code_for(factor)), "app", "laptop");
    EXPECT_TRUE(session.has_value()) << (session ? "" : std::string(session.error().code_text()));
    return std::move(*session);
  }
};

TEST_F(RecoveryTest, BeginReadsTheCodeAsTypedAndRefusesOneThatIsNotTheAccounts) {
  enrol();
  std::string typed = recovery_text();
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::replace(typed.begin(), typed.end(), '-', ' ');
  // Lower case, spaces for hyphens and white space around the code must all be accepted together.
  EXPECT_TRUE(begin("  " + typed + "\n").has_value());

  // A code whose check symbols do not match is refused on the device, before the address is looked at.
  std::string broken = recovery_text();
  // The last symbol always becomes a different one: 0 turns into 1, and anything else turns into
  // 0.
  broken.back() = broken.back() == '0' ? '1' : '0';
  server_->http().clear_requests();
  EXPECT_EQ(begin(broken).error(), CoreError::of(K::RecoveryRefused));
  // The address is unusable as well, so this call shows which check comes first. With a correct
  // code the same address gives the protocol error below.
  EXPECT_EQ(Recovery::begin("ftp://example.test", kEmail, secret(broken), env()).error(),
            CoreError::of(K::RecoveryRefused));
  EXPECT_EQ(request_count(), 0u);
  EXPECT_EQ(Recovery::begin("ftp://example.test", kEmail, secret(recovery_text()), env()).error(),
            CoreError::internal("protocol"));

  // A well-formed code of another account: the server refuses it, and that is a refused recovery code.
  const auto other = core::RecoveryCode::generate(random_);
  EXPECT_EQ(begin(other.to_display().text()).error(), CoreError::of(K::RecoveryRefused));
  // Of all the calls since the counters were cleared, only the well-formed code sent to a usable
  // address reached the server.
  EXPECT_EQ(requests_to("/api/v1/recovery/start"), 1u);
}

TEST_F(RecoveryTest, TheMailedCodeIsEightDigits) {
  enrol();
  auto recovery = started();
  ASSERT_NE(recovery, nullptr);
  const std::string mailed = server_->email_code(kEmail).value();
  server_->http().clear_requests();
  // The last input is a three-byte character followed by seven ASCII digits: eight characters, yet
  // not eight ASCII digits. Its literal is split because a hex escape takes in all hex digits that
  // follow, so the 2 would otherwise become part of it.
  for (std::string_view bad : {"1234567", "123456789", "1234567a", "",
                               "\xef\xbc\x91"
                               "2345678"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(recovery->confirm_email_code(secret(bad)).error(), CoreError::of(K::WrongCode));
  }
  EXPECT_EQ(recovery->confirm_webauthn(secret("{geen json")).error(), CoreError::internal("protocol"));
  // The malformed inputs were refused on the device, so they cost no attempt at the server.
  EXPECT_EQ(request_count(), 0u);
  // Eight digits that are not the mailed code: sent, refused, and the recovery can try again.
  EXPECT_EQ(recovery->confirm_email_code(secret(mailed == "00000000" ? "11111111" : "00000000")).error(),
            CoreError::of(K::RecoveryRefused));
  // White space around the code is dropped, and the refusals before it have not used up the
  // recovery.
  EXPECT_TRUE(recovery->confirm_email_code(secret(" " + mailed + "\t")).has_value());
}

TEST_F(RecoveryTest, StateTable) {
  const std::string home = home_.path().string();
  // Every operation but the set-up's own, with what it gives; nothing that fails is sent.
  struct Op {
    std::string_view name;
    std::function<std::expected<void, CoreError>(Recovery&)> run;
  };
  // Drops the value and keeps the error, so that operations with different results fit in one
  // table.
  const auto as_void = [](const auto& result) -> std::expected<void, CoreError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The order counts: expected in each row is matched to these by index. The codes are well
  // formed, so that the state of the recovery is what refuses them. In the last operation the
  // password is too short as well, yet the path is what gets reported, in every state.
  const std::vector<Op> ops = {
      {"email code", [](Recovery& r) { return r.confirm_email_code(secret("12345678")); }},
      {"totp", [](Recovery& r) { return r.confirm_totp(secret("123456")); }},
      {"webauthn", [](Recovery& r) { return r.confirm_webauthn(secret("{}")); }},
      {"webauthn request", [&](Recovery& r) { return as_void(r.webauthn_request()); }},
      {"set password", [&](Recovery& r) { return as_void(r.set_password(home, secret(kRecoveredPassword))); }},
      {"set password, relative home", [&](Recovery& r) { return as_void(r.set_password("thuis", secret("x"))); }},
  };
  const auto refused = CoreError::of(K::RecoveryRefused);
  const auto not_logged_in = CoreError::of(K::NotLoggedIn);
  const auto path = CoreError::storage("path");
  struct Row {
    std::string_view state;
    std::function<std::shared_ptr<Recovery>()> make;
    std::vector<std::optional<CoreError>> expected;  // per op; nullopt: not this row's to check
  };
  const auto other_code = core::RecoveryCode::generate(random_);
  // An operation left as nullopt is allowed in that state. Running it could send a request or move
  // the recovery on, and the operations after it would then meet another state.
  const std::vector<Row> rows = {
      {"started",
       [&] { return started(); },
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, not_logged_in, path}},
      {"started, proof accepted, secret unopened",
       [&] {
         auto recovery = started();
         // The server accepts the proof, but the secret it returns was wrapped under another code.
         // From then on the recovery answers RecoveryRefused, where a confirmed or completed one
         // answers NotLoggedIn.
         EXPECT_EQ(confirm_by_mail(*recovery).error(), CoreError::internal("protocol"));
         return recovery;
       },
       {refused, refused, refused, refused, not_logged_in, path}},
      {"confirmed",
       [&] { return confirmed(); },
       {not_logged_in, not_logged_in, not_logged_in, not_logged_in, std::nullopt, path}},
      {"completed",
       [&] {
         auto recovery = confirmed();
         // Setting the password completes this object. Even the same call with a valid home and
         // password is refused afterwards.
         EXPECT_TRUE(recovery->set_password(other_home_.path().string(), secret(kRecoveredPassword)).has_value());
         return recovery;
       },
       {not_logged_in, not_logged_in, not_logged_in, not_logged_in, not_logged_in, path}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    // Each row gets a new server, so the same address can be enrolled again with nothing left from
    // the row before.
    server_ = testserver::BehavingServer::start(server_random_, {.now = [this] { return now_.load(); }});
    ASSERT_NE(server_, nullptr);
    // The word "unopened" in the row's name selects the enrolment with the other code, so renaming
    // that row changes its set-up.
    enrol(false, kEmail, row.state.find("unopened") != std::string_view::npos ? &other_code : nullptr);
    auto recovery = row.make();
    ASSERT_NE(recovery, nullptr);
    server_->http().clear_requests();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (!row.expected[i]) continue;
      SCOPED_TRACE(ops[i].name);
      EXPECT_EQ(ops[i].run(*recovery).error(), *row.expected[i]);
      // The list is the same in every state and names both factors, although this account was
      // enrolled without a passkey.
      EXPECT_EQ(recovery->factors(), (std::vector<Factor>{Factor::Totp, Factor::WebAuthn}));
    }
    EXPECT_EQ(request_count(), 0u);
  }
}

TEST_F(RecoveryTest, SetPasswordChecksThenHandsTheUsedCodeToTheEnrolment) {
  enrol();
  // This device signed in at other_home_ before: that home holds a profile.
  auto login = Login::begin(other_home_.path().string(), server_->base_url(), std::string(kEmail), secret(kPassword),
                            "laptop", env());
  ASSERT_TRUE(login.has_value());
  ASSERT_TRUE((*login)->finish_totp(secret(code()), std::nullopt).has_value());
  auto recovery = confirmed();
  ASSERT_NE(recovery, nullptr);

  server_->http().clear_requests();
  EXPECT_EQ(recovery->set_password(home_.path().string(), secret("123456789")).error(),
            CoreError::of(K::PasswordTooShort));
  // The profile there belongs to the same account, yet the call is refused: a recovery does not
  // write over a home that already holds one.
  EXPECT_EQ(recovery->set_password(other_home_.path().string(), secret(kRecoveredPassword)).error(),
            CoreError::of(K::OtherAccount));
  EXPECT_EQ(request_count(), 0u);

  // The two refusals left the recovery usable, so this third call succeeds on the same object.
  auto enrollment = recovery->set_password(home_.path().string(), secret(kRecoveredPassword));
  ASSERT_TRUE(enrollment.has_value()) << enrollment.error().code_text();
  // The enrolment goes on with the code the user has just typed and does not make a new one.
  EXPECT_EQ((*enrollment)->recovery_code().text(), recovery_text());
  // Nothing is written before the enrolment finishes.
  EXPECT_FALSE(profile_in(home_.path()).has_value());
}

TEST_F(RecoveryTest, ConfirmWithAPasskey) {
  enrol(/*passkey=*/true);
  auto recovery = started();
  ASSERT_NE(recovery, nullptr);
  auto options = recovery->webauthn_request();
  ASSERT_TRUE(options.has_value());
  // The software authenticator signs the challenge from these very options, so the answer fits
  // this recovery alone.
  const std::string answer = authenticator_.assert_for(client::test::SoftAuthenticator::challenge_of(*options));
  EXPECT_TRUE(recovery->confirm_webauthn(secret(answer)).has_value());
  // Once confirmed, the recovery has no further use for a proof and hands out no new request.
  EXPECT_EQ(recovery->webauthn_request().error(), CoreError::of(K::NotLoggedIn));
}

TEST_F(RecoveryTest, VerifyRecoveryCode) {
  enrol();
  // Goes through the whole recovery, because the session at its end carries the check value and
  // the key that opens the new profile.
  const Session session = recover_into(home_.path());
  ASSERT_TRUE(session.recovery_check.has_value());
  const std::vector<std::uint8_t> kek(session.kek.view().begin(), session.kek.view().end());
  const std::vector<std::uint8_t> check(session.recovery_check->view().begin(), session.recovery_check->view().end());
  std::vector<std::uint8_t> wrong_kek = kek;
  wrong_kek[0] ^= 1;
  const std::vector<std::uint8_t> short_kek(kek.begin(), kek.end() - 1);
  const std::vector<std::uint8_t> short_check(check.begin(), check.end() - 1);
  const std::string other = std::string(core::RecoveryCode::generate(random_).to_display().text());
  const std::string home = home_.path().string();
  const std::string empty = other_home_.path().string();

  struct Case {
    std::string_view name;
    std::string home;
    std::vector<std::uint8_t> kek;
    std::vector<std::uint8_t> check;
    std::string input;
    std::expected<bool, CoreError> expected;
  };
  // A code that does not match or cannot be read gives false, and so does a key or check of 31
  // bytes. A bad path, a missing profile or a full-length key that does not open the profile is an
  // error instead.
  const std::vector<Case> cases = {
      {"the code", home, kek, check, recovery_text(), true},
      {"the code as typed", home, kek, check, " " + recovery_text() + " ", true},
      {"another code", home, kek, check, other, false},
      {"no code", home, kek, check, "geen herstelcode", false},
      {"31-byte key", home, short_kek, check, recovery_text(), false},
      {"31-byte check", home, kek, short_check, recovery_text(), false},
      {"relative home", "thuis", kek, check, recovery_text(), std::unexpected(CoreError::storage("path"))},
      {"no profile", empty, kek, check, recovery_text(), std::unexpected(CoreError::storage("profile"))},
      {"wrong key", home, wrong_kek, check, recovery_text(), std::unexpected(CoreError::of(K::WrongKek))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = c.kek;
    EXPECT_EQ(verify_recovery_code(c.home, taken, c.check, secret(c.input)), c.expected);
    // The key is taken from the caller on every outcome, errors included, so each case passes a
    // copy.
    EXPECT_TRUE(taken.empty());
  }
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
