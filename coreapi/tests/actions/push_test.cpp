// Push registration of Ana's phone end to end on the loopback server: what is checked before anything is sent,
// and what the server then holds.
#include "actions/devices_fixture.h"
#include "actions/push_checks.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;

// Tests here pair a call on Ana's phone with two observations: the loopback server's request
// count, which must not move on a refused registration, and the registration the server holds for
// the phone.
class PushTest : public DevicesTest {
 protected:
  // Empty when the server holds nothing for the phone's writer id, which is how a withdrawal
  // shows. Text that is not JSON makes the parse throw and fails the test.
  std::optional<nlohmann::json> held() {
    const auto text = harness_.server().push_registration(ana_phone_.writer);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }
};

TEST_F(PushTest, TheTokenIs16To100BytesOfHexAndIsSentInLowerCase) {
  // Two digits make a byte, so the bounds are 32 and 200 digits: 31, 33 and 201 fail on their
  // length, while 30 times b plus "g1" has 32 characters and fails on the g alone.
  const struct {
    std::string token;
    bool accepted;
  } cases[] = {{std::string(31, 'a'), false}, {std::string(32, 'a'), true},   {std::string(33, 'a'), false},
               {std::string(200, '0'), true}, {std::string(201, '0'), false}, {std::string(30, 'b') + "g1", false},
               {"", false},                   {std::string(32, 'A') + "0F", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto asked = requests();
    const auto registered = ana_core_->register_push(c.token, "sandbox", "fileprovider", "mobiel");
    if (!c.accepted) {
      EXPECT_EQ(registered.error(), CoreError::internal("refused"));
      EXPECT_EQ(requests(), asked);
      continue;
    }
    ASSERT_TRUE(registered.has_value()) << registered.error().code_text();
    std::string lower = c.token;
    // The cast to unsigned char comes first because tolower is undefined for negative values. 32
    // times A plus "0F" must be held as 32 times a plus "0f".
    std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(held(), (nlohmann::json{{"token", lower}, {"environment", "sandbox"}, {"kind", "fileprovider"},
                                     {"app", "mobiel"}}));
  }
}

TEST_F(PushTest, EachTextIsCheckedInItsOrderBeforeAnythingIsSent) {
  const std::string token(64, 'c');
  // A capital is enough to refuse the environment, kind or app, unlike the token's digits. The
  // last row expects the environment's refusal although its kind and app also differ from the
  // values accepted in these tests.
  const struct {
    std::string token, environment, kind, app;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {token, "production", "app", "mac", std::nullopt},
      {token, "Sandbox", "app", "mac", actions::kBadEnvironment},
      {token, "production", "App", "mac", actions::kBadKind},
      {token, "production", "app", "Mac", actions::kBadApp},
      {"xyz", "production", "app", "linux", actions::kBadToken},
      {token, "test", "widget", "linux", actions::kBadEnvironment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment + " " + c.kind + " " + c.app);
    // Asked directly for the reason, because register_push turns each of these refusals into the
    // same internal "refused".
    EXPECT_EQ(actions::push_refusal(c.token, c.environment, c.kind, c.app), c.refusal);
    const auto asked = requests();
    const auto registered = ana_core_->register_push(c.token, c.environment, c.kind, c.app);
    if (c.refusal) {
      EXPECT_EQ(registered.error(), CoreError::internal("refused"));
      EXPECT_EQ(requests(), asked);
    } else {
      EXPECT_TRUE(registered.has_value());
    }
  }
}

TEST_F(PushTest, TheWithdrawalChecksNothingAndARevokedDeviceIsDeviceRevoked) {
  ASSERT_TRUE(ana_core_->register_push(std::string(64, 'd'), "production", "app", "mac").has_value());
  ASSERT_TRUE(held().has_value());
  ASSERT_TRUE(ana_core_->unregister_push().has_value());
  EXPECT_FALSE(held().has_value());
  // Nothing is held any more, yet a second withdrawal succeeds, so a caller may repeat it.
  EXPECT_TRUE(ana_core_->unregister_push().has_value());

  revoke_at_server(*ana_core_, ana_laptop_);
  EXPECT_EQ(laptop_core()->unregister_push().error(), CoreError::of(K::DeviceRevoked));
  // The four texts are the ones accepted above, so the error can come only from the revocation.
  EXPECT_EQ(laptop_core()->register_push(std::string(64, 'd'), "production", "app", "mac").error(),
            CoreError::of(K::DeviceRevoked));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
