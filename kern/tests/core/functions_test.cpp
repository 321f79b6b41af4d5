// The core's free functions through the bindings alone: the version and the WebAuthn answers without a server,
// then against the loopback server on a device signed in through the bindings: the hand-over link, the recovery
// code check and signing out.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/account/login.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::kern {
namespace {

using error::CoreError;
using error::Error;
using records::Bytes;
using records::Secret;
using records::SecretText;

// Tests the free functions in two groups: those that need no device run as plain tests, the rest
// run on SignedIn, which logs in first and keeps the profile's key. The byte constants feed the
// expected WebAuthn texts, where binary fields appear as base64url without padding. These two
// bytes are chosen to show that: 0xfb 0xff gives the six-bit values 62, 63 and 60, so "-_8", where
// plain base64 would give "+/8=". The SignedIn tests mostly provoke one refusal at a time and
// compare the exact error. Each gets its own fixture, so signing out in one leaves the others
// alone.
const Bytes kCredential = {0xfb, 0xff};
// The smallest JSON object, two bytes long, which becomes "e30" in base64url.
const Bytes kClientData = {'{', '}'};
// Three bytes fill four base64 characters exactly: the six-bit values 0, 16, 8 and 3 give "AQID".
const Bytes kThree = {0x01, 0x02, 0x03};

TEST(FreeFunctions, TheVersionAndTheWebAuthnAnswers) {
  EXPECT_EQ(functions::core_version(), "0.1.0");
  // The version is held against a literal and against the build's constant, so a version change
  // has to reach both, and this test with them.
  EXPECT_EQ(functions::core_version(), functions::kKernVersieVanBouw);
  // The whole text is compared, so the alphabetical order of the keys is part of what is tested.
  // The one-byte fields show the short endings: 0x00 becomes "AA" and 'u' (0x75) becomes "dQ".
  EXPECT_EQ(functions::webauthn_assertion_json(kCredential, kClientData, kThree, Bytes{0x00}, Bytes{'u'}),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"authenticatorData":"AQID",)"
            R"("clientDataJSON":"e30","signature":"AA","userHandle":"dQ"},"type":"public-key"})");
  // No user handle: null; an empty signature: the empty text; client data that is no JSON is carried as it is.
  EXPECT_EQ(functions::webauthn_assertion_json(kCredential, Bytes{'{'}, kThree, Bytes{}, std::nullopt),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"authenticatorData":"AQID",)"
            R"("clientDataJSON":"ew","signature":"","userHandle":null},"type":"public-key"})");
  EXPECT_EQ(functions::webauthn_attestation_json(kCredential, kClientData, kThree, {"usb", "internal"}),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"attestationObject":"AQID",)"
            R"("clientDataJSON":"e30","transports":["usb","internal"]},"type":"public-key"})");
  // An empty list of transports is written as null, not as an empty array.
  EXPECT_EQ(functions::webauthn_attestation_json(kCredential, kClientData, kThree, {}),
            R"({"extensions":{},"id":"-_8","rawId":"-_8","response":{"attestationObject":"AQID",)"
            R"("clientDataJSON":"e30","transports":null},"type":"public-key"})");
}

// The engine's own name rule, through the export: what it lets pass and each rule a name can break, the bytes
// that are not UTF-8 and a name of a megabyte among them.
TEST(FreeFunctions, CheckNameAppliesTheEnginesRule) {
  // The limit is approached from both sides: 255 letters pass here, 256 are refused below. Spaces,
  // accented letters and a leading dot are allowed.
  const std::string good_names[] = {"notes.txt", "Één map", ".verborgen", std::string(255, 'a')};
  for (const auto& good : good_names) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(functions::check_name(good).has_value());
  }
  // The UTF-8 cases differ: 0xff and 0xfe occur nowhere in UTF-8, while 0xc3 opens a two-byte
  // character whose second byte is absent.
  const std::string bad[] = {"", ".", "..", "a/b", "a\\b", std::string("a\x01b"), std::string("\xff\xfe"),
                             std::string("caf\xc3"), std::string(256, 'a'), std::string(1 << 20, 'a')};
  for (const auto& name : bad) {
    // Cut to 16 bytes so that a failure does not print the name of 1,048,576 letters in full.
    SCOPED_TRACE(name.substr(0, 16));
    const auto checked = functions::check_name(name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().is(CoreError::Kind::InvalidName)) << checked.error().describe();
  }
}

// A device signed in through the bindings: its profile at home(), its key.
class SignedIn : public ::testing::Test {
 protected:
  // The login is completed with a one-time code, which leaves a profile at home(). A failed
  // assertion here keeps the test body from running, so the tests can rely on kek_.
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
    auto login = account::Login::begin(home(), server(), kestrove_test_account_email(fixture_),
                                       SecretText::from_text(kestrove_test_account_password(fixture_)), "laptop");
    ASSERT_TRUE(login.has_value()) << login.error().describe();
    auto session = (*login)->finish_totp(SecretText::from_text(kestrove_test_account_code(fixture_)), std::nullopt);
    ASSERT_TRUE(session.has_value()) << session.error().describe();
    kek_ = std::move(session->kek);
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  std::string home() const { return kestrove_test_account_home(fixture_); }
  std::string server() const { return kestrove_test_account_server(fixture_); }
  // Differs from the real key in one bit and keeps its length, so calls fail with WrongKek and not
  // on the length check that a 31-byte key meets.
  Secret wrong_kek() const {
    Bytes bytes(kek_.view().begin(), kek_.view().end());
    bytes[0] ^= 1;
    return Secret::from_bytes(bytes);
  }

  KestroveTestAccount* fixture_ = nullptr;
  Secret kek_;
};

TEST_F(SignedIn, TheHandOverLinkCarriesTheAddressAndAFreshKey) {
  const std::string prefix = "https://web.example.test/#doorgeven=";
  // The address is given with a closing slash, and the expected prefix has just one slash before
  // the '#'. The second call leaves the slash out and is accepted too.
  auto link = functions::web_doorgeven(home(), kek_, "https://web.example.test/");
  ASSERT_TRUE(link.has_value()) << link.error().describe();
  const std::string text(link->text());
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string key = text.substr(prefix.size());
  // 32 bytes take 43 characters in base64 without padding: 256 bits at six bits each is 42.67,
  // rounded up.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  auto second = functions::web_doorgeven(home(), kek_, "https://web.example.test");
  ASSERT_TRUE(second.has_value()) << second.error().describe();
  EXPECT_NE(std::string(second->text()), text) << "a fresh key each time";

  // An address that is not acceptable is refused before anything is sent.
  EXPECT_EQ(functions::web_doorgeven(home(), kek_, "http://web.example.test").error(),
            Error(CoreError::internal("web_address")));
  EXPECT_EQ(functions::web_doorgeven(home(), wrong_kek(), "https://web.example.test").error(),
            Error(CoreError::of(CoreError::Kind::WrongKek)));
  EXPECT_EQ(functions::web_doorgeven(home(), Secret::from_bytes(Bytes(31, 1)), "https://web.example.test").error(),
            Error(CoreError::internal("kek_length")));
}

TEST_F(SignedIn, TheRecoveryCodeCheckRefusesWhatItCannotOpen) {
  // This check has the full length of 32 bytes but belongs to no code, so the answer is a plain
  // false and not an error.
  const Bytes check(32, 0x42);
  const auto code = SecretText::from_text("geen herstelcode");
  EXPECT_EQ(functions::verify_recovery_code(home(), kek_, check, code), Result<bool>(false));
  EXPECT_EQ(functions::verify_recovery_code(home(), kek_, Bytes(16, 0x42), code), Result<bool>(false))
      << "a short check without looking at the profile";
  // A home that is a relative path is a storage error, so a caller can tell it from a code that
  // does not match.
  EXPECT_EQ(functions::verify_recovery_code("thuis", kek_, check, code).error(), Error(CoreError::storage("path")));
  // A wrong key is an error as well; false is kept for a code or check that does not fit.
  EXPECT_EQ(functions::verify_recovery_code(home(), wrong_kek(), check, code).error(),
            Error(CoreError::of(CoreError::Kind::WrongKek)));
}

TEST_F(SignedIn, SigningOutOnceThenNotLoggedIn) {
  const std::string db = (std::filesystem::path(home()) / "toestand.sqlite").string();
  // The refused call must leave the login in place, because the next one still has to sign out
  // successfully.
  EXPECT_EQ(functions::logout(home(), db, Secret::from_bytes(Bytes(31, 1)), false, false).error(),
            Error(CoreError::internal("kek_length")));
  // No change was queued in this test, so signing out succeeds without permission to discard
  // anything.
  const auto done = functions::logout(home(), db, kek_, /*forget_device=*/true, /*discard_pending=*/false);
  ASSERT_TRUE(done.has_value()) << done.error().describe();
  // Same arguments as the call that succeeded: with the device forgotten, the right key no longer
  // helps.
  EXPECT_EQ(functions::logout(home(), db, kek_, true, false).error(), Error(CoreError::of(CoreError::Kind::NotLoggedIn)));
}

TEST_F(SignedIn, AnInvitationThatIsNoneIsRefusedBeforeTheServer) {
  EXPECT_EQ(functions::lookup_invitation(server(), SecretText::from_text("geen-uitnodiging")).error(),
            Error(CoreError::of(CoreError::Kind::InvalidInvitation)));
}

}  // namespace
}  // namespace kestrove::kern
