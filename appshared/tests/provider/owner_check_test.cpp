/*
 * Checks the two gates in front of the provider: whether the person at the device proves to be its
 * owner, and whether the extension counts as signed in. A fake authentication context plays the
 * system side and records what it was asked, so the tests see both the verdict and the prompt that
 * led to it. A fake session store does the same job for the account side with one adjustable
 * answer. Both gates stay shut on any failure these tables contain.
 */
#include "kestrove/appshared/provider/owner_check.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::appshared::provider {
namespace {

// Both policy calls append to one list, so a test can check the policy of the preliminary question
// and of the real prompt together.
struct FakeContext : OwnerAuthenticationContext {
  bool can_evaluate = true;
  // Three outcomes fit in here: true for accepted, false for refused, and a Failure for cancelled
  // or failed. The last two must both end in a refusal.
  std::expected<bool, Failure> answer = true;
  std::int32_t biometry_raw = 0;
  std::vector<std::int32_t> policies_asked;
  // Filled by evaluate_policy alone, so nullopt after a check means that no prompt was shown.
  std::optional<std::string> prompt;

  bool can_evaluate_policy(std::int32_t policy) override {
    policies_asked.push_back(policy);
    return can_evaluate;
  }
  std::expected<bool, Failure> evaluate_policy(std::int32_t policy, std::string_view reason) override {
    policies_asked.push_back(policy);
    prompt = std::string(reason);
    return answer;
  }
  std::int32_t biometry_type() const override { return biometry_raw; }
};

// Gives each biometry its own word, so the recorded prompt reveals which value the reason callback
// received. Raw value 7 ends up as "none".
std::string reason_for(Biometry biometry) {
  switch (biometry) {
    case Biometry::FaceId: return "face";
    case Biometry::TouchId: return "touch";
    case Biometry::None: return "none";
  }
  // Reached only for a value outside the three enumerators, which C++ allows an enum to hold.
  return "?";
}

// Passing needs both steps: the policy can be evaluated and its evaluation answers true. In the
// last row the answer is true as well, yet the check fails because evaluation is never reached.
TEST(DeviceOwnerCheckTest, PassesOnlyWhenTheOwnerProvedThemself) {
  struct Case {
    const char* name;
    bool can_evaluate;
    std::expected<bool, OwnerAuthenticationContext::Failure> answer;
    std::int32_t biometry;
    bool passes;
    std::optional<std::string> prompt;
  };
  const Case cases[] = {
      {"accepted with Face ID", true, true, 2, true, "face"},
      {"accepted with Touch ID", true, true, 1, true, "touch"},
      {"accepted without biometry", true, true, 0, true, "none"},
      {"an unknown biometry value", true, true, 7, true, "none"},
      {"refused", true, false, 2, false, "face"},
      {"cancelled or failed", true, std::unexpected(OwnerAuthenticationContext::Failure{}), 1, false, "touch"},
      // Covers a device without a passcode as much as biometry locked out: nobody proved to be the owner.
      {"cannot be evaluated", false, true, 2, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext context;
    context.can_evaluate = c.can_evaluate;
    context.answer = c.answer;
    context.biometry_raw = c.biometry;
    EXPECT_EQ(device_owner_check::authenticate(context, reason_for), c.passes);
    EXPECT_EQ(context.prompt, c.prompt) << "no prompt is shown when the policy cannot be evaluated";
    for (const auto policy : context.policies_asked) EXPECT_EQ(policy, 2) << "device owner, not biometrics only";
  }
}

TEST(DeviceOwnerCheckTest, BiometryAndThisPlatformsContext) {
  FakeContext context;
  for (const auto& [raw, expected] : {std::pair{2, Biometry::FaceId}, std::pair{1, Biometry::TouchId},
                                      std::pair{0, Biometry::None}, std::pair{3, Biometry::None}}) {
    context.biometry_raw = raw;
    EXPECT_EQ(device_owner_check::biometry(context), expected) << raw;
  }
  // The context must have been asked about a policy before its biometry type is read, because the
  // system fills in that type only once such a question has been put.
  EXPECT_FALSE(context.policies_asked.empty());
  bool asked = false;
  // This context always lacks an owner check, so authentication fails before the reason callback
  // runs, and asked stays false.
  EXPECT_FALSE(device_owner_check::authenticate(unavailable_owner_context(), [&asked](Biometry) {
    asked = true;
    return std::string("x");
  }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(device_owner_check::biometry(unavailable_owner_context()), Biometry::None);
}

// Only kek varies between tests. The other overrides exist to complete the interface and report
// success or an absent value.
struct FakeSessionStore : account::SessionStore {
  SharedResult<bool> kek = true;
  SharedResult<bool> has_kek() override { return kek; }
  SharedResult<void> store(std::span<const std::uint8_t>, std::optional<std::span<const std::uint8_t>>,
                           std::string_view) override {
    return {};
  }
  SharedResult<std::optional<std::string>> device_mark() override { return std::nullopt; }
  SharedResult<void> store_device_mark(std::string_view) override { return {}; }
  SharedResult<void> store_recovery_check(std::span<const std::uint8_t>) override { return {}; }
};

// Needs both an exact, case-sensitive domain match and a key. An unreadable store counts as not
// signed in, although it does not prove that the key is absent.
TEST(ExtensionAccountTest, SignedInOnlyForOurDomainWithAReadableKey) {
  struct Case {
    const char* name;
    std::optional<std::string_view> domain;
    SharedResult<bool> kek;
    bool signed_in;
  };
  const Case cases[] = {
      {"our domain with a key", "kestrove", true, true},
      {"our domain without a key", "kestrove", false, false},
      {"our domain, store unreadable", "kestrove", std::unexpected(SharedError::keychain()), false},
      {"another domain with a key", "kestrove2", true, false},
      {"a domain in other letter case", "Kestrove", true, false},
      {"no domain", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSessionStore store;
    store.kek = c.kek;
    EXPECT_EQ(extension_account::signed_in(c.domain, store), c.signed_in);
  }
  // The overload without a domain skips the domain comparison but has to treat a read error in the
  // same way.
  FakeSessionStore unreadable;
  unreadable.kek = std::unexpected(SharedError::keychain());
  EXPECT_FALSE(extension_account::signed_in(unreadable));
  EXPECT_EQ(extension_account::domain_identifier(), "kestrove");
}

}  // namespace
}  // namespace kestrove::appshared::provider
