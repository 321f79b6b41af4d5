/*
 * Drives a password change against an in-process test server and then looks at both the requests
 * sent and the profile left on disk. A change has two steps: begin checks the home, both passwords
 * and the login, and a finish call proves a second factor, sends the new password and reseals the
 * profile. The fixture signs in first and keeps that login's key in kek_, so a test can tell
 * whether the stored profile still opens with the old key. A change can be finished once; a finish
 * that fails uses it up as well.
 */
#include "kestrove/coreapi/account/password_change.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/client/unlock.h"
#include "kestrove/core/password.h"
#include "kestrove/coreapi/account/login.h"

#include "account/account_fixture.h"

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

constexpr std::string_view kNewPassword = "nieuw-en-lang-9";
// Nine characters of two bytes each: too short, though 18 bytes.
constexpr std::string_view kNineWideNew = "ééééééééé";

// Reads in binary mode so that two results can be compared byte for byte. A file that cannot be
// opened gives an empty string, because nothing is inserted into the stream.
std::string file_bytes(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

class PasswordChangeTest : public AccountObjects {
 protected:
  // An enrolled account signed in on this device at home_.
  void SetUp() override {
    AccountObjects::SetUp();
    enrol();
    auto login = Login::begin(home_.path().string(), server_->base_url(), std::string(kEmail), secret(kPassword),
                              "laptop", env());
    ASSERT_TRUE(login.has_value());
    auto session = (*login)->finish_totp(secret(code()), std::nullopt);
    ASSERT_TRUE(session.has_value());
    kek_ = std::move(session->kek);
    // Signing in sent requests of its own; with those dropped, a test's counts cover only the
    // password change.
    server_->http().clear_requests();
  }

  // The defaults form a valid change, so a test names only the input it wants to spoil.
  std::expected<std::shared_ptr<PasswordChange>, CoreError> begin(const std::filesystem::path& home,
                                                                  std::string_view current = kPassword,
                                                                  std::string_view next = kNewPassword) {
    return PasswordChange::begin(home.string(), secret(current), secret(next), env());
  }

  core::SecretKey32 kek_;
};

TEST_F(PasswordChangeTest, BeginRefusesBeforeSendingAnything) {
  struct Case {
    std::string_view name;
    std::filesystem::path home;
    std::string_view current;
    std::string_view next;
    CoreError expected;
  };
  // The rows also fix the order of the checks. A wrong current password is found by trying the
  // stored profile on the device, which is why that row too must leave the request count at zero.
  const std::vector<Case> cases = {
      {"relative home", "thuis", kPassword, kNewPassword, CoreError::storage("path")},
      // The home holds no profile: a short new password is refused before the profile is looked for.
      {"new password of nine characters", other_home_.path(), kPassword, kNineWideNew, CoreError::of(K::PasswordTooShort)},
      {"no profile", other_home_.path(), kPassword, kNewPassword, CoreError::storage("profile")},
      {"wrong current password", home_.path(), "niet-het-wachtwoord", kNewPassword, CoreError::of(K::WrongPassword)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(begin(c.home, c.current, c.next).error(), c.expected);
  }
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(PasswordChangeTest, ASessionTheServerNoLongerRenewsIsNotLoggedIn) {
  // The 401 answers the session renewal inside begin, so begin itself must fail and must not go on
  // to start the second-factor proof.
  server_->http().script("POST", "/api/v1/auth/refresh",
                         testserver::Reply::error(401, "unauthorized", "verlopen (test)"));
  EXPECT_EQ(begin(home_.path()).error(), CoreError::of(K::NotLoggedIn));
  EXPECT_EQ(requests_to("/api/v1/auth/reauth/start"), 0u);
}

TEST_F(PasswordChangeTest, OneOfTwoFinishesRunsAndTheProfileIsResealedUnderTheNewKey) {
  // Kept for its salt, which is compared with the new one at the end.
  const client::Profile before = profile_in(home_.path()).value();
  auto change = begin(home_.path());
  ASSERT_TRUE(change.has_value()) << change.error().code_text();
  // The account was enrolled without a passkey, so TOTP is its one factor and there is no WebAuthn
  // request to answer.
  EXPECT_EQ((*change)->factors(), std::vector<Factor>{Factor::Totp});
  EXPECT_FALSE((*change)->webauthn_request().has_value());

  // The first finish is held at the server until the second has returned; the second must not wait for it.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool second_done = false;
  bool second_done_while_held = false;
  // Waiting on the condition variable releases the mutex, so the main thread can set second_done
  // meanwhile. If the second finish did wait for the first, the ten seconds would run out, the
  // predicate would give false and the test would fail instead of hanging.
  server_->on_request([&](const testserver::RecordedRequest& request) {
    if (request.path != "/api/v1/auth/reauth/finish") return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    second_done_while_held = changed.wait_for(lock, std::chrono::seconds(10), [&] { return second_done; });
  });
  const std::string code_text = code();
  // Starts as an error that neither finish is expected to give, so a thread that never stored its
  // result would show up below.
  std::expected<core::SecretKey32, CoreError> first = std::unexpected(CoreError::of(K::Cancelled));
  std::thread first_finish([&] { first = (*change)->finish_totp(secret(code_text)); });
  {
    std::unique_lock lock(mutex);
    // Once the request is at the server, the first finish has already claimed the change. Starting
    // the second any earlier would leave it open which of the two wins.
    changed.wait(lock, [&] { return held; });
  }
  auto second = (*change)->finish_totp(secret(code_text));
  {
    // Set under the mutex, so the change cannot fall between the waiter's test of the predicate
    // and its going to sleep.
    std::scoped_lock lock(mutex);
    second_done = true;
  }
  changed.notify_all();
  // Joining comes before first is read: the other thread writes it without a lock.
  first_finish.join();
  // The callback refers to locals of this test, so it is removed before they go out of scope.
  server_->on_request({});

  EXPECT_TRUE(second_done_while_held);
  EXPECT_EQ(second.error(), CoreError::of(K::NotLoggedIn));
  ASSERT_TRUE(first.has_value()) << first.error().code_text();
  EXPECT_FALSE(core::equal(*first, kek_));
  const client::Profile after = profile_in(home_.path()).value();
  // Both directions matter: the key that the finish returned opens the stored profile, and the key
  // from the earlier login no longer does.
  EXPECT_TRUE(client::keys::unlock_with_kek(after, *first).has_value());
  EXPECT_FALSE(client::keys::unlock_with_kek(after, kek_).has_value());
  const auto params = core::KdfParams::decode(after.kdf_params).value();
  EXPECT_EQ(params.version, 1);
  EXPECT_EQ(params.memory, 65'536u);
  EXPECT_EQ(params.iterations, 3u);
  EXPECT_EQ(params.lanes, 1u);
  EXPECT_NE(params.salt, core::KdfParams::decode(before.kdf_params).value().salt);
  // Two finishes were called, yet one change reached the server.
  EXPECT_EQ(requests_to("/api/v1/auth/password/change"), 1u);
}

TEST_F(PasswordChangeTest, AFailedFinishSpendsTheChange) {
  auto change = begin(home_.path());
  ASSERT_TRUE(change.has_value());
  // Text that is not JSON is refused on the device, as the count of finish requests shows, yet it
  // still uses up the change: the correct TOTP code after it gets NotLoggedIn. The profile stays
  // under the old key.
  EXPECT_EQ((*change)->finish_webauthn(secret("geen json")).error(), CoreError::internal("protocol"));
  EXPECT_EQ((*change)->finish_totp(secret(code())).error(), CoreError::of(K::NotLoggedIn));
  EXPECT_EQ(requests_to("/api/v1/auth/reauth/finish"), 0u);
  EXPECT_TRUE(client::keys::unlock_with_kek(profile_in(home_.path()).value(), kek_).has_value());
}

TEST_F(PasswordChangeTest, AProfileReplacedByAnotherLoginIsLeftAlone) {
  auto change = begin(home_.path());
  ASSERT_TRUE(change.has_value());
  // Enrolling a second account replaces the fixture's TOTP secret, and the pending change still
  // needs a code of the first account.
  const auto own_totp = totp_secret_;

  // Meanwhile another account signs in at the same home.
  enrol(false, "bob@example.test");
  std::filesystem::remove(home_ / "profiel.json");
  auto login =
      Login::begin(home_.path().string(), server_->base_url(), "bob@example.test", secret(kPassword), "laptop", env());
  ASSERT_TRUE(login.has_value());
  ASSERT_TRUE((*login)->finish_totp(secret(code()), std::nullopt).has_value());
  const std::string replaced = file_bytes(home_ / "profiel.json");

  EXPECT_EQ((*change)->finish_totp(secret(code_for(own_totp))).error(), CoreError::of(K::OtherAccount));
  // The server did receive the change, once. The mismatch holds back only the local write, so the
  // other account's profile must keep exactly the same bytes.
  EXPECT_EQ(requests_to("/api/v1/auth/password/change"), 1u);
  EXPECT_EQ(file_bytes(home_ / "profiel.json"), replaced);
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
