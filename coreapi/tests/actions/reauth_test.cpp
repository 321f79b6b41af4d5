// Re-authentication of Ana's session end to end on the loopback server: the challenge kept for one finish, the
// device list asked first, the code sent trimmed, the passkey answer parsed before anything is spent.
#include <ctime>

#include "kestrove/testserver/totp.h"

#include "actions/devices_fixture.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;
using account::Factor;

constexpr std::string_view kStart = "/api/v1/auth/reauth/start";
constexpr std::string_view kFinish = "/api/v1/auth/reauth/finish";
constexpr std::string_view kDevices = "/api/v1/devices";

// Gives Ana's account a TOTP secret the test knows, so codes can be computed here and judged by
// the server. The counters then show how far a finish got: the device list first, the finish
// request after it.
class ReauthTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    core::system_random().fill(totp_secret_);
    ASSERT_TRUE(harness_.server().set_totp_secret(ana_.user, {totp_secret_.begin(), totp_secret_.end()}));
  }
  // The server checks codes on the system clock.
  std::string code() const {
    return testserver::totp::code_at(totp_secret_, static_cast<std::uint64_t>(std::time(nullptr)));
  }
  // Changes the first digit only, so the code keeps its length and stays numeric: 123456 becomes
  // 223456, and 923456 becomes 023456.
  std::string wrong_code() const {
    std::string wrong = code();
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    return wrong;
  }
  static core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }
  std::size_t finishes() { return requests_to("POST", kFinish); }
  std::size_t device_lists() { return requests_to("GET", kDevices); }

  std::array<std::uint8_t, 20> totp_secret_{};
};

TEST_F(ReauthTest, TheFactorsTheCoreKnowsInTheServersOrderAndThePasskeyOptionsAsCompactJson) {
  // The first reply drops "sms" and has no options, so the last field is empty. The second drops
  // "TOTP" in capitals, as names are matched exactly, and keeps the repeated "totp": the list is
  // filtered but neither sorted nor made unique.
  const struct {
    nlohmann::json reply;
    std::vector<Factor> factors;
    std::optional<std::string> options;
  } cases[] = {
      {{{"challenge_token", "t"}, {"factors", {"totp", "sms", "webauthn"}}}, {Factor::Totp, Factor::WebAuthn}, {}},
      {{{"challenge_token", "t"}, {"factors", {"webauthn", "TOTP", "totp", "totp"}},
        {"webauthn_options", {{"challenge", "abc"}, {"rpId", "localhost"}}}},
       {Factor::WebAuthn, Factor::Totp, Factor::Totp},
       R"({"challenge":"abc","rpId":"localhost"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // A scripted reply answers one request. Each round uses up its own, which is why the start
    // after the loop reaches the server's real handler.
    harness_.server().http().script("POST", std::string(kStart), testserver::Reply::json(200, c.reply));
    auto started = ana_core_->reauth_start();
    ASSERT_TRUE(started.has_value()) << started.error().code_text();
    EXPECT_EQ(started->factors, c.factors);
    EXPECT_EQ(started->webauthn_request_json, c.options);
  }
  // The server's own start: a TOTP account without passkeys.
  auto started = ana_core_->reauth_start();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->factors, std::vector<Factor>{Factor::Totp});
  EXPECT_FALSE(started->webauthn_request_json.has_value());
}

TEST_F(ReauthTest, TheSecondStartsTokenIsUsedAndTheCodeIsSentTrimmed) {
  // The first start's token is one the server never gave: used, the finish would be refused.
  harness_.server().http().script(
      "POST", std::string(kStart),
      testserver::Reply::json(200, {{"challenge_token", "eerste"}, {"factors", {"totp"}}}));
  // This start takes the scripted reply and the next one gets a real token, so the finish can
  // succeed only if the later token replaced "eerste".
  ASSERT_TRUE(ana_core_->reauth_start().has_value());
  ASSERT_TRUE(ana_core_->reauth_start().has_value());
  const auto lists = device_lists();
  const auto finished = ana_core_->reauth_finish_totp(secret(" \t" + code() + " \n"));
  ASSERT_TRUE(finished.has_value()) << finished.error().code_text();
  EXPECT_EQ(device_lists(), lists + 1);
  const auto body = last_body("POST", kFinish);
  EXPECT_EQ(body.value("totp_code", ""), code());
  // The default is the refused token itself, so a body without any challenge token fails here too.
  EXPECT_NE(body.value("challenge_token", "eerste"), "eerste");
}

TEST_F(ReauthTest, AFinishWithoutAStartOrAfterARefusedCodeIsWrongCodeWithoutAFinishRequest) {
  const auto lists = device_lists();
  // The code is right and only the challenge is lacking. The device list is still asked, since a
  // revoked device has to be told apart from a wrong code, but no finish is sent.
  EXPECT_EQ(ana_core_->reauth_finish_totp(secret(code())).error(), CoreError::of(K::WrongCode));
  EXPECT_EQ(device_lists(), lists + 1);
  EXPECT_EQ(finishes(), 0u);

  ASSERT_TRUE(ana_core_->reauth_start().has_value());
  EXPECT_EQ(ana_core_->reauth_finish_totp(secret(wrong_code())).error(), CoreError::of(K::WrongCode));
  EXPECT_EQ(finishes(), 1u);
  // The refused code used up the challenge: even the right code now fails without a second finish
  // request, and a new start is needed.
  EXPECT_EQ(ana_core_->reauth_finish_totp(secret(code())).error(), CoreError::of(K::WrongCode));
  EXPECT_EQ(finishes(), 1u);
  // A refused code must not leave the core believing that its device was revoked.
  EXPECT_FALSE(ana_core_->revoked());
}

TEST_F(ReauthTest, APasskeyAnswerThatIsNotJsonSpendsNothing) {
  ASSERT_TRUE(ana_core_->reauth_start().has_value());
  const auto asked = requests();
  // The JSON breaks off after the key. Parsing comes before the device list and before the
  // challenge is taken, so the request count stays as it was.
  EXPECT_EQ(ana_core_->reauth_finish_webauthn(secret("{\"id\": ")).error(), CoreError::internal("protocol"));
  EXPECT_EQ(requests(), asked);
  // Succeeds without a new start, which shows that the unreadable answer left the challenge in
  // place.
  EXPECT_TRUE(ana_core_->reauth_finish_totp(secret(code())).has_value());
}

TEST_F(ReauthTest, ARevokedDeviceIsDeviceRevokedNotWrongCode) {
  // Started before the revocation so that a challenge is at hand. Without one the finish could
  // fail for that reason instead.
  ASSERT_TRUE(laptop_core()->reauth_start().has_value());
  revoke_at_server(*ana_core_, ana_laptop_);
  EXPECT_EQ(laptop_core()->reauth_finish_totp(secret(code())).error(), CoreError::of(K::DeviceRevoked));
  EXPECT_TRUE(laptop_core()->revoked());
  // The right code and a live challenge were there, yet the finish stopped before its own request.
  EXPECT_EQ(finishes(), 0u);
  EXPECT_EQ(laptop_core()->reauth_start().error(), CoreError::of(K::DeviceRevoked));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
