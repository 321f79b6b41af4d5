/*
 * Replaces an account's recovery code from a signed-in device and checks what the server and the
 * device accept afterwards. A reset opens the local profile with the key, proves a second factor
 * and then registers the new code with the server; the caller receives the code together with a
 * check value that can later verify it. The helpers wrap that path, and ask the server about a
 * code by starting a real recovery with it. Pauses between attempts are counted and move the test
 * clock instead of taking real time.
 */
#include "kestrove/coreapi/account/recovery_code_reset.h"

#include <gtest/gtest.h>

#include "kestrove/core/recovery.h"
#include "kestrove/coreapi/account/login.h"
#include "kestrove/coreapi/account/recovery.h"

#include "account/account_fixture.h"

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

class RecoveryCodeResetTest : public AccountObjects {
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
    // Kept as plain bytes, so that tests can change the length or flip a bit.
    kek_.assign(session->kek.view().begin(), session->kek.view().end());
    server_->http().clear_requests();
  }

  // Division by 1000 drops part seconds: a pause of 1500 ms moves the clock by 1 s, and one of 900
  // ms is counted but leaves the clock where it was.
  Environment counted_env() {
    Environment counted = env();
    counted.pause = [this](std::chrono::milliseconds wait) {
      ++pauses_;
      now_ += static_cast<std::uint64_t>(wait.count() / 1000);
    };
    return counted;
  }

  std::shared_ptr<RecoveryCodeReset> begin() {
    // The calls get a copy, so kek_ stays whole for the next one whatever they do with their
    // argument.
    auto kek = kek_;
    auto reset = RecoveryCodeReset::begin(home_.path().string(), kek, counted_env());
    // A fatal ASSERT works only in a function returning void, so a failure is recorded here and
    // the caller gets nullptr.
    EXPECT_TRUE(reset.has_value()) << (reset ? "" : std::string(reset.error().code_text()));
    return reset ? *reset : nullptr;
  }

  // Each call begins a reset of its own, because a reset can be finished only once.
  NewRecoveryCode reset_code() {
    auto reset = begin();
    auto made = reset->finish_totp(secret(code()));
    EXPECT_TRUE(made.has_value()) << (made ? "" : std::string(made.error().code_text()));
    return std::move(*made);
  }

  bool verifies(const NewRecoveryCode& made, const core::SecretBuffer& code_text) {
    auto kek = kek_;
    // value() throws when the check could not be carried out at all, so false means just that the
    // code does not match.
    return verify_recovery_code(home_.path().string(), kek, made.check.view(), code_text.clone()).value();
  }

  // Whether the server takes `code_text` as the account's recovery code.
  bool server_takes(const core::SecretBuffer& code_text) {
    // This sends requests, so callers that count either do so before this call or filter by path.
    return Recovery::begin(server_->base_url(), kEmail, code_text.clone(), env()).has_value();
  }

  std::vector<std::uint8_t> kek_;
  int pauses_ = 0;
};

TEST_F(RecoveryCodeResetTest, BeginChecksInOrder) {
  std::vector<std::uint8_t> wrong = kek_;
  // One flipped bit keeps the length at 32 bytes, so the key passes the length check and fails
  // only when it is tried on the profile.
  wrong[5] ^= 0x40;
  struct Case {
    std::string_view name;
    std::string home;
    std::vector<std::uint8_t> kek;
    CoreError expected;
  };
  // The first row has two faults and must report the key length, which shows that the length is
  // checked before the path. The 33-byte row shows that a longer key is refused and not cut down
  // to 32.
  const std::vector<Case> cases = {
      {"31-byte key, relative home", "thuis", std::vector<std::uint8_t>(kek_.begin(), kek_.end() - 1),
       CoreError::internal("kek_length")},
      {"33-byte key", home_.path().string(),
       [&] {
         auto k = kek_;
         k.push_back(0);
         return k;
       }(),
       CoreError::internal("kek_length")},
      {"relative home", "thuis", kek_, CoreError::storage("path")},
      {"no profile", other_home_.path().string(), kek_, CoreError::storage("profile")},
      {"a key that does not open the profile", home_.path().string(), wrong, CoreError::of(K::WrongKek)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kek = c.kek;
    EXPECT_EQ(RecoveryCodeReset::begin(c.home, kek, env()).error(), c.expected);
  }
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(RecoveryCodeResetTest, EachResetGivesANewCodeThatOnlyItsOwnCheckVerifies) {
  const NewRecoveryCode first = reset_code();
  const NewRecoveryCode second = reset_code();
  EXPECT_EQ(first.code.size(), 39u);
  EXPECT_TRUE(core::RecoveryCode::parse(first.code.text()).has_value());
  EXPECT_NE(first.code.text(), second.code.text());
  // The four calls try each check against both codes, so a check that accepted any well-formed
  // code would fail here.
  EXPECT_TRUE(verifies(first, first.code));
  EXPECT_FALSE(verifies(first, second.code));
  EXPECT_TRUE(verifies(second, second.code));
  EXPECT_FALSE(verifies(second, first.code));
  // The server holds the latest code, and no longer the earlier ones.
  EXPECT_TRUE(server_takes(second.code));
  EXPECT_FALSE(server_takes(first.code));
  // The code from enrolment is gone too, not just the one from the first reset.
  EXPECT_FALSE(server_takes(recovery_->to_display()));
  EXPECT_EQ(pauses_, 0);
}

TEST_F(RecoveryCodeResetTest, AWrongCodeSpendsTheReset) {
  auto reset = begin();
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->factors(), std::vector<Factor>{Factor::Totp});
  EXPECT_FALSE(reset->webauthn_request().has_value());
  // The wrong TOTP code uses up the reset, so the right one after it gets NotLoggedIn. No
  // registration was sent, and the code from enrolment goes on working.
  EXPECT_EQ(reset->finish_totp(secret("000000")).error(), CoreError::of(K::WrongCode));
  EXPECT_EQ(reset->finish_totp(secret(code())).error(), CoreError::of(K::NotLoggedIn));
  EXPECT_EQ(requests_to("/api/v1/auth/recovery-code"), 0u);
  EXPECT_TRUE(server_takes(recovery_->to_display()));
}

TEST_F(RecoveryCodeResetTest, ARegistrationWhoseOutcomeIsUnknownIsSentAgainUnchanged) {
  const std::string path = "/api/v1/auth/recovery-code";
  // Queues the same fault n times, one for each send it should hit. With n = 3 the first three
  // requests are lost and the fourth gets through.
  const auto times = [](int n, const std::function<void()>& fault) {
    return [n, fault] {
      for (int i = 0; i < n; ++i) fault();
    };
  };
  const auto no_reply = [&] { server_->drop_next_request("POST", path); };
  struct Case {
    std::string_view name;
    std::function<void()> fault;
    std::optional<CoreError> error;  // nullopt: a new code
    std::size_t requests;
  };
  // The two rows with repeated losses mark the limit: four sends in all. Three losses still end in
  // a new code, while a fourth ends in Offline without a fifth send.
  const std::vector<Case> cases = {
      {"no reply once", no_reply, std::nullopt, 2},
      // Applied, and then the answer lost: the second arrival of the same wrapping changes nothing.
      {"applied, then no reply", [&] { server_->close_after_next("POST", path); }, std::nullopt, 2},
      {"server fault once", [&] { server_->fail_next("POST", path, 503); }, std::nullopt, 2},
      {"no reply three times", times(3, no_reply), std::nullopt, 4},
      {"no reply four times", times(4, no_reply), CoreError::of(K::Offline), 4},
      // The headers of a 2xx arrived: the server has it, nothing to send again.
      {"reply cut after its headers", [&] { server_->drop_reply_after_next("POST", path); }, std::nullopt, 1},
      {"refused", [&] { server_->fail_next("POST", path, 400, "bad_request"); }, CoreError::internal("server"), 1},
  };
  // The bodies are compared in full further down.
  server_->http().record_whole_bodies(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reset = begin();
    ASSERT_NE(reset, nullptr);
    const std::string code_text = code();
    server_->http().clear_requests();
    pauses_ = 0;
    // Set only after begin and after the counters are cleared, so the fault can hit nothing but
    // the finish.
    c.fault();
    auto made = reset->finish_totp(secret(code_text));
    if (c.error) {
      EXPECT_EQ(made.error(), *c.error);
    } else {
      ASSERT_TRUE(made.has_value()) << made.error().code_text();
      EXPECT_TRUE(server_takes(made->code));
    }
    std::vector<std::string> bodies;
    for (const auto& request : server_->http().requests()) {
      // The recovery started by server_takes has added requests by now; only those to the
      // registration path count.
      if (request.path == path) bodies.push_back(request.body);
    }
    ASSERT_EQ(bodies.size(), c.requests);
    // A repeat must carry the same bytes. If it were wrapped anew, the server could not recognise
    // it as the registration it had already applied.
    for (const auto& body : bodies) EXPECT_EQ(body, bodies.front());
    // There is a pause between two sends but none after the last: four requests mean three pauses,
    // also when the fourth one fails.
    EXPECT_EQ(pauses_, static_cast<int>(c.requests) - 1);
  }
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
