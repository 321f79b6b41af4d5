// Every operation that puts a caller's text into its request body refuses a text that is not UTF-8 before
// anything is sent: such a body cannot be written as JSON.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/devices.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/api/links.h"

#include "endpoints_fixture.h"

namespace kestrove::client::api::test {
namespace {

class CallerText : public EndpointTest {};

// Runs each operation in cases with each text in bads. The table is written by hand, so a new
// operation that sends caller text is covered only once it gets a row here.
TEST_F(CallerText, NotUtf8IsRefusedBeforeSendingByEveryOperationThatSendsIt) {
  struct Bad {
    std::string name;
    std::string text;
  };
  // Each text breaks UTF-8 in a different way. E2 opens a three-byte sequence of which only two
  // bytes are there; C0 AF spells the slash, 2F, in two bytes where one is required; ED A0 80
  // would be U+D800, a surrogate, which UTF-8 does not allow. A hex escape in C++ takes in all hex
  // digits that follow it, so the character after one must not be a hex digit; the @ after \x80
  // ends it properly.
  const Bad bads[] = {
      {"a lone continuation byte", "jan\x80@example.nl"},
      {"a cut-off sequence at the end", "Werkplek \xE2\x82"},
      {"an overlong slash", "a\xC0\xAF"},
      {"an encoded surrogate", "\xED\xA0\x80"},
      {"a byte that never occurs", "\xFF"},
  };
  // Well-formed filler for the key arguments, so that the text under test is the only thing wrong
  // with a call.
  const std::vector<std::uint8_t> key(32, 7);
  const SecondFactorProof good_code = SecondFactorProof::Totp{"123456"};
  // The operations return results of different types. Wrapping them in one function type that
  // yields just the failure lets a single table and loop handle them all.
  struct Case {
    std::string name;
    std::function<std::optional<ApiFailure>(Api&, const std::string&)> call;
  };
  // Turns a result around: a successful call gives std::nullopt and a refused one gives its
  // failure. That is why the loop below asserts that the optional does have a value.
  const auto failure = [](const auto& result) -> std::optional<ApiFailure> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Each row puts the bad text in one place and keeps the other arguments valid, so operations
  // with several texts, such as enroll_finish, have a row for each text tested.
  const Case cases[] = {
      {"prelogin e-mail", [&](Api& a, const std::string& t) { return failure(prelogin(a, t)); }},
      {"password e-mail", [&](Api& a, const std::string& t) { return failure(password(a, t, key)); }},
      {"second factor code",
       [&](Api& a, const std::string& t) { return failure(second_factor(a, "ch", SecondFactorProof::Totp{t})); }},
      {"second factor challenge token",
       [&](Api& a, const std::string& t) { return failure(second_factor(a, t, good_code)); }},
      {"second factor passkey response",
       [&](Api& a, const std::string& t) {
         // The passkey response is passed on as structured JSON, so a bad text may sit inside it
         // as a value and not only as an argument of its own.
         return failure(second_factor(a, "ch", SecondFactorProof::Webauthn{{{"id", t}}}));
       }},
      {"second factor passkey response key",
       [&](Api& a, const std::string& t) {
         // Here the bad text is the name of a member and its value is a plain number, so a check
         // that looked only at values would let it through.
         return failure(second_factor(a, "ch", SecondFactorProof::Webauthn{{{t, 1}}}));
       }},
      {"second factor with device name",
       [&](Api& a, const std::string& t) {
         return failure(second_factor_with_device(a, "ch", good_code, NewDevice{.name = t}));
       }},
      {"register device name",
       [&](Api& a, const std::string& t) { return failure(register_device(a, "dt", NewDevice{.name = t})); }},
      {"register device token",
       [&](Api& a, const std::string& t) { return failure(register_device(a, t, NewDevice{.name = "x"})); }},
      {"invitation lookup token", [&](Api& a, const std::string& t) { return failure(invitation_lookup(a, t)); }},
      {"invitation accept token",
       [&](Api& a, const std::string& t) { return failure(invitation_accept(a, t, AcceptMaterial{})); }},
      {"enrol one-time code start", [&](Api& a, const std::string& t) { return failure(enroll_totp_start(a, t)); }},
      {"enrol passkey start", [&](Api& a, const std::string& t) { return failure(enroll_webauthn_start(a, t)); }},
      {"enrol finish factor name",
       [&](Api& a, const std::string& t) {
         return failure(enroll_finish(a, "et", "rt", good_code, t, NewDevice{.name = "x"}));
       }},
      {"enrol finish code",
       [&](Api& a, const std::string& t) {
         return failure(enroll_finish(a, "et", "rt", SecondFactorProof::Totp{t}, "Sleutel", NewDevice{}));
       }},
      {"enrol finish device name",
       [&](Api& a, const std::string& t) {
         return failure(enroll_finish(a, "et", "rt", good_code, "Sleutel", NewDevice{.name = t}));
       }},
      {"recovery start e-mail", [&](Api& a, const std::string& t) { return failure(recovery_start(a, t, key)); }},
      {"recovery passkey options token",
       [&](Api& a, const std::string& t) { return failure(recovery_webauthn_options(a, t)); }},
      {"recovery e-mail code",
       [&](Api& a, const std::string& t) {
         return failure(recovery_second_factor(a, "rt", RecoveryProofJson::EmailCode{t}));
       }},
      {"recovery one-time code",
       [&](Api& a, const std::string& t) { return failure(recovery_second_factor(a, "rt", RecoveryProofJson::Totp{t})); }},
      {"recovery complete token",
       [&](Api& a, const std::string& t) { return failure(recovery_complete(a, t, RecoveryMaterial{})); }},
      {"contact e-mail", [&](Api& a, const std::string& t) { return failure(lookup_contact(a, t)); }},
      {"push token",
       [&](Api& a, const std::string& t) {
         return failure(register_push(a, kFolderA, PushRegistration{.token = t, .environment = "production",
                                                                    .kind = "app", .app = "mac"}));
       }},
      {"re-authentication code",
       [&](Api& a, const std::string& t) { return failure(reauth_finish(a, "ch", SecondFactorProof::Totp{t})); }},
      {"link kind",
       [&](Api& a, const std::string& t) {
         return failure(create_link(a, kFolderA, NewLink{.link_id = kFolderB, .kind = t}));
       }},
      {"app key name",
       [&](Api& a, const std::string& t) {
         return failure(create_app_key(a, kFolderA, NewAppKey{.app_key_id = kFolderB, .name = t, .scope = "r"}));
       }},
  };
  for (const auto& c : cases) {
    for (const auto& bad : bads) {
      SCOPED_TRACE(c.name + ", " + bad.name);
      // The server keeps its requests from one turn to the next. Without this, the check for an
      // empty list below could trip over an earlier call.
      server_->clear_requests();
      const auto result = c.call(api(), bad.text);
      // Stops the test if the call succeeded, because the next line reads through the optional.
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, ApiFailure::invalid_text());
      // The right failure alone does not prove that nothing was sent; the empty request list does.
      EXPECT_TRUE(server_->requests().empty());
    }
  }
  // The refusal reaches the user as a clear text of its own, not as a connection problem.
  const auto shown = ClientError::from(ApiFailure::invalid_text());
  // The failure takes the server kind although no server was asked, and that is what lets it carry
  // a code and a message of its own.
  EXPECT_EQ(shown.kind(), ClientError::Kind::Server);
  EXPECT_EQ(shown.message(), kInvalidUtf8);
  // A transient code invites another try, but the same text would be refused again each time.
  EXPECT_FALSE(is_transient_code(ApiFailure::invalid_text().server()->code));
}

}  // namespace
}  // namespace kestrove::client::api::test
